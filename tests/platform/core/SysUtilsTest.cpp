/*
 * Pins the text conversions: trimming, ASCII upper-casing, integers to and from text, and
 * floating-point numbers to text. The larger tests run a table of cases through one loop, with a
 * trace that names the failing row. Integer parsing goes through both entry points, so the one
 * that returns a flag and the one that throws must accept the same texts. The locale test changes
 * process-wide state and puts it back at its end.
 */
#include "platform/core/SysUtils.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <optional>

namespace kelvo {
namespace {

TEST(SysUtils, TrimRemovesCodesUpTo32AtBothEndsOnly) {
    // The explicit length is needed because the text begins with a NUL, which would end a C string
    // at once. The literal is split after \x1f because the following 'a' would be read as another
    // hex digit.
    EXPECT_EQ(Trim(std::string("\0\t\r\n \x1f"
                               "a b\x20\x01",
                               10)),
              "a b");
    EXPECT_EQ(Trim("  "), "");
    EXPECT_EQ(Trim(""), "");
    EXPECT_EQ(Trim("\x7f"
                   "x\xa0"),
              "\x7f"
              "x\xa0");  // DEL and bytes above 127 are kept
}

TEST(SysUtils, UpperCaseTouchesAsciiLettersOnly) {
    // 'z' is the last letter and '{' the code right after it, so a range one too wide would show
    // here.
    EXPECT_EQ(UpperCase("yes, \xe9t\xe9 z{}"), "YES, \xe9T\xe9 Z{}");
}

TEST(SysUtils, IntToStr) {
    EXPECT_EQ(IntToStr(0), "0");
    EXPECT_EQ(IntToStr(-2147483648LL), "-2147483648");
    // Needs an argument wider than 32 bits; cut to 32 bits this value would print as -1.
    EXPECT_EQ(IntToStr(4294967295LL), "4294967295");
}

// The integer syntax of panel requests: every accepted form and every rejected one.
TEST(SysUtils, StrToIntSyntax) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> value;  // nullopt: conversion error
    };
    // A minus sign applies after the hexadecimal wrap: in -$FFFFFFFF the digits give -1, which is
    // negated to 1. Decimal text does not wrap, so 2147483648 is an error while $80000000 is
    // accepted.
    const Case cases[] = {
        {"100", 100},
        {"0", 0},
        {"-0", 0},
        {"+7", 7},
        {"   100", 100},  // leading blanks of code 32
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"$64", 100},
        {"x64", 100},
        {"X64", 100},
        {"0x64", 100},
        {"0X64", 100},
        {"$aBcD", 0xABCD},
        {"$7FFFFFFF", 2147483647},
        {"$80000000", INT32_MIN},  // hexadecimal wraps to two's complement
        {"$FFFFFFFF", -1},
        {"-$10", -16},
        {"-$FFFFFFFF", 1},
        {"$000000001", 1},  // leading zeros do not count against the 32 bits
        {"$100000000", std::nullopt},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"$", std::nullopt},
        {"0x", std::nullopt},
        {"x", std::nullopt},
        {"100 ", std::nullopt},   // nothing may follow the digits
        {"\t100", std::nullopt},  // only code 32 counts as a leading blank
        {"- 5", std::nullopt},
        {"+-5", std::nullopt},
        {"1e3", std::nullopt},
        {"12a", std::nullopt},
        {"$G", std::nullopt},
        {"0x-5", std::nullopt},
        {"$$5", std::nullopt},
        {"1,5", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("text: '") + c.text + "'");
        // 12345 is no row's expected value, so a success that leaves the variable unwritten fails
        // the comparison below.
        std::int32_t value = 12345;
        EXPECT_EQ(TryStrToInt(c.text, value), c.value.has_value());
        if (c.value) {
            EXPECT_EQ(value, *c.value);
            EXPECT_EQ(StrToInt(c.text), *c.value);
        } else {
            EXPECT_THROW(StrToInt(c.text), EConvertError);
        }
    }
}

TEST(SysUtils, ConversionErrorIsAnExceptionWithTheText) {
    try {
        StrToInt("abc");
        FAIL() << "no error raised";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "'abc' is not a valid integer value");
    }
}

TEST(SysUtils, FloatToStrGeneralFormat) {
    struct Case {
        double value;
        const char* text;
    };
    // At 15 digits 999999999999999.9 becomes 1000000000000000, whose 16 integer digits are too
    // many for fixed notation, hence 1E15. Zero loses its sign, NaN keeps it.
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {1.0, "1"},
        {-2.5, "-2.5"},
        {0.5, "0.5"},
        {100.0, "100"},
        {123456.789, "123456.789"},
        {0.1 + 0.2, "0.3"},  // 15 significant digits hide the binary noise
        {1.0 / 3.0, "0.333333333333333"},
        {2.0 / 3.0, "0.666666666666667"},
        {0.0001, "0.0001"},  // lower end of fixed notation
        {0.00012345, "0.00012345"},
        {0.00009999, "9.999E-5"},
        {1.5e-5, "1.5E-5"},
        {-1.5e-5, "-1.5E-5"},
        {999999999999999.0, "999999999999999"},
        {999999999999999.9, "1E15"},  // rounding carries into the next power of ten
        {1e15, "1E15"},
        {1.25e15, "1.25E15"},
        {-1e100, "-1E100"},
        {1e-300, "1E-300"},
        {5e-324, "4.94065645841247E-324"},  // smallest subnormal
        {1.7976931348623157e308, "1.79769313486232E308"},
        {INFINITY, "INF"},
        {-INFINITY, "-INF"},
        {std::nan(""), "NAN"},
        {-std::nan(""), "-NAN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FloatToStr(c.value, '.'), c.text);
    }
    EXPECT_EQ(FloatToStr(0.5, ','), "0,5");
    EXPECT_EQ(FloatToStr(1.5e-5, ','), "1,5E-5");
}

TEST(SysUtils, DecimalSeparatorFollowsTheNumericLocale) {
    // setlocale returns storage that a later call may overwrite, so the name is copied before the
    // locale changes.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    std::string saved = old ? old : "C";
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
        GTEST_SKIP() << "no de_DE.UTF-8 locale on this machine";
    }
    EXPECT_EQ(LocaleDecimalSeparator(), ',');
    EXPECT_EQ(FloatToStr(0.5), "0,5");
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(FloatToStr(0.5), "0.5");
    std::setlocale(LC_NUMERIC, saved.c_str());
}

}  // namespace
}  // namespace kelvo

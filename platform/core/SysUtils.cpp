/*
 * Converts between text and numbers without streams, and turns the exception in flight into text.
 * Integer parsing has one implementation, TryStrToInt, and StrToInt only adds the exception on
 * failure. FloatToStr lets snprintf do the rounding, then rebuilds the text from the bare digits
 * and the exponent, with IntToStr writing the exponent. Nothing here keeps state between calls;
 * the one outside input is the current locale.
 */
#include "platform/core/SysUtils.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kelvo {

namespace {

// Takes an unsigned char so that bytes from 128 up compare as large values; as a signed char they
// would be negative and get trimmed.
bool IsTrimmed(unsigned char c) {
    return c <= 32;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string CurrentExceptionMessage() {
    try {
        // Rethrows the exception being handled so the clauses below can sort it by type; with none
        // in flight this would call std::terminate.
        throw;
    } catch (const Exception& error) {
        return error.Message();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

std::string Trim(std::string_view text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && IsTrimmed(static_cast<unsigned char>(text[first]))) {
        ++first;
    }
    // Stopping at first keeps an all-blank text from running past its start; the result is then
    // empty.
    while (last > first && IsTrimmed(static_cast<unsigned char>(text[last - 1]))) {
        --last;
    }
    return std::string(text.substr(first, last - first));
}

std::string UpperCase(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return result;
}

// Writes value only on success, so a caller's default survives a failed parse.
bool TryStrToInt(std::string_view text, std::int32_t& value) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    bool hex = false;
    // The sign is read before the prefix, so "-$10" is accepted and gives -16, while "$-10" fails
    // at the '-'.
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (i == text.size()) {
        return false;  // no digits at all
    }

    // Accumulate in 64 bits; both limits below are far inside that range, so checking after each
    // digit catches every overflow.
    std::uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        int digit;
        if (hex) {
            digit = HexDigit(text[i]);
        } else {
            digit = (text[i] >= '0' && text[i] <= '9') ? text[i] - '0' : -1;
        }
        if (digit < 0) {
            return false;
        }
        magnitude = magnitude * (hex ? 16 : 10) + static_cast<unsigned>(digit);
        // Hexadecimal: 32 bits of value (leading zeros do not count); decimal: up to 2^31, which
        // only a '-' makes valid.
        if (magnitude > (hex ? 0xFFFFFFFFull : 0x80000000ull)) {
            return false;
        }
    }
    // 2147483648 passes the loop's limit but is refused here without a '-'.
    if (!hex && !negative && magnitude > 0x7FFFFFFFull) {
        return false;
    }

    auto bits = static_cast<std::uint32_t>(magnitude);
    if (negative) {
        // Negating in unsigned arithmetic avoids signed overflow: for "-2147483648" the magnitude
        // 0x80000000 maps to itself, which is the lowest int32.
        bits = 0u - bits;
    }
    value = static_cast<std::int32_t>(bits);
    return true;
}

std::int32_t StrToInt(std::string_view text) {
    std::int32_t value = 0;
    if (!TryStrToInt(text, value)) {
        throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
    }
    return value;
}

std::string IntToStr(std::int64_t value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;  // 24 bytes always hold a 64-bit number
    // to_chars writes no terminating zero, so the end pointer sets the length.
    return std::string(buffer, end);
}

char LocaleDecimalSeparator() {
    const char* point = std::localeconv()->decimal_point;
    return (point != nullptr && point[0] != '\0') ? point[0] : '.';
}

std::string FloatToStr(double value, char decimalSeparator) {
    const bool negative = std::signbit(value);
    if (std::isnan(value)) {
        return negative ? "-NAN" : "NAN";
    }
    if (std::isinf(value)) {
        return negative ? "-INF" : "INF";
    }
    // Also catches negative zero, which therefore loses its sign.
    if (value == 0) {
        return "0";
    }

    // "%.14e" rounds to 15 significant digits and gives the exponent after rounding, so
    // 999999999999999.9 becomes 1.00000000000000e+15 and switches to scientific notation.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.14e", std::fabs(value));
    std::string digits;
    const char* p = buffer;
    // Keeps digits only, which drops the decimal point whatever character the locale made snprintf
    // use.
    for (; *p != 'e'; ++p) {
        if (*p >= '0' && *p <= '9') {
            digits += *p;
        }
    }
    const int exponent = std::atoi(p + 1);
    // Leaves at least one digit, which digits[0] below relies on.
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
    }

    std::string out = negative ? "-" : "";
    if (exponent >= -4 && exponent < 15) {
        if (exponent < 0) {
            out += '0';
            out += decimalSeparator;
            // For 0.00015 the digits are "15" and the exponent -4, so three zeros follow the
            // separator.
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            // 1200 has digits "12" and exponent 3, so it is padded to four places; 12.5 has "125"
            // and exponent 1, so it splits after two.
            const auto intDigits = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= intDigits) {
                out += digits;
                out.append(intDigits - digits.size(), '0');
            } else {
                out += digits.substr(0, intDigits);
                out += decimalSeparator;
                out += digits.substr(intDigits);
            }
        }
    } else {
        out += digits[0];
        if (digits.size() > 1) {
            out += decimalSeparator;
            out += digits.substr(1);
        }
        out += 'E';
        out += IntToStr(exponent);
    }
    return out;
}

}  // namespace kelvo

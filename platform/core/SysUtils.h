// Text and number helpers with the exact behaviour the panel protocol and the settings file rely
// on, and the exception classes every layer raises. Plain functions; safe from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace kelvo {

// Root of every error the server raises on purpose; carries a message text.
class Exception : public std::exception {
  public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& Message() const noexcept { return message_; }

  private:
    std::string message_;
};

// A text that is not a number in the accepted syntax.
class EConvertError : public Exception {
  public:
    using Exception::Exception;
};

// The text of the exception being handled, of any type: the message of an Exception, what() of
// another standard exception, "unknown exception" for the rest. Call only inside a catch block.
std::string CurrentExceptionMessage();

// Removes leading and trailing bytes with codes 0 to 32 (blanks and control characters).
std::string Trim(std::string_view text);

// Upper-cases the letters a to z only; every other byte stays as it is.
std::string UpperCase(std::string_view text);

// Integer syntax: optional leading blanks (code 32 only), an optional '+' or '-', then decimal
// digits or hexadecimal digits after "$", "x", "X", "0x" or "0X", and nothing after the digits.
// Decimal values must fit in a signed 32-bit integer; hexadecimal values are taken as 32-bit two's
// complement ("$FFFFFFFF" is -1). Raises EConvertError otherwise.
std::int32_t StrToInt(std::string_view text);

// Same syntax; returns false instead of raising.
bool TryStrToInt(std::string_view text, std::int32_t& value);

// Decimal text, '-' before negative values.
std::string IntToStr(std::int64_t value);

// The decimal separator of the user's regional settings (LC_NUMERIC of the current locale).
char LocaleDecimalSeparator();

// General floating-point format: rounded to 15 significant digits, trailing zeros dropped, fixed
// notation for 0.0001 <= |value| < 1E15, otherwise scientific ("1E15", "1.5E-5"); "INF" and "NAN",
// with '-' when the sign bit is set; zero is "0".
std::string FloatToStr(double value, char decimalSeparator);
inline std::string FloatToStr(double value) {
    return FloatToStr(value, LocaleDecimalSeparator());
}

}  // namespace kelvo

// Deliberately plain readings of the panel protocol's rules, written apart from the server's own
// code so that a fuzzer can hold the two against each other. Slow and simple on purpose.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::fuzz {

// The integer syntax: blanks, a sign, a "$", "x" or "0x" prefix for hexadecimal, digits, nothing
// after them. Hexadecimal takes any 32-bit pattern, decimal must fit a signed 32-bit value.
inline std::optional<std::int32_t> RefInt(std::string_view text) {
    std::string s(text);
    const std::size_t start = s.find_first_not_of(' ');
    if (start == std::string::npos)
        return std::nullopt;
    s = s.substr(start);
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s = s.substr(1);
    }
    bool hex = false;
    if (s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0) {
        hex = true;
        s = s.substr(2);
    } else if (!s.empty() && (s[0] == '$' || s[0] == 'x' || s[0] == 'X')) {
        hex = true;
        s = s.substr(1);
    }
    const char* digits = hex ? "0123456789abcdefABCDEF" : "0123456789";
    if (s.empty() || s.find_first_not_of(digits) != std::string::npos)
        return std::nullopt;
    const std::size_t nonZero = s.find_first_not_of('0');
    const std::string significant = nonZero == std::string::npos ? "0" : s.substr(nonZero);
    if (significant.size() > (hex ? 8u : 10u))
        return std::nullopt;
    const long long magnitude = std::strtoll(significant.c_str(), nullptr, hex ? 16 : 10);
    if (!hex && magnitude > (negative ? 2147483648LL : 2147483647LL))
        return std::nullopt;
    const long long value = negative ? -magnitude : magnitude;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value & 0xFFFFFFFFLL));
}

inline std::string RefTrim(std::string_view text) {
    std::string s(text);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32)
        s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) <= 32)
        ++i;
    return s.substr(i);
}

}  // namespace kelvo::fuzz

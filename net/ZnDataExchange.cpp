/*
 * Splits a NUL-terminated text off the front of a byte buffer. ReadString passes a copy of its
 * length to ReadStringCounted, which does the work, so the caller's count stays as it was.
 */
#include "net/ZnDataExchange.h"

#include <cstring>

namespace kelvo {

const std::uint8_t* TZnDataExchange::ReadString(const std::uint8_t* buffer, std::int32_t length,
                                                std::string& text) const {
    std::int32_t scratch = length;
    return ReadStringCounted(buffer, text, scratch);
}

const std::uint8_t* TZnDataExchange::ReadStringCounted(const std::uint8_t* buffer,
                                                       std::string& text,
                                                       std::int32_t& remaining) const {
    std::size_t limit = remaining > 0 ? static_cast<std::size_t>(remaining) : 0;
    const void* nul = limit > 0 ? std::memchr(buffer, 0, limit) : nullptr;
    std::size_t n =
        nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - buffer) : limit;
    text.assign(reinterpret_cast<const char*>(buffer), n);
    // The NUL is counted even when none was found: two bytes without one turn 2 into -1, which the
    // next call treats as an empty text.
    remaining -= static_cast<std::int32_t>(n) + 1;
    return buffer + n + 1;
}

}  // namespace kelvo

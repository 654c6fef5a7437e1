// The decoder that each panel kind owns: takes the NUL-terminated text at the start of a received
// buffer. Stateless: any thread, also several at once (each connection thread decodes its own
// kind's requests).
#pragma once

#include <cstdint>
#include <string>

namespace kelvo {

class TZnDataExchange {
  public:
    TZnDataExchange() = default;

    // Text := the bytes from `buffer` up to, not including, the first NUL, and never more than
    // `length` bytes (a received buffer carries no NUL of its own after its last byte). Returns
    // the position just after that NUL (buffer + length + 1 when there is none).
    const std::uint8_t* ReadString(const std::uint8_t* buffer, std::int32_t length,
                                   std::string& text) const;

    // As ReadString, with `remaining` as the count: it limits the text and is decreased by the
    // text's length plus one.
    const std::uint8_t* ReadStringCounted(const std::uint8_t* buffer, std::string& text,
                                          std::int32_t& remaining) const;
};

}  // namespace kelvo

// The panel protocol's request and reply texts, apart from any socket or simulator: what a request
// asks for, and the reply text of a value that was read. The request handler of the panel services
// and the fuzzers share it. Plain functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "settings/PanelCatalogue.h"

namespace kelvo {

// The largest value a request can select: the 256-byte text of type code 7.
inline constexpr std::size_t kPanelValueBytes = 256;

struct TPanelRequest {
    int Code = 0;              // the type code, the request's last character
    bool HasComma = false;     // the request has a comma: the simulator is asked
    std::uint32_t Offset = 0;  // with HasComma
    std::uint32_t Size = 0;    // bytes read into the value, with HasComma and a replying code

    // Codes 1 to 7 select a value and get a reply; 0, 8 and 9 never do.
    bool Replies() const { return Code >= 1 && Code <= 7; }
    // A read is queued only for a replying code; the rest of the value stays zero.
    bool Reads() const { return HasComma && Replies(); }
};

// Bytes of the value that a type code selects for a kind; 0 for codes without a value.
std::int32_t PanelValueWidth(int code, TPanelKind kind);

// Decodes a request text: "offset,size,code" with the integer syntax of StrToInt for offset and
// size and a digit as the last character. Without a comma nothing is read and the reply is the
// zero value. Raises EConvertError for a malformed request and for a size that does not fit the
// selected value (reading it would write past the value).
TPanelRequest DecodePanelRequest(std::string_view text, TPanelKind kind);

// The reply text of a value (kPanelValueBytes bytes, little-endian, zero beyond what was read) for
// a replying code.
std::string FormatPanelValue(int code, TPanelKind kind, const std::uint8_t* value);

}  // namespace kelvo

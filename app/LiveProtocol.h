// The live port's messages, apart from any socket or simulator: what a client's line asks, the
// texts of values and answers, and the bytes a write puts into the simulator. The live service and
// the fuzzers share it. Plain functions; safe from any thread.
//
// A value is named as a panel names it ("OFFSET,SIZE,TYPE", the same integer syntax and type
// codes) and formatted as the panel protocol replies it, except that a double's decimal separator
// is always '.', type code 6 reads unsigned 32-bit, and a text's bytes outside printable ASCII
// become '?' (a line must stay one line, and a WebSocket text frame valid UTF-8).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

inline constexpr const char* kLiveProtocolName = "kelvo-live";
inline constexpr int kLiveProtocolVersion = 1;
// The subscription rate without HZ, and the fastest one.
inline constexpr int kLiveDefaultHz = 20;
inline constexpr int kLiveMaxHz = 60;
// Ids are at most this long (letters, digits, '_', '-', '.', ':').
inline constexpr std::size_t kLiveIdLimit = 32;

enum class TLiveVerb { Hello, Get, Sub, Unsub, Set, Status };

// A value as a message names it.
struct TLiveValue {
    std::uint32_t Offset = 0;
    std::uint32_t Size = 0;
    int Code = 0;
};

// One request, parsed. Id is "-" for hello and status without one.
struct TLiveMessage {
    TLiveVerb Verb = TLiveVerb::Hello;
    std::string Id = "-";
    TLiveValue Value;
    int Hz = kLiveDefaultHz;
    std::string SetText;  // set: the new value as written
};

// Why a line was not served: a short code that programs test, and a sentence for people.
struct TLiveRefusal {
    std::string Id = "-";
    std::string Code;
    std::string Text;
};

// Parses one line (without its end). Exactly one of the two is set.
struct TLiveParse {
    std::optional<TLiveMessage> Message;
    std::optional<TLiveRefusal> Refusal;
};
TLiveParse ParseLiveLine(std::string_view line);

// The text of a value read (kValueBytes bytes, little-endian, zero beyond what was read).
std::string FormatLiveValue(int code, const std::uint8_t* value);

// The bytes a `set` writes for `value` (exactly value.Size bytes), or a refusal ("value" or
// "size") saying why the text does not fit.
struct TLiveWrite {
    std::vector<std::uint8_t> Bytes;
    std::optional<TLiveRefusal> Refusal;
};
TLiveWrite EncodeLiveWrite(const TLiveValue& value, std::string_view text);

// The answer lines, each ending in '\n'.
std::string LiveErrorLine(const TLiveRefusal& refusal);
std::string LiveValueLine(std::string_view id, std::string_view text);

}  // namespace kelvo

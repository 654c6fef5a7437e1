// A live client's line in, what the server makes of it out, held against the rules every answer
// keeps: exactly one of a message and a refusal; a refusal's code is one the protocol lists and
// its answer is one line; a value's text is one printable line; a write's bytes fill its size.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "app/LiveProtocol.h"

namespace {

using namespace kelvo;

const std::set<std::string>& Codes() {
    static const std::set<std::string> codes{
        "too-long", "binary", "unknown", "syntax", "id", "malformed", "size", "type",
        "rate", "value", "empty"};
    return codes;
}

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool OneLine(std::string_view text) {
    if (text.empty() || text.back() != '\n') {
        return false;
    }
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7F) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const TLiveParse parse = ParseLiveLine(line);
    Require(parse.Message.has_value() != parse.Refusal.has_value());
    if (parse.Refusal) {
        Require(Codes().count(parse.Refusal->Code) == 1);
        Require(OneLine(LiveErrorLine(*parse.Refusal)));
        return 0;
    }
    const TLiveMessage& message = *parse.Message;
    Require(!message.Id.empty() && message.Id.size() <= kLiveIdLimit);
    if (message.Verb == TLiveVerb::Get || message.Verb == TLiveVerb::Sub ||
        message.Verb == TLiveVerb::Set) {
        const TLiveValue& value = message.Value;
        Require(value.Code >= 1 && value.Code <= 7 && value.Size >= 1 && value.Size <= 256);
        // Whatever the simulator holds, the value's text is one line.
        std::uint8_t bytes[256];
        for (std::size_t i = 0; i < sizeof bytes; ++i) {
            bytes[i] = static_cast<std::uint8_t>(size == 0 ? i : data[i % size] ^ i);
        }
        Require(OneLine(LiveValueLine(message.Id, FormatLiveValue(value.Code, bytes))));
        if (message.Verb == TLiveVerb::Sub) {
            Require(message.Hz >= 1 && message.Hz <= kLiveMaxHz);
        }
        if (message.Verb == TLiveVerb::Set) {
            const TLiveWrite write = EncodeLiveWrite(value, message.SetText);
            if (write.Refusal) {
                Require(write.Refusal->Code == "value" || write.Refusal->Code == "size");
            } else {
                Require(write.Bytes.size() == value.Size);
            }
        }
    }
    return 0;
}

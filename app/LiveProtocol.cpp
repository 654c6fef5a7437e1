#include "app/LiveProtocol.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "app/PanelRequest.h"
#include "platform/core/SysUtils.h"

namespace kelvo {

namespace {

std::uint64_t LittleEndian(const std::uint8_t* bytes, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;) {
        v = (v << 8) | bytes[i];
    }
    return v;
}

bool IdByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.' || c == ':';
}

bool TextByte(unsigned char c) {
    return (c >= 0x20 && c < 0x7F) || c == '\t';
}

// The words of a line, split at blanks and tabs; `rest` is what follows the first `keep` words,
// for a text value that holds blanks.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

// Where the `n`th word (from 0) begins.
std::size_t WordStart(std::string_view line, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t word = 0;; ++word) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        if (word == n || i >= line.size()) {
            return i;
        }
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
    }
}

TLiveParse Refuse(std::string id, const char* code, std::string text) {
    TLiveParse parse;
    parse.Refusal = TLiveRefusal{std::move(id), code, std::move(text)};
    return parse;
}

// A value's name, decoded as a panel request is (type code 6 as on the engines' port: unsigned
// 32-bit), with the reason when it names no value.
std::optional<TLiveRefusal> DecodeValue(std::string_view id, std::string_view text,
                                        TLiveValue& value) {
    const auto refuse = [&](const char* code, std::string why) {
        return TLiveRefusal{std::string(id), code, std::move(why)};
    };
    if (text.find(',') == std::string_view::npos) {
        return refuse("malformed", "'" + std::string(text) + "' is no value: name it OFFSET,SIZE,TYPE");
    }
    TPanelRequest request;
    try {
        request = DecodePanelRequest(text, pkEngine);
    } catch (const Exception& e) {
        const std::string why = e.what();
        return refuse(why.rfind("size ", 0) == 0 ? "size" : "malformed",
                      "'" + std::string(text) + "': " + why);
    }
    if (!request.Replies()) {
        return refuse("type", "type code " + IntToStr(request.Code) + " names no value (1 to 7 do)");
    }
    if (request.Size == 0) {
        return refuse("size", "size 0 reads nothing");
    }
    value.Offset = request.Offset;
    value.Size = request.Size;
    value.Code = request.Code;
    return std::nullopt;
}

}  // namespace

TLiveParse ParseLiveLine(std::string_view line) {
    for (const char c : line) {
        if (!TextByte(static_cast<unsigned char>(c))) {
            return Refuse("-", "binary", "the line holds bytes that are not text");
        }
    }
    const std::vector<std::string_view> words = Words(line);
    if (words.empty()) {
        return Refuse("-", "empty", "an empty line asks nothing");
    }
    const std::string_view verb = words[0];
    std::string id = "-";
    if (words.size() > 1) {
        const std::string_view candidate = words[1];
        bool good = candidate.size() <= kLiveIdLimit;
        for (const char c : candidate) {
            good = good && IdByte(c);
        }
        if (!good) {
            return Refuse("-", "id",
                          "an id is 1 to 32 letters, digits or _ - . : (" + std::string(verb) +
                              " ID ...)");
        }
        id = std::string(candidate);
    }

    TLiveMessage message;
    message.Id = id;
    const auto count = [&](std::size_t least, std::size_t most, const char* form) {
        return words.size() < least || words.size() > most
                   ? std::optional<TLiveParse>(Refuse(id, "syntax", std::string("expected ") + form))
                   : std::nullopt;
    };
    if (verb == "hello" || verb == "status") {
        if (auto bad = count(1, 2, verb == "hello" ? "hello [ID]" : "status [ID]")) {
            return *bad;
        }
        message.Verb = verb == "hello" ? TLiveVerb::Hello : TLiveVerb::Status;
    } else if (verb == "get") {
        if (auto bad = count(3, 3, "get ID OFFSET,SIZE,TYPE")) {
            return *bad;
        }
        message.Verb = TLiveVerb::Get;
    } else if (verb == "sub") {
        if (auto bad = count(3, 4, "sub ID OFFSET,SIZE,TYPE [HZ]")) {
            return *bad;
        }
        message.Verb = TLiveVerb::Sub;
        if (words.size() == 4) {
            int hz = 0;
            const auto [end, error] =
                std::from_chars(words[3].data(), words[3].data() + words[3].size(), hz);
            if (error != std::errc() || end != words[3].data() + words[3].size() || hz < 1 ||
                hz > kLiveMaxHz) {
                return Refuse(id, "rate",
                              "'" + std::string(words[3]) + "' is no rate: HZ is 1 to " +
                                  IntToStr(kLiveMaxHz));
            }
            message.Hz = hz;
        }
    } else if (verb == "unsub") {
        if (auto bad = count(2, 2, "unsub ID")) {
            return *bad;
        }
        message.Verb = TLiveVerb::Unsub;
    } else if (verb == "set") {
        if (auto bad = count(4, std::numeric_limits<std::size_t>::max(),
                             "set ID OFFSET,SIZE,TYPE VALUE")) {
            return *bad;
        }
        message.Verb = TLiveVerb::Set;
        // A text value may hold blanks: it is the rest of the line.
        message.SetText = std::string(line.substr(WordStart(line, 3)));
        while (!message.SetText.empty() &&
               (message.SetText.back() == ' ' || message.SetText.back() == '\t')) {
            message.SetText.pop_back();
        }
    } else {
        return Refuse(id, "unknown",
                      "'" + std::string(verb.substr(0, 32)) +
                          "' is no message: hello, get, sub, unsub, set, status");
    }
    if (message.Verb == TLiveVerb::Get || message.Verb == TLiveVerb::Sub ||
        message.Verb == TLiveVerb::Set) {
        if (auto refusal = DecodeValue(id, words[2], message.Value)) {
            TLiveParse parse;
            parse.Refusal = std::move(refusal);
            return parse;
        }
    }
    TLiveParse parse;
    parse.Message = std::move(message);
    return parse;
}

std::string FormatLiveValue(int code, const std::uint8_t* value) {
    switch (code) {
        case 2:
            return FloatToStr(std::bit_cast<double>(LittleEndian(value, 8)), '.');
        case 6:
            return IntToStr(static_cast<std::int64_t>(LittleEndian(value, 4)));
        case 7: {
            std::string text = FormatPanelValue(7, pkEngine, value);
            for (char& c : text) {
                if (!TextByte(static_cast<unsigned char>(c)) || c == '\t') {
                    c = '?';
                }
            }
            return text;
        }
        default:
            return FormatPanelValue(code, pkEngine, value);
    }
}

TLiveWrite EncodeLiveWrite(const TLiveValue& value, std::string_view text) {
    TLiveWrite write;
    const auto refuse = [&](const char* code, std::string why) {
        write.Refusal = TLiveRefusal{"-", code, std::move(why)};
        return write;
    };
    const std::size_t size = value.Size;
    if (value.Code == 7) {
        // The text and its NUL, as far as the size holds them; the rest of the range is zeroed.
        if (text.size() > size) {
            return refuse("value", "the text has " + IntToStr(static_cast<std::int64_t>(text.size())) +
                                       " bytes, the size holds " +
                                       IntToStr(static_cast<std::int64_t>(size)));
        }
        write.Bytes.assign(size, 0);
        std::memcpy(write.Bytes.data(), text.data(), text.size());
        return write;
    }
    std::uint64_t bits = 0;
    if (value.Code == 2) {
        if (size != 8) {
            return refuse("size", "a double is written whole: size 8");
        }
        double number = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(number)) {
            return refuse("value", "'" + std::string(text.substr(0, 64)) + "' is no number");
        }
        bits = std::bit_cast<std::uint64_t>(number);
    } else {
        // Integers: decimal with an optional '-', or hexadecimal after 0x; they must fit the size:
        // unsigned codes from 0, signed codes from the size's least value, both up to its
        // largest unsigned pattern (a panel may well write a heading as its bit pattern).
        const bool negative = !text.empty() && text[0] == '-';
        std::string_view digits = negative ? text.substr(1) : text;
        int base = 10;
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
            digits.remove_prefix(2);
            base = 16;
        }
        std::uint64_t magnitude = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
            return refuse("value", "'" + std::string(text.substr(0, 64)) + "' is no integer");
        }
        const unsigned bitsWide = static_cast<unsigned>(size) * 8;
        const std::uint64_t largest =
            bitsWide >= 64 ? std::numeric_limits<std::uint64_t>::max() : (1ULL << bitsWide) - 1;
        const bool signedCode = value.Code == 1 || value.Code == 4;
        if (negative) {
            const std::uint64_t least = 1ULL << (bitsWide - 1);  // magnitude of the least value
            if (!signedCode || magnitude > least) {
                return refuse("value", "'" + std::string(text) + "' does not fit " +
                                           IntToStr(static_cast<std::int64_t>(size)) +
                                           (signedCode ? " signed bytes" : " unsigned bytes"));
            }
            bits = (~magnitude + 1) & largest;
        } else {
            if (magnitude > largest) {
                return refuse("value", "'" + std::string(text) + "' does not fit " +
                                           IntToStr(static_cast<std::int64_t>(size)) + " bytes");
            }
            bits = magnitude;
        }
    }
    write.Bytes.resize(size);
    for (std::size_t i = 0; i < size; ++i) {
        write.Bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    return write;
}

std::string LiveErrorLine(const TLiveRefusal& refusal) {
    return "err " + refusal.Id + " " + refusal.Code + " " + refusal.Text + "\n";
}

std::string LiveValueLine(std::string_view id, std::string_view text) {
    std::string line;
    line.reserve(id.size() + text.size() + 6);
    line += "val ";
    line += id;
    line += ' ';
    line += text;
    line += '\n';
    return line;
}

}  // namespace kelvo

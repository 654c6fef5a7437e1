#include "settings/LiveSettings.h"

#include <charconv>

#include "platform/core/ProfileFile.h"
#include "platform/core/SysUtils.h"

namespace kelvo {

namespace {

constexpr const char* kEnableKey = "ENABLE";
constexpr const char* kPortKey = "PORT";
constexpr const char* kWriteKey = "WRITE";
constexpr const char* kWriteFromKey = "WRITEFROM";
constexpr const char* kWritableKey = "WRITABLE";
constexpr const char* kNetworkSection = "NETWORK";
constexpr const char* kListenKey = "LISTEN";

constexpr std::uint64_t kOffsetSpace = std::uint64_t{1} << 32;

// An IPv4-mapped IPv6 address opens with ten zero bytes and two 0xFF bytes.
constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// The text up to each comma, trimmed; empty entries included.
std::vector<std::string> SplitList(std::string_view text) {
    std::vector<std::string> entries;
    for (;;) {
        const auto comma = text.find(',');
        entries.push_back(Trim(text.substr(0, comma)));
        if (comma == std::string_view::npos) {
            return entries;
        }
        text.remove_prefix(comma + 1);
    }
}

// A decimal number of at most `maxDigits` digits, nothing else.
std::optional<std::uint32_t> ParseDecimal(std::string_view text, std::size_t maxDigits) {
    if (text.empty() || text.size() > maxDigits) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

bool ParseIpv4(std::string_view text, std::uint8_t* out) {
    for (int part = 0; part < 4; ++part) {
        const auto dot = text.find('.');
        if ((part < 3) == (dot == std::string_view::npos)) {
            return false;  // fewer or more than four parts
        }
        const std::string_view digits = text.substr(0, dot);
        if (digits.size() > 1 && digits.front() == '0') {
            return false;  // "010": octal to some readers, decimal to others
        }
        const auto value = ParseDecimal(digits, 3);
        if (!value || *value > 255) {
            return false;
        }
        out[part] = static_cast<std::uint8_t>(*value);
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return true;
}

int HexValue(char c) {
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

// The 16-bit groups of one side of "::" (or of the whole address without one), appended to
// `groups`; a dotted IPv4 tail is allowed as the last item when `last`.
bool ParseGroups(std::string_view text, bool last, std::vector<std::uint16_t>& groups) {
    if (text.empty()) {
        return true;
    }
    for (;;) {
        const auto colon = text.find(':');
        const std::string_view item = text.substr(0, colon);
        if (colon == std::string_view::npos && last && item.find('.') != std::string_view::npos) {
            std::uint8_t v4[4];
            if (!ParseIpv4(item, v4)) {
                return false;
            }
            groups.push_back(static_cast<std::uint16_t>(v4[0] << 8 | v4[1]));
            groups.push_back(static_cast<std::uint16_t>(v4[2] << 8 | v4[3]));
            return true;
        }
        if (item.empty() || item.size() > 4) {
            return false;
        }
        unsigned value = 0;
        for (char c : item) {
            const int digit = HexValue(c);
            if (digit < 0) {
                return false;
            }
            value = value * 16 + static_cast<unsigned>(digit);
        }
        groups.push_back(static_cast<std::uint16_t>(value));
        if (colon == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(colon + 1);
    }
}

// IPv6 text as its 16 bytes, mapped IPv4 addresses left as they are.
std::optional<std::array<std::uint8_t, 16>> ParseIpv6(std::string_view text) {
    const auto gap = text.find("::");
    if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) {
        return std::nullopt;  // two gaps, or ":::"
    }
    std::vector<std::uint16_t> head;
    std::vector<std::uint16_t> tail;
    if (gap == std::string_view::npos) {
        if (!ParseGroups(text, true, head) || head.size() != 8) {
            return std::nullopt;
        }
    } else if (!ParseGroups(text.substr(0, gap), false, head) ||
               !ParseGroups(text.substr(gap + 2), true, tail) || head.size() + tail.size() > 7) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < head.size(); ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(head[i]);
    }
    const std::size_t tailStart = 8 - tail.size();
    for (std::size_t i = 0; i < tail.size(); ++i) {
        bytes[2 * (tailStart + i)] = static_cast<std::uint8_t>(tail[i] >> 8);
        bytes[2 * (tailStart + i) + 1] = static_cast<std::uint8_t>(tail[i]);
    }
    return bytes;
}

bool IsMapped(const std::array<std::uint8_t, 16>& bytes) {
    for (std::size_t i = 0; i < kMappedPrefix.size(); ++i) {
        if (bytes[i] != kMappedPrefix[i]) {
            return false;
        }
    }
    return true;
}

TIpAddress MappedToIpv4(const std::array<std::uint8_t, 16>& bytes) {
    TIpAddress address;
    for (std::size_t i = 0; i < 4; ++i) {
        address.Bytes[i] = bytes[12 + i];
    }
    return address;
}

// Whether the first `bits` bits of the two byte arrays are equal.
bool SamePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                unsigned bits) {
    std::size_t i = 0;
    for (; bits >= 8; bits -= 8, ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    if (bits == 0) {
        return true;
    }
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits));
    return (a[i] & mask) == (b[i] & mask);
}

void ClearHostBits(std::array<std::uint8_t, 16>& bytes, unsigned bits) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned start = static_cast<unsigned>(i) * 8;
        if (start >= bits) {
            bytes[i] = 0;
        } else if (bits - start < 8) {
            bytes[i] &= static_cast<std::uint8_t>(0xFF << (8 - (bits - start)));
        }
    }
}

std::string Quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

// One WRITEFROM entry; nothing, with the reason in `problem`, when it is bad.
std::optional<TAddressRange> ParseAddressRange(std::string_view entry, std::string& problem) {
    const auto slash = entry.find('/');
    const std::string_view addressText = entry.substr(0, slash);
    TAddressRange range;
    unsigned maxBits = 32;
    if (addressText.find(':') == std::string_view::npos) {
        if (!ParseIpv4(addressText, range.Network.Bytes.data())) {
            problem = Quoted(entry) + " is not an IPv4 or IPv6 address";
            return std::nullopt;
        }
    } else {
        const auto bytes = ParseIpv6(addressText);
        if (!bytes) {
            problem = Quoted(entry) + " is not an IPv4 or IPv6 address";
            return std::nullopt;
        }
        range.Network.V6 = true;
        range.Network.Bytes = *bytes;
        maxBits = 128;
    }
    unsigned bits = maxBits;
    if (slash != std::string_view::npos) {
        const auto prefix = ParseDecimal(entry.substr(slash + 1), 3);
        if (!prefix) {
            problem = Quoted(entry) + " has no prefix length after '/'";
            return std::nullopt;
        }
        if (*prefix > maxBits) {
            problem = Quoted(entry) + " has a prefix longer than " + std::to_string(maxBits);
            return std::nullopt;
        }
        bits = *prefix;
    }
    // "::ffff:10.0.0.0/104" names 10.0.0.0/8; a shorter prefix reaches past the mapped block and
    // stays an IPv6 range.
    if (range.Network.V6 && bits >= 96 && IsMapped(range.Network.Bytes)) {
        range.Network = MappedToIpv4(range.Network.Bytes);
        bits -= 96;
    }
    ClearHostBits(range.Network.Bytes, bits);
    range.PrefixLength = static_cast<std::uint8_t>(bits);
    return range;
}

// One number of a WRITABLE entry as 32 bits; nothing for text that is none or has a '-'.
std::optional<std::uint32_t> ParseOffsetNumber(std::string_view text) {
    std::int32_t value = 0;
    if (text.find('-') != std::string_view::npos || !TryStrToInt(text, value)) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<TOffsetRange> ParseOffsetRange(std::string_view entry, std::string& problem) {
    const auto colon = entry.find(':');
    if (colon == std::string_view::npos) {
        problem = Quoted(entry) + " is not OFFSET:LENGTH";
        return std::nullopt;
    }
    const std::string offsetText = Trim(entry.substr(0, colon));
    const std::string lengthText = Trim(entry.substr(colon + 1));
    const auto offset = ParseOffsetNumber(offsetText);
    if (!offset) {
        problem = Quoted(entry) + ": the offset " + Quoted(offsetText) + " is not a number";
        return std::nullopt;
    }
    const auto length = ParseOffsetNumber(lengthText);
    if (!length) {
        problem = Quoted(entry) + ": the length " + Quoted(lengthText) + " is not a number";
        return std::nullopt;
    }
    if (*length == 0) {
        problem = Quoted(entry) + ": the length is 0";
        return std::nullopt;
    }
    const TOffsetRange range{*offset, *length};
    if (range.End() > kOffsetSpace) {
        problem = Quoted(entry) + " runs past offset 0xFFFFFFFF";
        return std::nullopt;
    }
    return range;
}

template <typename Range, typename Parse>
std::vector<Range> ParseList(std::string_view text, std::vector<std::string>& problems,
                             Parse parse) {
    std::vector<Range> ranges;
    for (const std::string& entry : SplitList(text)) {
        if (entry.empty()) {
            continue;  // "a, b," or an empty value: nothing to leave out
        }
        std::string problem;
        if (auto range = parse(entry, problem)) {
            ranges.push_back(*range);
        } else {
            problems.push_back(problem + ": left out");
        }
    }
    return ranges;
}

// Y or N in either case; anything else reads as N (never switches on what was not asked for) and
// is reported.
bool ReadYesNo(const ProfileDocument& doc, const char* key, bool byDefault,
               std::vector<std::string>& problems) {
    const auto value = doc.Get(kLiveSection, key);
    if (!value) {
        return byDefault;
    }
    const std::string text = UpperCase(Trim(*value));
    if (text != "Y" && text != "N") {
        problems.push_back(std::string("[LIVE] ") + key + ": " + Quoted(Trim(*value)) +
                           " is neither Y nor N: read as N");
    }
    return text == "Y";
}

}  // namespace

std::optional<TIpAddress> ParseIpAddress(std::string_view text) {
    TIpAddress address;
    if (text.find(':') == std::string_view::npos) {
        if (!ParseIpv4(text, address.Bytes.data())) {
            return std::nullopt;
        }
        return address;
    }
    const auto bytes = ParseIpv6(text);
    if (!bytes) {
        return std::nullopt;
    }
    if (IsMapped(*bytes)) {
        return MappedToIpv4(*bytes);
    }
    address.V6 = true;
    address.Bytes = *bytes;
    return address;
}

bool TAddressRange::Contains(const TIpAddress& address) const {
    return address.V6 == Network.V6 && SamePrefix(address.Bytes, Network.Bytes, PrefixLength);
}

bool TAddressRange::Contains(std::string_view address) const {
    const auto parsed = ParseIpAddress(address);
    return parsed && Contains(*parsed);
}

std::string FormatAddressRange(const TAddressRange& range) {
    const auto& b = range.Network.Bytes;
    std::string text;
    if (!range.Network.V6) {
        for (std::size_t i = 0; i < 4; ++i) {
            text += (i == 0 ? "" : ".") + std::to_string(b[i]);
        }
    } else {
        std::array<unsigned, 8> groups{};
        for (std::size_t i = 0; i < 8; ++i) {
            groups[i] = static_cast<unsigned>(b[2 * i]) << 8 | b[2 * i + 1];
        }
        // The longest run of two or more zero groups, the first of equal ones, becomes "::".
        std::size_t bestStart = 8;
        std::size_t bestLength = 1;
        for (std::size_t i = 0; i < 8;) {
            std::size_t j = i;
            while (j < 8 && groups[j] == 0) {
                ++j;
            }
            if (j - i > bestLength) {
                bestStart = i;
                bestLength = j - i;
            }
            i = j == i ? i + 1 : j;
        }
        static constexpr const char* kHex = "0123456789abcdef";
        for (std::size_t i = 0; i < 8; ++i) {
            if (i == bestStart) {
                text += "::";
                i += bestLength - 1;
                continue;
            }
            if (!text.empty() && text.back() != ':') {
                text += ':';
            }
            std::string group;
            for (unsigned v = groups[i]; v != 0 || group.empty(); v >>= 4) {
                group.insert(group.begin(), kHex[v & 0xF]);
            }
            text += group;
        }
    }
    return text + "/" + std::to_string(range.PrefixLength);
}

std::vector<TAddressRange> ParseAddressRanges(std::string_view text,
                                              std::vector<std::string>& problems) {
    return ParseList<TAddressRange>(text, problems, ParseAddressRange);
}

std::vector<TOffsetRange> ParseOffsetRanges(std::string_view text,
                                            std::vector<std::string>& problems) {
    return ParseList<TOffsetRange>(text, problems, ParseOffsetRange);
}

bool WritableRange(const std::vector<TOffsetRange>& ranges, std::uint64_t offset,
                   std::uint64_t length) {
    if (length == 0) {
        return false;
    }
    for (const TOffsetRange& range : ranges) {
        // offset <= End() first, so that End() - offset cannot wrap.
        if (offset >= range.Offset && offset <= range.End() && length <= range.End() - offset) {
            return true;
        }
    }
    return false;
}

bool AddressAllowed(const std::vector<TAddressRange>& ranges, std::string_view address) {
    // A link-local peer may come with its interface ("fe80::1%eth0"); the interface is no part
    // of the address a range names.
    if (const auto zone = address.find('%');
        zone != std::string_view::npos && address.find(':') != std::string_view::npos) {
        address = address.substr(0, zone);
    }
    const auto parsed = ParseIpAddress(address);
    if (!parsed) {
        return false;
    }
    for (const TAddressRange& range : ranges) {
        if (range.Contains(*parsed)) {
            return true;
        }
    }
    return false;
}

TLiveSettings ReadLiveSettings(const std::string& path) {
    const auto bytes = ReadFileBytes(path);
    const ProfileDocument doc = ProfileDocument::Parse(bytes ? *bytes : std::string());
    TLiveSettings settings;

    settings.Enable = ReadYesNo(doc, kEnableKey, true, settings.Problems);
    settings.Write = ReadYesNo(doc, kWriteKey, false, settings.Problems);

    if (const auto port = doc.Get(kLiveSection, kPortKey)) {
        const std::string text = Trim(*port);
        const auto value = ParseDecimal(text, 5);
        if (value && *value >= 1 && *value <= 65535) {
            settings.Port = static_cast<std::uint16_t>(*value);
        } else {
            settings.Problems.push_back(
                "[LIVE] PORT: " + Quoted(text) +
                " is not a port from 1 to 65535: " + std::to_string(kLiveDefaultPort) + " is used");
        }
    }

    // Each list's problems are named by its key for the log.
    auto readList = [&](const char* key, const char* byDefault, auto parse) {
        const auto value = doc.Get(kLiveSection, key);
        std::vector<std::string> problems;
        auto ranges =
            parse(value ? std::string_view(*value) : std::string_view(byDefault), problems);
        for (const std::string& problem : problems) {
            settings.Problems.push_back(std::string("[LIVE] ") + key + ": " + problem);
        }
        return ranges;
    };
    settings.WriteFrom = readList(kWriteFromKey, kLiveDefaultWriteFrom, ParseAddressRanges);
    settings.Writable = readList(kWritableKey, "", ParseOffsetRanges);

    if (const auto listen = doc.Get(kNetworkSection, kListenKey)) {
        const std::string text = Trim(*listen);
        if (!text.empty()) {
            settings.Listen = text;
        }
    }
    return settings;
}

}  // namespace kelvo

// The panel requests and their replies (or no reply), over the values the presets put into the
// simulator's offset space: one table for the panel services' own test and for the Windows
// server under Wine, since the protocol is the same on both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings/PanelCatalogue.h"

namespace kelvo::test {

struct PanelPreset {
    std::uint32_t offset;
    std::vector<std::uint8_t> bytes;
};

template <class T>
PanelPreset Preset(std::uint32_t offset, T value) {
    std::vector<std::uint8_t> bytes(sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = static_cast<std::uint8_t>(reinterpret_cast<const unsigned char*>(&value)[i]);
    return {offset, bytes};
}

inline std::vector<PanelPreset> PanelRequestPresets() {
    std::string text(256, 'B');
    text.front() = ' ';
    text.back() = '\t';
    const std::string hello("  hello \0junk", 13);
    return {
        Preset<std::int32_t>(0x0100, -5),
        Preset<std::uint32_t>(0x0110, 0x12345678u),
        Preset<double>(0x0120, 0.5),
        Preset<std::int16_t>(0x0130, -300),
        Preset<std::uint8_t>(0x0140, 200),
        {0x0300, std::vector<std::uint8_t>(text.begin(), text.end())},
        {0x0400, std::vector<std::uint8_t>(hello.begin(), hello.end())},
    };
}

struct PanelRequestCase {
    TPanelKind kind;
    const char* request;
    std::optional<std::string> reply;
};

inline const PanelRequestCase kPanelRequestCases[] = {
    {pkEngine, "256,4,1", "-5"},
    {pkEngine, "0x100,4,1", "-5"},
    {pkEngine, "$100,4,1", "-5"},
    {pkEngine, "x100,4,x1", "-5"},         // between second comma and code: ignored
    {pkEngine, "   256,4,1", "-5"},        // leading blanks
    {pkEngine, "256 ,4,1", std::nullopt},  // blank after the offset
    {pkEngine, "256,4,1 ", std::nullopt},  // blank after the code
    {pkEngine, "256,2,1", "65531"},        // zero-extended, never sign-extended
    {pkEngine, "256,1,4", "251"},
    {pkEngine, "0x130,2,4", "-300"},
    {pkEngine, "0x140,1,3", "200"},
    {pkEngine, "0x110,4,5", "305419896"},
    {pkEngine, "0x110,4,6", "305419896"},  // ENGINE and PFD: 32 bits
    {pkPfd, "0x110,4,6", "305419896"},
    {pkSpeed, "0x110,2,6", "22136"},       // the other kinds: 16 bits
    {pkSpeed, "0x110,4,6", std::nullopt},  // too wide for 16 bits: refused
    {pkEngine, "0x120,8,2", "0.5"},
    {pkEngine, "0x300,256,7", std::string(254, 'B')},  // no NUL in 256 bytes: all, trimmed
    {pkEngine, "0x400,20,7", "hello"},
    {pkEngine, "7", ""},  // no comma: nothing read, zero value
    {pkEngine, "1", "0"},
    {pkEngine, "100,4,0", std::nullopt},
    {pkEngine, "100,4,8", std::nullopt},
    {pkEngine, "100,4,9", std::nullopt},
    {pkEngine, "100,4", std::nullopt},    // code 4, but the size has no characters
    {pkEngine, "256,0,1", "0"},           // size 0 reads nothing
    {pkEngine, "256,5,1", std::nullopt},  // wider than the value: refused
    {pkEngine, "256,-1,1", std::nullopt},
    {pkEngine, "0x120,9,2", std::nullopt},
    {pkEngine, "-1,4,1", "0"},  // offset 0xFFFFFFFF, outside the space
    {pkEngine, "2147483648,4,1", std::nullopt},
    {pkEngine, "$FFFFFFFF,4,5", "0"},
    {pkEngine, "", std::nullopt},
    {pkEngine, "abc", std::nullopt},
};

}  // namespace kelvo::test

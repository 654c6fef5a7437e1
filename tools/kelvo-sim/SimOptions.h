// What a simulator stand-in serves and how it behaves, and the program's command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::sim {

inline constexpr std::uint32_t kOffsetSpaceSize = 0x10000;
inline constexpr std::uint32_t kDefaultVersion = 0x19980005;
inline constexpr std::uint32_t kDefaultKindWord = 0xFADE0001;

// Bytes placed at an offset when the stand-in starts.
struct Preset {
    std::uint32_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

struct SimOptions {
    std::string className = "UIPCMAIN";
    std::uint32_t version = kDefaultVersion;    // at 0x3304
    std::uint32_t kindWord = kDefaultKindWord;  // at 0x3308: 0xFADE in the high half, kind low
    std::optional<std::int64_t> answer = 1;     // no value: never answer
    std::vector<Preset> presets;                // applied in order, after version and kind word
    bool flight = false;                        // run the flight model on top of the presets
    std::string source;  // "flightgear[:HOST[:PORT]]": values from FlightGear; empty: none
    // How long each answered message takes, counted from its arrival: a real simulator answers
    // from its own main loop, anywhere from a fraction of a millisecond to a frame later.
    std::chrono::microseconds exchangeCost{0};
};

struct ParsedArguments {
    SimOptions options;
    bool help = false;
};

// Parses the program's arguments (without the program name). Raises kelvo::Exception naming the
// fault on bad arguments, an unreadable values file or a bad line in it.
ParsedArguments ParseArguments(const std::vector<std::string>& args);

// "OFFSET:TYPE=VALUE", e.g. "0x0570:s64=12345". Raises kelvo::Exception.
Preset ParsePreset(std::string_view text);

// One preset a line; '#' starts a comment, blank lines are skipped. Raises kelvo::Exception naming
// the source and line.
std::vector<Preset> ParseValuesText(std::string_view text, std::string_view sourceName);

std::string UsageText();

}  // namespace kelvo::sim

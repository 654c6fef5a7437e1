// The live port's status as JSON: a small writer (strings, numbers) and the parts that the core's
// figures make, the link's and the panel connections'. The live port puts them into its one-line
// status message.
//
// Strings are bytes as they came, with no promise of UTF-8 (a panel's request text, a peer's
// address): every byte from 0x80 up is written as \u00XX of the byte, like the control
// characters, so the output is plain ASCII and always valid JSON, whatever came in. Numbers use
// '.' whatever the program's locale (a comma locale must not break the line).
//
// Plain functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/LinkStats.h"
#include "app/PanelCounters.h"

namespace kelvo {

// `text` escaped for the inside of a JSON string (no quotes): '"' and '\' with a backslash,
// control characters (below 0x20, and 0x7F) and bytes from 0x80 up as \u00XX (lower-case hex),
// everything else as it is.
std::string JsonEscape(std::string_view text);
// Appends `text` as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view text);
// Appends an integer.
void AppendJsonNumber(std::string& out, std::uint64_t value);
// Appends a number rounded to three decimals in its shortest form ("12.5", "0.001", "3"); null
// for a value that is not finite, which JSON cannot write.
void AppendJsonNumber(std::string& out, double value);

// Appends "link":{"state":STATE,"exchanges":N,"failures":N,"perSecond":X,"medianUs":X,"p99Us":X}.
void AppendLinkJson(std::string& out, const std::string& state, const TLinkFigures& figures);
// Appends "panels":{"total":N,"shown":[{"kind":SECTION,"address":..,"requests":N,"replies":N,
// "unanswered":{"malformed":N,"linkDown":N,"exchangeFailed":N},"recent":[{"text":..,
// "reason":..}]}]}: `total` connections in all, of which `shown` are listed; a kind is named by its
// section of the settings file ("ALTIMETER").
void AppendPanelsJson(std::string& out, const std::vector<TPanelConnectionFigures>& shown,
                      std::size_t total);

}  // namespace kelvo

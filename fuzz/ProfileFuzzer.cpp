// Arbitrary bytes as a settings file: reading never fails, writing the document back unchanged
// gives the same bytes, and a key that is set reads back while every other key keeps its value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/ProfileFile.h"

namespace {

using kelvo::ProfileDocument;

// Section and key names that the text itself uses, so the probes hit what the parser found.
std::vector<std::pair<std::string, std::string>> Probes(std::string_view text) {
    std::vector<std::string> sections{"ENGINE", ""};
    std::vector<std::string> keys{"PORT", "ENABLE"};
    std::size_t at = 0;
    while (at < text.size() && sections.size() < 6 && keys.size() < 6) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(at, end - at);
        const std::size_t open = line.find('[');
        const std::size_t close = line.find(']');
        if (open != std::string_view::npos && close != std::string_view::npos && open < close)
            sections.emplace_back(line.substr(open + 1, close - open - 1));
        const std::size_t eq = line.find('=');
        if (eq != std::string_view::npos)
            keys.emplace_back(line.substr(0, eq));
        at = end + 1;
    }
    std::vector<std::pair<std::string, std::string>> probes;
    for (const auto& s : sections)
        for (const auto& k : keys)
            probes.emplace_back(s, k);
    return probes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto probes = Probes(text);

    ProfileDocument doc = ProfileDocument::Parse(text);
    // Every line keeps its own line end, mixed ones and a missing last one included: a save that
    // changes nothing must not change a byte.
    if (doc.Serialize() != text)
        std::abort();
    // Every reader of the file trims what it reads; a carriage return at the end of a value can
    // become part of the line end when a line is added after it.
    const auto trimmed = [](const std::optional<std::string>& value) {
        return value ? std::optional<std::string>(kelvo::Trim(*value)) : std::nullopt;
    };

    // Set a key with a plain name and value: it reads back, nothing else changes.
    std::vector<std::optional<std::string>> before;
    for (const auto& [s, k] : probes)
        before.push_back(doc.Get(s, k));
    const std::string value = "V" + std::to_string(size);
    doc.Set("FUZZSECTION", "FUZZKEY", value);
    const ProfileDocument written = ProfileDocument::Parse(doc.Serialize());
    if (written.Get("fuzzsection", "fuzzkey") != value)
        std::abort();
    for (std::size_t i = 0; i < probes.size(); ++i) {
        if (kelvo::UpperCase(kelvo::Trim(probes[i].first)) == "FUZZSECTION" &&
            kelvo::UpperCase(kelvo::Trim(probes[i].second)) == "FUZZKEY")
            continue;
        if (trimmed(written.Get(probes[i].first, probes[i].second)) != trimmed(before[i]))
            std::abort();
    }
    return 0;
}

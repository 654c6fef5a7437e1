// The settings file "KELVOServer.INI" in the current directory: for each panel kind whether its
// server starts and on which port (the live port's section is LiveSettings.h's). Read afresh at
// every access, never cached. Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "settings/PanelCatalogue.h"

namespace kelvo {

inline constexpr const char* kSettingsFileName = "KELVOServer.INI";

// The current directory (asked anew at every call) joined with the settings file name.
std::string SettingsFilePath();

// The kind's port text when its "ENABLE" is exactly "Y" (after trimming), else empty text. Both
// keys are read on every call; a kind above 8 reads the empty section and so gives empty text.
std::string GetPanelPort(std::uint32_t kind, const std::string& path);
inline std::string GetPanelPort(std::uint32_t kind) {
    return GetPanelPort(kind, SettingsFilePath());
}

// One kind as the settings dialog shows and saves it.
struct TPanelSetting {
    bool Enabled = false;
    std::string Port;
    bool operator==(const TPanelSetting&) const = default;
};
using TPanelSettings = std::array<TPanelSetting, kPanelKindCount>;

// The dialog's reading: "ENABLE" upper-cased ("y" counts), "PORT" with the kind's default port
// only when the key is absent.
TPanelSettings ReadPanelSettings(const std::string& path);

// Writes the nine kinds' "ENABLE" ("Y"/"N") and "PORT" (trimmed, otherwise unchecked) into the
// file and keeps everything else it holds byte for byte: other sections (the live port's [LIVE],
// [NETWORK], ones this version does not know), other keys inside the kinds' sections, comments,
// blank lines, their order and each line's line end. A key the file has is changed where it
// stands; a missing key is added at the end of its section; a missing section is added at the end
// of the file, in catalogue order. Without an old file the result is exactly the nine sections in
// catalogue order, "ENABLE" then "PORT", with CRLF line ends.
// The file is replaced atomically. On failure it raises Exception naming the path and the old
// file stays; a file that is there but cannot be read whole is refused the same way, as replacing
// it would lose what the dialog does not show.
void SavePanelSettings(const TPanelSettings& settings, const std::string& path);

}  // namespace kelvo

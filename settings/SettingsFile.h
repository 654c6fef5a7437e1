// The settings file "KELVOServer.INI" in the current directory: for each panel kind whether its
// server starts and on which port. Read afresh at every access, never cached. Main thread only.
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

// Replaces the file with exactly the nine sections in catalogue order, each "ENABLE" ("Y"/"N") then
// "PORT" (trimmed, otherwise unchecked). Everything else the old file held is dropped. The file is
// replaced atomically; on failure it raises Exception naming the path and the old file stays.
void SavePanelSettings(const TPanelSettings& settings, const std::string& path);

}  // namespace kelvo

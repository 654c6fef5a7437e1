#include "settings/SettingsFile.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/core/ProfileFile.h"
#include "platform/core/SysUtils.h"

namespace kelvo {

namespace {
constexpr const char* kEnableKey = "ENABLE";
constexpr const char* kPortKey = "PORT";
}  // namespace

std::string SettingsFilePath() {
    // The platform's own separator: '\\' on Windows.
    const char delimiter = static_cast<char>(std::filesystem::path::preferred_separator);
    std::string dir;
    try {
        dir = std::filesystem::current_path().string();
    } catch (const std::exception&) {
        // A current directory that is gone or too deep: the file is then looked for relative to
        // it, which reads as absent and fails to save with the path named.
        return kSettingsFileName;
    }
    if (!dir.empty() && dir.back() != delimiter) {
        dir += delimiter;
    }
    return dir + kSettingsFileName;
}

std::string GetPanelPort(std::uint32_t kind, const std::string& path) {
    std::string section = kind < kPanelKindCount ? std::string(PanelCatalogue[kind].Section) : "";
    std::string port = Trim(ReadProfileString(path, section, kPortKey, ""));
    std::string enable = Trim(ReadProfileString(path, section, kEnableKey, "N"));
    return enable == "Y" ? port : std::string();
}

TPanelSettings ReadPanelSettings(const std::string& path) {
    // One read of the file for the nine kinds; the rules are the same as key-by-key access.
    auto bytes = ReadFileBytes(path);
    ProfileDocument doc = ProfileDocument::Parse(bytes ? *bytes : std::string());
    TPanelSettings result;
    for (const auto& row : PanelCatalogue) {
        auto enable = doc.Get(row.Section, kEnableKey);
        auto port = doc.Get(row.Section, kPortKey);
        result[row.Kind].Enabled = UpperCase(Trim(enable ? *enable : "N")) == "Y";
        result[row.Kind].Port = Trim(port ? *port : row.DefaultPort);
    }
    return result;
}

void SavePanelSettings(const TPanelSettings& settings, const std::string& path) {
    // The dialog shows the nine kinds only; what else the file holds (the live port's section,
    // keys and sections of other versions, comments) is the user's and goes back as it was. A
    // file that is there but cannot be read whole is refused rather than replaced by the nine
    // kinds, which would lose the rest.
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    std::optional<std::string> old;
    if (status.type() != std::filesystem::file_type::not_found) {
        old = ReadFileBytes(path);
        const auto size = std::filesystem::file_size(path, error);
        if (!old || (!error && size > old->size())) {
            throw Exception("Unable to read " + path +
                            " (not saved: what else it holds would be lost)");
        }
    }
    ProfileDocument doc = ProfileDocument::Parse(old ? *old : std::string());
    for (const auto& row : PanelCatalogue) {
        const TPanelSetting& setting = settings[row.Kind];
        doc.Set(row.Section, kEnableKey, setting.Enabled ? "Y" : "N");
        doc.Set(row.Section, kPortKey, Trim(setting.Port));
    }
    ReplaceFileAtomically(path, doc.Serialize());
}

}  // namespace kelvo

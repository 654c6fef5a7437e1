/*
 * Carries each kind's enable flag and port from the settings file to the view and back. Nothing is
 * kept here in between: the view's boxes hold the edited values until Save collects them.
 */
#include "settings/USettingRules.h"

#include "platform/core/SysUtils.h"
#include "settings/SettingsFile.h"

namespace kelvo {

TSettingsRules::TSettingsRules(ISettingsView& view, std::function<std::string()> path)
    : view_(view), path_(path ? std::move(path) : [] { return SettingsFilePath(); }) {}

void TSettingsRules::FormShow() {
    ReadPanelSettings();
    view_.FocusFirstGroup();
}

void TSettingsRules::ReadPanelSettings() {
    // The kelvo:: prefix is needed because the member of the same name hides the free function
    // here.
    const TPanelSettings settings = kelvo::ReadPanelSettings(path_());
    for (const auto& row : PanelCatalogue) {
        if (settings[row.Kind].Enabled) {
            view_.SetTicked(row.Kind, true);
            view_.SetPortEnabled(row.Kind, true);
        }
        // Disabled kinds get their port too, since Save writes every port back from its edit.
        view_.SetPortText(row.Kind, settings[row.Kind].Port);
    }
}

void TSettingsRules::CheckBoxClick(TPanelKind kind) {
    if (view_.Ticked(kind)) {
        view_.SetPortEnabled(kind, true);
        view_.FocusPort(kind);
    } else {
        view_.SetPortEnabled(kind, false);
    }
}

bool TSettingsRules::Save() {
    TPanelSettings settings;
    for (const auto& row : PanelCatalogue) {
        settings[row.Kind].Enabled = view_.Ticked(row.Kind);
        settings[row.Kind].Port = view_.PortText(row.Kind);
    }
    try {
        // The whole file is replaced, so the loop above must have filled every kind first.
        SavePanelSettings(settings, path_());
    } catch (const Exception& e) {
        view_.ShowError(e.Message());
        return false;
    }
    view_.ShowInformation(kSettingsSaved);
    return true;
}

}  // namespace kelvo

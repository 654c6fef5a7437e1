// What the settings dialog decides, without any widget: reading the file into the nine kinds' boxes
// when it is shown, the check boxes' rule, and saving what the boxes show. A front-end (Qt here, a
// native one elsewhere) implements ISettingsView and forwards its events. Main thread only.
#pragma once

#include <functional>
#include <string>

#include "settings/PanelCatalogue.h"

namespace kelvo {

inline constexpr const char* kSettingsSaved = "Settings succesfully saved.";

// The dialog as the rules see it: per kind one check box and one port edit.
class ISettingsView {
  public:
    virtual ~ISettingsView() = default;
    virtual bool Ticked(TPanelKind kind) const = 0;
    virtual void SetTicked(TPanelKind kind, bool ticked) = 0;
    virtual void SetPortEnabled(TPanelKind kind, bool enabled) = 0;
    virtual std::string PortText(TPanelKind kind) const = 0;
    virtual void SetPortText(TPanelKind kind, const std::string& text) = 0;
    virtual void FocusPort(TPanelKind kind) = 0;
    // The focus to the first kind's group box, as the dialog opens.
    virtual void FocusFirstGroup() = 0;
    // The information box with one OK button.
    virtual void ShowInformation(const std::string& text) = 0;
    // The error box of a failed save; the text names the file.
    virtual void ShowError(const std::string& text) = 0;
};

class TSettingsRules {
  public:
    // `path` gives the settings file's path at each access (the current directory is asked anew).
    explicit TSettingsRules(ISettingsView& view, std::function<std::string()> path = nullptr);

    // The dialog is shown: read the file, then focus the first group box.
    void FormShow();

    // Fills the boxes from the file with the dialog's reading rules: a kind read as enabled gets
    // its box ticked and its edit enabled, any other is left as it is; every edit gets its port.
    void ReadPanelSettings();

    // The kind's check box was clicked: ticked enables the edit and focuses it, unticked disables
    // it; the edit keeps its text either way.
    void CheckBoxClick(TPanelKind kind);

    // SAVE: the nine pairs as shown, written atomically; then the information box. A failed write
    // shows the error box instead and leaves the old file as it was. Returns whether it saved.
    bool Save();

  private:
    ISettingsView& view_;
    std::function<std::string()> path_;
};

}  // namespace kelvo

// The settings dialog "PROGRAM SETTINGS": per panel kind a check box and a port edit, SAVE and
// CLOSE. It only draws and forwards; what it decides is TSettingsRules. Main thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <array>
#include <functional>
#include <string>

#include "settings/USettingRules.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStatusBar;

namespace kelvo {

class TTypingLimit;

class TfrmSet : public QDialog, private ISettingsView {
    Q_OBJECT
  public:
    // `parent` is only the window the dialog is centred on and stays in front of; the dialog's
    // owner frees it. `path` as for TSettingsRules (the current directory's file by default).
    explicit TfrmSet(QWidget* parent = nullptr, std::function<std::string()> path = nullptr);
    ~TfrmSet() override;

    // Components, per kind in catalogue order; each carries its form name as object name.
    std::array<QGroupBox*, kPanelKindCount> Groups{};
    std::array<QCheckBox*, kPanelKindCount> CheckBoxes{};
    std::array<QLabel*, kPanelKindCount> PortLabels{};
    std::array<QLineEdit*, kPanelKindCount> PortEdits{};
    QStatusBar* StatusBar1;
    QGroupBox* GroupBox7;
    QPushButton* btSet;
    QPushButton* btClose;

  protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void BuildForm();
    void FormShow();
    void btSetClick();
    void btCloseClick();

    // ISettingsView
    bool Ticked(TPanelKind kind) const override;
    void SetTicked(TPanelKind kind, bool ticked) override;
    void SetPortEnabled(TPanelKind kind, bool enabled) override;
    std::string PortText(TPanelKind kind) const override;
    void SetPortText(TPanelKind kind, const std::string& text) override;
    void FocusPort(TPanelKind kind) override;
    void FocusFirstGroup() override;
    void ShowInformation(const std::string& text) override;
    void ShowError(const std::string& text) override;

    // Per kind the port text last set from the file, as bytes and as shown.
    struct TPortRead {
        std::string Bytes;
        QString Shown;
    };
    std::array<TPortRead, kPanelKindCount> portsRead_{};
    std::array<TTypingLimit*, kPanelKindCount> typingLimits_{};  // owned by their edits
    TSettingsRules rules_;
};

}  // namespace kelvo

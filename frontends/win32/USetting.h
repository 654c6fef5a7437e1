// The settings dialog "PROGRAM SETTINGS" of the Windows front-end: per panel kind a check box and
// a port edit, SAVE and CLOSE. It only draws and forwards; what it decides is TSettingsRules.
// Main thread only.
#pragma once

#include <windows.h>

#include <array>
#include <functional>
#include <string>

#include "frontends/win32/UApplication.h"
#include "settings/USettingRules.h"

namespace kelvo::win32 {

class TfrmSet final : private ISettingsView {
  public:
    // Makes the dialog's window, hidden; `owner` is the window it is centred on and keeps
    // disabled while it is shown. `path` as for TSettingsRules.
    TfrmSet(TApplication& app, HWND owner, std::function<std::string()> path = nullptr);
    ~TfrmSet() override;
    TfrmSet(const TfrmSet&) = delete;
    TfrmSet& operator=(const TfrmSet&) = delete;

    HWND Handle() const { return handle_; }

    // Shows the dialog modally: reads the settings (FormShow), runs its own message loop until
    // the dialog is closed, and hides it again. The owner's messages, posted calls of network
    // threads and timers go on being served meanwhile.
    void ShowModal();

  private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void BuildForm();
    HWND AddControl(const char* cls, const char* text, DWORD style, int id, int left, int top,
                    int width, int height, DWORD exStyle = 0);
    void AddHint(HWND control, const char* text);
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

    TApplication& app_;
    HWND owner_;
    HWND handle_ = nullptr;
    HWND tooltips_ = nullptr;
    std::array<HWND, kPanelKindCount> groups_{};
    std::array<HWND, kPanelKindCount> checks_{};
    std::array<HWND, kPanelKindCount> edits_{};
    HICON saveIcon_ = nullptr;
    HICON cancelIcon_ = nullptr;
    bool shown_ = false;
    TSettingsRules rules_;
};

}  // namespace kelvo::win32

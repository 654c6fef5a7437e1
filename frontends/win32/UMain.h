// The main window of the Windows front-end: the simulator link's state, the list of connected
// panels, the two buttons, the retry timer, the notification icon and its menu. It only draws and
// forwards: what it decides is the server's core (TServerCore) and TWindowCommands, the same units
// the Qt front-end runs over. Main thread only.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "app/UMainShell.h"
#include "app/UServerCore.h"
#include "frontends/win32/UApplication.h"

namespace kelvo::win32 {

class TfrmSet;

class TfrmMain final : private ILinkView, private IClientListView, private IShellView {
  public:
    // Makes the window with its controls (hidden) and runs FormCreate: the first link attempt and
    // the nine panel services.
    TfrmMain(TApplication& app, TGetPanelPort getPanelPort = nullptr);
    // FormDestroy, then the window goes.
    ~TfrmMain() override;
    TfrmMain(const TfrmMain&) = delete;
    TfrmMain& operator=(const TfrmMain&) = delete;

    HWND Handle() const { return handle_; }
    void Show();
    // The program's end, before the window goes: the servers and the link end, waiting at most
    // `grace` for a link try under way (see TServerCore::Stop). False when one was left behind.
    bool StopServing(std::chrono::milliseconds grace) { return core_.Stop(grace); }

    // The settings dialog made at program start; the SETTINGS button shows it first, then frees it
    // and makes a new one for each later click.
    void SetSettingsDialog(std::unique_ptr<TfrmSet> dialog);

  private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void BuildForm();
    HWND AddControl(const char* cls, const char* text, DWORD style, int id, int left, int top,
                    int width, int height, DWORD exStyle = 0);
    void AddHint(HWND control, const char* text);
    void DrawImage1(const DRAWITEMSTRUCT& item) const;
    void FormCreate();
    void FormDestroy();

    // ILinkView
    void SetLinkCaption(const std::string& caption) override;
    void SetApplicationTitle(const std::string& title) override;

    // IClientListView
    int RowCount() const override;
    void AppendRow(const std::string& address, const std::string& panelType,
                   const std::string& tag) override;
    std::string RowTag(int row) const override;
    void DeleteRow(int row) override;

    // IShellView (UMainCommands.cpp)
    std::uint64_t WindowHandle() const override;
    std::uint64_t ApplicationIcon() const override;
    std::string ApplicationTitle() const override;
    bool NotifyIcon(std::uint32_t message, const TNotifyIconData& record) override;
    void HideWindow() override;
    void ShowWindow() override;
    void CloseWindow() override;
    void ShowError(const std::string& text) override;
    TAnswer AskQuestion(const std::string& text) override;
    void PopupMenuAtCursor() override;
    int ClientRowCount() const override;
    bool HasSettingsDialog() const override;
    void CreateSettingsDialog() override;
    void ShowSettingsDialogModal() override;
    void FreeSettingsDialog() override;

    TApplication& app_;
    HWND handle_ = nullptr;
    // Components, named as the form names them.
    HWND StatusBar1 = nullptr;
    HWND lbConn = nullptr;
    HWND Image1 = nullptr;
    HWND lstClients = nullptr;
    HWND btClose = nullptr;
    HWND btSet = nullptr;
    HMENU pMenu = nullptr;
    HWND tooltips_ = nullptr;
    HICON linkPicture_ = nullptr;
    HICON settingsIcon_ = nullptr;
    HICON closeIcon_ = nullptr;
    HBITMAP restoreBitmap_ = nullptr;
    HBITMAP exitBitmap_ = nullptr;

    TServerCore core_;
    TWindowCommands commands_;
    std::unique_ptr<TfrmSet> frmSet_;
    bool closed_ = false;
};

}  // namespace kelvo::win32

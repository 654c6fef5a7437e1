// The main window's commands as the Windows front-end carries them out: the notification icon, the
// tray menu, the boxes, closing, SETTINGS. What they decide is TWindowCommands.
#include <windows.h>

#include <shellapi.h>

#include <cstring>

#include "frontends/win32/UMain.h"
#include "frontends/win32/USetting.h"

namespace kelvo::win32 {

std::uint64_t TfrmMain::WindowHandle() const {
    return reinterpret_cast<std::uint64_t>(handle_);
}

std::uint64_t TfrmMain::ApplicationIcon() const {
    return reinterpret_cast<std::uint64_t>(app_.SmallIcon());
}

std::string TfrmMain::ApplicationTitle() const {
    return app_.Title();
}

bool TfrmMain::NotifyIcon(std::uint32_t message, const TNotifyIconData& record) {
    // The record as the shell takes it. Its cbSize says 488, the size of the 32-bit record with
    // balloon fields; the 64-bit shell does not know that size and reads only the first version's
    // fields, which are all the ones set here (a tip of up to 63 bytes fits the title).
    NOTIFYICONDATAA data{};
    data.cbSize = record.cbSize;
    data.hWnd = reinterpret_cast<HWND>(record.hWnd);
    data.uID = record.uID;
    data.uFlags = record.uFlags;
    data.uCallbackMessage = record.uCallbackMessage;
    data.hIcon = reinterpret_cast<HICON>(record.hIcon);
    static_assert(sizeof data.szTip == sizeof record.szTip);
    std::memcpy(data.szTip, record.szTip, sizeof data.szTip);
    const bool done = Shell_NotifyIconA(message, &data) != FALSE;
    if (done && message == kNimAdd)
        Trace(std::string("tray: icon shown, tip ") + record.szTip);
    if (done && message == kNimDelete)
        Trace("tray: icon removed");
    return done;
}

void TfrmMain::HideWindow() {
    ::ShowWindow(handle_, SW_HIDE);
    Trace("window hidden");
}

void TfrmMain::ShowWindow() {
    // Where it was: a hidden window keeps its place.
    ::ShowWindow(handle_, SW_SHOW);
    SetForegroundWindow(handle_);
    Trace("window shown");
}

void TfrmMain::CloseWindow() {
    // The window and its services go when the message loop has ended (main), not inside the
    // handler that asked: that handler still runs on this window's objects.
    if (closed_)
        return;
    closed_ = true;
    Trace("closed");
    PostQuitMessage(0);
}

void TfrmMain::ShowError(const std::string& text) {
    core_.TraceError(text);
    MessageBoxA(handle_, text.c_str(), app_.Title().c_str(), MB_OK | MB_ICONERROR);
}

TAnswer TfrmMain::AskQuestion(const std::string& text) {
    Trace("question asked");
    const int answer =
        MessageBoxA(handle_, text.c_str(), app_.Title().c_str(), MB_YESNO | MB_ICONQUESTION);
    Trace(std::string("answer: ") + (answer == IDYES ? "Yes" : answer == IDNO ? "No" : "other"));
    return answer == IDYES ? TAnswer::Yes : answer == IDNO ? TAnswer::No : TAnswer::Other;
}

void TfrmMain::PopupMenuAtCursor() {
    POINT at{};
    GetCursorPos(&at);
    Trace("menu at " + std::to_string(at.x) + "," + std::to_string(at.y));
    // The menu must belong to the foreground window, or a click elsewhere would not close it;
    // the empty message afterwards lets the menu's loop see that it has ended.
    SetForegroundWindow(handle_);
    TrackPopupMenu(pMenu, TPM_RIGHTBUTTON, at.x, at.y, 0, handle_, nullptr);
    PostMessageA(handle_, WM_NULL, 0, 0);
}

int TfrmMain::ClientRowCount() const {
    return RowCount();
}

bool TfrmMain::HasSettingsDialog() const {
    return frmSet_ != nullptr;
}

void TfrmMain::CreateSettingsDialog() {
    frmSet_ = std::make_unique<TfrmSet>(app_, handle_);
}

void TfrmMain::ShowSettingsDialogModal() {
    frmSet_->ShowModal();
}

void TfrmMain::FreeSettingsDialog() {
    frmSet_.reset();
}

void TfrmMain::SetSettingsDialog(std::unique_ptr<TfrmSet> dialog) {
    frmSet_ = std::move(dialog);
}

}  // namespace kelvo::win32

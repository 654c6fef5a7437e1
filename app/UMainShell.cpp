#include "app/UMainShell.h"

#include <algorithm>
#include <cstring>

namespace kelvo {

TNotifyIconData TrayIconData;

void TWindowCommands::FillTrayIconData() {
    TrayIconData.cbSize = kNotifyIconDataSize;
    TrayIconData.hWnd = view_.WindowHandle();
    TrayIconData.uID = 0;
    TrayIconData.uFlags = kNifMessage | kNifIcon | kNifTip;
    TrayIconData.uCallbackMessage = kTrayCallbackMessage;
    TrayIconData.hIcon = view_.ApplicationIcon();
    // The tip field holds 127 bytes and the terminating NUL; a longer title is cut.
    const std::string title = view_.ApplicationTitle();
    const std::size_t n = std::min(title.size(), sizeof TrayIconData.szTip - 1);
    std::memset(TrayIconData.szTip, 0, sizeof TrayIconData.szTip);
    std::memcpy(TrayIconData.szTip, title.data(), n);
}

bool TWindowCommands::SysCommand(std::uint32_t command) {
    switch (command) {
        case kScMinimize:
            // Hidden behind the icon, or left shown when there is no icon: never minimised, so
            // the program always stays reachable.
            FillTrayIconData();
            if (view_.NotifyIcon(kNimAdd, TrayIconData)) {
                view_.HideWindow();
            } else {
                view_.ShowError(kTrayFailed);
            }
            return true;
        case kScClose:
            view_.CloseWindow();
            return true;
        default:
            return false;
    }
}

void TWindowCommands::RemoveIconAndShow() {
    view_.NotifyIcon(kNimDelete, TrayIconData);
    view_.ShowWindow();
}

void TWindowCommands::TrayCallback(std::uint32_t mouseMessage) {
    if (mouseMessage == kWmLButtonDblClk) {
        RemoveIconAndShow();
    } else if (mouseMessage == kWmRButtonDown) {
        view_.PopupMenuAtCursor();
    }
}

void TWindowCommands::Restore1Click() {
    RemoveIconAndShow();
}

void TWindowCommands::Exit1Click() {
    view_.CloseWindow();
}

void TWindowCommands::btCloseClick() {
    // The rows are counted before the question; the answer decides even when the panels have
    // gone meanwhile, and anything but No closes.
    if (view_.ClientRowCount() == 0 || view_.AskQuestion(kCloseQuestion) != TAnswer::No) {
        view_.CloseWindow();
    }
}

void TWindowCommands::btSetClick() {
    if (!view_.HasSettingsDialog()) {
        view_.CreateSettingsDialog();
    }
    view_.ShowSettingsDialogModal();
    view_.FreeSettingsDialog();
}

void TWindowCommands::FormDestroy() {
    view_.NotifyIcon(kNimDelete, TrayIconData);
}

}  // namespace kelvo

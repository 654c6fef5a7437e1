// What the main window decides about its window commands, without any widget: the notification
// icon's record and when it is added and removed, the system commands, the icon's mouse messages,
// the tray menu, the CLOSE question and the SETTINGS button's dialog. A front-end implements
// IShellView with its toolkit (or the native calls) and forwards its events. Main thread only.
#pragma once

#include <cstdint>
#include <string>

namespace kelvo {

// Message and command numbers as the notification service and the window system give them.
inline constexpr std::uint32_t kNimAdd = 0;
inline constexpr std::uint32_t kNimDelete = 2;
inline constexpr std::uint32_t kScMinimize = 0xF020;
inline constexpr std::uint32_t kScClose = 0xF060;
inline constexpr std::uint32_t kTrayCallbackMessage = 0x0401;
inline constexpr std::uint32_t kWmLButtonDblClk = 515;
inline constexpr std::uint32_t kWmRButtonDown = 516;
inline constexpr std::uint32_t kWmLButtonDown = 513;
inline constexpr std::uint32_t kWmLButtonUp = 514;
inline constexpr std::uint32_t kWmMouseMove = 512;

inline constexpr const char* kTrayFailed = "Program icon to traybar failed.";
// "\n\r" is byte 10 then byte 13, in that order.
inline constexpr const char* kCloseQuestion =
    "Warning: one or more clients are still connected,\n\r"
    "closing the program may crash clients.\n\r\n\r"
    "Do you want to continue closing the program?";

// The notification icon's record: the fields the window sets, with the meanings and values of the
// native ANSI record (whose size with the balloon fields, 488, goes into cbSize). A native
// front-end copies them into the real record; the rest of that record stays zero.
// NOLINTBEGIN(readability-identifier-naming): the native record's own field names.
struct TNotifyIconData {
    std::uint32_t cbSize = 0;
    std::uint64_t hWnd = 0;
    std::uint32_t uID = 0;
    std::uint32_t uFlags = 0;
    std::uint32_t uCallbackMessage = 0;
    std::uint64_t hIcon = 0;
    char szTip[128] = {};
};
// NOLINTEND(readability-identifier-naming)
inline constexpr std::uint32_t kNotifyIconDataSize = 488;
inline constexpr std::uint32_t kNifMessage = 1, kNifIcon = 2, kNifTip = 4;

// The record at unit level: all zero at start, filled on every minimise, passed for every removal.
extern TNotifyIconData TrayIconData;

enum class TAnswer { Yes, No, Other };

// The main window as its commands see it.
class IShellView {
  public:
    virtual ~IShellView() = default;
    virtual std::uint64_t WindowHandle() const = 0;
    virtual std::uint64_t ApplicationIcon() const = 0;
    virtual std::string ApplicationTitle() const = 0;
    // Adds or removes the notification icon; false when the service refused.
    virtual bool NotifyIcon(std::uint32_t message, const TNotifyIconData& data) = 0;
    virtual void HideWindow() = 0;
    virtual void ShowWindow() = 0;
    virtual void CloseWindow() = 0;
    virtual void ShowError(const std::string& text) = 0;
    // The question box (question icon, Yes and No); runs the event loop while it is open.
    virtual TAnswer AskQuestion(const std::string& text) = 0;
    virtual void PopupMenuAtCursor() = 0;
    virtual int ClientRowCount() const = 0;
    // The settings dialog object: made, shown modally (returns when it is closed), freed.
    virtual bool HasSettingsDialog() const = 0;
    virtual void CreateSettingsDialog() = 0;
    virtual void ShowSettingsDialogModal() = 0;
    virtual void FreeSettingsDialog() = 0;
};

class TWindowCommands {
  public:
    explicit TWindowCommands(IShellView& view) : view_(view) {}

    // A system command. Returns false for a command the window leaves to the default handling.
    bool SysCommand(std::uint32_t command);
    // The icon's callback message; `mouseMessage` is its LParam.
    void TrayCallback(std::uint32_t mouseMessage);
    void Restore1Click();
    void Exit1Click();
    void btCloseClick();
    void btSetClick();
    // The last step of the window's destruction: the icon goes whether it is shown or not.
    void FormDestroy();

    // Fills TrayIconData for the window as it is now (the tip is the title at this moment).
    void FillTrayIconData();

  private:
    void RemoveIconAndShow();
    IShellView& view_;
};

}  // namespace kelvo

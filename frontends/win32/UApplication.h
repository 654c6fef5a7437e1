// The application object of the Windows front-end: a hidden top-level window of its own that
// carries the application title (the title of message boxes and the notification icon's tip) and
// takes the main thread's wake-ups, the program's icon, and the message loop.
//
// Hand-off: a network thread that queues a call for the main thread (Synchronize, PostToMainThread)
// posts one message to the hidden window; handling it runs the queue. Posted messages are
// dispatched by every message loop of the thread, so the queue also runs while a message box,
// the settings dialog or a menu runs its own loop. Main thread only, except the wake itself.
#pragma once

#include <windows.h>

#include <string>

// The trace lines every window of this front-end writes (Trace) come from the core's unit.
#include "app/UTrace.h"

namespace kelvo::win32 {

class TApplication {
  public:
    // Declares the calling thread the main thread, makes the hidden window and installs the wake.
    explicit TApplication(HINSTANCE instance);
    // Removes the wake (calls queued later wait for a pump of their own) and the window.
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    HINSTANCE Instance() const { return instance_; }
    HWND Handle() const { return handle_; }

    const std::string& Title() const { return title_; }
    void SetTitle(const std::string& title);

    // The program's icon from the resources: large for windows, small (16 x 16) for the
    // notification area.
    HICON Icon() const { return icon_; }
    HICON SmallIcon() const { return smallIcon_; }

    // Runs the message loop until the program is asked to end; `dialogWindow` gets the keyboard
    // navigation of a dialog (tab between controls). Returns the exit code.
    int Run(HWND dialogWindow);

  private:
    HINSTANCE instance_;
    HWND handle_ = nullptr;
    HICON icon_ = nullptr;
    HICON smallIcon_ = nullptr;
    std::string title_;
};

}  // namespace kelvo::win32

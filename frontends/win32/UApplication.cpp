#include "frontends/win32/UApplication.h"

#include <atomic>

#include "frontends/win32/UControls.h"
#include "platform/threads/MainThread.h"

namespace kelvo::win32 {

namespace {

// The message that makes the main thread run its queue.
constexpr UINT kWakeMessage = WM_APP + 1;

// Read by the waking threads, so kept outside the object: a wake that comes while the object
// goes finds no window and does nothing.
std::atomic<HWND> wakeWindow{nullptr};
// One wake message at a time is enough: its handling runs every call queued until then. Cleared
// before the queue runs, so a call queued while it runs posts a new one.
std::atomic<bool> wakePosted{false};

void Wake() {
    HWND window = wakeWindow.load();
    if (window == nullptr || wakePosted.exchange(true))
        return;
    if (!PostMessageA(window, kWakeMessage, 0, 0))
        wakePosted = false;  // the queue is full or the window gone: the next call tries again
}

LRESULT CALLBACK ApplicationProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kWakeMessage) {
        wakePosted = false;
        CheckSynchronize();
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

TApplication::TApplication(HINSTANCE instance) : instance_(instance) {
    SetMainThread();
    icon_ = static_cast<HICON>(
        LoadImageA(instance, MAKEINTRESOURCEA(1), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
    smallIcon_ = static_cast<HICON>(LoadImageA(instance, MAKEINTRESOURCEA(1), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON),
                                               GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    WNDCLASSA cls{};
    cls.lpfnWndProc = ApplicationProc;
    cls.hInstance = instance;
    cls.hIcon = icon_;
    cls.lpszClassName = kApplicationClass;
    RegisterClassA(&cls);
    // A plain hidden window, never shown: unlike a message-only window it can be found by its
    // class, so its title is there for anyone to read.
    handle_ = CreateWindowExA(0, kApplicationClass, "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                              instance, nullptr);
    wakeWindow = handle_;
    SetWakeMainThread(Wake);
}

TApplication::~TApplication() {
    SetWakeMainThread(nullptr);
    wakeWindow = nullptr;
    if (handle_)
        DestroyWindow(handle_);
}

void TApplication::SetTitle(const std::string& title) {
    title_ = title;
    SetWindowTextA(handle_, title.c_str());
}

int TApplication::Run(HWND dialogWindow) {
    MSG msg;
    for (;;) {
        const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1)
            break;
        if (dialogWindow && IsDialogMessageA(dialogWindow, &msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return msg.message == WM_QUIT ? static_cast<int>(msg.wParam) : 0;
}

}  // namespace kelvo::win32

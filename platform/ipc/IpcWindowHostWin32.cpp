// The simulator's side of a window on Windows: a hidden top-level window of the class, made and
// served by a thread of its own with a plain message loop, found by FindWindowExA like the
// interface module's window.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/core/SysUtils.h"
#include "platform/ipc/IpcWindowHost.h"

namespace kelvo {

namespace {

// An unanswered message keeps the host's thread in the window procedure for this long, so a
// sender with a shorter time-out gives up first; then the procedure returns (0, which the sender
// no longer waits for) and the window serves again. Windows cannot leave a sent message pending
// without holding the thread that received it.
constexpr DWORD kUnansweredHoldMs = 3000;

// Messages below WM_USER belong to the system and keep their default handling; the handler gets
// the application's and the registered ones, as the Linux host hands it every message.
bool ForHandler(UINT message) {
    return message >= WM_USER;
}

std::string LastErrorText(const char* what) {
    char text[160];
    std::snprintf(text, sizeof text, "%s failed (error %lu)", what,
                  static_cast<unsigned long>(GetLastError()));
    return text;
}

// "WinSta0\Default": where a window can be found by FindWindowExA, the Windows counterpart of the
// runtime directory.
std::string DesktopName() {
    char station[128] = "";
    char desktop[128] = "";
    DWORD needed = 0;
    GetUserObjectInformationA(GetProcessWindowStation(), UOI_NAME, station, sizeof station - 1,
                              &needed);
    GetUserObjectInformationA(GetThreadDesktop(GetCurrentThreadId()), UOI_NAME, desktop,
                              sizeof desktop - 1, &needed);
    return std::string(station) + "\\" + desktop;
}

}  // namespace

struct WindowHost::Impl {
    std::string className;
    std::string directory;
    Handler handler;
    HANDLE classLock = nullptr;  // named mutex: one live host per class on the desktop
    HANDLE stopEvent = nullptr;  // cuts an unanswered message's hold short when the host stops
    std::thread thread;
    DWORD threadId = 0;

    std::mutex mutex;
    std::condition_variable started;
    bool ready = false;
    std::string failure;

    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
            SetWindowLongPtrA(window, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrA(window, GWLP_USERDATA));
        if (self == nullptr || !ForHandler(message)) {
            return DefWindowProcA(window, message, wParam, lParam);
        }
        std::optional<LRESULT> answer;
        try {
            answer = self->handler(message, wParam, lParam);
        } catch (...) {
            answer = 0;  // a failing handler must not take the message loop down
        }
        if (!answer) {
            WaitForSingleObject(self->stopEvent, kUnansweredHoldMs);
            return 0;
        }
        return *answer;
    }

    void Run() {
        const HINSTANCE instance = GetModuleHandleA(nullptr);
        WNDCLASSEXA windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &Impl::WindowProc;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = className.c_str();
        const ATOM registered = RegisterClassExA(&windowClass);
        HWND window = nullptr;
        if (registered == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            Report(LastErrorText("RegisterClassExA"));
            return;
        }
        // Top-level and never shown: FindWindowExA with no parent finds it, a message-only window
        // it would not.
        window = CreateWindowExA(0, className.c_str(), nullptr, WS_POPUP, 0, 0, 0, 0, nullptr,
                                 nullptr, instance, this);
        if (window == nullptr) {
            Report(LastErrorText("CreateWindowExA"));
            UnregisterClassA(className.c_str(), instance);
            return;
        }
        Report({});

        MSG message;
        while (GetMessageA(&message, nullptr, 0, 0) > 0) {
            DispatchMessageA(&message);
        }
        DestroyWindow(window);
        UnregisterClassA(className.c_str(), instance);
    }

    void Report(std::string error) {
        {
            std::lock_guard lock(mutex);
            failure = std::move(error);
            ready = true;
        }
        started.notify_all();
    }
};

WindowHost::WindowHost(std::string className, Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->className = std::move(className);
    impl_->handler = std::move(handler);
    impl_->directory = DesktopName();

    const std::string lockName = "Local\\kelvo-window-" + UpperCase(impl_->className);
    impl_->classLock = CreateMutexA(nullptr, FALSE, lockName.c_str());
    if (impl_->classLock == nullptr) {
        throw Exception("Cannot host window class " + impl_->className + ": " +
                        LastErrorText("CreateMutexA"));
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS ||
        FindWindowExA(nullptr, nullptr, impl_->className.c_str(), nullptr) != nullptr) {
        CloseHandle(impl_->classLock);
        throw Exception("A window of class " + impl_->className + " is already hosted on " +
                        impl_->directory);
    }
    impl_->stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (impl_->stopEvent == nullptr) {
        CloseHandle(impl_->classLock);
        throw Exception(LastErrorText("CreateEventA"));
    }

    impl_->thread = std::thread([impl = impl_.get()] {
        impl->threadId = GetCurrentThreadId();
        impl->Run();
    });
    std::unique_lock lock(impl_->mutex);
    impl_->started.wait(lock, [this] { return impl_->ready; });
    if (!impl_->failure.empty()) {
        const std::string failure = impl_->failure;
        lock.unlock();
        impl_->thread.join();
        CloseHandle(impl_->stopEvent);
        CloseHandle(impl_->classLock);
        throw Exception("Cannot host window class " + impl_->className + ": " + failure);
    }
}

WindowHost::~WindowHost() {
    SetEvent(impl_->stopEvent);
    // The thread has its queue: it made the window before it reported ready.
    while (!PostThreadMessageA(impl_->threadId, WM_QUIT, 0, 0)) {
        if (GetLastError() != ERROR_NOT_ENOUGH_QUOTA) {
            break;
        }
        Sleep(1);  // the queue is full; it drains, since the loop runs
    }
    impl_->thread.join();
    CloseHandle(impl_->stopEvent);
    CloseHandle(impl_->classLock);
}

const std::string& WindowHost::ClassName() const {
    return impl_->className;
}

const std::string& WindowHost::Directory() const {
    return impl_->directory;
}

}  // namespace kelvo

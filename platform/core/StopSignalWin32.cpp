// Stop requests on Windows: the console's control events, which the system delivers on a thread
// of its own.
#include <windows.h>

#include <atomic>

#include "platform/core/StopSignal.h"

namespace kelvo {

namespace {

std::atomic<StopSignal*> current{nullptr};
// StopSignal::Raise is private, so the free function OnConsoleEvent reaches it through a static
// function of the nested Watcher.
std::atomic<void (*)(StopSignal*)> raise{nullptr};

BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            if (StopSignal* signal = current.load()) {
                raise.load()(signal);
                return TRUE;
            }
            // With no object registered, FALSE hands the event to the next handler, by default the
            // system's, which ends the process.
            return FALSE;
        default:
            return FALSE;
    }
}

}  // namespace

struct StopSignal::Watcher {
    static void Raise(StopSignal* signal) { signal->Raise(); }
};

StopSignal::StopSignal(std::function<void()> onRequest)
    : onRequest_(std::move(onRequest)), watcher_(std::make_unique<Watcher>()) {
    // Stored before current, so that a handler which finds an object also finds a function to
    // call.
    raise.store(&Watcher::Raise);
    current.store(this);
    SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

StopSignal::~StopSignal() {
    Close();
    SetConsoleCtrlHandler(&OnConsoleEvent, FALSE);
    current.store(nullptr);
}

}  // namespace kelvo

// Stop requests on Windows: the console's control events, which the system delivers on a thread
// of its own.
//
// Ctrl+C and Ctrl+Break only ask: the handler returns at once and the program stops by itself.
// For the console being closed, the user logging off and the system shutting down, the system ends
// the process as soon as the handler returns (or after about 5 s), so the handler asks and then
// waits, bounded, until the program has gone through its stop path, which it marks by letting go
// of its StopSignal. The object is never touched after its destructor has begun: the handler reads
// and uses it only under the lock the destructor clears it under.
#include <windows.h>

#include "platform/core/StopSignal.h"

namespace kelvo {

namespace {

// Under the system's limit for the close event (about 5 s), with room for the process's own end.
constexpr DWORD kEndingWaitMs = 4000;

// Plain Windows objects with static initialisers and no destructors: the handler may still wait on
// them while the process runs its static destructors on the way out.
SRWLOCK lock = SRWLOCK_INIT;
CONDITION_VARIABLE released = CONDITION_VARIABLE_INIT;
StopSignal* current = nullptr;  // under `lock`
void (*raise)(StopSignal*) = nullptr;

// The events after which the system ends the process once the handler returns.
bool EndsTheProcess(DWORD event) {
    return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

// The handler with its wait's bound as a parameter, so that the tests can show the order of events
// without racing the real bound.
BOOL HandleConsoleEvent(DWORD event, DWORD waitMs) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    AcquireSRWLockExclusive(&lock);
    if (current == nullptr) {
        ReleaseSRWLockExclusive(&lock);
        // Nothing listens any more: the program is past its stop path and ending, or never asked.
        return FALSE;
    }
    // Raise only posts a wake-up to the program; it never waits for the destructor, which waits
    // for this lock.
    raise(current);
    if (EndsTheProcess(event)) {
        const ULONGLONG deadline = GetTickCount64() + waitMs;
        while (current != nullptr) {
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline) {
                break;
            }
            SleepConditionVariableSRW(&released, &lock, static_cast<DWORD>(deadline - now), 0);
        }
    }
    ReleaseSRWLockExclusive(&lock);
    return TRUE;
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
    return HandleConsoleEvent(event, kEndingWaitMs);
}

}  // namespace

struct StopSignal::Watcher {
    static void Raise(StopSignal* signal) { signal->Raise(); }
};

StopSignal::StopSignal(std::function<void()> onRequest)
    : onRequest_(std::move(onRequest)), watcher_(std::make_unique<Watcher>()) {
    AcquireSRWLockExclusive(&lock);
    raise = &Watcher::Raise;
    current = this;
    ReleaseSRWLockExclusive(&lock);
    SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

StopSignal::~StopSignal() {
    Close();
    // First the pointer, then the handler's registration: the system calls the handlers holding
    // its own console lock, which SetConsoleCtrlHandler takes as well, so a handler still waiting
    // here would hold up the unregistering until its bound.
    AcquireSRWLockExclusive(&lock);
    if (current == this) {
        current = nullptr;
    }
    ReleaseSRWLockExclusive(&lock);
    WakeAllConditionVariable(&released);
    SetConsoleCtrlHandler(&OnConsoleEvent, FALSE);
}

namespace detail {

int ConsoleEventForTesting(unsigned long event, long waitMs) {
    return HandleConsoleEvent(event, waitMs < 0 ? kEndingWaitMs : static_cast<DWORD>(waitMs));
}

}  // namespace detail

}  // namespace kelvo

#include "net/ZnTcpIpcUdpThread.h"

#include <cassert>

#include "platform/core/SysUtils.h"

namespace kelvo {

TZnBaseThread::TZnBaseThread() : Lock(std::make_unique<TCriticalSection>()) {}

TZnBaseThread::~TZnBaseThread() {
    // The descendant has ended the thread in its own destructor; Step is gone by now.
    assert(destroyed_);
}

void TZnBaseThread::Destroy() {
    if (destroyed_) {
        return;
    }
    destroyed_ = true;
    // The terminate request goes first, then the resume: a thread that never ran, or sleeps
    // after a step, runs exactly one more step, sees the request and ends.
    Terminate();
    if (Suspended()) {
        Resume();
    }
    StopAndWait();
}

std::string TZnBaseThread::LogText() const {
    std::lock_guard guard(logTextMutex_);
    return logText_;
}

void TZnBaseThread::SetLogText(const std::string& text) {
    std::lock_guard guard(logTextMutex_);
    logText_ = text;
}

void TZnBaseThread::Log(const std::string& text) {
    SetLogText(text);
    // The text travels with the call, not through LogText: a second Log on this object (from
    // another thread, or from the main thread while this one waits) must not replace it.
    Synchronize([this, &text] { SyncLog(text); });
}

void TZnBaseThread::SyncLog(const std::string& text) {
    if (!OnLog) {
        return;
    }
    try {
        OnLog(text);
    } catch (const Exception& error) {
        if (OnLog) {
            OnLog("Exception message: " + error.Message());
        }
    }
}

void TZnBaseThread::Execute() {
    ownThread_.store(std::this_thread::get_id());
    // Whatever escapes a step ends the thread, and is reported: a network thread that vanished
    // without a word would leave its port taking connections that nobody serves.
    std::string message;
    try {
        for (;;) {
            Step();
            if (SuspendAfterStep.load() && !Terminated()) {
                SuspendAfterStep.store(false);
                SleepAfterStep();
            }
            if (Terminated()) {
                SetLogText("ended");
                return;
            }
        }
    } catch (...) {
        message = CurrentExceptionMessage();
    }
    EndedByError();
    try {
        Log("Exception: " + message);
    } catch (...) {
        // Nothing left to report it with.
    }
}

void TZnBaseThread::SleepAfterStep() {
    Suspend();
}

}  // namespace kelvo

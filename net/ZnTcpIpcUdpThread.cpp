#include "net/ZnTcpIpcUdpThread.h"

#include <cassert>
#include <cstdio>

#include "platform/core/SysUtils.h"
#include "platform/winsock/WinSock.h"

namespace kelvo {

namespace {

constexpr std::uint16_t kWinSockVersion11 = 0x0101;

// The socket layer's start-up: WinSock's on Windows, nothing over POSIX sockets.
int PlatformSocketStartup(std::uint16_t requestedVersion) {
    return winsock::WSAStartup(requestedVersion, nullptr);
}

}  // namespace

void StartNetwork() {
    StartNetwork(PlatformSocketStartup);
}

void StartNetwork(const std::function<int(std::uint16_t requestedVersion)>& startup) {
    const int code = startup(kWinSockVersion11);
    if (code != 0) {
        char message[64];
        std::snprintf(message, sizeof message, "WSAStartup error #%d", code);
        throw Exception(message);
    }
}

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

std::string CurrentExceptionMessage() {
    try {
        throw;
    } catch (const Exception& error) {
        return error.Message();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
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

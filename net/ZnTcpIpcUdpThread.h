// The base of the network library's worker threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/threads/Thread.h"

namespace kelvo {

// One text for the main thread (log output of a network thread).
using TLogEvent = std::function<void(const std::string& text)>;

// The base of the server thread and the connection thread: repeats the descendant's Step, sleeps
// after a step that set SuspendAfterStep until another thread resumes it, ends on the first
// exception of any type (reporting "Exception: " + message through Log, then EndedByError) or on
// a terminate request (LogText "ended"), and reports texts to OnLog on the main thread.
//
// Threads: construction and destruction on the main thread; Log from any thread; OnLog handlers
// and SyncLog on the main thread; Step on the object's own thread.
//
// A descendant calls Destroy() first thing in its destructor, so that the thread has ended before
// the descendant's members (which Step uses) are freed.
class TZnBaseThread : public TThread {
  public:
    ~TZnBaseThread() override;

    // The last text given to Log; "ended" after the thread has ended on a terminate request.
    std::string LogText() const;

    // Hands `text` to OnLog on the main thread and returns when OnLog has run (at once on the
    // main thread; when OnLog is unassigned, after the main thread has looked). Each call
    // delivers its own text, also when several threads log on one object at once. Any thread.
    virtual void Log(const std::string& text);

    // The main-thread half of Log: calls OnLog with `text`; if that raises a kelvo::Exception
    // and OnLog is still assigned, calls it once more with "Exception message: " + message (an
    // exception from that second call reaches the caller). Main thread.
    void SyncLog(const std::string& text);

    // Ends the thread: requests termination (which, through WakeUp, cuts short the wait of a step
    // under way), resumes it if it is suspended (so a thread that never ran runs one Step; one
    // asleep after a step ends without another) and waits, running queued main-thread calls
    // meanwhile. Idempotent. Main thread; a descendant's destructor calls it first (an owner may
    // call it earlier to end the thread while the object stays).
    void Destroy();

    // True on the object's own thread while it runs. Any thread.
    bool OnOwnThread() const { return ownThread_.load() == std::this_thread::get_id(); }

    // How many of the steps' waits have run to their limit without finding anything, as
    // descendants count them. A wait cut short by a wake-up is not one of them. Any thread.
    std::uint64_t WaitsTimedOut() const { return waitsTimedOut_.load(); }

    // The descendant's critical section (TZnConnThread guards its socket lists with it). This
    // class never takes it.
    const std::unique_ptr<TCriticalSection> Lock;

    // Raised on the main thread with every logged text. Assign before the thread runs.
    TLogEvent OnLog;

    // Set by a step that wants the thread to sleep after it; cleared when the thread sleeps.
    std::atomic<bool> SuspendAfterStep{false};

    // A name that the sockets owned by a server use as their own. Set on the main thread before
    // the thread runs; nothing else in this class uses it.
    std::string Name;

  protected:
    // Created suspended, with SuspendAfterStep false and a new Lock.
    TZnBaseThread();

    // The thread body: Step, then sleep when a step asked for it, until Terminated.
    void Execute() override;

    // Called instead of a plain Suspend when a step has set SuspendAfterStep and the thread is not
    // terminated. A descendant overrides it to re-check, under its own lock, that sleeping is still
    // right (BeginSuspend under the lock, WaitWhileSuspended after it).
    virtual void SleepAfterStep();

    // One unit of the descendant's work; reports errors by raising.
    virtual void Step() = 0;

    // A step's wait has run to its limit (see WaitsTimedOut). The thread itself.
    void CountWaitTimedOut() { ++waitsTimedOut_; }

    // The thread ends because a step raised (already logged): a descendant leaves nothing behind
    // that looks alive but is served by nobody. The thread itself; must not raise.
    virtual void EndedByError() {}

    void SetLogText(const std::string& text);

  private:
    mutable std::mutex logTextMutex_;
    std::string logText_;
    bool destroyed_ = false;
    std::atomic<std::uint64_t> waitsTimedOut_{0};
    std::atomic<std::thread::id> ownThread_{};
};

}  // namespace kelvo

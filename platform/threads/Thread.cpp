#include "platform/threads/Thread.h"

#include <cassert>
#include <chrono>

#include "platform/threads/MainThread.h"
#include "platform/threads/MainThreadWake.h"

namespace kelvo {

namespace {
// How long the main thread's WaitFor sleeps at most before it looks at the queue again.
constexpr std::chrono::milliseconds kMainWaitSlice{1000};
}  // namespace

TThread::TThread() = default;

TThread::~TThread() {
    // A descendant has normally ended the thread already; a thread that is still running here
    // would run on a half-destroyed object, so the best left to do is to end and release it.
    assert(!thread_.joinable() || Finished());
    {
        std::lock_guard guard(mutex_);
        terminated_ = true;
        suspended_ = false;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void TThread::Resume() {
    {
        std::lock_guard guard(mutex_);
        if (!suspended_) {
            return;
        }
        suspended_ = false;
        if (!started_) {
            // Made under the lock: the new thread cannot look at this object before thread_ is set.
            started_ = true;
            thread_ = std::thread([this] { Run(); });
            return;
        }
    }
    changed_.notify_all();
}

void TThread::Terminate() {
    {
        std::lock_guard guard(mutex_);
        terminated_ = true;
        // A thread asleep after a step wakes to see the request; one that was never started
        // stays suspended until somebody resumes it.
        if (started_) {
            suspended_ = false;
        }
    }
    changed_.notify_all();
    WakeUp();
}

bool TThread::Terminated() const {
    std::lock_guard guard(mutex_);
    return terminated_;
}

bool TThread::Suspended() const {
    std::lock_guard guard(mutex_);
    return suspended_;
}

bool TThread::Finished() const {
    std::lock_guard guard(mutex_);
    return finished_;
}

std::exception_ptr TThread::FatalException() const {
    std::lock_guard guard(mutex_);
    return fatal_;
}

void TThread::WaitFor() {
    if (IsMainThread()) {
        for (;;) {
            // Read the wake counter before looking, so that an end or a queued call that comes
            // after the look cuts the wait short.
            const std::uint64_t seen = detail::MainWakeEpoch();
            {
                std::lock_guard guard(mutex_);
                if (finished_ || !started_) {
                    return;
                }
            }
            if (CheckSynchronize()) {
                continue;
            }
            detail::WaitMainWake(seen, kMainWaitSlice);
        }
    }
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] { return finished_ || !started_; });
}

void TThread::Synchronize(const std::function<void()>& method) {
    kelvo::Synchronize(method);
}

void TThread::Suspend() {
    BeginSuspend();
    WaitWhileSuspended();
}

void TThread::BeginSuspend() {
    std::lock_guard guard(mutex_);
    assert(std::this_thread::get_id() == thread_.get_id());
    if (!terminated_) {
        suspended_ = true;
    }
}

void TThread::WaitWhileSuspended() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] { return !suspended_ || terminated_; });
    suspended_ = false;
}

void TThread::StopAndWait() {
    Terminate();
    Resume();
    WaitFor();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void TThread::Run() {
    std::exception_ptr fatal;
    try {
        Execute();
    } catch (...) {
        // A failure that the body did not handle ends the thread; it is kept for the owner.
        fatal = std::current_exception();
    }
    {
        std::lock_guard guard(mutex_);
        fatal_ = fatal;
        finished_ = true;
    }
    changed_.notify_all();
    detail::WakeMainWaiters();
}

}  // namespace kelvo

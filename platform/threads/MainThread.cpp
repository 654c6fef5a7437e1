#include "platform/threads/MainThread.h"

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/threads/MainThreadWake.h"

namespace kelvo {
namespace {

// One queued call. It lives on the stack of the thread that waits for it, with a signal of its
// own, so that finishing one call wakes its caller alone.
struct SyncCall {
    const std::function<void()>* Method = nullptr;
    std::exception_ptr Error;
    bool Done = false;
    std::condition_variable Finished;
};

// A place in the queue: a waited-for call, or a posted method that nobody waits for.
struct QueueEntry {
    SyncCall* Call = nullptr;
    std::function<void()> Posted;
};

class MainQueue {
  public:
    MainQueue() : mainId_(std::this_thread::get_id()) {}

    void SetMainThread() { mainId_.store(std::this_thread::get_id()); }
    bool IsMainThread() const { return mainId_.load() == std::this_thread::get_id(); }

    void Run(const std::function<void()>& method) {
        SyncCall call;
        call.Method = &method;
        std::function<void()> wake;
        {
            std::lock_guard guard(mutex_);
            queue_.push_back(QueueEntry{&call, {}});
            ++epoch_;
            wake = wake_;
        }
        queued_.notify_all();
        if (wake) {
            wake();
        }
        {
            std::unique_lock guard(mutex_);
            call.Finished.wait(guard, [&call] { return call.Done; });
        }
        if (call.Error) {
            std::rethrow_exception(call.Error);
        }
    }

    void Post(std::function<void()> method) {
        std::function<void()> wake;
        {
            std::lock_guard guard(mutex_);
            queue_.push_back(QueueEntry{nullptr, std::move(method)});
            ++epoch_;
            wake = wake_;
        }
        queued_.notify_all();
        if (wake) {
            wake();
        }
    }

    bool Pump() {
        bool ran = false;
        for (;;) {
            QueueEntry entry;
            {
                std::lock_guard guard(mutex_);
                if (queue_.empty()) {
                    return ran;
                }
                entry = std::move(queue_.front());
                queue_.pop_front();
            }
            if (entry.Call == nullptr) {
                // Nobody waits for a posted call; what it raises has no one to go to.
                ++running_;
                try {
                    entry.Posted();
                } catch (...) {
                }
                --running_;
                ran = true;
                continue;
            }
            SyncCall* call = entry.Call;
            // Run outside the lock: the call may queue, pump or wait for a thread itself.
            std::exception_ptr error;
            ++running_;
            try {
                (*call->Method)();
            } catch (...) {
                error = std::current_exception();
            }
            --running_;
            {
                // Signalled under the lock: the caller cannot return (and take the call off its
                // stack) before the lock is free again.
                std::lock_guard guard(mutex_);
                call->Error = std::move(error);
                call->Done = true;
                call->Finished.notify_one();
            }
            ran = true;
        }
    }

    bool WaitQueued(std::chrono::milliseconds timeout) {
        std::unique_lock guard(mutex_);
        return queued_.wait_for(guard, timeout, [this] { return !queue_.empty(); });
    }

    bool WaitQueuedCount(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock guard(mutex_);
        return queued_.wait_for(guard, timeout, [this, count] { return queue_.size() >= count; });
    }

    bool Busy() {
        if (running_.load() > 0) {
            return true;
        }
        std::lock_guard guard(mutex_);
        return !queue_.empty();
    }

    std::size_t Queued() {
        std::lock_guard guard(mutex_);
        return queue_.size();
    }

    std::uint64_t Epoch() {
        std::lock_guard guard(mutex_);
        return epoch_;
    }

    void WaitEpoch(std::uint64_t seen, std::chrono::milliseconds timeout) {
        std::unique_lock guard(mutex_);
        queued_.wait_for(guard, timeout, [this, seen] { return epoch_ != seen; });
    }

    void Bump() {
        {
            std::lock_guard guard(mutex_);
            ++epoch_;
        }
        queued_.notify_all();
    }

    void SetWake(std::function<void()> wake) {
        std::lock_guard guard(mutex_);
        wake_ = std::move(wake);
    }

  private:
    std::atomic<std::thread::id> mainId_;
    std::mutex mutex_;
    std::condition_variable queued_;  // a call was queued or the epoch moved on
    std::deque<QueueEntry> queue_;
    std::atomic<int> running_{0};  // queued calls being run (nested pumps count each)
    std::uint64_t epoch_ = 0;
    std::function<void()> wake_;
};

MainQueue& Queue() {
    static MainQueue queue;
    return queue;
}

// Made during static initialisation, so the process's initial thread is the main thread unless
// the program says otherwise.
[[maybe_unused]] MainQueue& kQueueAtStart = Queue();

}  // namespace

void SetMainThread() {
    Queue().SetMainThread();
}

bool IsMainThread() {
    return Queue().IsMainThread();
}

void Synchronize(const std::function<void()>& method) {
    if (IsMainThread()) {
        method();
        return;
    }
    Queue().Run(method);
}

void PostToMainThread(std::function<void()> method) {
    Queue().Post(std::move(method));
}

bool CheckSynchronize() {
    assert(IsMainThread());
    return Queue().Pump();
}

bool WaitForSynchronize(std::chrono::milliseconds timeout) {
    return Queue().WaitQueued(timeout);
}

bool MainThreadBusy() {
    return Queue().Busy();
}

std::size_t QueuedCalls() {
    return Queue().Queued();
}

bool WaitForQueuedCalls(std::size_t count, std::chrono::milliseconds timeout) {
    return Queue().WaitQueuedCount(count, timeout);
}

void SetWakeMainThread(std::function<void()> wake) {
    Queue().SetWake(std::move(wake));
}

namespace detail {

std::uint64_t MainWakeEpoch() {
    return Queue().Epoch();
}

void WaitMainWake(std::uint64_t seen, std::chrono::milliseconds timeout) {
    Queue().WaitEpoch(seen, timeout);
}

void WakeMainWaiters() {
    Queue().Bump();
}

}  // namespace detail
}  // namespace kelvo

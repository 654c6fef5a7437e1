// The thread object and the hand-off of calls to the main thread. The test program's main thread
// is the main thread; it pumps the queue itself, as the window layer's event loop will.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/SysUtils.h"
#include "platform/threads/MainThread.h"
#include "platform/threads/Thread.h"
#include "tests/support/Pump.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 10s;

using test::PumpUntil;  // its default deadline is 10 s as well

// A gate that one side opens and the other waits for, with a deadline.
class Gate {
  public:
    void Open() {
        {
            std::lock_guard guard(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    bool Wait() {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, kDeadline, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// A thread whose body is a function; optionally it sleeps after each pass of `step` until
// resumed, as the network threads do.
class FunctionThread : public TThread {
  public:
    explicit FunctionThread(std::function<void(FunctionThread&)> body) : body_(std::move(body)) {}
    ~FunctionThread() override { StopAndWait(); }

    using TThread::Suspend;

  protected:
    void Execute() override { body_(*this); }

  private:
    std::function<void(FunctionThread&)> body_;
};

// Waits, off the main thread, for `thread` to finish; false when it did not within the deadline.
bool EndsInTime(TThread& thread) {
    auto ended = std::async(std::launch::async, [&thread] { thread.WaitFor(); });
    if (ended.wait_for(kDeadline) == std::future_status::ready) {
        return true;
    }
    thread.Terminate();  // lets a thread stuck asleep go, so the test can report instead of hang
    return false;
}

TEST(SynchronizeTest, OnTheMainThreadRunsAtOnceOnTheCallersStack) {
    ASSERT_TRUE(IsMainThread());
    bool ran = false;
    Synchronize([&ran] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(CheckSynchronize());  // nothing was queued
    EXPECT_THROW(Synchronize([] { throw Exception("at once"); }), Exception);
}

TEST(SynchronizeTest, WorkerBlocksUntilTheMainThreadRanTheCall) {
    std::thread::id ranOn;
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        EXPECT_FALSE(IsMainThread());
        Synchronize([&ranOn] { ranOn = std::this_thread::get_id(); });
        returned = true;
    });
    ASSERT_TRUE(WaitForSynchronize(kDeadline));  // queued, and the worker is blocked in it
    EXPECT_FALSE(returned.load());
    EXPECT_TRUE(CheckSynchronize());
    worker.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// The exception a call raises on the main thread reaches the worker with its class and message.
TEST(SynchronizeTest, ExceptionIsRaisedAgainInTheCaller) {
    std::string caught;  // read once the worker has been joined
    std::atomic<bool> done{false};
    std::thread worker([&caught, &done] {
        try {
            Synchronize([] { throw EConvertError("not a number"); });
        } catch (const EConvertError& error) {
            caught = "EConvertError:" + error.Message();
        }
        try {
            Synchronize([] { throw std::runtime_error("other class"); });
        } catch (const std::runtime_error& error) {
            caught += std::string("|runtime_error:") + error.what();
        }
        done = true;
    });
    ASSERT_TRUE(PumpUntil([&done] { return done.load(); }));
    worker.join();
    EXPECT_EQ(caught, "EConvertError:not a number|runtime_error:other class");
}

// Many workers at once: every call runs exactly once on the main thread, and each worker gets
// its own call's outcome back.
TEST(SynchronizeTest, ConcurrentCallersEachGetTheirOwnOutcome) {
    constexpr int kWorkers = 8;
    constexpr int kCalls = 50;
    std::vector<int> runs(kWorkers, 0);  // touched only on the main thread
    std::atomic<int> finished{0};
    std::atomic<int> wrongOutcome{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int c = 0; c < kCalls; ++c) {
                try {
                    Synchronize([&, w, c] {
                        ++runs[w];
                        if (c % 2 == 1) {
                            throw Exception(IntToStr(w * 1000 + c));
                        }
                    });
                    if (c % 2 == 1) {
                        ++wrongOutcome;
                    }
                } catch (const Exception& error) {
                    if (c % 2 == 0 || error.Message() != IntToStr(w * 1000 + c)) {
                        ++wrongOutcome;
                    }
                }
            }
            ++finished;
        });
    }
    ASSERT_TRUE(PumpUntil([&finished] { return finished.load() == kWorkers; }));
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(wrongOutcome.load(), 0);
    EXPECT_EQ(runs, std::vector<int>(kWorkers, kCalls));
}

// The window layer's wake routine is called on the queueing thread; a loop that pumps only when
// woken (as an event loop does) serves the call.
TEST(SynchronizeTest, WakeRoutineIsCalledWhenACallIsQueued) {
    Gate woken;
    std::atomic<bool> wokenOnWorker{false};
    SetWakeMainThread([&] {
        wokenOnWorker = !IsMainThread();
        woken.Open();
    });
    bool ran = false;
    std::thread worker([&ran] { Synchronize([&ran] { ran = true; }); });
    EXPECT_TRUE(woken.Wait());
    EXPECT_TRUE(CheckSynchronize());
    worker.join();
    SetWakeMainThread({});
    EXPECT_TRUE(ran);
    EXPECT_TRUE(wokenOnWorker.load());
}

TEST(ThreadTest, CreatedSuspendedRunsNothingUntilResumed) {
    std::atomic<bool> ran{false};
    {
        FunctionThread thread([&ran](FunctionThread&) { ran = true; });
        EXPECT_TRUE(thread.Suspended());
        EXPECT_FALSE(thread.Finished());
        EXPECT_FALSE(ran.load());
        thread.Resume();
        EXPECT_TRUE(EndsInTime(thread));
        EXPECT_TRUE(ran.load());
        EXPECT_FALSE(thread.Suspended());
    }
    // Destroying a thread that was never resumed starts it, so its body sees the terminate
    // request and ends instead of being left behind.
    std::atomic<bool> sawTerminate{false};
    {
        FunctionThread thread(
            [&sawTerminate](FunctionThread& self) { sawTerminate = self.Terminated(); });
    }
    EXPECT_TRUE(sawTerminate.load());
}

// A resume that comes while the thread is busy has no effect: the thread still sleeps when its
// step asks for it, and needs a resume from then on to go on.
TEST(ThreadTest, ResumeOfABusyThreadIsNotKeptForLater) {
    Gate busy;
    Gate carryOn;
    std::atomic<int> passes{0};
    FunctionThread thread([&](FunctionThread& self) {
        while (!self.Terminated()) {
            if (passes.load() == 0) {
                busy.Open();
                carryOn.Wait();
            }
            ++passes;
            self.Suspend();
        }
    });
    thread.Resume();
    ASSERT_TRUE(busy.Wait());
    thread.Resume();  // not asleep: no effect
    carryOn.Open();
    ASSERT_TRUE(PumpUntil([&thread] { return thread.Suspended(); }));
    EXPECT_EQ(passes.load(), 1);
    thread.Resume();
    ASSERT_TRUE(PumpUntil([&] { return passes.load() == 2 && thread.Suspended(); }));
}

// A worker blocked in Synchronize while the main thread waits for it to end: the wait runs the
// queued call, so the worker finishes (without that the two would wait for each other forever).
TEST(ThreadTest, MainThreadWaitRunsQueuedCalls) {
    bool ran = false;
    FunctionThread thread(
        [&ran](FunctionThread& self) { self.Synchronize([&ran] { ran = true; }); });
    thread.Resume();
    ASSERT_TRUE(WaitForSynchronize(kDeadline));
    thread.WaitFor();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(thread.Finished());
}

// A queued call that itself waits for another worker, which has queued a call behind it: the
// nested wait must serve that call too, though the outer pump has not finished its own.
TEST(ThreadTest, NestedWaitServesCallsQueuedBehindTheRunningOne) {
    bool secondRan = false;
    FunctionThread second([&secondRan](FunctionThread& self) {
        self.Synchronize([&secondRan] { secondRan = true; });
    });
    bool firstDone = false;
    FunctionThread first([&](FunctionThread& self) {
        self.Synchronize([&] {
            second.Resume();
            second.WaitFor();  // on the main thread, inside a queued call
            firstDone = true;
        });
    });
    first.Resume();
    ASSERT_TRUE(PumpUntil([&firstDone] { return firstDone; }));
    EXPECT_TRUE(secondRan);
    EXPECT_TRUE(second.Finished());
}

TEST(ThreadTest, FailureEscapingTheBodyEndsTheThreadAndIsKept) {
    FunctionThread thread([](FunctionThread&) { throw std::runtime_error("escaped"); });
    thread.Resume();
    ASSERT_TRUE(EndsInTime(thread));
    ASSERT_TRUE(thread.FatalException());
    EXPECT_THROW(std::rethrow_exception(thread.FatalException()), std::runtime_error);
}

}  // namespace
}  // namespace kelvo

// The network base thread: its step loop, sleeping and ending, and its log texts reaching the
// main thread. The test's main thread pumps queued calls itself.
#include "net/ZnTcpIpcUdpThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/ZnTcpIpcUdpStart.h"
#include "platform/core/SysUtils.h"
#include "platform/threads/MainThread.h"
#include "tests/support/Pump.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 10s;

using test::PumpUntil;  // its default deadline is 10 s as well

// A base thread whose step is a function of the test; counts its steps.
class StepThread : public TZnBaseThread {
  public:
    explicit StepThread(std::function<void(StepThread&)> step = {}) : step_(std::move(step)) {}
    ~StepThread() override { Destroy(); }

    int Steps() const { return steps_.load(); }

  protected:
    void Step() override {
        ++steps_;
        if (step_) {
            step_(*this);
        }
    }

  private:
    std::function<void(StepThread&)> step_;
    std::atomic<int> steps_{0};
};

// Collects the texts that reach OnLog, and checks that they arrive on the main thread.
struct LogSink {
    std::vector<std::string> texts;
    bool offMainThread = false;
    TLogEvent Event() {
        return [this](const std::string& text) {
            offMainThread = offMainThread || !IsMainThread();
            texts.push_back(text);
        };
    }
};

TEST(StartNetworkTest, FailureRaisesTheStartUpCode) {
    EXPECT_NO_THROW(StartNetwork());
    std::uint16_t asked = 0;
    try {
        StartNetwork([&asked](std::uint16_t version) {
            asked = version;
            return 10091;
        });
        FAIL() << "no exception";
    } catch (const Exception& error) {
        EXPECT_EQ(error.Message(), "WSAStartup error #10091");
    }
    EXPECT_EQ(asked, 0x0101);
}

// Destroying a thread that was never resumed runs one step, then it ends on the terminate
// request with "ended"; nothing is logged on the way.
TEST(ZnBaseThreadTest, DestroyedWithoutResumeRunsOneStepAndEnds) {
    LogSink sink;
    std::atomic<int> steps{0};
    std::string logText;
    {
        StepThread thread([&steps](StepThread&) { ++steps; });
        thread.OnLog = sink.Event();
        EXPECT_TRUE(thread.Suspended());
        EXPECT_FALSE(thread.SuspendAfterStep.load());
        EXPECT_EQ(thread.Name, "");
        EXPECT_EQ(thread.LogText(), "");
        thread.Destroy();
        EXPECT_TRUE(thread.Finished());
        logText = thread.LogText();
    }
    EXPECT_EQ(steps.load(), 1);
    EXPECT_EQ(logText, "ended");
    EXPECT_TRUE(sink.texts.empty());
}

// A step that asks for sleep while the terminate request is already set ends the thread instead.
TEST(ZnBaseThreadTest, NoSleepWhenTerminatedInTheSameStep) {
    StepThread thread([](StepThread& self) {
        self.Terminate();
        self.SuspendAfterStep = true;
    });
    thread.Resume();
    ASSERT_TRUE(PumpUntil([&thread] { return thread.Finished(); }));
    EXPECT_EQ(thread.Steps(), 1);
    EXPECT_EQ(thread.LogText(), "ended");
}

// A thread asleep after a step is woken by a resume for exactly the steps it then runs, and
// destroying it while asleep wakes it to end.
TEST(ZnBaseThreadTest, SleepsAfterAStepUntilResumed) {
    StepThread thread([](StepThread& self) { self.SuspendAfterStep = true; });
    thread.Resume();
    ASSERT_TRUE(PumpUntil([&thread] { return thread.Suspended(); }));
    EXPECT_EQ(thread.Steps(), 1);
    EXPECT_FALSE(thread.SuspendAfterStep.load());  // cleared as the thread went to sleep
    thread.Resume();
    ASSERT_TRUE(PumpUntil([&thread] { return thread.Steps() == 2 && thread.Suspended(); }));
    thread.Destroy();
    EXPECT_EQ(thread.LogText(), "ended");
    EXPECT_EQ(thread.Steps(), 2);  // woken by the destruction, it sees the request at once
}

// A raising step reports itself once through Log and ends for good; an exception of another
// class ends the thread without a report.
TEST(ZnBaseThreadTest, RaisingStepLogsOnceAndEnds) {
    struct Case {
        std::function<void()> raise;
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases = {
        {[] { throw Exception("boom"); }, {"Exception: boom"}},
        {[] { throw EConvertError("bad digits"); }, {"Exception: bad digits"}},
        // Any other type ends the thread too, and is reported: a silent end would leave a port
        // that takes panels in for nobody.
        {[] { throw std::runtime_error("foreign"); }, {"Exception: foreign"}},
        {[] { throw 42; }, {"Exception: unknown exception"}},
    };
    for (const Case& c : cases) {
        LogSink sink;
        StepThread thread([&c](StepThread&) { c.raise(); });
        thread.OnLog = sink.Event();
        thread.Resume();
        ASSERT_TRUE(PumpUntil([&thread] { return thread.Finished(); }));
        thread.Resume();  // an ended thread is not restarted
        thread.Destroy();
        EXPECT_EQ(thread.Steps(), 1);
        EXPECT_EQ(sink.texts, c.logged);
        EXPECT_FALSE(sink.offMainThread);
        EXPECT_EQ(thread.LogText(), c.logged.empty() ? "" : c.logged.front());
    }
}

// On the main thread Log calls OnLog before it returns, with nothing queued.
TEST(ZnBaseThreadTest, LogOnTheMainThreadRunsAtOnce) {
    LogSink sink;
    StepThread thread;
    thread.OnLog = sink.Event();
    thread.Log("hello");
    EXPECT_EQ(sink.texts, std::vector<std::string>{"hello"});
    EXPECT_EQ(thread.LogText(), "hello");
    EXPECT_FALSE(CheckSynchronize());
    thread.OnLog = nullptr;
    EXPECT_NO_THROW(thread.Log("dropped"));
    EXPECT_EQ(thread.LogText(), "dropped");
    thread.Destroy();
}

// A raising OnLog gets one more call with the message; if that raises too, the exception reaches
// the caller of Log, on the main thread as from a worker. Foreign exceptions are not caught.
TEST(ZnBaseThreadTest, RaisingOnLogGetsASecondCall) {
    std::vector<std::string> texts;
    StepThread thread;
    thread.OnLog = [&texts](const std::string& text) {
        texts.push_back(text);
        if (text == "first") {
            throw Exception("handler failed");
        }
        if (text == "twice" || text == "Exception message: twice failed") {
            throw Exception(text + " failed");
        }
        if (text == "foreign") {
            throw std::logic_error("foreign");
        }
    };
    thread.Log("first");
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "Exception message: handler failed"}));

    texts.clear();
    EXPECT_THROW(thread.Log("twice"), Exception);
    EXPECT_EQ(texts, (std::vector<std::string>{"twice", "Exception message: twice failed"}));

    texts.clear();
    EXPECT_THROW(thread.Log("foreign"), std::logic_error);
    EXPECT_EQ(texts, std::vector<std::string>{"foreign"});

    // From a worker the second call's exception comes back to the worker.
    texts.clear();
    std::string caught;
    std::thread worker([&] {
        try {
            thread.Log("twice");
        } catch (const Exception& error) {
            caught = error.Message();
        }
    });
    ASSERT_TRUE(PumpUntil([&texts] { return texts.size() == 2; }));
    worker.join();
    EXPECT_EQ(caught, "Exception message: twice failed failed");
    thread.Destroy();
}

// Log from several threads at once: every call delivers its own text.
TEST(ZnBaseThreadTest, ConcurrentLogsEachDeliverTheirOwnText) {
    constexpr int kThreads = 4;
    constexpr int kTexts = 50;
    LogSink sink;
    StepThread thread;
    thread.OnLog = sink.Event();
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kThreads; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < kTexts; ++i) {
                thread.Log(IntToStr(w) + "/" + IntToStr(i));
            }
            ++finished;
        });
    }
    // The main thread logs on the same object in between.
    for (int i = 0; i < kTexts; ++i) {
        thread.Log("main/" + IntToStr(i));
        CheckSynchronize();
    }
    ASSERT_TRUE(PumpUntil([&finished] { return finished.load() == kThreads; }));
    for (auto& worker : workers) {
        worker.join();
    }
    std::multiset<std::string> expected;
    for (int i = 0; i < kTexts; ++i) {
        expected.insert("main/" + IntToStr(i));
        for (int w = 0; w < kThreads; ++w) {
            expected.insert(IntToStr(w) + "/" + IntToStr(i));
        }
    }
    EXPECT_EQ(std::multiset<std::string>(sink.texts.begin(), sink.texts.end()), expected);
    EXPECT_FALSE(sink.offMainThread);
    thread.Destroy();
}

// The thread is blocked in Log (waiting for the main thread) when the main thread destroys it:
// the destruction's wait runs the queued call, so both finish.
TEST(ZnBaseThreadTest, DestroyWhileTheThreadWaitsForTheMainThread) {
    LogSink sink;
    StepThread thread([](StepThread& self) { self.Log("from the step"); });
    thread.OnLog = sink.Event();
    thread.Resume();
    ASSERT_TRUE(WaitForSynchronize(kDeadline));
    thread.Destroy();  // no pumping before: only the wait can serve the call
    EXPECT_TRUE(thread.Finished());
    EXPECT_EQ(thread.LogText(), "ended");
    ASSERT_FALSE(sink.texts.empty());
    EXPECT_EQ(sink.texts.front(), "from the step");
}

}  // namespace
}  // namespace kelvo

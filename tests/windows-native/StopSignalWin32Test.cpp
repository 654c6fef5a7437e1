// The console's stop requests on Windows. For the close, log-off and shut-down events the system
// ends the process as soon as the handler returns, so a handler that returns at once cuts the
// program's stop path short (ports left to linger, the settings not closed): it must wait until
// the program has let go of its StopSignal, and no longer than the system allows. A handler that
// runs while or after the object goes must not touch it.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <memory>
#include <thread>

#include "platform/core/StopSignal.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

struct EventCase {
    const char* name;
    DWORD event;
    bool endsTheProcess;  // the system ends the process once the handler returns
};

constexpr EventCase kEvents[] = {
    {"CtrlC", CTRL_C_EVENT, false},          {"CtrlBreak", CTRL_BREAK_EVENT, false},
    {"Close", CTRL_CLOSE_EVENT, true},       {"Logoff", CTRL_LOGOFF_EVENT, true},
    {"Shutdown", CTRL_SHUTDOWN_EVENT, true},
};

// Named in the test's listing by its name, not its bytes.
void PrintTo(const EventCase& c, std::ostream* out) {
    *out << c.name;
}

class ConsoleStop : public ::testing::TestWithParam<EventCase> {};

// Every event asks for the stop once; an ending one keeps the handler until the program's stop
// path is over (the StopSignal destroyed), the others return while the program still runs. The
// wait is bounded far above the test's steps, so the order shown is not a race with the bound.
TEST_P(ConsoleStop, AsksAndForAnEndingEventWaitsForTheStopPath) {
    const EventCase& c = GetParam();
    std::promise<void> asked;
    std::atomic<int> requests{0};
    auto signal = std::make_unique<StopSignal>([&] {
        if (requests.fetch_add(1) == 0) {
            asked.set_value();
        }
    });
    // Set before the object goes: a handler that read it unset returned while the program still ran.
    std::atomic<bool> destroying{false};
    std::promise<bool> destroyedWhenReturned;
    std::promise<int> result;
    std::thread handler([&] {
        const int handled = detail::ConsoleEventForTesting(c.event, 120000);
        destroyedWhenReturned.set_value(destroying.load());
        result.set_value(handled);
    });
    auto returned = destroyedWhenReturned.get_future();
    ASSERT_EQ(asked.get_future().wait_for(30s), std::future_status::ready) << "no stop asked";
    EXPECT_TRUE(signal->Requested());
    if (!c.endsTheProcess) {
        // Returned with the program still running: it stops by itself.
        ASSERT_EQ(returned.wait_for(30s), std::future_status::ready)
            << "the handler holds the event";
        EXPECT_FALSE(returned.get());
    }
    destroying = true;
    signal.reset();
    if (c.endsTheProcess) {
        ASSERT_EQ(returned.wait_for(30s), std::future_status::ready)
            << "the handler never returned";
        EXPECT_TRUE(returned.get()) << "the handler returned before the stop path was over";
    }
    handler.join();
    EXPECT_TRUE(result.get_future().get()) << "the event was left to the system's default";
    EXPECT_EQ(requests.load(), 1);
}

// The system's bound: a stop path that never ends lets the handler return by itself (with the
// real bound, under the system's 5 s), and the object, still alive, was asked once.
TEST(ConsoleStopBound, AStopPathThatHangsLetsTheHandlerReturn) {
    std::atomic<int> requests{0};
    StopSignal signal([&] { requests.fetch_add(1); });
    auto handled = std::async(std::launch::async,
                              [] { return detail::ConsoleEventForTesting(CTRL_CLOSE_EVENT); });
    ASSERT_EQ(handled.wait_for(60s), std::future_status::ready) << "the handler waits unbounded";
    EXPECT_TRUE(handled.get());
    EXPECT_TRUE(signal.Requested());
    EXPECT_EQ(requests.load(), 1);
}

// After the object has gone the handler leaves every event to the system's default and touches
// nothing; a later object takes the events again.
TEST(ConsoleStopLife, AfterTheObjectHasGoneEventsGoToTheDefault) {
    { StopSignal first; }
    for (const EventCase& c : kEvents) {
        EXPECT_FALSE(detail::ConsoleEventForTesting(c.event, 0)) << c.name;
    }
    StopSignal second;
    EXPECT_TRUE(detail::ConsoleEventForTesting(CTRL_C_EVENT, 0));
    EXPECT_TRUE(second.Requested());
}

// The system's own delivery: Ctrl+Break sent to this program's console reaches the handler. A
// program started without one (as Wine starts it with its output in a pipe) is given a console of
// its own first; where even then the console sends no event, there is nothing to check.
TEST(ConsoleStopDelivery, CtrlBreakFromTheConsoleAsksForTheStop) {
    std::promise<void> asked;
    std::atomic<int> requests{0};
    StopSignal signal([&] {
        if (requests.fetch_add(1) == 0) {
            asked.set_value();
        }
    });
    // Fails when there is one already, which is as good.
    AllocConsole();
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
        GTEST_SKIP() << "the console delivers no event here (error " << GetLastError() << ")";
    }
    ASSERT_EQ(asked.get_future().wait_for(30s), std::future_status::ready)
        << "Ctrl+Break never reached the handler";
    EXPECT_TRUE(signal.Requested());
}

INSTANTIATE_TEST_SUITE_P(Events, ConsoleStop, ::testing::ValuesIn(kEvents),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace kelvo

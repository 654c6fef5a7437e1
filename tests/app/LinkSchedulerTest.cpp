// The link's scheduler on its own, against a fake exchange: fairness between sources, order within
// one, the per-source bound and that reaching it blocks nobody else, the hand-over to the batch
// thread, failed and raising exchanges, and the linger rule after a slow exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/LinkScheduler.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = 10s;

// Records every exchange and every outcome. A read's value becomes its offset, so each reply
// tells which request it answers. The exchange takes at most `capacity` records, may fail, raise
// or wait at a gate until the test opens it.
class Fixture : public ILinkClient {
  public:
    struct Done {
        std::uint64_t source;
        std::uint32_t offset;
        bool exchanged;
        std::uint32_t value;
        std::thread::id thread;
    };

    std::size_t capacity = 1000;
    bool fail = false;
    bool raise = false;

    TLinkScheduler scheduler{
        [this](std::span<const TLinkRecord> records) { return Exchange(records); },
        [this](const std::string& line) {
            std::lock_guard lock(mutex);
            logged.push_back(line);
        }};

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<std::uint32_t>> exchanges;  // the offsets of each exchange
    std::vector<std::thread::id> exchangeThreads;
    std::vector<Done> done;
    std::vector<std::pair<std::uint64_t, bool>> holds;
    std::vector<std::string> logged;
    bool gateClosed = false;
    bool atGate = false;

    Fixture() { scheduler.Start(); }

    static TLinkJob Job(std::uint64_t source, std::uint32_t offset,
                        TLinkAccess access = TLinkAccess::Read) {
        TLinkJob job;
        job.Source = source;
        job.Access = access;
        job.Offset = offset;
        job.Size = 4;
        return job;
    }

    TLinkOutcome Exchange(std::span<const TLinkRecord> records) {
        std::unique_lock lock(mutex);
        atGate = true;
        changed.notify_all();
        changed.wait(lock, [this] { return !gateClosed; });
        atGate = false;
        if (raise) {
            raise = false;
            throw std::runtime_error("exchange raised");
        }
        const std::size_t taken = std::min(capacity, records.size());
        std::vector<std::uint32_t>& offsets = exchanges.emplace_back();
        exchangeThreads.push_back(std::this_thread::get_id());
        for (std::size_t i = 0; i < taken; ++i) {
            offsets.push_back(records[i].Offset);
            if (!fail && records[i].Access == TLinkAccess::Read)
                std::memcpy(records[i].Data, &records[i].Offset, 4);
        }
        changed.notify_all();
        return TLinkOutcome{taken, !fail, fail ? kLinkExchangeTimedOut : kLinkOk};
    }

    void JobDone(const TLinkJob& job, bool exchanged) override {
        std::uint32_t value = 0;
        std::memcpy(&value, job.Value, 4);
        std::lock_guard lock(mutex);
        done.push_back(Done{job.Source, job.Offset, exchanged, value, std::this_thread::get_id()});
        changed.notify_all();
    }

    void HoldSource(const TLinkJob& job, bool hold) noexcept override {
        // Under the scheduler's lock, never under the fixture's own while the scheduler runs.
        std::lock_guard lock(mutex);
        holds.emplace_back(job.Source, hold);
        changed.notify_all();
    }

    bool WaitFor(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kDeadline, condition);
    }

    void CloseGate() {
        std::lock_guard lock(mutex);
        gateClosed = true;
    }
    void OpenGate() {
        {
            std::lock_guard lock(mutex);
            gateClosed = false;
        }
        changed.notify_all();
    }

    std::vector<std::uint32_t> OffsetsDoneFor(std::uint64_t source) {
        std::lock_guard lock(mutex);
        std::vector<std::uint32_t> offsets;
        for (const Done& d : done) {
            if (d.source == source)
                offsets.push_back(d.offset);
        }
        return offsets;
    }
};

TEST(LinkScheduler, ALoneJobIsExchangedOnTheThreadThatFlushes) {
    Fixture f;
    ASSERT_TRUE(f.scheduler.Submit(f, Fixture::Job(1, 0x100)));
    f.scheduler.Flush();
    EXPECT_EQ(f.scheduler.Waiting(), 0u);
    // Carried out within the call, on this thread: no hand-over.
    std::lock_guard lock(f.mutex);
    ASSERT_EQ(f.done.size(), 1u);
    EXPECT_TRUE(f.done[0].exchanged);
    EXPECT_EQ(f.done[0].value, 0x100u);
    EXPECT_EQ(f.done[0].thread, std::this_thread::get_id());
}

// While one exchange is in flight, what several sources submit rides the next exchange, one job
// of every source in turn: a backlog of one source never pushes the others out, and each source's
// jobs are carried out and answered in the order they came.
TEST(LinkScheduler, BatchesTakeEverySourceInTurnAndKeepEachSourcesOrder) {
    Fixture f;
    f.capacity = 4;
    f.CloseGate();
    ASSERT_TRUE(f.scheduler.Submit(f, Fixture::Job(9, 0x900)));
    std::thread first([&] { f.scheduler.Flush(); });  // holds the link at the gate
    ASSERT_TRUE(f.WaitFor([&] { return f.atGate; }));

    // Source 1 has a backlog of ten; 2 and 3 one job each, submitted after it.
    for (std::uint32_t i = 0; i < 10; ++i)
        ASSERT_TRUE(f.scheduler.Submit(f, Fixture::Job(1, 0x100 + i)));
    ASSERT_TRUE(f.scheduler.Submit(f, Fixture::Job(2, 0x200)));
    ASSERT_TRUE(f.scheduler.Submit(f, Fixture::Job(3, 0x300)));
    f.scheduler.Flush();  // the link is busy: returns at once
    EXPECT_EQ(f.scheduler.Waiting(), 12u);

    f.OpenGate();
    first.join();
    ASSERT_TRUE(f.WaitFor([&] { return f.done.size() == 13; }));
    std::lock_guard lock(f.mutex);
    ASSERT_GE(f.exchanges.size(), 2u);
    // The first exchange after the one in flight: every source's first job, then round two.
    EXPECT_EQ(f.exchanges[1], (std::vector<std::uint32_t>{0x100, 0x200, 0x300, 0x101}));
    // The rest: source 1's backlog alone, in order; nothing served twice or lost.
    std::vector<std::uint32_t> ones;
    for (const Fixture::Done& d : f.done) {
        EXPECT_TRUE(d.exchanged);
        EXPECT_EQ(d.value, d.offset) << "a reply carries another request's value";
        if (d.source == 1)
            ones.push_back(d.offset);
    }
    std::vector<std::uint32_t> expected;
    for (std::uint32_t i = 0; i < 10; ++i)
        expected.push_back(0x100 + i);
    EXPECT_EQ(ones, expected);
    // What waited was carried by the batch thread, not by the thread that flushed into a busy link.
    EXPECT_NE(f.exchangeThreads[1], std::this_thread::get_id());
}

// A source that reaches its bound is held once, and released once all its jobs are answered;
// meanwhile every other source submits without waiting, even with the link stuck in an exchange.
TEST(LinkScheduler, TheBoundHoldsOnlyItsOwnSourceAndNobodyWaitsForRoom) {
    Fixture f;
    f.CloseGate();
    ASSERT_TRUE(f.scheduler.Submit(f, Fixture::Job(9, 0x900)));
    std::thread first([&] { f.scheduler.Flush(); });
    ASSERT_TRUE(f.WaitFor([&] { return f.atGate; }));

    const std::size_t bound = TLinkScheduler::kSourceBound;
    for (std::size_t i = 0; i + 1 < bound; ++i)
        ASSERT_TRUE(f.scheduler.Submit(f, Fixture::Job(1, static_cast<std::uint32_t>(i))));
    {
        std::lock_guard lock(f.mutex);
        EXPECT_TRUE(f.holds.empty());
    }
    ASSERT_TRUE(f.scheduler.Submit(f, Fixture::Job(1, 0xFF)));
    {
        std::lock_guard lock(f.mutex);
        EXPECT_EQ(f.holds, (std::vector<std::pair<std::uint64_t, bool>>{{1, true}}));
    }
    // Another source, from another thread, with the link stuck and source 1 full: not held up.
    auto other = std::async(std::launch::async, [&] {
        for (std::uint32_t i = 0; i < 3 * bound; ++i) {
            if (!f.scheduler.Submit(f, Fixture::Job(2 + i, 0x2000 + i)))
                return false;
        }
        return true;
    });
    ASSERT_EQ(other.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(other.get());

    f.OpenGate();
    first.join();
    ASSERT_TRUE(f.WaitFor([&] { return f.done.size() == 1 + bound + 3 * bound; }));
    ASSERT_TRUE(f.WaitFor([&] { return f.holds.size() == 2; }));
    std::lock_guard lock(f.mutex);
    EXPECT_EQ(f.holds[1], (std::pair<std::uint64_t, bool>{1, false}));
}

// A failed exchange answers none of its jobs' values; the next exchange is tried afresh. An
// exchange or a reply that raises is reported, and the scheduler goes on serving.
TEST(LinkScheduler, FailedAndRaisingExchangesAnswerNothingAndServingGoesOn) {
    Fixture f;
    f.fail = true;
    ASSERT_TRUE(f.scheduler.Submit(f, Fixture::Job(1, 0x100)));
    ASSERT_TRUE(f.scheduler.Submit(f, Fixture::Job(1, 0, TLinkAccess::None)));
    f.scheduler.Flush();
    {
        std::lock_guard lock(f.mutex);
        ASSERT_EQ(f.done.size(), 2u);
        EXPECT_FALSE(f.done[0].exchanged);
        EXPECT_EQ(f.done[0].value, 0u) << "a failed exchange wrote a value";
        EXPECT_FALSE(f.done[1].exchanged);
        EXPECT_EQ(f.done[1].offset, 0u) << "the place without access keeps its order";
    }

    f.fail = false;
    f.raise = true;
    ASSERT_TRUE(f.scheduler.Submit(f, Fixture::Job(1, 0x101)));
    f.scheduler.Flush();
    ASSERT_TRUE(f.scheduler.Submit(f, Fixture::Job(1, 0x102)));
    f.scheduler.Flush();
    std::lock_guard lock(f.mutex);
    ASSERT_EQ(f.done.size(), 4u);
    EXPECT_FALSE(f.done[2].exchanged) << "the raising exchange's job";
    EXPECT_TRUE(f.done[3].exchanged);
    EXPECT_EQ(f.done[3].value, 0x102u);
    ASSERT_EQ(f.logged.size(), 1u);
    EXPECT_NE(f.logged[0].find("exchange raised"), std::string::npos) << f.logged[0];
}

// A batch with no access at all asks nothing of the link: its places are answered at once.
TEST(LinkScheduler, ABatchWithoutAccessNeverReachesTheLink) {
    Fixture f;
    ASSERT_TRUE(f.scheduler.Submit(f, Fixture::Job(1, 0, TLinkAccess::None)));
    f.scheduler.Flush();
    std::lock_guard lock(f.mutex);
    EXPECT_TRUE(f.exchanges.empty());
    ASSERT_EQ(f.done.size(), 1u);
    EXPECT_FALSE(f.done[0].exchanged);
}

// A source that goes away has its waiting jobs dropped; Close drops everything and refuses more.
TEST(LinkScheduler, ForgetAndCloseDropWhatWaits) {
    Fixture f;
    f.CloseGate();
    ASSERT_TRUE(f.scheduler.Submit(f, Fixture::Job(9, 0x900)));
    std::thread first([&] { f.scheduler.Flush(); });
    ASSERT_TRUE(f.WaitFor([&] { return f.atGate; }));
    for (std::uint32_t i = 0; i < 3; ++i)
        ASSERT_TRUE(f.scheduler.Submit(f, Fixture::Job(1, 0x100 + i)));
    ASSERT_TRUE(f.scheduler.Submit(f, Fixture::Job(2, 0x200)));
    f.scheduler.Forget(1);
    EXPECT_EQ(f.scheduler.Waiting(), 1u);
    f.OpenGate();
    first.join();
    ASSERT_TRUE(f.WaitFor([&] { return f.done.size() == 2; }));
    EXPECT_TRUE(f.OffsetsDoneFor(1).empty());
    EXPECT_EQ(f.OffsetsDoneFor(2), (std::vector<std::uint32_t>{0x200}));

    f.scheduler.Close();
    EXPECT_FALSE(f.scheduler.Submit(f, Fixture::Job(3, 0x300)));
    f.scheduler.Flush();
    EXPECT_EQ(f.scheduler.Waiting(), 0u);
}

// The wait after a slow exchange, as the batch thread decides it: at most a quarter of the
// exchange and kLingerAtMost, over once everyone answered is back, and only while the jobs that
// joined spare more than the waiting ones lose.
TEST(LinkScheduler, LingerRule) {
    using us = std::chrono::microseconds;
    struct Case {
        const char* what;
        us exchange;
        std::size_t answered, waited, joined;
        us lingered;
        bool keep;
    };
    const Case cases[] = {
        {"nobody back yet, nobody waiting", us(2000), 8, 0, 0, us(100), true},
        {"nobody back, someone waiting, still looking", us(2000), 8, 2, 0, us(40), true},
        {"nobody back, someone waiting, looked long enough", us(2000), 8, 2, 0, us(60), false},
        {"everyone answered is back", us(2000), 8, 0, 8, us(10), false},
        {"a quarter of the exchange has passed", us(2000), 8, 0, 3, us(500), false},
        {"kLingerAtMost has passed", us(16000), 8, 0, 3, kLingerAtMost, false},
        {"joiners spare more than waiting loses", us(2000), 8, 1, 3, us(200), true},
        {"waiting loses more than joiners spare", us(2000), 8, 40, 1, us(200), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KeepLingering(c.exchange, c.answered, c.waited, c.joined, c.lingered), c.keep)
            << c.what;
    }
}

}  // namespace
}  // namespace kelvo

// The link's figures: the percentiles of the latest exchanges (not of all since the start), the
// counts, and the rate over the last seconds, with a clock set by hand rather than waited for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>
#include <vector>

#include "app/LinkStats.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock that stands still until the test moves it.
struct HandClock {
    Clock::time_point now = Clock::time_point{} + 1000h;
    TLinkStatsClock Get() {
        return [this] { return now; };
    }
};

TEST(LinkStats, NothingRecordedGivesZeros) {
    HandClock clock;
    TLinkStats stats(clock.Get());
    clock.now += 3s;
    const TLinkFigures f = stats.Snapshot();
    EXPECT_EQ(f.Exchanges, 0u);
    EXPECT_EQ(f.Failures, 0u);
    EXPECT_EQ(f.PerSecond, 0.0);
    EXPECT_EQ(f.MedianUs, 0.0);
    EXPECT_EQ(f.P99Us, 0.0);
}

// Durations in any order: the nearest-rank median and 99th percentile, failures counted apart and
// their durations included.
TEST(LinkStats, PercentilesOfAKnownSeries) {
    struct Case {
        std::vector<int> us;  // durations recorded, in microseconds
        double median;
        double p99;
    };
    std::vector<int> hundred(100);
    std::iota(hundred.begin(), hundred.end(), 1);
    std::vector<int> thousand(1000);
    std::iota(thousand.begin(), thousand.end(), 1);
    std::vector<int> slowTail(200, 10);
    slowTail[7] = 5000;
    slowTail[50] = 6000;
    slowTail[99] = 7000;
    const Case cases[] = {
        {{42}, 42, 42},
        {{3, 1, 2}, 2, 3},
        {{1, 2, 3, 4}, 2, 4},
        {hundred, 50, 99},
        {thousand, 500, 990},
        // Three slow exchanges in 200: beyond the 99th percentile's rank only by one.
        {slowTail, 10, 5000},
    };
    std::mt19937 random(7);
    for (const Case& c : cases) {
        HandClock clock;
        TLinkStats stats(clock.Get());
        std::vector<int> shuffled = c.us;
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        for (std::size_t i = 0; i < shuffled.size(); ++i) {
            stats.Record(std::chrono::microseconds(shuffled[i]), i % 3 != 0);
        }
        const TLinkFigures f = stats.Snapshot();
        SCOPED_TRACE("series of " + std::to_string(c.us.size()));
        EXPECT_EQ(f.Exchanges, c.us.size());
        EXPECT_EQ(f.Failures, (c.us.size() + 2) / 3);
        EXPECT_DOUBLE_EQ(f.MedianUs, c.median);
        EXPECT_DOUBLE_EQ(f.P99Us, c.p99);
    }
}

// A slow start must not weigh on the figures forever: only the latest kSamples count, while the
// counts go on since the start.
TEST(LinkStats, OnlyTheLatestExchangesMakeThePercentiles) {
    HandClock clock;
    TLinkStats stats(clock.Get());
    for (std::size_t i = 0; i < TLinkStats::kSamples; ++i) {
        stats.Record(2s, false);
    }
    for (std::size_t i = 0; i < TLinkStats::kSamples - 1; ++i) {
        stats.Record(20us, true);
    }
    TLinkFigures f = stats.Snapshot();
    EXPECT_EQ(f.Exchanges, 2 * TLinkStats::kSamples - 1);
    EXPECT_EQ(f.Failures, TLinkStats::kSamples);
    EXPECT_DOUBLE_EQ(f.MedianUs, 20);
    EXPECT_DOUBLE_EQ(f.P99Us, 20);
    // A simulator that turns slow shows in the 99th percentile as soon as more than 1% of the
    // latest exchanges are slow.
    for (int i = 0; i < 11; ++i) {
        stats.Record(3ms, true);
    }
    f = stats.Snapshot();
    EXPECT_DOUBLE_EQ(f.MedianUs, 20);
    EXPECT_DOUBLE_EQ(f.P99Us, 3000);
}

// The rate: exchanges of the window's seconds over the time they cover, early on the time since
// the start; seconds without exchanges count as such, and old ones leave the window.
TEST(LinkStats, RateOverTheLastSeconds) {
    struct Step {
        std::chrono::milliseconds at;  // since the start
        int exchanges;                 // recorded at `at` (0: a snapshot only)
        double perSecond;              // the snapshot's rate at `at`
    };
    // kRateWindow is 5: from the 5th second on, the window is the four whole seconds before the
    // current one and the part of it gone by.
    static_assert(TLinkStats::kRateWindow == 5);
    const Step steps[] = {
        {0ms, 0, 0.0},            // no time has gone by yet
        {500ms, 10, 20.0},        // 10 in half a second
        {1000ms, 0, 10.0},        // 10 in one second
        {1500ms, 20, 20.0},       // 30 in 1.5 s
        {3000ms, 0, 10.0},        // 30 in 3 s
        {4500ms, 15, 10.0},       // 45 in 4.5 s
        {5000ms, 0, 35.0 / 4.0},  // second 0 (10) has left: 35 in the 4 s from second 1
        {6000ms, 0, 15.0 / 4.0},  // the second one (20) too
        {8000ms, 0, 15.0 / 4.0},  // from second 4: its 15 are the last in the window
        {9000ms, 0, 0.0},         // and they have left too
        {30000ms, 0, 0.0},        // long idle: nothing in the window
        {30250ms, 1, 1.0 / 4.25},
    };
    HandClock clock;
    const Clock::time_point start = clock.now;
    TLinkStats stats(clock.Get());
    for (const Step& step : steps) {
        clock.now = start + step.at;
        for (int i = 0; i < step.exchanges; ++i) {
            stats.Record(10us, true);
        }
        EXPECT_DOUBLE_EQ(stats.Snapshot().PerSecond, step.perSecond)
            << "at " << step.at.count() << " ms";
    }
}

}  // namespace
}  // namespace kelvo

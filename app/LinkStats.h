// The simulator link's figures for the live port's status: how many exchanges there were, how many
// failed, how many a second there are now, and how long they take (median and 99th percentile of
// the latest ones). Every exchange of the link's scheduler is recorded, whichever client (panels,
// live port) its jobs came from, so the figures say what the link does, not what one kind of
// client asked for.
//
// Threads: Record on whichever thread exchanged (the scheduler lets one thread at a time exchange,
// so its lock is seldom contended: only by a Snapshot); Snapshot on any thread. Construction and
// destruction on the owning thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kelvo {

struct TLinkFigures {
    std::uint64_t Exchanges = 0;  // since the start, failed ones included
    std::uint64_t Failures = 0;
    double PerSecond = 0;  // exchanges a second over the last kRateWindow seconds (or fewer, early)
    // Nearest-rank median and 99th percentile, in microseconds, of the durations of the last
    // kSamples exchanges (failed ones included: a link that hangs shows here); 0 before the first.
    double MedianUs = 0;
    double P99Us = 0;
};

// Where the rate's time comes from: the steady clock in the server, a hand-set one in tests.
using TLinkStatsClock = std::function<std::chrono::steady_clock::time_point()>;

class TLinkStats {
  public:
    // The exchanges whose durations the percentiles are taken of.
    static constexpr std::size_t kSamples = 1024;
    // The rate counts the exchanges of the last this many seconds, in buckets of one second.
    static constexpr std::size_t kRateWindow = 5;

    // Owning thread. Without a clock, the steady clock; the rate's window starts now.
    explicit TLinkStats(TLinkStatsClock clock = {});
    TLinkStats(const TLinkStats&) = delete;
    TLinkStats& operator=(const TLinkStats&) = delete;

    // One exchange that took `took`; `ok` when it succeeded. Any thread; one short lock, no
    // allocation.
    void Record(std::chrono::nanoseconds took, bool ok);
    // The figures as they stand. Any thread; copies the samples under the lock and sorts them
    // outside it, so an exchange never waits for the sort.
    TLinkFigures Snapshot();

  private:
    // The second (counted from the start) that `at` falls in.
    std::int64_t SecondOf(std::chrono::steady_clock::time_point at) const;
    // Forgets the buckets of seconds that have left the window by `second`. mutex_ held.
    void AdvanceTo(std::int64_t second);

    TLinkStatsClock clock_;
    std::chrono::steady_clock::time_point start_;

    std::mutex mutex_;
    // Guarded by mutex_:
    std::uint64_t exchanges_ = 0;
    std::uint64_t failures_ = 0;
    std::array<std::int64_t, kSamples> samples_{};  // nanoseconds, a ring
    std::size_t nextSample_ = 0;
    // Exchanges per second, a ring of the window's seconds (the one under way is the newest):
    // bucket `second % kRateWindow` holds the count of `second`, for the kRateWindow seconds up to
    // newestSecond_.
    std::array<std::uint64_t, kRateWindow> buckets_{};
    std::int64_t newestSecond_ = 0;
};

}  // namespace kelvo

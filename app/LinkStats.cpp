#include "app/LinkStats.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kelvo {

using Clock = std::chrono::steady_clock;

namespace {

// The nearest-rank percentile `percent` of `sorted` (not empty), in microseconds: the smallest
// value that at least `percent` of the values do not exceed.
double NearestRankUs(const std::vector<std::int64_t>& sorted, double percent) {
    const auto n = static_cast<double>(sorted.size());
    auto rank = static_cast<std::size_t>(std::ceil(percent / 100.0 * n));
    rank = std::clamp<std::size_t>(rank, 1, sorted.size());
    return static_cast<double>(sorted[rank - 1]) / 1000.0;
}

}  // namespace

TLinkStats::TLinkStats(TLinkStatsClock clock)
    : clock_(clock ? std::move(clock) : TLinkStatsClock([] { return Clock::now(); })),
      start_(clock_()) {}

std::int64_t TLinkStats::SecondOf(Clock::time_point at) const {
    if (at <= start_) {
        return 0;
    }
    return std::chrono::duration_cast<std::chrono::seconds>(at - start_).count();
}

void TLinkStats::AdvanceTo(std::int64_t second) {
    if (second <= newestSecond_) {
        return;
    }
    // The seconds between the newest one counted and `second` had no exchange.
    const std::int64_t from =
        std::max(newestSecond_ + 1, second - static_cast<std::int64_t>(kRateWindow) + 1);
    for (std::int64_t s = from; s <= second; ++s) {
        buckets_[static_cast<std::size_t>(s) % kRateWindow] = 0;
    }
    newestSecond_ = second;
}

void TLinkStats::Record(std::chrono::nanoseconds took, bool ok) {
    const std::int64_t second = SecondOf(clock_());
    std::lock_guard lock(mutex_);
    ++exchanges_;
    if (!ok) {
        ++failures_;
    }
    samples_[nextSample_ % kSamples] = took.count();
    ++nextSample_;
    AdvanceTo(second);
    // An exchange timed just before another thread's later one still counts while in the window.
    if (second > newestSecond_ - static_cast<std::int64_t>(kRateWindow)) {
        ++buckets_[static_cast<std::size_t>(second) % kRateWindow];
    }
}

TLinkFigures TLinkStats::Snapshot() {
    const Clock::time_point now = clock_();
    const std::int64_t second = SecondOf(now);
    TLinkFigures figures;
    std::vector<std::int64_t> samples;
    std::uint64_t inWindow = 0;
    {
        std::lock_guard lock(mutex_);
        figures.Exchanges = exchanges_;
        figures.Failures = failures_;
        const std::size_t kept = std::min(nextSample_, kSamples);
        samples.assign(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(kept));
        AdvanceTo(second);
        for (const std::uint64_t count : buckets_) {
            inWindow += count;
        }
    }
    // The buckets cover the seconds from `first` to now, the one under way only as far as it has
    // gone: early on, just the time since the start.
    const std::int64_t first =
        std::max<std::int64_t>(0, second - static_cast<std::int64_t>(kRateWindow) + 1);
    const double span =
        std::chrono::duration<double>(now - start_).count() - static_cast<double>(first);
    figures.PerSecond = span > 0 ? static_cast<double>(inWindow) / span : 0.0;
    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        figures.MedianUs = NearestRankUs(samples, 50.0);
        figures.P99Us = NearestRankUs(samples, 99.0);
    }
    return figures;
}

}  // namespace kelvo

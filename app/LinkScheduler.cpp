#include "app/LinkScheduler.h"

#include <algorithm>
#include <utility>

#include "platform/core/SysUtils.h"

namespace kelvo {

using Clock = std::chrono::steady_clock;

bool KeepLingering(Clock::duration exchange, std::size_t answered, std::size_t waited,
                   std::size_t joined, Clock::duration lingered) {
    if (joined >= answered || lingered >= std::min<Clock::duration>(exchange / 4, kLingerAtMost)) {
        return false;
    }
    if (joined == 0) {
        return waited == 0 || lingered < kLingerLook;  // nobody loses, or too soon to tell
    }
    // Spared: an exchange for each job that joined. Lost: the time lingered for each job that
    // waits now.
    return static_cast<double>(joined) * static_cast<double>(exchange.count()) >=
           static_cast<double>(waited + joined) * static_cast<double>(lingered.count());
}

TLinkScheduler::TLinkScheduler(TLinkExchangeFn exchange, TSchedulerLog log)
    : exchange_(std::move(exchange)), log_(std::move(log)) {}

TLinkScheduler::~TLinkScheduler() {
    Close();
}

void TLinkScheduler::Start() {
    batchThread_ = std::thread([this] { RunBatches(); });
}

void TLinkScheduler::Close() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        sources_.clear();
        ready_.clear();
        waiting_ = 0;
    }
    batchWork_.notify_all();
    batchJoin_.notify_all();
    if (batchThread_.joinable()) {
        batchThread_.join();
    }
}

bool TLinkScheduler::Submit(ILinkClient& client, const TLinkJob& job) {
    std::lock_guard lock(mutex_);
    if (closing_) {
        return false;
    }
    const auto [found, made] = sources_.try_emplace(job.Source);
    TSource& source = found->second;
    if (made && !spare_.empty()) {
        source.Jobs = std::move(spare_.back());
        spare_.pop_back();
    }
    source.Client = &client;
    source.Jobs.push_back(job);
    ++waiting_;
    if (!source.Ready) {
        source.Ready = true;
        ready_.push_back(job.Source);
    }
    if (!source.Held && source.Waiting() + source.InFlight >= kSourceBound) {
        source.Held = true;
        client.HoldSource(job, true);
    }
    if (lingering_) {
        batchJoin_.notify_one();
    }
    return true;
}

void TLinkScheduler::Forget(std::uint64_t source) {
    std::lock_guard lock(mutex_);
    const auto found = sources_.find(source);
    if (found == sources_.end()) {
        return;
    }
    TSource& s = found->second;
    waiting_ -= s.Waiting();
    s.Jobs.clear();
    s.Head = 0;
    if (s.Ready) {
        s.Ready = false;
        ready_.erase(std::find(ready_.begin(), ready_.end(), source));
    }
    // Its hold ends with its connection. Jobs in flight still settle here: the entry stays until
    // then.
    s.Held = false;
    if (s.InFlight == 0) {
        Drop(found);
    }
}

std::size_t TLinkScheduler::Waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
}

void TLinkScheduler::TakeBatch(std::vector<TEntry>& batch) {
    batch.clear();
    while (!ready_.empty() && batch.size() < kBatchLimit) {
        const std::uint64_t key = ready_.front();
        ready_.pop_front();
        TSource& source = sources_.at(key);
        batch.push_back(TEntry{source.Client, source.Jobs[source.Head]});
        ++source.Head;
        --waiting_;
        ++source.InFlight;
        if (source.Waiting() == 0) {
            source.Ready = false;
            source.Jobs.clear();  // keeps its room for the next jobs
            source.Head = 0;
        } else {
            ready_.push_back(key);  // its next job after everyone else's
        }
    }
}

bool TLinkScheduler::ServeBatch(std::vector<TEntry>& batch, std::vector<TLinkRecord>& records) {
    records.clear();
    bool anyAccess = false;
    for (TEntry& entry : batch) {
        TLinkJob& job = entry.Job;
        records.push_back(TLinkRecord{job.Access, job.Offset, job.Size, job.Value});
        anyAccess = anyAccess || job.Access != TLinkAccess::None;
    }
    bool exchanged = false;
    std::size_t next = 0;
    while (next < batch.size()) {
        TLinkOutcome outcome;
        if (!anyAccess) {
            // Only places in their sources' order: nothing to ask the simulator.
            outcome.Taken = batch.size();
            outcome.ResultCode = kLinkNothingQueued;
        } else {
            try {
                outcome = exchange_(std::span<const TLinkRecord>(records).subspan(next));
            } catch (...) {
                Report("link exchange");
                outcome = TLinkOutcome{};
            }
        }
        // Never loop on an exchange that took nothing: what is left fails.
        const std::size_t taken =
            outcome.Taken == 0 ? batch.size() - next : std::min(outcome.Taken, batch.size() - next);
        exchanged = outcome.Exchanged;
        for (std::size_t i = next; i < next + taken; ++i) {
            try {
                batch[i].Client->JobDone(batch[i].Job, outcome.Exchanged);
            } catch (...) {
                Report("reply");
            }
        }
        next += taken;
    }
    return exchanged;
}

void TLinkScheduler::Settle(const std::vector<TEntry>& batch) {
    for (const TEntry& entry : batch) {
        const auto found = sources_.find(entry.Job.Source);
        if (found == sources_.end()) {
            continue;  // dropped by Close
        }
        TSource& source = found->second;
        if (source.InFlight > 0) {
            --source.InFlight;
        }
        if (source.InFlight > 0 || source.Waiting() > 0) {
            continue;
        }
        if (source.Held) {
            // Every request of the source has been answered: it may be read again.
            source.Client->HoldSource(entry.Job, false);
        }
        Drop(found);
    }
}

void TLinkScheduler::Drop(std::unordered_map<std::uint64_t, TSource>::iterator source) {
    std::vector<TLinkJob>& room = source->second.Jobs;
    if (spare_.size() < kSpareRoom && room.capacity() > 0) {
        room.clear();
        try {
            spare_.push_back(std::move(room));
        } catch (...) {
            // No room for the room: it goes with the entry.
        }
    }
    sources_.erase(source);
}

void TLinkScheduler::Report(const std::string& where) {
    if (!log_) {
        return;
    }
    try {
        log_("Exception in " + where + ": " + CurrentExceptionMessage());
    } catch (...) {
        // Reporting failed as well: nothing more to do.
    }
}

void TLinkScheduler::Flush() {
    std::unique_lock lock(mutex_);
    if (exchanging_ || ready_.empty() || closing_) {
        return;
    }
    exchanging_ = true;
    if (lastTook_ >= kLingerFrom) {
        // A slow link: the batch thread exchanges, and this thread goes back to its sockets at
        // once, so that its connections that ask again meanwhile are read and ride the next
        // exchange with the rest (the hand-over costs little beside such an exchange).
        batchDuty_ = true;
        batchWork_.notify_one();
        return;
    }
    try {
        TakeBatch(batch_);
    } catch (...) {
        // Out of memory for the batch: what was taken is served, the rest rides the next one.
        Report("batch");
    }
    lock.unlock();
    const auto started = Clock::now();
    ServeBatch(batch_, records_);
    const auto took = Clock::now() - started;
    lock.lock();
    lastTook_ = took;
    Settle(batch_);
    batch_.clear();
    // What queued meanwhile goes to the batch thread, so this thread goes back to its own
    // connections at once.
    if (ready_.empty() || closing_) {
        exchanging_ = false;
    } else {
        batchDuty_ = true;
        batchWork_.notify_one();
    }
}

void TLinkScheduler::RunBatches() {
    std::unique_lock lock(mutex_);
    for (;;) {
        batchWork_.wait(lock, [this] { return batchDuty_ || closing_; });
        if (closing_) {
            return;
        }
        // This thread holds the link (exchanging_) until nothing waits any more.
        while (!ready_.empty() && !closing_) {
            std::size_t answered = 0;
            bool exchanged = false;
            Clock::duration took{};
            try {
                TakeBatch(batch_);
                answered = batch_.size();
                lock.unlock();
                const auto started = Clock::now();
                exchanged = ServeBatch(batch_, records_);
                took = Clock::now() - started;
                lock.lock();
                lastTook_ = took;
            } catch (...) {
                // Whatever escaped, this thread goes on serving; the jobs taken are settled.
                if (!lock.owns_lock()) {
                    lock.lock();
                }
                Report("batch");
            }
            Settle(batch_);
            batch_.clear();
            if (exchanged && took >= kLingerFrom && !closing_) {
                const std::size_t waited = waiting_;
                const auto from = Clock::now();
                lingering_ = true;
                for (;;) {
                    const auto lingered = Clock::now() - from;
                    if (closing_ ||
                        !KeepLingering(took, answered, waited,
                                       waiting_ > waited ? waiting_ - waited : 0, lingered)) {
                        break;
                    }
                    // Woken by each job that comes, or to look again.
                    batchJoin_.wait_for(
                        lock, lingered < kLingerLook ? kLingerLook - lingered : kLingerLook / 2);
                }
                lingering_ = false;
            }
        }
        batchDuty_ = false;
        exchanging_ = false;
    }
}

}  // namespace kelvo

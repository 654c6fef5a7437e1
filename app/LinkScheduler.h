// The one way to the simulator link: every request for it (a panel's read now, live subscriptions
// and writes later) is a job of one source, one client connection, and the scheduler carries the
// jobs out in batches, one exchange each, fair between sources.
//
// - Fair per source: a batch takes one job of every waiting source in turn, round after round, so
//   one source's backlog never pushes the others out of the next exchange.
// - Bounded per source, never in all: a source with kSourceBound jobs waiting or in flight is held
//   (its client stops reading it: its bytes stay in the kernel's buffer and TCP slows the sender)
//   until every one of them has been answered. Nobody ever waits for room.
// - A lone job costs no hand-over: the thread that submitted it (a connection thread, after it has
//   read every socket its wait found readable) exchanges at once when the link is free. What comes
//   while an exchange is in flight rides the next one, which the scheduler's batch thread carries
//   out, batch after batch, until nothing waits. Once a batch has taken kLingerFrom or more (a slow
//   simulator), the batch thread carries the next one too: the submitting thread goes back to its
//   sockets, so that the connections it serves, which ask again while the link is busy, are read
//   and ride the next exchange together rather than wait unread behind it.
// - The jobs of one source are answered in the order they came, on the thread that exchanged them;
//   a failed exchange answers none of its reads and writes.
//
// Threads: Submit, Forget and Flush from any thread but the batch thread; the client's JobDone on
// whichever thread exchanged (a submitting thread or the batch thread), HoldSource under the
// scheduler's lock on any of them. Construction, Start and Close on one owning thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "simlink/FPCuser.h"

namespace kelvo {

// The largest value a job reads or writes.
inline constexpr std::size_t kLinkJobBytes = 256;

// One request for the link. The client fills in what it needs to answer it (`Channel`, `ClientId`,
// `Connection`, `Code`, `Ticket` are the client's own); the scheduler reads only `Source` and the
// access.
struct TLinkJob {
    // The connection the job comes from: the unit of fairness and of the bound. Unique among the
    // sources that have jobs here.
    std::uint64_t Source = 0;
    std::uint32_t Channel = 0;
    std::int32_t ClientId = 0;
    std::uint64_t Connection = 0;
    int Code = 0;
    // The client's own too: matches the outcome with what the client kept of the request (the
    // panel services: its text, for the figures of requests left without a reply).
    std::uint64_t Ticket = 0;
    TLinkAccess Access = TLinkAccess::None;
    std::uint32_t Offset = 0;
    std::uint32_t Size = 0;
    // A read's value lands here (zero beyond what was read); a write's bytes come from here.
    std::uint8_t Value[kLinkJobBytes] = {};
};

// Who answers a source's jobs.
class ILinkClient {
  public:
    virtual ~ILinkClient() = default;
    // The job's outcome, on the thread that exchanged it, with no lock of the scheduler held.
    // `exchanged` is false when its exchange failed or the link was closed (a job without access
    // then still gets its place in its source's order). May raise: reported, and the batch goes on.
    virtual void JobDone(const TLinkJob& job, bool exchanged) = 0;
    // The job's source has reached its bound (`hold`) or has nothing waiting or in flight any more.
    // Called under the scheduler's lock: must be quick, must not raise, must not call the
    // scheduler.
    virtual void HoldSource(const TLinkJob& job, bool hold) noexcept = 0;
};

// The exchange of a batch's records (SimLink().Exchange in the server, a fake in tests). Called by
// one thread at a time.
using TLinkExchangeFn = std::function<TLinkOutcome(std::span<const TLinkRecord> records)>;
// Takes the texts of exceptions that the scheduler caught; may be empty.
using TSchedulerLog = std::function<void(const std::string& line)>;

// Whether the batch thread waits on for sources to ask again, after an exchange that took
// `exchange` and answered `answered` jobs: `waited` jobs were waiting when it ended, `joined` have
// come since, `lingered` ago. See kLingerFrom.
bool KeepLingering(std::chrono::steady_clock::duration exchange, std::size_t answered,
                   std::size_t waited, std::size_t joined,
                   std::chrono::steady_clock::duration lingered);

// A slow simulator's batches. Panels that ask again as soon as they are answered would split into
// two groups that take turns with the link, each request waiting out the other group's exchange as
// well as its own. So once an exchange that took at least kLingerFrom has been answered, the batch
// thread waits a little for the sources it has just answered, while they come back fast enough to
// be worth it: the jobs that joined, each spared a whole exchange, must outweigh the time the
// waiting ones lost. The first of them gets kLingerLook to come; the wait ends once everyone
// answered is back, and after a quarter of the exchange or kLingerAtMost at the latest. A quick
// simulator's exchanges are never held back.
inline constexpr std::chrono::microseconds kLingerFrom{500};
inline constexpr std::chrono::microseconds kLingerAtMost{1000};
inline constexpr std::chrono::microseconds kLingerLook{50};

class TLinkScheduler {
  public:
    // Jobs one source may have waiting or in flight. A panel asks again only after its reply, so
    // only a client that sends without waiting (a browser page, a flood) ever reaches it.
    static constexpr std::size_t kSourceBound = 16;
    // Jobs one batch takes at most (the link splits it into as many exchanges as its block needs).
    static constexpr std::size_t kBatchLimit = 2048;

    TLinkScheduler(TLinkExchangeFn exchange, TSchedulerLog log);
    // Close.
    ~TLinkScheduler();
    TLinkScheduler(const TLinkScheduler&) = delete;
    TLinkScheduler& operator=(const TLinkScheduler&) = delete;

    // Starts the batch thread. Owning thread, once.
    void Start();
    // Drops what waits (no reply), ends the batch thread after the batch in flight and refuses
    // jobs from then on. A submitting thread still in its exchange ends it by itself. Idempotent.
    void Close();

    // Queues `job` for `client`; it rides the next exchange. The source is held when this job
    // reaches its bound. False (and nothing queued) once closing. Any thread but the batch thread.
    bool Submit(ILinkClient& client, const TLinkJob& job);
    // The caller has submitted what it read: when the link is free, exchanges what waits on this
    // very thread (a lone job costs no hand-over; after a slow batch, the batch thread does); what
    // comes meanwhile goes to the batch thread. When another thread holds the link, returns at
    // once. Any thread but the batch thread.
    void Flush();
    // The source has gone (its connection closed): its jobs that wait are dropped unanswered.
    // Jobs already in flight are answered as usual (their client drops the replies).
    void Forget(std::uint64_t source);

    // Jobs waiting now. Any thread; a snapshot.
    std::size_t Waiting();

  private:
    struct TEntry {
        ILinkClient* Client;
        TLinkJob Job;
    };
    // A source's entry lives while it has jobs waiting or in flight (and while it is held); its
    // waiting jobs are `jobs` from `head` on. The room of entries that went is kept for the next
    // ones (spare_), so a panel that asks again and again costs no allocation of its jobs, and
    // an idle connection costs nothing here.
    struct TSource {
        ILinkClient* Client = nullptr;
        std::vector<TLinkJob> Jobs;
        std::size_t Head = 0;
        std::size_t InFlight = 0;
        bool Held = false;
        bool Ready = false;  // in ready_
        std::size_t Waiting() const { return Jobs.size() - Head; }
    };

    void RunBatches();
    // Takes one job of every ready source in turn, round after round, into `batch`. Lock held.
    void TakeBatch(std::vector<TEntry>& batch);
    // Exchanges the batch (in as many parts as the link needs) and answers every job. No lock
    // held; raises nothing. True when its last exchange succeeded.
    bool ServeBatch(std::vector<TEntry>& batch, std::vector<TLinkRecord>& records);
    // The batch's jobs have been answered: their sources' counts, holds and entries. Lock held.
    void Settle(const std::vector<TEntry>& batch);
    void Report(const std::string& where);
    // Erases a source that has nothing waiting or in flight, keeping its room. Lock held.
    void Drop(std::unordered_map<std::uint64_t, TSource>::iterator source);
    static constexpr std::size_t kSpareRoom = 64;

    TLinkExchangeFn exchange_;
    TSchedulerLog log_;

    std::mutex mutex_;
    // Guarded by mutex_:
    std::unordered_map<std::uint64_t, TSource> sources_;
    std::deque<std::uint64_t> ready_;           // sources with jobs waiting, in turn
    std::vector<std::vector<TLinkJob>> spare_;  // room of entries that went, at most kSpareRoom
    std::size_t waiting_ = 0;
    bool exchanging_ = false;  // a thread serves jobs with the link: the others queue theirs
    bool closing_ = false;
    bool batchDuty_ = false;  // the batch thread has the link and jobs to serve
    bool lingering_ = false;  // the batch thread waits for sources to ask again
    // How long the last batch took: after a slow one, submitting threads leave the next to the
    // batch thread.
    std::chrono::steady_clock::duration lastTook_{};
    std::condition_variable batchWork_;
    std::condition_variable batchJoin_;  // a job came while lingering_

    std::thread batchThread_;
    // The batch and its records, reused batch after batch by whichever thread holds the link
    // (exchanging_): only that thread touches them.
    std::vector<TEntry> batch_;
    std::vector<TLinkRecord> records_;
};

}  // namespace kelvo

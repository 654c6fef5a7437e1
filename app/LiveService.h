// The live port's service: what its clients' lines mean (app/LiveProtocol.h), their subscriptions,
// gets and writes, the link's state pushed to them, and the diagnostics of `status`. The transport
// under it (live/LiveServer.h) owns the sockets.
//
// - Subscriptions cost one batch per tick, however many clients: every value any client has
//   subscribed is read once per tick (values of the same offset and size are one read), at the
//   fastest subscription's rate, as jobs of one source of the link's scheduler, which shares the
//   link fairly with the panel ports. A tick whose reads are still under way when the next is due
//   is skipped rather than queued.
// - Each subscription keeps only its latest value to send: a client that reads slowly gets fewer,
//   newer values, never grows the server's memory and never delays another client.
// - Gets and sets are jobs of the client's own source, at most kClientJobs in flight: beyond that
//   the client is not read until they are answered.
// - Writes are off unless the rules allow them (TLiveRules), checked at every set.
//
// Threads: the transport's io thread runs the clients' state and every handler method; the
// scheduler's answers (any exchanging thread) and the link's state (main thread) are posted to it.
// A ticker thread of the service's own submits each tick's reads and carries the exchanges, so
// the io thread never waits for the simulator. Construction, Start, Stop and the destructor on the
// owning (main) thread.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/LinkScheduler.h"
#include "app/LiveProtocol.h"
#include "live/LiveServer.h"

namespace kelvo {

// What decides whether a client may write.
struct TLiveRules {
    bool Write = false;                                                           // WRITE=Y
    std::function<bool(const std::string& address)> FromAllowed;                  // WRITEFROM
    std::function<bool(std::uint32_t offset, std::uint32_t size)> RangeWritable;  // WRITABLE
};

// Where the service reports: trace lines (writes, refused writes, clients), the client list's rows
// (`added` with the address, `removed`), and the status of the panel side. Any of them may be
// empty. Called on the io thread.
struct TLiveHooks {
    std::function<void(const std::string& line)> Trace;
    std::function<void(const std::string& address)> RowAdded;
    std::function<void()> RowRemoved;
    // Appends the members `"addresses":[...],"link":{...},"panels":{...}` (without braces around
    // them) given the link's state text.
    std::function<void(std::string& json, const std::string& linkState)> PanelStatus;
};

class TLiveService final : private live::ILiveHandler, private ILinkClient {
  public:
    // Gets and sets one client may have in flight.
    static constexpr std::size_t kClientJobs = TLinkScheduler::kSourceBound;
    // Subscriptions one client may hold, and distinct values all of them may read.
    static constexpr std::size_t kClientSubscriptions = 256;
    static constexpr std::size_t kDistinctValues = 4096;
    // Answers a client may have waiting for it before it is not read any more.
    static constexpr std::size_t kAnswerBytes = 64 * 1024;
    // Last unanswered requests kept per client.
    static constexpr std::size_t kRecentRefusals = 8;

    // Owning thread. `scheduler` must outlive the service.
    TLiveService(TLinkScheduler& scheduler, TLiveRules rules, TLiveHooks hooks,
                 live::TLiveLimits limits = {});
    // Stop.
    ~TLiveService() override;
    TLiveService(const TLiveService&) = delete;
    TLiveService& operator=(const TLiveService&) = delete;

    // Owning thread, once: listens and starts the ticker. Raises std::runtime_error with a
    // readable text when the port cannot be listened on. `connected` is the link's state now.
    void Start(const std::string& address, std::uint16_t port, bool connected);
    std::uint16_t Port() const { return server_.Port(); }
    // Owning thread, before Start: the folder of the pages the port serves over HTTP (empty:
    // none). After Start, any thread: Pages() is its real path, empty when none is served.
    void SetPages(const std::filesystem::path& folder) { server_.SetPages(folder); }
    std::filesystem::path Pages() const { return server_.Pages(); }
    // Owning thread: closes every client ("bye server stopping"), ends the ticker. Jobs still in
    // the scheduler are answered to nobody. Idempotent.
    void Stop();

    // Main thread (where the link keeper shows it): the link's state caption ("CONNECTED",
    // "CONNECTING...", "NOT CONNECTED"). Pushed to every client; while it is not CONNECTED every
    // subscription is stale, and once it is again every subscription gets its value anew.
    void LinkState(const std::string& caption);

    // Clients open now. Any thread; a snapshot.
    std::size_t Clients() const { return server_.Connections(); }
    // Ticks carried out so far (their reads answered). Any thread; a snapshot.
    std::uint64_t Ticks() const;

  private:
    struct TClient;
    struct TSlot;
    // One subscription of one client.
    struct TSub {
        std::string Id;
        TLiveValue Value;
        int Hz = kLiveDefaultHz;
        TClient* Client = nullptr;
        TSlot* Slot = nullptr;
        std::size_t SlotIndex = 0;  // place in Slot->Subs
        std::string LastSent;
        bool Sent = false;        // LastSent is what the client has
        bool Queued = false;      // in Client->Pending
        bool Stale = false;       // a "stale" line is to go
        bool StaleShown = false;  // the client has been told the value is stale
        std::chrono::steady_clock::time_point LastSentAt{};
    };
    // One distinct value read each tick.
    struct TSlot {
        std::uint32_t Offset = 0;
        std::uint32_t Size = 0;
        std::uint8_t Bytes[kLinkJobBytes] = {};
        bool Valid = false;  // Bytes hold a value read since the link was last lost
        std::vector<TSub*> Subs;
    };
    struct TRefused {
        std::string Text;
        std::string Reason;
    };
    struct TClient {
        live::TPeerInfo Peer;
        std::deque<std::string> Answers;
        std::size_t AnswerBytes = 0;
        std::map<std::string, std::unique_ptr<TSub>> Subs;
        std::deque<TSub*> Pending;
        std::size_t InFlight = 0;
        std::deque<std::string> InFlightIds;  // the gets' and sets' ids, in submission order
        bool Paused = false;
        bool LinkLine = false;  // the link's state is to go
        bool Waiting = false;   // in waiting_
        // The diagnostics.
        std::uint64_t Requests = 0;
        std::uint64_t Answered = 0;
        std::map<std::string, std::uint64_t> Refusals;
        std::deque<TRefused> Recent;
    };

    // live::ILiveHandler (io thread).
    void Opened(const live::TPeerInfo& peer) override;
    bool Message(std::uint64_t peer, std::string_view text) override;
    void Refused(std::uint64_t peer, bool binary) override;
    std::string TakeOutput(std::uint64_t peer, std::size_t budget) override;
    void Closed(std::uint64_t peer, const std::string& reason) override;
    // ILinkClient (the exchanging thread).
    void JobDone(const TLinkJob& job, bool exchanged) override;
    void HoldSource(const TLinkJob& job, bool hold) noexcept override;

    // io thread.
    void Serve(TClient& client, const TLiveMessage& message);
    void Answer(TClient& client, std::string line);
    void Refuse(TClient& client, const TLiveRefusal& refusal, std::string_view text);
    void Subscribe(TClient& client, const TLiveMessage& message);
    void Unsubscribe(TSub& sub);
    void SubmitJob(TClient& client, const TLiveMessage& message, TLinkAccess access,
                   const std::vector<std::uint8_t>& bytes);
    void JobAnswered(std::uint64_t peer, const TLinkJob& job, bool exchanged);
    void TickAnswered(std::vector<TLinkJob> reads, std::vector<bool> exchanged);
    void Queue(TSub& sub);
    void MarkAllStale();
    void ReadsChanged();
    // The first write rule that refuses the client (for a set, the range too); none when all allow.
    std::optional<TLiveRefusal> WriteRefusal(const TClient& client,
                                             const TLiveMessage& message) const;
    std::string StatusJson(const TClient& asking);
    void ApplyLinkState(const std::string& caption);
    void WakeDue();

    // Ticker thread.
    void RunTicker();

    TLinkScheduler& scheduler_;
    const TLiveRules rules_;
    const TLiveHooks hooks_;
    live::TLiveServer server_;

    // io thread only:
    std::unordered_map<std::uint64_t, std::unique_ptr<TClient>> clients_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::unique_ptr<TSlot>> slots_;
    std::vector<TClient*> waiting_;  // clients with subscriptions queued but not yet due
    std::array<std::size_t, kLiveMaxHz + 1> subsAtHz_{};  // subscriptions by rate: the tick's
    std::string linkState_;
    bool linkUp_ = false;

    // Shared with the ticker and the exchanging threads, under tickMutex_:
    mutable std::mutex tickMutex_;
    std::condition_variable tickWake_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reads_;  // the distinct values
    int tickHz_ = 0;            // the fastest subscription; 0: nothing to read
    bool tickSoon_ = false;     // a new subscription wants its first value
    bool flushWanted_ = false;  // a get or set waits to be exchanged
    bool tickInFlight_ = false;
    std::vector<TLinkJob> tickReads_;  // the tick under way, its answers by index
    std::vector<bool> tickExchanged_;
    std::size_t tickLeft_ = 0;
    std::uint64_t tickSerial_ = 0;
    std::uint64_t ticks_ = 0;
    bool stopping_ = false;
    std::thread ticker_;
    bool started_ = false;
};

}  // namespace kelvo

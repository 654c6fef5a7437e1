/*
 * Answers the line requests of live clients and feeds their subscriptions, with one shared read
 * per distinct value. Client state, slots and the link state belong to the server's io thread;
 * other threads reach them by server_.Post, and tickMutex_ guards what the ticker shares with it.
 * A get or set passes from Message through Serve and SubmitJob to the scheduler, and comes back
 * through JobDone and JobAnswered. The ticker submits the subscribed reads as one batch, whose
 * answers reach the slots in TickAnswered and mark subscriptions as pending. Nothing is pushed to
 * a client directly: code wakes the peer, and TakeOutput then builds the text to send.
 */
#include "app/LiveService.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>

#include "app/StatusJson.h"
#include "app/UMainLinkKeeper.h"
#include "app/UMainLinkView.h"
#include "platform/core/SysUtils.h"

namespace kelvo {

namespace {

using Clock = std::chrono::steady_clock;

// Sources of the link's scheduler: the ticks' reads, and each client's gets and sets. Panel
// sources carry their kind (0 to 8) in the top byte.
constexpr std::uint64_t kTickSource = std::uint64_t{0xFE} << 56;
// The top byte keeps client sources apart from the tick source and the panels, so the peer id is
// masked to the lower 56 bits.
constexpr std::uint64_t kClientSourceTag = std::uint64_t{0xFF} << 56;
std::uint64_t ClientSource(std::uint64_t peer) {
    return kClientSourceTag | (peer & ((std::uint64_t{1} << 56) - 1));
}

// Jobs of a client's source say what they answer in Channel.
constexpr std::uint32_t kGetJob = 0;
// Tick jobs use Channel for their serial number instead, so these codes mean something only once
// JobDone has ruled out kTickSource.
constexpr std::uint32_t kSetJob = 1;

// Clients listed in a status line at most (the asking one first); the rest are counted.
constexpr std::size_t kStatusClients = 64;
constexpr std::size_t kRecentTextBytes = 64;

// Offset 0x560, size 4 and code 1 give "0x0560,4,1". The longest result, with 8 hex digits, 10
// digits and a sign with 10 digits, takes 33 characters, so 48 bytes always hold it.
std::string ValueName(const TLiveValue& value) {
    char text[48];
    std::snprintf(text, sizeof text, "0x%04X,%u,%d", value.Offset, value.Size, value.Code);
    return text;
}

std::string Shorten(std::string_view text) {
    return std::string(text.substr(0, kRecentTextBytes));
}

}  // namespace

TLiveService::TLiveService(TLinkScheduler& scheduler, TLiveRules rules, TLiveHooks hooks,
                           live::TLiveLimits limits)
    : scheduler_(scheduler),
      rules_(std::move(rules)),
      hooks_(std::move(hooks)),
      server_(*this, limits) {}

TLiveService::~TLiveService() {
    Stop();
}

// The link fields are set before the server starts, because from then on the io thread reads them
// without a lock.
void TLiveService::Start(const std::string& address, std::uint16_t port, bool connected) {
    linkUp_ = connected;
    linkState_ = connected ? kLinkConnected : kLinkNotConnected;
    server_.Start(address, port);
    started_ = true;
    ticker_ = std::thread([this] { RunTicker(); });
}

void TLiveService::Stop() {
    {
        // Setting the flag under the mutex keeps the ticker from missing it between its test of
        // stopping_ and its wait. The mutex is released before server_.Stop(), since io thread
        // callbacks such as ReadsChanged take it too.
        std::lock_guard lock(tickMutex_);
        stopping_ = true;
    }
    tickWake_.notify_all();
    server_.Stop();
    if (ticker_.joinable()) {
        ticker_.join();
    }
}

// Counts the ticks whose reads were all answered, failed exchanges included. It takes tickMutex_,
// so a caller must not hold that already.
std::uint64_t TLiveService::Ticks() const {
    std::lock_guard lock(tickMutex_);
    return ticks_;
}

void TLiveService::LinkState(const std::string& caption) {
    server_.Post([this, caption] { ApplyLinkState(caption); });
}

// --- the clients (io thread) ---------------------------------------------------------------

void TLiveService::Opened(const live::TPeerInfo& peer) {
    // Subscriptions and waiting_ keep raw pointers to the client, so it lives on the heap at an
    // address that stays the same until Closed.
    auto client = std::make_unique<TClient>();
    client->Peer = peer;
    client->LinkLine = true;  // a late joiner learns the link's state at once
    clients_[peer.Id] = std::move(client);
    if (hooks_.RowAdded) {
        hooks_.RowAdded(peer.Address);
    }
    if (hooks_.Trace) {
        hooks_.Trace("live: client " + peer.Address +
                     (peer.Transport == live::TTransport::WebSocket ? " (WebSocket" : " (lines") +
                     (peer.LocalPage ? "" : ", a page of another site: reads only") + ") opened");
    }
    server_.Wake(peer.Id);
}

// Takes a client out of everything that points to it before destroying it. Jobs still under way
// may be answered later; JobAnswered then finds no client and drops them.
void TLiveService::Closed(std::uint64_t peer, const std::string& reason) {
    const auto found = clients_.find(peer);
    if (found == clients_.end()) {
        return;
    }
    TClient& client = *found->second;
    // Unsubscribe leaves client.Subs alone, so this loop may run over it; the subscriptions are
    // destroyed only by the clear() below.
    for (auto& [id, sub] : client.Subs) {
        Unsubscribe(*sub);
    }
    client.Subs.clear();
    scheduler_.Forget(ClientSource(peer));
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), &client), waiting_.end());
    if (hooks_.Trace) {
        hooks_.Trace("live: client " + client.Peer.Address + " closed: " + reason);
    }
    clients_.erase(found);
    if (hooks_.RowRemoved) {
        hooks_.RowRemoved();
    }
    // Slots may have gone and the fastest rate may have dropped, so the ticker needs a new list.
    ReadsChanged();
}

// Returns false when the client is to be read no further for now: too many jobs are under way or
// too many answer bytes are unsent. JobAnswered or TakeOutput resumes it once both are below their
// limits.
bool TLiveService::Message(std::uint64_t peer, std::string_view text) {
    const auto found = clients_.find(peer);
    if (found == clients_.end()) {
        return false;
    }
    TClient& client = *found->second;
    TLiveParse parse = ParseLiveLine(text);
    if (parse.Refusal && parse.Refusal->Code == "empty") {
        return true;  // a blank line (a keep-alive of a terminal user) asks nothing
    }
    ++client.Requests;
    if (parse.Refusal) {
        Refuse(client, *parse.Refusal, text);
    } else {
        Serve(client, *parse.Message);
    }
    client.Paused = client.InFlight >= kClientJobs || client.AnswerBytes >= kAnswerBytes;
    return !client.Paused;
}

// Handles input that never reached the parser, so there is no id to answer with ("-") and no text
// for the recent list. It still counts as a request.
void TLiveService::Refused(std::uint64_t peer, bool binary) {
    const auto found = clients_.find(peer);
    if (found == clients_.end()) {
        return;
    }
    ++found->second->Requests;
    Refuse(*found->second,
           binary
               ? TLiveRefusal{"-", "binary", "binary frames carry no messages: send text"}
               : TLiveRefusal{"-", "too-long",
                              "the line is longer than " +
                                  IntToStr(static_cast<std::int64_t>(live::kLineLimit)) + " bytes"},
           {});
}

void TLiveService::Answer(TClient& client, std::string line) {
    ++client.Answered;
    // The size has to be added before the line is moved away; TakeOutput subtracts the same amount
    // when it sends the line.
    client.AnswerBytes += line.size();
    client.Answers.push_back(std::move(line));
    server_.Wake(client.Peer.Id);
}

// A refusal is counted by its code, kept in the short recent list and sent as an error line. As it
// ends in Answer, it also adds to Answered and to the bytes that can pause the client.
void TLiveService::Refuse(TClient& client, const TLiveRefusal& refusal, std::string_view text) {
    ++client.Refusals[refusal.Code];
    client.Recent.push_back({Shorten(text), refusal.Code + ": " + refusal.Text});
    if (client.Recent.size() > kRecentRefusals) {
        client.Recent.pop_front();
    }
    Answer(client, LiveErrorLine(refusal));
}

// Gives the first rule that forbids writing, or nothing. The order decides which reason a client
// sees: with writes off, it learns "writes-off" even if its address is not allowed either. A hello
// uses the same test to announce whether writes are possible.
std::optional<TLiveRefusal> TLiveService::WriteRefusal(const TClient& client,
                                                       const TLiveMessage& message) const {
    const auto refuse = [&](const char* code, std::string text) {
        return std::optional<TLiveRefusal>(TLiveRefusal{message.Id, code, std::move(text)});
    };
    if (!rules_.Write) {
        return refuse("writes-off", "writes to the simulator are off (WRITE=N in [LIVE])");
    }
    if (!rules_.FromAllowed || !rules_.FromAllowed(client.Peer.Address)) {
        return refuse("not-from-here", "writes are not allowed from " + client.Peer.Address +
                                           " (WRITEFROM in [LIVE])");
    }
    if (!client.Peer.LocalPage) {
        return refuse("foreign-page", "a page of another site (Origin " +
                                          client.Peer.Origin.substr(0, 64) +
                                          ") may read, never write");
    }
    // A hello names no value: the range is judged at each set.
    const TLiveValue& value = message.Value;
    // A missing RangeWritable refuses every set, just as a missing FromAllowed does above.
    if (message.Verb == TLiveVerb::Set &&
        (!rules_.RangeWritable || !rules_.RangeWritable(value.Offset, value.Size))) {
        return refuse("not-writable",
                      ValueName(value) + " lies outside the writable ranges (WRITABLE in [LIVE])");
    }
    return std::nullopt;
}

void TLiveService::Serve(TClient& client, const TLiveMessage& message) {
    // A get's or an unsub's refusal; the recent list shows the request as it was meant.
    const auto refuse = [&](const char* code, std::string text) {
        Refuse(client, TLiveRefusal{message.Id, code, std::move(text)},
               message.Verb == TLiveVerb::Get ? "get " + message.Id + " " + ValueName(message.Value)
                                              : "unsub " + message.Id);
    };
    switch (message.Verb) {
        case TLiveVerb::Hello: {
            const std::optional<TLiveRefusal> refusal = WriteRefusal(client, message);
            // With writes allowed and no id, the answer is "hello - kelvo-live 1 writes=yes";
            // otherwise the refusal's code and sentence follow "writes=no".
            Answer(client, "hello " + message.Id + " " + kLiveProtocolName + " " +
                               IntToStr(kLiveProtocolVersion) +
                               (refusal ? " writes=no " + refusal->Code + " " + refusal->Text
                                        : " writes=yes") +
                               "\n");
            return;
        }
        case TLiveVerb::Status:
            Answer(client, "status " + message.Id + " " + StatusJson(client) + "\n");
            return;
        case TLiveVerb::Get:
            if (!SimConnected) {
                refuse("link-down", "the simulator link is not open (" + linkState_ + ")");
                return;
            }
            SubmitJob(client, message, TLinkAccess::Read, {});
            return;
        case TLiveVerb::Sub:
            Subscribe(client, message);
            return;
        case TLiveVerb::Unsub: {
            const auto found = client.Subs.find(message.Id);
            if (found == client.Subs.end()) {
                refuse("unknown-id", "no subscription has the id " + message.Id);
                return;
            }
            // Must come before the erase, which destroys the subscription while its slot and the
            // pending list may still point to it.
            Unsubscribe(*found->second);
            client.Subs.erase(found);
            ReadsChanged();
            Answer(client, "ok " + message.Id + "\n");
            return;
        }
        case TLiveVerb::Set: {
            // Every refused write is traced with the rule that refused it, every write carried out
            // with what it wrote.
            const std::string written =
                ValueName(message.Value) + " " + message.SetText.substr(0, 64);
            const auto refuseWrite = [&](TLiveRefusal refusal) {
                if (hooks_.Trace) {
                    hooks_.Trace("live: write refused from " + client.Peer.Address + ": " +
                                 written + " (" + refusal.Code + ")");
                }
                refusal.Id = message.Id;
                Refuse(client, refusal, "set " + message.Id + " " + written);
            };
            // The rules come first, then the text, then the link, so a forbidden write is refused
            // for its rule even while the link is down.
            if (std::optional<TLiveRefusal> refusal = WriteRefusal(client, message)) {
                refuseWrite(*refusal);
                return;
            }
            const TLiveWrite write = EncodeLiveWrite(message.Value, message.SetText);
            if (write.Refusal) {
                refuseWrite(*write.Refusal);
                return;
            }
            if (!SimConnected) {
                refuseWrite(TLiveRefusal{message.Id, "link-down",
                                         "the simulator link is not open (" + linkState_ + ")"});
                return;
            }
            if (hooks_.Trace) {
                hooks_.Trace("live: write from " + client.Peer.Address + ": " + written);
            }
            // The client gets its "ok" only from JobAnswered, after the exchange has succeeded.
            SubmitJob(client, message, TLinkAccess::Write, write.Bytes);
            return;
        }
    }
}

// Hands one get or set to the scheduler and leaves the flush to the ticker thread. Flush may carry
// out the exchange on the calling thread, which would hold up every client if done here.
void TLiveService::SubmitJob(TClient& client, const TLiveMessage& message, TLinkAccess access,
                             const std::vector<std::uint8_t>& bytes) {
    TLinkJob job;
    job.Source = ClientSource(client.Peer.Id);
    job.Channel = access == TLinkAccess::Write ? kSetJob : kGetJob;
    job.Connection = client.Peer.Id;
    job.Code = message.Value.Code;
    job.Access = access;
    job.Offset = message.Value.Offset;
    job.Size = message.Value.Size;
    // A read passes no bytes. A write's count equals value.Size, and the copy is also limited to
    // the job's buffer.
    if (!bytes.empty()) {
        std::memcpy(job.Value, bytes.data(), std::min(bytes.size(), sizeof job.Value));
    }
    // The jobs of one source are answered in the order they came: the ids wait here in it.
    client.InFlightIds.push_back(message.Id);
    ++client.InFlight;
    // JobDone only posts, so no answer can be handled before this call returns. On failure the id
    // at the back is therefore still this job's.
    if (!scheduler_.Submit(*this, job)) {
        client.InFlightIds.pop_back();
        --client.InFlight;
        Refuse(client, TLiveRefusal{message.Id, "stopping", "the server is stopping"}, {});
        return;
    }
    {
        std::lock_guard lock(tickMutex_);
        flushWanted_ = true;
    }
    tickWake_.notify_one();
}

// Pairs an answer with the oldest waiting id: if "a" and "b" were submitted in that order, the
// first answer goes to "a". Every accepted job must therefore bring exactly one answer, or later
// ids would shift.
void TLiveService::JobAnswered(std::uint64_t peer, const TLinkJob& job, bool exchanged) {
    const auto found = clients_.find(peer);
    if (found == clients_.end()) {
        return;  // the client has gone meanwhile
    }
    TClient& client = *found->second;
    if (client.InFlightIds.empty()) {
        return;
    }
    const std::string id = std::move(client.InFlightIds.front());
    client.InFlightIds.pop_front();
    --client.InFlight;
    const TLiveValue value{job.Offset, job.Size, job.Code};
    if (!exchanged) {
        Refuse(client,
               TLiveRefusal{id, "failed",
                            "the exchange with the simulator failed: the server seeks it again"},
               (job.Channel == kSetJob ? "set " : "get ") + id + " " + ValueName(value));
    } else if (job.Channel == kSetJob) {
        Answer(client, "ok " + id + "\n");
    } else {
        Answer(client, LiveValueLine(id, FormatLiveValue(job.Code, job.Value)));
    }
    if (client.Paused && client.InFlight < kClientJobs && client.AnswerBytes < kAnswerBytes) {
        // Cleared before Resume, because resuming hands over lines already read, and Message may
        // pause the client again.
        client.Paused = false;
        server_.Resume(peer);
    }
}

// Subscriptions to the same offset and size share one slot, and so one read, even if their type
// codes differ; each formats the bytes for itself. Ids need to be unique only within a client.
void TLiveService::Subscribe(TClient& client, const TLiveMessage& message) {
    const auto refuse = [&](const char* code, std::string text) {
        Refuse(client, TLiveRefusal{message.Id, code, std::move(text)},
               "sub " + message.Id + " " + ValueName(message.Value));
    };
    if (client.Subs.count(message.Id) != 0) {
        refuse("id-in-use", "a subscription has the id " + message.Id + " already");
        return;
    }
    if (client.Subs.size() >= kClientSubscriptions) {
        refuse("too-many", "a client holds at most " +
                               IntToStr(static_cast<std::int64_t>(kClientSubscriptions)) +
                               " subscriptions");
        return;
    }
    const auto key = std::make_pair(message.Value.Offset, message.Value.Size);
    auto slot = slots_.find(key);
    if (slot == slots_.end()) {
        // The limit applies only when a new slot is needed; a value already being read can still
        // be joined when the table is full.
        if (slots_.size() >= kDistinctValues) {
            refuse("too-many", "the server reads at most " +
                                   IntToStr(static_cast<std::int64_t>(kDistinctValues)) +
                                   " distinct values for its clients");
            return;
        }
        auto made = std::make_unique<TSlot>();
        made->Offset = message.Value.Offset;
        made->Size = message.Value.Size;
        slot = slots_.emplace(key, std::move(made)).first;
    }
    auto sub = std::make_unique<TSub>();
    sub->Id = message.Id;
    sub->Value = message.Value;
    sub->Hz = message.Hz;
    sub->Client = &client;
    sub->Slot = slot->second.get();
    // The size before the push is the index the subscription is about to get; Unsubscribe relies
    // on it.
    sub->SlotIndex = sub->Slot->Subs.size();
    sub->Slot->Subs.push_back(sub.get());
    TSub& added = *sub;
    client.Subs.emplace(message.Id, std::move(sub));
    // Hz is an index here and a divisor in TakeOutput, so it must lie between 1 and kLiveMaxHz.
    ++subsAtHz_[static_cast<std::size_t>(added.Hz)];
    // With the link down, the client is told "stale" at once instead of hearing nothing. With the
    // link up and nothing read yet, ReadsChanged asks for an early tick.
    if (!linkUp_) {
        added.Stale = true;
        Queue(added);
    } else if (added.Slot->Valid) {
        Queue(added);  // a late joiner: the value read last is current
    }
    ReadsChanged();
}

// Detaches a subscription from its slot, the rate counts and the pending list. The caller still
// has to destroy it and then call ReadsChanged.
void TLiveService::Unsubscribe(TSub& sub) {
    --subsAtHz_[static_cast<std::size_t>(sub.Hz)];
    TSlot& slot = *sub.Slot;
    // Removes by moving the last entry into the gap: taking A out of [A, B, C] gives [C, B], with
    // C's index set to 0. If the subscription is itself the last, it is assigned to itself and
    // popped.
    TSub* last = slot.Subs.back();
    slot.Subs[sub.SlotIndex] = last;
    last->SlotIndex = sub.SlotIndex;
    slot.Subs.pop_back();
    if (sub.Queued) {
        auto& pending = sub.Client->Pending;
        pending.erase(std::remove(pending.begin(), pending.end(), &sub), pending.end());
    }
    // The last subscriber takes the slot with it, so slot must not be used after this erase.
    if (slot.Subs.empty()) {
        slots_.erase(std::make_pair(slot.Offset, slot.Size));
    }
}

// Gives the ticker its own copy of the values to read and the rate, so that it never touches
// slots_. Call it after any change to slots or subscriptions.
void TLiveService::ReadsChanged() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reads;
    reads.reserve(slots_.size());
    bool fresh = false;
    for (const auto& [key, slot] : slots_) {
        reads.push_back(key);
        fresh = fresh || !slot->Valid;
    }
    // Finds the fastest rate in use: with subscriptions at 5 and 20 Hz, the search from 60 stops
    // at 20. With none it ends at 0, and the ticker sleeps until notified.
    int hz = kLiveMaxHz;
    while (hz > 0 && subsAtHz_[static_cast<std::size_t>(hz)] == 0) {
        --hz;
    }
    {
        std::lock_guard lock(tickMutex_);
        reads_ = std::move(reads);
        tickHz_ = hz;
        // A new value is read at once rather than at the next tick.
        tickSoon_ = tickSoon_ || (fresh && linkUp_);
    }
    tickWake_.notify_one();
}

// A subscription stands in Pending at most once. If its value changes again while it waits, only
// the newest one is sent, since TakeOutput reads the slot at that moment.
void TLiveService::Queue(TSub& sub) {
    if (!sub.Queued) {
        sub.Queued = true;
        sub.Client->Pending.push_back(&sub);
        server_.Wake(sub.Client->Peer.Id);
    }
}

void TLiveService::MarkAllStale() {
    for (auto& [key, slot] : slots_) {
        slot->Valid = false;
        for (TSub* sub : slot->Subs) {
            // Lets the next value go out without waiting for its period, even if its text equals
            // the one sent before.
            sub->Sent = false;
            // StaleShown stays set until a value is sent, so a run of failing ticks yields a
            // single "stale" line.
            if (!sub->Stale && !sub->StaleShown) {
                sub->Stale = true;
                Queue(*sub);
            }
        }
    }
}

void TLiveService::ApplyLinkState(const std::string& caption) {
    if (caption == linkState_) {
        return;
    }
    linkState_ = caption;
    // Every other caption counts as down. A change from one such caption to another sends a new
    // link line but no second "stale".
    linkUp_ = caption == kLinkConnected;
    for (auto& [peer, client] : clients_) {
        client->LinkLine = true;
        server_.Wake(peer);
    }
    if (!linkUp_) {
        MarkAllStale();
    } else {
        // The slots became invalid when the link went down, so this asks for a tick at once.
        ReadsChanged();
    }
}

// Takes a finished tick's reads; exchanged[i] belongs to reads[i]. Slots are looked up again by
// offset and size, because subscriptions may have changed while the reads were under way.
void TLiveService::TickAnswered(std::vector<TLinkJob> reads, std::vector<bool> exchanged) {
    bool failed = false;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        if (!exchanged[i]) {
            failed = true;
            continue;
        }
        const auto found = slots_.find(std::make_pair(reads[i].Offset, reads[i].Size));
        if (found == slots_.end()) {
            continue;  // nobody subscribes it any more
        }
        TSlot& slot = *found->second;
        // Unchanged bytes queue nothing, but the first read after a slot became invalid always
        // does.
        if (slot.Valid && std::memcmp(slot.Bytes, reads[i].Value, slot.Size) == 0) {
            continue;
        }
        std::memcpy(slot.Bytes, reads[i].Value, slot.Size);
        slot.Valid = true;
        for (TSub* sub : slot.Subs) {
            sub->Stale = false;
            Queue(*sub);
        }
    }
    // One failed read makes all values stale, including those just stored above; the next good
    // tick sends them again.
    if (failed) {
        MarkAllStale();
    }
    WakeDue();
}

// Gives clients with values held back by their rate another try after each answered tick. The list
// is swapped out first, so that TakeOutput can enter a client anew.
void TLiveService::WakeDue() {
    std::vector<TClient*> waiting;
    waiting.swap(waiting_);
    for (TClient* client : waiting) {
        client->Waiting = false;
        server_.Wake(client->Peer.Id);
    }
}

// Builds the next piece of output: the link line first, then answers, then subscribed values.
// Values not reached within the budget stay in Pending for a later call.
std::string TLiveService::TakeOutput(std::uint64_t peer, std::size_t budget) {
    const auto found = clients_.find(peer);
    if (found == clients_.end()) {
        return {};
    }
    TClient& client = *found->second;
    std::string out;
    if (client.LinkLine) {
        client.LinkLine = false;
        out += "link " + linkState_ + "\n";
    }
    // An answer larger than the whole budget is still sent when nothing precedes it; otherwise it
    // would block the queue for good.
    while (!client.Answers.empty() &&
           (out.empty() || out.size() + client.Answers.front().size() <= budget)) {
        out += client.Answers.front();
        client.AnswerBytes -= client.Answers.front().size();
        client.Answers.pop_front();
    }
    if (client.Paused && client.InFlight < kClientJobs && client.AnswerBytes < kAnswerBytes) {
        // Not from inside this call: resuming hands over the lines read meanwhile.
        client.Paused = false;
        server_.Post([this, peer] { server_.Resume(peer); });
    }
    const Clock::time_point now = Clock::now();
    bool notDue = false;
    // The count is fixed at the start, so subscriptions put back as not yet due are not visited
    // twice in one call.
    for (std::size_t n = client.Pending.size(); n > 0 && out.size() < budget; --n) {
        TSub& sub = *client.Pending.front();
        client.Pending.pop_front();
        if (sub.Stale) {
            sub.Stale = false;
            sub.StaleShown = true;
            sub.Queued = false;
            out += "stale " + sub.Id + "\n";
            continue;
        }
        // The value became invalid after it was queued. TickAnswered queues the subscription again
        // when a new one arrives.
        if (!sub.Slot->Valid) {
            sub.Queued = false;
            continue;
        }
        // At most Hz values a second; half a tick early is on time (ticks come at the fastest
        // subscription's rate, so a slower one waits for the tick that makes it due).
        const auto period = std::chrono::microseconds(1000000 / sub.Hz);
        // This is 8333 microseconds. At 20 Hz the period is 50000, so a value is due 41667 after
        // the last: with ticks 16667 apart, the third one sends it rather than just missing it.
        const auto slack = std::chrono::microseconds(500000 / kLiveMaxHz);
        if (sub.Sent && now + slack < sub.LastSentAt + period) {
            client.Pending.push_back(&sub);
            notDue = true;
            continue;
        }
        sub.Queued = false;
        std::string text = FormatLiveValue(sub.Value.Code, sub.Slot->Bytes);
        // Bytes can change and still give the same text, or return to the old value while waiting.
        // Nothing is sent then, and LastSentAt stays as it was.
        if (sub.Sent && text == sub.LastSent) {
            continue;
        }
        out += LiveValueLine(sub.Id, text);
        sub.LastSent = std::move(text);
        sub.Sent = true;
        sub.StaleShown = false;
        sub.LastSentAt = now;
    }
    // No change may follow to wake this client, so WakeDue has to do it after the next tick; the
    // flag keeps it from being listed twice.
    if (notDue && !client.Waiting) {
        client.Waiting = true;
        waiting_.push_back(&client);
    }
    return out;
}

// --- the link (exchanging threads, and the ticker) -----------------------------------------

void TLiveService::JobDone(const TLinkJob& job, bool exchanged) {
    // Answers arrive on whichever thread did the exchange. Client jobs go straight to the io
    // thread, while tick reads are gathered below until the batch is complete.
    if (job.Source != kTickSource) {
        server_.Post([this, job, exchanged] { JobAnswered(job.Connection, job, exchanged); });
        return;
    }
    std::vector<TLinkJob> reads;
    std::vector<bool> answers;
    {
        std::lock_guard lock(tickMutex_);
        // Drops answers that do not belong to the tick under way, such as those of a tick given up
        // in RunTicker. ClientId is the read's index, so answers may come in any order.
        if (job.Channel != static_cast<std::uint32_t>(tickSerial_) || !tickInFlight_ ||
            static_cast<std::size_t>(job.ClientId) >= tickReads_.size()) {
            return;
        }
        const auto index = static_cast<std::size_t>(job.ClientId);
        tickReads_[index] = job;
        tickExchanged_[index] = exchanged;
        // With three reads, the first two answers end here, and the third passes the whole batch
        // on.
        if (--tickLeft_ != 0) {
            return;
        }
        tickInFlight_ = false;
        ++ticks_;
        reads.swap(tickReads_);
        answers.swap(tickExchanged_);
    }
    server_.Post([this, reads = std::move(reads), answers = std::move(answers)]() mutable {
        TickAnswered(std::move(reads), std::move(answers));
    });
}

void TLiveService::HoldSource(const TLinkJob& /*job*/, bool /*hold*/) noexcept {
    // The service bounds its clients' jobs itself (kClientJobs), and a tick's reads are one
    // batch that is never repeated before it is answered.
}

// Sleeps until a tick is due or a client job needs flushing. The lock is held throughout, except
// while waiting, submitting and flushing.
void TLiveService::RunTicker() {
    std::unique_lock lock(tickMutex_);
    Clock::time_point next = Clock::now();
    std::vector<TLinkJob> jobs;
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        const bool tick = tickHz_ > 0 && (tickSoon_ || now >= next);
        if (!tick && !flushWanted_) {
            // Any wake leads back to the tests above, so an early one does no harm, and a changed
            // rate or list is taken up at once.
            if (tickHz_ > 0) {
                tickWake_.wait_until(lock, next);
            } else {
                tickWake_.wait(lock);
            }
            continue;
        }
        jobs.clear();
        if (tick) {
            tickSoon_ = false;
            const auto period = std::chrono::microseconds(1000000 / tickHz_);
            // Counting from the planned time avoids drift: at 20 Hz, a tick planned for 100 ms but
            // run at 103 is followed by one at 150, not 153. After a long idle time the test below
            // starts again from now.
            next += period;
            if (next <= now) {
                next = now + period;  // late (a slow exchange): the ticks start over from now
            }
            // A tick whose reads are still under way is not overtaken: the next one reads anew.
            if (!tickInFlight_ && !reads_.empty() && SimConnected) {
                // The new serial lets JobDone tell this tick's answers from older ones. All the
                // counters must be ready before the lock is released, as answers may arrive during
                // the first Submit.
                ++tickSerial_;
                tickInFlight_ = true;
                tickLeft_ = reads_.size();
                tickReads_.assign(reads_.size(), TLinkJob{});
                tickExchanged_.assign(reads_.size(), false);
                jobs.reserve(reads_.size());
                for (std::size_t i = 0; i < reads_.size(); ++i) {
                    TLinkJob job;
                    job.Source = kTickSource;
                    job.Channel = static_cast<std::uint32_t>(tickSerial_);
                    job.ClientId = static_cast<std::int32_t>(i);
                    job.Access = TLinkAccess::Read;
                    job.Offset = reads_[i].first;
                    job.Size = reads_[i].second;
                    jobs.push_back(job);
                }
            }
        }
        // Cleared before unlocking: a job submitted during the flush sets it again and gets
        // another pass.
        flushWanted_ = false;
        lock.unlock();
        // Answers may come on this very thread (Flush exchanges here when the link is free), so
        // no lock of ours is held meanwhile.
        for (const TLinkJob& job : jobs) {
            // Once the scheduler refuses a read, the batch can never be complete, so the tick is
            // given up; JobDone then ignores answers to the reads already accepted.
            if (!scheduler_.Submit(*this, job)) {
                std::lock_guard closing(tickMutex_);
                tickInFlight_ = false;
                break;
            }
        }
        // Sends the tick's reads and whatever client jobs have been submitted meanwhile.
        scheduler_.Flush();
        lock.lock();
    }
}

// --- status -------------------------------------------------------------------------------

std::string TLiveService::StatusJson(const TClient& asking) {
    std::string json = "{\"server\":";
    AppendJsonString(json, kLiveProtocolName);
    json += ",\"version\":" + IntToStr(kLiveProtocolVersion) + ",";
    if (hooks_.PanelStatus) {
        // The hook must append at least one complete member and no trailing comma, since the comma
        // is added here.
        hooks_.PanelStatus(json, linkState_);
        json += ",";
    } else {
        json += "\"link\":{\"state\":";
        AppendJsonString(json, linkState_);
        json += "},";
    }
    json += "\"live\":{\"total\":" + IntToStr(static_cast<std::int64_t>(clients_.size())) +
            ",\"distinctValues\":" + IntToStr(static_cast<std::int64_t>(slots_.size())) +
            ",\"ticks\":" + IntToStr(static_cast<std::int64_t>(Ticks())) + ",\"shown\":[";
    std::size_t shown = 0;
    const auto append = [&](const TClient& client) {
        // Counts the entry and decides on the comma in one step; the loop below uses the same
        // count for its limit.
        if (shown++ != 0) {
            json += ",";
        }
        json += "{\"address\":";
        AppendJsonString(json, client.Peer.Address);
        json += ",\"transport\":";
        AppendJsonString(
            json, client.Peer.Transport == live::TTransport::WebSocket ? "websocket" : "lines");
        json += ",\"you\":";
        json += &client == &asking ? "true" : "false";
        json += ",\"requests\":" + IntToStr(static_cast<std::int64_t>(client.Requests)) +
                ",\"answers\":" + IntToStr(static_cast<std::int64_t>(client.Answered)) +
                ",\"subscriptions\":" + IntToStr(static_cast<std::int64_t>(client.Subs.size())) +
                ",\"inFlight\":" + IntToStr(static_cast<std::int64_t>(client.InFlight)) +
                ",\"unanswered\":{";
        bool first = true;
        for (const auto& [code, count] : client.Refusals) {
            if (!first) {
                json += ",";
            }
            first = false;
            AppendJsonString(json, code);
            json += ":" + IntToStr(static_cast<std::int64_t>(count));
        }
        json += "},\"recent\":[";
        for (std::size_t i = 0; i < client.Recent.size(); ++i) {
            json += i == 0 ? "{\"text\":" : ",{\"text\":";
            AppendJsonString(json, client.Recent[i].Text);
            json += ",\"reason\":";
            AppendJsonString(json, client.Recent[i].Reason);
            json += "}";
        }
        json += "]}";
    };
    // Written first, so the asking client is listed even when others are cut off: with 100
    // clients, "total" says 100 and "shown" holds 64.
    append(asking);
    for (const auto& [peer, client] : clients_) {
        if (shown >= kStatusClients) {
            break;
        }
        if (client.get() != &asking) {
            append(*client);
        }
    }
    json += "]}}";
    return json;
}

}  // namespace kelvo

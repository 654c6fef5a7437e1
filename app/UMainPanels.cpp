#include "app/UMainPanels.h"

#include <algorithm>
#include <cassert>
#include <chrono>

#include "app/PanelRequest.h"
#include "app/UMainLink.h"
#include "net/ZnDataExchange.h"
#include "net/ZnTcpIpcUdpServer.h"
#include "platform/core/SysUtils.h"
#include "platform/threads/MainThread.h"
#include "simlink/FPCuser.h"

namespace kelvo {

namespace {

// Requests that may wait for the link at once. A panel asks again only after its reply, so this
// is far beyond what real panels make; a flood that reaches it (a simulator that hangs while a
// client keeps sending) holds the sending connection's thread until there is room again.
constexpr std::size_t kMaxWaitingRequests = 4096;

const std::uint8_t kZeroValue[kPanelValueBytes] = {};

// A slow simulator's batches. Panels that ask again as soon as they are answered would split
// into two groups that take turns with the link, each request waiting out the other group's
// exchange as well as its own. So once an exchange that took at least kLingerFrom has been
// answered, the batch thread waits a little for the panels it has just answered, while they come
// back fast enough to be worth it: the requests that joined, each spared a whole exchange, must
// outweigh the time the waiting ones lost. The first of them gets kLingerLook to come; the wait
// ends once everyone answered is back, and after a quarter of the exchange or kLingerAtMost at
// the latest. A quick simulator's exchanges are never held back.
constexpr std::chrono::microseconds kLingerFrom{500};
constexpr std::chrono::microseconds kLingerAtMost{1000};
constexpr std::chrono::microseconds kLingerLook{50};

// Whether the batch thread waits on for panels after an exchange that took `exchange` and
// answered `answered` requests: `waited` requests were waiting when it ended, `joined` have come
// since, `lingered` ago.
bool KeepLingering(std::chrono::steady_clock::duration exchange, std::size_t answered,
                   std::size_t waited, std::size_t joined,
                   std::chrono::steady_clock::duration lingered) {
    if (joined >= answered ||
        lingered >= std::min<std::chrono::steady_clock::duration>(exchange / 4, kLingerAtMost))
        return false;
    if (joined == 0)
        return waited == 0 || lingered < kLingerLook;  // nobody loses, or too soon to tell
    // Spared: an exchange for each request that joined. Lost: the time lingered for each request
    // that waits now.
    return static_cast<double>(joined) * static_cast<double>(exchange.count()) >=
           static_cast<double>(waited + joined) * static_cast<double>(lingered.count());
}

}  // namespace

TPanelServices::TPanelServices(IClientListView& clients, TLinkKeeper& link,
                               TGetPanelPort getPanelPort)
    : clients_(clients), link_(link), getPanelPort_(std::move(getPanelPort)) {
    assert(IsMainThread());
}

void TPanelServices::SetNetworkLog(TNetworkLog log) {
    assert(IsMainThread());
    networkLog_ = std::move(log);
}

TPanelServices::~TPanelServices() {
    assert(IsMainThread());
    {
        std::lock_guard lock(batchMutex_);
        closing_ = true;
        waiting_.clear();
    }
    batchRoom_.notify_all();
    batchWork_.notify_all();
    batchJoin_.notify_all();
    // A batch in flight ends first (its exchange gives up once the link keeper has stopped).
    if (batchThread_.joinable())
        batchThread_.join();
    // Every server's threads end before any server goes: a thread that serves a batch sends to
    // the connections of other kinds too. A thread in an exchange that hangs gives up after its
    // current try once the link keeper has been stopped.
    for (auto& server : servers_) {
        if (server)
            server->StopThreads();
    }
    // Each server is destroyed while its slot still points at it: a handler of that server that
    // runs during its shut-down finds it in place. unique_ptr::reset would clear the slot first.
    for (auto& server : servers_) {
        if (TZnTcpServer* s = server.get()) {
            std::default_delete<TZnTcpServer>()(s);
            (void)server.release();
        }
    }
    for (auto& decoder : decoders_)
        decoder.reset();
    *alive_ = false;
}

void TPanelServices::SetUp() {
    assert(IsMainThread());
    batchThread_ = std::thread([this] { RunBatches(); });
    for (const auto& row : PanelCatalogue) {
        const TPanelKind kind = row.Kind;
        decoders_[kind] = std::make_unique<TZnDataExchange>();
        servers_[kind] = std::make_unique<TZnTcpServer>();
        TZnTcpServer& server = *servers_[kind];
        server.SetPort(getPanelPort_(kind));
        server.OnClientData = [this, kind](const std::uint8_t* buffer, std::int32_t length,
                                           std::int32_t clientId) {
            PanelClientData(kind, buffer, length, clientId);
        };
        server.OnClientConnect = [this, kind](std::int32_t clientId) {
            PanelClientConnect(kind, clientId);
        };
        server.OnClientDisconnect = [this, kind](std::int32_t clientId) {
            PanelClientDisconnect(kind, clientId);
        };
        if (networkLog_) {
            server.OnLog = [this, section = std::string(row.Section)](const std::string& text) {
                networkLog_(section + ": " + text);
            };
        }
        if (!Trim(getPanelPort_(kind)).empty())
            server.Start();
    }
}

void TPanelServices::PanelClientData(TPanelKind kind, const std::uint8_t* buffer,
                                     std::int32_t length, std::int32_t clientId) {
    std::string text;
    decoders_[kind]->ReadString(buffer, length, text);
    if (!SimConnected)
        return;

    const TPanelRequest request = DecodePanelRequest(text, kind);
    if (!request.Replies())
        return;
    TZnTcpServer& server = *servers_[kind];
    const std::uint64_t connection = server.Connection(clientId);
    {
        std::unique_lock lock(batchMutex_);
        batchRoom_.wait(lock, [this] { return closing_ || waiting_.size() < kMaxWaitingRequests; });
        if (closing_)
            return;
        if (exchanging_ || !waiting_.empty()) {
            // The link is busy: this request rides the next exchange, and this thread goes on
            // reading. Requests without a read wait too, so replies keep the request order.
            TWaitingRequest& waiting = waiting_.emplace_back();
            waiting.kind = kind;
            waiting.clientId = clientId;
            waiting.connection = connection;
            waiting.request = request;
            if (!exchanging_) {
                // Nobody holds the link (cannot happen while the batch thread serves what
                // waits, but never leave requests behind): hand them to it.
                exchanging_ = true;
                batchDuty_ = true;
                batchWork_.notify_one();
            } else if (lingering_) {
                batchJoin_.notify_one();
            }
            return;
        }
        if (request.Reads())
            exchanging_ = true;
    }
    if (!request.Reads()) {
        // Nothing to read, nothing waits before it: the zero value at once.
        server.SendTextTo(FormatPanelValue(request.Code, kind, kZeroValue), clientId, connection);
        return;
    }

    // The link was free: exchanged at once, on this thread.
    std::uint8_t value[kPanelValueBytes] = {};
    bool answered = false;
    {
        std::lock_guard link(link_.LinkLock());
        std::uint32_t resultCode = 0;
        if (SimConnected && LinkRead(request.Offset, request.Size, value, resultCode)) {
            answered = LinkProcess(resultCode, [this] { return link_.Stopping(); });
            if (!answered)
                link_.ExchangeFailed(resultCode);
        }
    }
    if (answered) {
        try {
            server.SendTextTo(FormatPanelValue(request.Code, kind, value), clientId, connection);
        } catch (const Exception&) {
            // The connection closed before its reply: nothing to send it to.
        }
    }
    // What queued meanwhile goes to the batch thread, so this thread goes back to its own
    // panels at once.
    std::lock_guard lock(batchMutex_);
    if (waiting_.empty() || closing_) {
        exchanging_ = false;
    } else {
        batchDuty_ = true;
        batchWork_.notify_one();
    }
}

void TPanelServices::RunBatches() {
    std::unique_lock lock(batchMutex_);
    for (;;) {
        batchWork_.wait(lock, [this] { return batchDuty_ || closing_; });
        if (closing_)
            return;
        // This thread holds the link (exchanging_) until nothing waits any more.
        while (!waiting_.empty() && !closing_) {
            std::vector<TWaitingRequest> batch;
            batch.swap(waiting_);
            lock.unlock();
            batchRoom_.notify_all();
            const auto started = std::chrono::steady_clock::now();
            std::size_t next = 0;
            while (next < batch.size()) {
                std::lock_guard link(link_.LinkLock());
                next = ExchangePart(batch, next);
            }
            const auto took = std::chrono::steady_clock::now() - started;
            lock.lock();
            if (took >= kLingerFrom && SimConnected && !closing_ && !link_.Stopping()) {
                const std::size_t waited = waiting_.size();
                const auto from = std::chrono::steady_clock::now();
                lingering_ = true;
                for (;;) {
                    const auto lingered = std::chrono::steady_clock::now() - from;
                    if (closing_ || !KeepLingering(took, batch.size(), waited,
                                                   waiting_.size() - waited, lingered))
                        break;
                    // Woken by each request that comes, or to look again.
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

std::size_t TPanelServices::ExchangePart(std::vector<TWaitingRequest>& batch, std::size_t first) {
    if (!SimConnected) {
        // Lost by an exchange before this one: served one by one, none of these would read
        // anything now. Only the requests that read nothing are answered.
        for (std::size_t i = first; i < batch.size(); ++i) {
            if (!batch[i].request.Reads())
                Reply(batch[i]);
        }
        return batch.size();
    }
    std::size_t end = first;
    std::uint32_t resultCode = 0;
    for (; end < batch.size(); ++end) {
        TWaitingRequest& waiting = batch[end];
        if (waiting.request.Reads() &&
            !LinkRead(waiting.request.Offset, waiting.request.Size, waiting.value, resultCode)) {
            break;  // the block is full: the rest goes with the next exchange
        }
    }
    if (end == first) {
        // Not even one read fits an empty block: cannot happen with values of at most 256 bytes,
        // but never loop on it.
        return batch.size();
    }
    const bool exchanged = LinkProcess(resultCode, [this] { return link_.Stopping(); });
    if (!exchanged && resultCode != kLinkNothingQueued)
        link_.ExchangeFailed(resultCode);
    for (std::size_t i = first; i < end; ++i) {
        // A failed exchange answers none of its reads; a request without a read gets what it
        // gets alone, the zero value.
        if (exchanged || !batch[i].request.Reads())
            Reply(batch[i]);
    }
    return end;
}

void TPanelServices::Reply(const TWaitingRequest& waiting) {
    try {
        servers_[waiting.kind]->SendTextTo(
            FormatPanelValue(waiting.request.Code, waiting.kind, waiting.value), waiting.clientId,
            waiting.connection);
    } catch (const Exception&) {
        // The connection closed before its reply: nothing to send it to.
    }
}

std::size_t TPanelServices::WaitingRequests() {
    std::lock_guard lock(batchMutex_);
    return waiting_.size();
}

void TPanelServices::PostToList(std::function<void()> change) {
    PostToMainThread([alive = alive_, change = std::move(change)] {
        if (*alive)
            change();
    });
}

void TPanelServices::PanelClientConnect(TPanelKind kind, std::int32_t clientId) {
    // A panel that has already reset has no address left to read; it still gets its row, since
    // its disconnect will take one of its kind away.
    std::string address;
    try {
        address = servers_[kind]->GetClientAddress(clientId);
    } catch (const Exception&) {
    }
    PostToList([this, kind, address] { AddRow(kind, address); });
}

void TPanelServices::PanelClientDisconnect(TPanelKind kind, std::int32_t /*clientId*/) {
    // Replies still on their way to the connection are dropped by its connection number.
    PostToList([this, kind] { RemoveRow(kind); });
}

void TPanelServices::AddRow(TPanelKind kind, const std::string& address) {
    assert(IsMainThread());
    const auto& row = CatalogueRow(kind);
    clients_.AppendRow(address, std::string(row.ListCaption), std::string(row.Tag));
}

void TPanelServices::RemoveRow(TPanelKind kind) {
    assert(IsMainThread());
    const std::string_view tag = CatalogueRow(kind).Tag;
    for (int row = 0; row < clients_.RowCount(); ++row) {
        if (Trim(clients_.RowTag(row)) == tag) {
            clients_.DeleteRow(row);
            return;
        }
    }
}

}  // namespace kelvo

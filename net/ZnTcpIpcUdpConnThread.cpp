// The socket list and the connection thread.
#include "net/ZnTcpIpcUdpConnThread.h"

#include <cassert>
#include <chrono>
#include <cstdio>
#include <span>
#include <utility>

#include "net/ZnTcpIpcUdpServer.h"
#include "platform/core/ProcessLimits.h"
#include "platform/core/SysUtils.h"

namespace kelvo {

namespace {

// How long one step waits for a readable socket.
constexpr std::int64_t kWaitMicroseconds = 1000000;

}  // namespace

// ---------------------------------------------------------------------------------------------
// TZnConnRecList

TZnConnRecList::TZnConnRecList(bool ownsObjects) : OwnsObjects(ownsObjects) {}

TZnConnRecList::~TZnConnRecList() {
    Clear();
}

std::int32_t TZnConnRecList::Add(std::unique_ptr<TZnIpSocket> socket) {
    items_.push_back(std::move(socket));
    return Count() - 1;
}

void TZnConnRecList::CheckIndex(std::int32_t index) const {
    if (index < 0 || index >= Count()) {
        throw Exception("List index out of bounds (" + IntToStr(index) + ")");
    }
}

TZnIpSocket* TZnConnRecList::Items(std::int32_t index) const {
    CheckIndex(index);
    return items_[static_cast<std::size_t>(index)].get();
}

void TZnConnRecList::SetItems(std::int32_t index, std::unique_ptr<TZnIpSocket> socket) {
    CheckIndex(index);
    std::unique_ptr<TZnIpSocket>& slot = items_[static_cast<std::size_t>(index)];
    if (slot == socket) {
        return;
    }
    std::unique_ptr<TZnIpSocket> old = std::exchange(slot, std::move(socket));
    Notify(old);
}

void TZnConnRecList::Delete(std::int32_t index) {
    CheckIndex(index);
    std::unique_ptr<TZnIpSocket> old = std::move(items_[static_cast<std::size_t>(index)]);
    items_.erase(items_.begin() + index);
    Notify(old);
}

std::unique_ptr<TZnIpSocket> TZnConnRecList::Extract(std::int32_t index) {
    CheckIndex(index);
    std::unique_ptr<TZnIpSocket> item = std::move(items_[static_cast<std::size_t>(index)]);
    items_.erase(items_.begin() + index);
    return item;
}

void TZnConnRecList::Clear() {
    while (!items_.empty()) {
        std::unique_ptr<TZnIpSocket> old = std::move(items_.back());
        items_.pop_back();
        Notify(old);
    }
}

void TZnConnRecList::Notify(std::unique_ptr<TZnIpSocket>& item) {
    if (OwnsObjects) {
        item.reset();  // closes the descriptor; no OnDisconnect
    } else {
        (void)item.release();  // belongs to someone else
    }
}

// ---------------------------------------------------------------------------------------------
// TZnConnThread

TZnConnThread::TZnConnThread(TZnTcpServer* server)
    : ActiveSockets(std::make_unique<TZnConnRecList>(true)),
      // Owning as well: a socket handed over but never taken in (the thread ended first) is
      // closed and freed with the thread instead of being left open.
      PendingSockets(std::make_unique<TZnConnRecList>(true)),
      Server(server) {}

TZnConnThread::~TZnConnThread() {
    Destroy();
}

void TZnConnThread::AddPending(std::unique_ptr<TZnIpSocket> socket, std::int32_t clientId) {
    assert(Server == nullptr || Server->OnOwnThread());
    {
        std::lock_guard guard(*Lock);
        PendingSockets->Add(std::move(socket));
        pendingIds_.push_back(clientId);
        pendingCount_.store(PendingSockets->Count());
    }
    // After the socket is in the list: a wait that this ends is followed by a step that finds
    // it. Without it the socket would wait until an open connection spoke or the wait ran out.
    wake_.Signal();
}

std::int32_t TZnConnThread::Reserve(const std::string& address) {
    assert(Server == nullptr || Server->OnOwnThread());
    std::lock_guard guard(*Lock);
    std::size_t slot = 0;
    while (slot < slotTaken_.size() && slotTaken_[slot]) {
        ++slot;
    }
    if (slot == slotTaken_.size()) {
        slotTaken_.push_back(false);
        slotAddress_.emplace_back();
    }
    slotTaken_[slot] = true;
    slotAddress_[slot] = address;
    return static_cast<std::int32_t>(slot);
}

std::string TZnConnThread::ReservedAddress(std::int32_t clientId) const {
    std::lock_guard guard(*Lock);
    if (clientId < 0 || static_cast<std::size_t>(clientId) >= slotTaken_.size() ||
        !slotTaken_[static_cast<std::size_t>(clientId)]) {
        throw Exception("Invalid descriptor (out of bounds)");
    }
    return slotAddress_[static_cast<std::size_t>(clientId)];
}

std::uint64_t TZnConnThread::ConnectionSerial(std::int32_t clientId) {
    assert(OnOwnThread());
    std::lock_guard outbox(outboxMutex_);
    if (clientId < 0 || static_cast<std::size_t>(clientId) >= slotConnection_.size()) {
        return 0;
    }
    return slotConnection_[static_cast<std::size_t>(clientId)];
}

void TZnConnThread::HoldReading(std::int32_t clientId, std::uint64_t connection, bool hold) {
    {
        std::lock_guard outbox(outboxMutex_);
        const auto slot = static_cast<std::size_t>(clientId);
        if (connection == 0 || clientId < 0 || slot >= slotConnection_.size() ||
            slotConnection_[slot] != connection || slotHeld_[slot] == hold) {
            return;
        }
        slotHeld_[slot] = hold;
    }
    if (!hold) {
        // The wait under way does not watch the socket; the next one does.
        wake_.Signal();
    }
}

void TZnConnThread::WakeUp() {
    wake_.Signal();
}

void TZnConnThread::EndedByError() {
    try {
        std::lock_guard guard(*Lock);
        PendingSockets->Clear();
        ActiveSockets->Clear();
        pendingIds_.clear();
        std::lock_guard outbox(outboxMutex_);
        outbox_.clear();
        std::fill(slotConnection_.begin(), slotConnection_.end(), 0);
        std::fill(slotHeld_.begin(), slotHeld_.end(), false);
    } catch (...) {
        // Freeing raised: what is left closes with the server.
    }
    if (Server != nullptr) {
        Server->StopListening();
    }
}

void TZnConnThread::Step() {
    assert(OnOwnThread());
    AdoptPending();
    SendQueuedReplies();
    bool anyOpen = false;
    WaitReadable(anyOpen);
    if (!anyOpen) {
        // Nothing to serve: sleep rather than spin until the next hand-over (SleepAfterStep
        // checks again under Lock that nothing has been handed over meanwhile).
        SuspendAfterStep = true;
        return;
    }
    bool anyData = false;
    for (const std::size_t index : turn_) {
        anyData = ReadSlot(watchedSlots_[index]) || anyData;
    }
    if (anyData && Server != nullptr) {
        Server->DoReadsDone();
    }
}

bool TZnConnThread::ReadSlot(const WatchedSlot& slot) {
    {
        // An earlier data handler of this step may have closed the connection (a failed reply)
        // or held it. Only AdoptPending puts a new socket into a slot, so an unchanged serial
        // means the very socket that the wait found readable.
        std::lock_guard outbox(outboxMutex_);
        const auto index = static_cast<std::size_t>(slot.ClientId);
        if (slotConnection_[index] != slot.Connection || slotHeld_[index]) {
            return false;
        }
    }
    std::int32_t size = 0;
    bool ok = false;
    // Found readable by this step's wait, and this thread alone reads it.
    const std::uint8_t* data = slot.Socket->ReceiveReady(scratch_.data(), size, ok);
    const bool raised = data != nullptr && size > 0;
    if (raised) {
        DoClientData(data, size, slot.ClientId);
    }
    // The data handler may have closed the connection (a failed reply); then it is not closed
    // a second time.
    if (!ok && ConnectionSerial(slot.ClientId) == slot.Connection) {
        slot.Socket->Disconnect();
    }
    // The bytes were the data event's alone: an idle or closed connection holds no buffer.
    slot.Socket->ReleaseBuffer();
    return raised;
}

void TZnConnThread::AdoptPending() {
    if (pendingCount_.load() == 0) {
        return;
    }
    std::lock_guard guard(*Lock);
    while (PendingSockets->Count() > 0) {
        std::unique_ptr<TZnIpSocket> socket = PendingSockets->Extract(0);
        const std::int32_t slot = pendingIds_.front();
        pendingIds_.erase(pendingIds_.begin());
        pendingCount_.store(PendingSockets->Count());
        assert(slot >= 0);
        TZnIpSocket* adopted = socket.get();
        // Its id was given when it was accepted; the slots before it stay closed until theirs
        // arrive.
        while (ActiveSockets->Count() <= slot) {
            ActiveSockets->Add(std::make_unique<TZnIpSocket>(Server));
        }
        ActiveSockets->SetItems(slot, std::move(socket));  // frees the closed socket
        adopted->OnDisconnect = [this](TZnIpSocket* sender) { return SocketClosed(sender); };
        std::lock_guard outbox(outboxMutex_);
        const auto index = static_cast<std::size_t>(slot);
        if (slotConnection_.size() <= index) {
            slotConnection_.resize(index + 1, 0);
            slotHeld_.resize(index + 1, false);
        }
        slotConnection_[index] = ++lastConnection_;
        slotHeld_[index] = false;
    }
}

void TZnConnThread::WaitReadable(bool& anyOpen) {
    watched_.clear();
    watchedSlots_.clear();
    turn_.clear();
    anyOpen = false;
    {
        std::lock_guard outbox(outboxMutex_);
        for (std::int32_t i = 0; i < ActiveSockets->Count(); ++i) {
            TZnIpSocket* socket = ActiveSockets->Items(i);
            const SOCKET handle = socket->GetHandle();
            if (handle == INVALID_SOCKET) {
                continue;
            }
            anyOpen = true;
            const auto index = static_cast<std::size_t>(i);
            if (slotHeld_[index]) {
                continue;  // its bytes stay with the system until it is released
            }
            watched_.push_back(handle);
            watchedSlots_.push_back(WatchedSlot{i, socket, slotConnection_[index]});
        }
    }
    if (!anyOpen) {
        return;
    }
    if (readableCapacity_ < watched_.size()) {
        readableCapacity_ = watched_.capacity();
        readable_ = std::make_unique<bool[]>(readableCapacity_);
    }
    // With every open socket held the wait watches the wake-up alone: a release ends it.
    const std::span<bool> readable(readable_.get(), watched_.size());
    bool woken = false;
    const int found = winsock::WaitReadable(watched_, readable, kWaitMicroseconds, &wake_, &woken);
    if (found == 0 && !woken) {
        CountWaitTimedOut();
    }
    if (found <= 0) {
        // Nothing within the second, a hand-over or a terminate request (the next step sees
        // either at once), or the wait failed: no report.
        return;
    }
    // Taken in turn: first the readable client ids after the one read last, then round from the
    // lowest. Always the lowest first would give the higher ids the simulator's answers last.
    for (std::size_t i = 0; i < watchedSlots_.size(); ++i) {
        if (readable[i] && watchedSlots_[i].ClientId > lastServed_) {
            turn_.push_back(i);
        }
    }
    for (std::size_t i = 0; i < watchedSlots_.size(); ++i) {
        if (readable[i] && watchedSlots_[i].ClientId <= lastServed_) {
            turn_.push_back(i);
        }
    }
    if (turn_.empty()) {
        Log("Unexpected index returned");
        return;
    }
    lastServed_ = watchedSlots_[turn_.back()].ClientId;
}

bool TZnConnThread::AnyOpen() const {
    for (std::int32_t i = 0; i < ActiveSockets->Count(); ++i) {
        if (ActiveSockets->Items(i)->GetHandle() != INVALID_SOCKET) {
            return true;
        }
    }
    return false;
}

void TZnConnThread::SleepAfterStep() {
    {
        std::lock_guard guard(*Lock);
        if (PendingSockets->Count() > 0 || AnyOpen()) {
            return;  // handed over since the decision to sleep: serve it
        }
        BeginSuspend();
    }
    // The last connection has gone: what bursts of its requests left free goes back now.
    ReleaseFreeMemory();
    WaitWhileSuspended();
}

bool TZnConnThread::SocketClosed(TZnIpSocket* socket) {
    const std::int32_t clientId = IndexOfSocket(socket);
    closedConnectionSerial_ = 0;
    if (clientId >= 0) {
        std::lock_guard outbox(outboxMutex_);
        if (static_cast<std::size_t>(clientId) < slotConnection_.size()) {
            closedConnectionSerial_ = slotConnection_[static_cast<std::size_t>(clientId)];
            slotConnection_[static_cast<std::size_t>(clientId)] = 0;
            slotHeld_[static_cast<std::size_t>(clientId)] = false;
        }
        std::erase_if(outbox_, [clientId](const QueuedReply& r) { return r.ClientId == clientId; });
    }
    if (Server != nullptr) {
        Server->DoClientDisconnect(clientId);
    }
    closedConnectionSerial_ = 0;
    if (clientId >= 0) {
        // Only after its disconnect event: the next connection given this id comes after it.
        std::lock_guard guard(*Lock);
        if (static_cast<std::size_t>(clientId) < slotTaken_.size()) {
            slotTaken_[static_cast<std::size_t>(clientId)] = false;
        }
    }
    const bool sleep = !AnyOpen() && pendingCount_.load() == 0;
    SuspendAfterStep = sleep;
    return sleep;
}

void TZnConnThread::CheckClientId(std::int32_t clientId) const {
    if (clientId < 0 || clientId >= ActiveSockets->Count()) {
        throw Exception("Invalid descriptor (out of bounds)");
    }
    if (ActiveSockets->Items(clientId)->GetHandle() == INVALID_SOCKET) {
        throw Exception("Connection is closed for descr: " + IntToStr(clientId));
    }
}

bool TZnConnThread::SendBuffer(const void* buffer, std::int32_t length, std::int32_t clientId) {
    CheckClientId(clientId);
    return ActiveSockets->Items(clientId)->Send(buffer, length);
}

bool TZnConnThread::QueueReply(const void* buffer, std::int32_t length, std::int32_t clientId,
                               std::uint64_t connection) {
    {
        std::lock_guard outbox(outboxMutex_);
        if (clientId < 0 || static_cast<std::size_t>(clientId) >= slotConnection_.size() ||
            slotConnection_[static_cast<std::size_t>(clientId)] == 0 ||
            (connection != 0 &&
             slotConnection_[static_cast<std::size_t>(clientId)] != connection)) {
            return false;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        outbox_.push_back(QueuedReply{clientId, slotConnection_[static_cast<std::size_t>(clientId)],
                                      std::vector<std::uint8_t>(bytes, bytes + length)});
    }
    wake_.Signal();
    return true;
}

void TZnConnThread::SendQueuedReplies() {
    assert(OnOwnThread());
    std::vector<QueuedReply> replies;
    {
        std::lock_guard outbox(outboxMutex_);
        if (outbox_.empty()) {
            return;
        }
        replies.swap(outbox_);
    }
    for (const QueuedReply& reply : replies) {
        {
            // A failed send before this one may have closed the connection (and dropped what
            // was still queued for it, but not this copy).
            std::lock_guard outbox(outboxMutex_);
            if (slotConnection_[static_cast<std::size_t>(reply.ClientId)] != reply.Connection) {
                continue;
            }
        }
        ActiveSockets->Items(reply.ClientId)
            ->Send(reply.Bytes.data(), static_cast<std::int32_t>(reply.Bytes.size()));
    }
}

std::string TZnConnThread::GetClientAddress(std::int32_t clientId) {
    CheckClientId(clientId);
    return ActiveSockets->Items(clientId)->GetAddress();
}

std::string TZnConnThread::GetConnectionAddress(std::int32_t ordinal) {
    std::int32_t number = 0;
    for (std::int32_t i = 0; i < ActiveSockets->Count(); ++i) {
        TZnIpSocket* socket = ActiveSockets->Items(i);
        if (socket->GetHandle() != INVALID_SOCKET) {
            if (number == ordinal) {
                return socket->GetAddress();
            }
            ++number;
        }
    }
    throw Exception("Invalid index (out of bounds)");
}

std::string TZnConnThread::GetConnectionPort(std::int32_t ordinal) {
    std::int32_t number = 0;
    for (std::int32_t i = 0; i < ActiveSockets->Count(); ++i) {
        TZnIpSocket* socket = ActiveSockets->Items(i);
        if (socket->GetHandle() != INVALID_SOCKET) {
            if (number == ordinal) {
                return socket->GetPort();
            }
            ++number;
        }
    }
    throw Exception("Invalid index (out of bounds)");
}

std::int32_t TZnConnThread::GetConnectionCount() const {
    std::int32_t count = 0;
    for (std::int32_t i = 0; i < ActiveSockets->Count(); ++i) {
        if (ActiveSockets->Items(i)->GetHandle() != INVALID_SOCKET) {
            ++count;
        }
    }
    return count;
}

std::int32_t TZnConnThread::IndexOfSocket(const TZnIpSocket* socket) const {
    for (std::int32_t i = 0; i < ActiveSockets->Count(); ++i) {
        if (ActiveSockets->Items(i) == socket) {
            return i;
        }
    }
    return -1;
}

void TZnConnThread::DoClientData(const std::uint8_t* buffer, std::int32_t length,
                                 std::int32_t clientId) {
    if (Server != nullptr) {
        Server->DoClientData(buffer, length, clientId);
    }
}

void TZnConnThread::Log(const std::string& text) {
    if (Server != nullptr) {
        Server->Log(text);
    }
}

}  // namespace kelvo

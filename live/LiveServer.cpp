// TLiveServer: its life (the io thread, Start, Stop), accepting within the limits, the sweep that
// closes stalled and silent connections, and the ends of a connection. What each transport reads
// and writes is in LiveServerPeers.cpp.
#include "live/LiveServerImpl.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>

#include "live/LiveHost.h"

namespace kelvo::live {

namespace {

// Out of descriptors: accepting again at once would only fail again, at full speed.
constexpr std::chrono::milliseconds kAcceptPause{250};
constexpr std::chrono::milliseconds kSweepPeriod{1000};
// The shortest sweep period, for limits shortened far below a second.
constexpr std::chrono::milliseconds kSweepFloor{10};
// How long a closed socket reads and drops what the peer still sends.
constexpr std::chrono::milliseconds kLinger{2000};

constexpr std::string_view kTooMany = "bye too many clients\n";

int HeadLimitMs(const TLiveLimits& limits) {
    return std::min(limits.HeadLimitMs, limits.GreetingLimitMs);
}

std::chrono::milliseconds SweepPeriod(const TLiveLimits& limits) {
    // Often enough that a limit is kept within half of itself.
    const auto shortest = std::chrono::milliseconds(
        std::min({limits.StallLimitMs, limits.GreetingLimitMs, HeadLimitMs(limits)}));
    return std::clamp(shortest / 2, kSweepFloor, kSweepPeriod);
}

// Sends what the socket takes right now and no more: for the last words to a peer that may not
// be reading.
void SendNoWait(Tcp::socket& socket, std::string_view text) {
    ErrorCode ec;
    socket.non_blocking(true, ec);
    if (!ec) {
        socket.write_some(asio::buffer(text.data(), text.size()), ec);
    }
}

}  // namespace

TLiveServer::TImpl::TImpl(ILiveHandler& handler, TLiveLimits limits)
    : handler_(handler),
      limits_(limits),
      stallLimit_(limits.StallLimitMs),
      greetingLimit_(limits.GreetingLimitMs),
      headLimit_(HeadLimitMs(limits)),
      sweepPeriod_(SweepPeriod(limits)) {}

bool TLiveServer::TImpl::OnIoThread() const {
    return ioThreadId_.load() == std::this_thread::get_id();
}

void TLiveServer::TImpl::Start(const std::string& address, std::uint16_t port) {
    const auto fail = [port](const std::string& reason) {
        throw std::runtime_error("cannot listen on port " + std::to_string(port) + ": " + reason);
    };
    if (thread_.joinable() || stopping_) {
        fail("the server has already been started");
    }
    ErrorCode ec;
    const asio::ip::address bindAddress = asio::ip::make_address(address, ec);
    if (ec) {
        fail("'" + address + "' is no address");
    }
    const Tcp::endpoint endpoint(bindAddress, port);
    Tcp::acceptor acceptor(io_);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        ClaimListenAddress(acceptor, ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        fail(ec.message());
    }
    Port = acceptor.local_endpoint(ec).port();
    // Within the descriptors: a quarter of them (at least the reserve) stay for the panel ports,
    // the link and the files, so that a flood here never starves them.
    std::size_t clients = limits_.Clients;
    const std::size_t descriptors = DescriptorLimit();
    if (descriptors > 0) {
        const std::size_t reserve = std::max(descriptors / 4, kDescriptorReserve);
        clients = std::min(clients, descriptors > reserve ? descriptors - reserve : 1);
    }
    ClientLimit = clients;
    AddressLimit =
        std::min(limits_.ClientsPerAddress, std::max<std::size_t>(1, clients - clients / 4));
    PagesFolder.emplace(pagesWanted_);
    acceptor_.emplace(std::move(acceptor));
    // Read once: the interfaces of a server's life; a page opened on an address added later is
    // taken for a foreign one, which may still read.
    machine_ = ThisMachine();
    work_.emplace(io_.get_executor());
    AcceptNext();
    ArmSweep();
    thread_ = std::thread([this] {
        ioThreadId_ = std::this_thread::get_id();
        for (;;) {
            try {
                io_.run();
                return;
            } catch (...) {
                // Every handler catches its own; whatever still comes through must not end the
                // thread that every connection relies on.
                continue;
            }
        }
    });
}

void TLiveServer::TImpl::AcceptNext() {
    if (stopping_ || !acceptor_) {
        return;
    }
    acceptor_->async_accept(
        [this](const ErrorCode& ec, Tcp::socket socket) { OnAccepted(ec, std::move(socket)); });
}

void TLiveServer::TImpl::OnAccepted(const ErrorCode& ec, Tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopping_) {
        return;
    }
    if (ec) {
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory ||
            ec == boost::system::errc::too_many_files_open_in_system) {
            acceptPause_.expires_after(kAcceptPause);
            acceptPause_.async_wait([this](const ErrorCode& waited) {
                if (!waited) {
                    AcceptNext();
                }
            });
            return;
        }
        // A connection that went before it was taken, and the like: the next one is unharmed.
        AcceptNext();
        return;
    }
    try {
        ErrorCode peerError;
        const Tcp::endpoint remote = socket.remote_endpoint(peerError);
        if (peerError) {
            AcceptNext();
            return;
        }
        asio::ip::address peerAddress = remote.address();
        if (peerAddress.is_v6() && peerAddress.to_v6().is_v4_mapped()) {
            peerAddress = asio::ip::make_address_v4(asio::ip::v4_mapped, peerAddress.to_v6());
        }
        std::string address = peerAddress.to_string();
        const auto pending = pendingHeads_.find(address);
        const auto held = perAddress_.find(address);
        const bool overAll = connections_.size() >= limits_.Clients ||
                             connections_.size() + lingering_.size() >= ClientLimit;
        const bool overAddress = held != perAddress_.end() && held->second >= AddressLimit;
        if (pending != pendingHeads_.end() && pending->second >= limits_.PendingHeadsPerAddress) {
            // Heads begun and not finished: a slow flood. Not a word: it reads none.
            ErrorCode ignored;
            socket.close(ignored);
        } else if (overAll || overAddress) {
            RefuseNow(socket);
        } else {
            ++perAddress_[address];
            PrepareAcceptedSocket(socket);
            const Clock::time_point now = Clock::now();
            const auto conn =
                std::make_shared<TConnection>(std::move(socket), nextId_++, address, now);
            connections_.emplace(conn->Id, conn);
            Count = connections_.size();
            Sniff(conn);
        }
    } catch (...) {
        // Out of memory for one more connection: it goes, the server stays.
        ErrorCode ignored;
        socket.close(ignored);
    }
    AcceptNext();
}

bool TLiveServer::TImpl::StartHead(TConnection& conn) {
    if (conn.HeadPending) {
        return true;
    }
    const auto place = pendingHeads_.find(conn.Address);
    if (place != pendingHeads_.end() && place->second >= limits_.PendingHeadsPerAddress) {
        return false;
    }
    conn.HeadSince = Clock::now();
    SetHeadPending(conn, true);
    return true;
}

void TLiveServer::TImpl::SetHeadPending(TConnection& conn, bool pending) {
    if (conn.HeadPending == pending) {
        return;
    }
    conn.HeadPending = pending;
    if (pending) {
        ++pendingHeads_[conn.Address];
        return;
    }
    const auto place = pendingHeads_.find(conn.Address);
    if (place != pendingHeads_.end() && --place->second == 0) {
        pendingHeads_.erase(place);
    }
}

void TLiveServer::TImpl::RefuseNow(Tcp::socket& socket) {
    SendNoWait(socket, kTooMany);
    ErrorCode ignored;
    socket.shutdown(Tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

void TLiveServer::TImpl::ArmSweep() {
    sweepTimer_.expires_after(sweepPeriod_);
    sweepTimer_.async_wait([this](const ErrorCode& ec) {
        if (ec || stopping_) {
            return;
        }
        Sweep();
        ArmSweep();
    });
}

void TLiveServer::TImpl::Sweep() {
    const Clock::time_point now = Clock::now();
    std::vector<std::pair<TConnectionPtr, std::string>> overdue;
    for (const auto& [id, conn] : connections_) {
        // A connection that has said nothing yet may be a quiet lines client: the greeting limit.
        // Once it has begun a request line, or is kept alive for the next one, the head limit.
        const bool silent = conn->Phase == TPhase::Sniffing && conn->Inbound.size() == 0;
        const bool inHead = (conn->Phase == TPhase::Sniffing && !silent) ||
                            (conn->Phase == TPhase::Http && conn->HeadPending);
        if ((silent || conn->Phase == TPhase::Handshake) &&
            now - conn->AcceptedAt >= greetingLimit_) {
            overdue.emplace_back(conn, "no greeting");
        } else if (inHead && now - conn->HeadSince >= headLimit_) {
            overdue.emplace_back(conn, conn->Requests > 0 ? "idle" : "slow request head");
        } else if (conn->Writing && now - conn->LastProgress >= stallLimit_) {
            overdue.emplace_back(conn, "not reading");
        } else if (conn->Closing && now - conn->ClosingSince >= stallLimit_) {
            // Output that never ends keeps a close from ever sending its bye.
            overdue.emplace_back(conn, conn->CloseReason);
        }
    }
    for (const auto& [conn, reason] : overdue) {
        CloseNow(conn, reason);
    }
    std::erase_if(lingering_, [now](const TConnectionPtr& conn) {
        if (now < conn->LingerUntil) {
            return false;
        }
        ErrorCode ignored;
        conn->Lowest().close(ignored);
        return true;
    });
}

void TLiveServer::TImpl::TryByeNow(TConnection& conn, const std::string& reason) {
    if (conn.Phase == TPhase::Lines) {
        // A line cut off by the stalled write would swallow the bye: end it first.
        const bool midLine = conn.Writing && conn.OutDone > 0 && conn.OutDone < conn.Out.size() &&
                             conn.Out[conn.OutDone - 1] != '\n';
        SendNoWait(conn.Socket, (midLine ? "\nbye " : "bye ") + reason + "\n");
    } else if (conn.Phase == TPhase::WebSocket && !conn.Writing && conn.Ws && conn.Ws->is_open()) {
        // Beast has no write that does not wait; a server's frames are unmasked and simple, so
        // the text frame and the close frame are put on the socket by hand. Only between
        // Beast's own writes, never into one.
        const std::string text = "bye " + reason;
        const std::string why = reason.substr(0, 120);
        std::string frames;
        if (text.size() < 126) {
            frames += static_cast<char>(0x81);
            frames += static_cast<char>(text.size());
            frames += text;
        }
        frames += static_cast<char>(0x88);
        frames += static_cast<char>(2 + why.size());
        frames += static_cast<char>(0x03);  // 1001: going away
        frames += static_cast<char>(0xe9);
        frames += why;
        SendNoWait(conn.Ws->next_layer(), frames);
    }
}

void TLiveServer::TImpl::CloseNow(const TConnectionPtr& conn, const std::string& reason) {
    if (conn->Phase == TPhase::Done) {
        return;
    }
    TryByeNow(*conn, reason);
    Finish(conn, reason);
    ErrorCode ignored;
    conn->Lowest().cancel(ignored);
    conn->Lowest().close(ignored);
}

void TLiveServer::TImpl::Finish(const TConnectionPtr& conn, const std::string& reason) {
    if (conn->Phase == TPhase::Done) {
        return;
    }
    conn->Phase = TPhase::Done;
    conn->Writing = false;
    SetHeadPending(*conn, false);
    connections_.erase(conn->Id);
    Count = connections_.size();
    const auto place = perAddress_.find(conn->Address);
    if (place != perAddress_.end() && --place->second == 0) {
        perAddress_.erase(place);
    }
    if (conn->Opened) {
        try {
            handler_.Closed(conn->Id, reason);
        } catch (...) {
            // The connection is gone either way; nothing is left to close.
            return;
        }
    }
}

void TLiveServer::TImpl::Linger(const TConnectionPtr& conn) {
    ErrorCode ignored;
    conn->Lowest().shutdown(Tcp::socket::shutdown_send, ignored);
    conn->LingerUntil = Clock::now() + std::min<std::chrono::milliseconds>(kLinger, greetingLimit_);
    lingering_.push_back(conn);
    ReadToEnd(conn);
}

void TLiveServer::TImpl::ReadToEnd(const TConnectionPtr& conn) {
    conn->Lowest().async_read_some(asio::buffer(conn->Chunk),
                                   [this, conn](const ErrorCode& ec, std::size_t) {
                                       if (!ec) {
                                           ReadToEnd(conn);
                                           return;
                                       }
                                       ErrorCode ignored;
                                       conn->Lowest().close(ignored);
                                       std::erase(lingering_, conn);
                                   });
}

void TLiveServer::TImpl::Post(std::function<void()> call) {
    if (stopping_ || !call) {
        return;
    }
    asio::post(io_, [this, call = std::move(call)] {
        if (stopping_) {
            return;
        }
        try {
            call();
        } catch (...) {
            // The caller's call raised; the io thread serves on.
            return;
        }
    });
}

void TLiveServer::TImpl::Wake(std::uint64_t peer) {
    assert(OnIoThread());
    const auto place = connections_.find(peer);
    if (place == connections_.end()) {
        return;
    }
    const TConnectionPtr conn = place->second;
    if (conn->Opened && !conn->Writing) {
        Guarded(conn, [&] { PumpOutput(conn); });
    }
}

void TLiveServer::TImpl::Resume(std::uint64_t peer) {
    assert(OnIoThread());
    const auto place = connections_.find(peer);
    if (place == connections_.end()) {
        return;
    }
    const TConnectionPtr conn = place->second;
    if (!conn->Paused || conn->Closing) {
        return;
    }
    conn->Paused = false;
    Guarded(conn, [&] {
        if (conn->Phase == TPhase::Lines) {
            DeliverLines(conn);
        } else if (conn->Phase == TPhase::WebSocket) {
            ReadFrame(conn);
        }
    });
}

void TLiveServer::TImpl::Close(std::uint64_t peer, const std::string& reason) {
    assert(OnIoThread());
    const auto place = connections_.find(peer);
    if (place == connections_.end()) {
        return;
    }
    const TConnectionPtr conn = place->second;
    if (!conn->Opened || conn->Closing) {
        return;
    }
    conn->Closing = true;
    conn->CloseReason = reason;
    conn->ClosingSince = Clock::now();
    if (!conn->Writing) {
        Guarded(conn, [&] { PumpOutput(conn); });
    }
}

std::string TLiveServer::TImpl::ErrorReason(const ErrorCode& ec) const {
    if (ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == websocket::error::closed || ec == asio::error::broken_pipe ||
        ec == asio::error::connection_aborted) {
        return "closed by peer";
    }
    if (ec == beast::error::timeout) {
        return "timed out";
    }
    if (ec == websocket::error::message_too_big) {
        return "message too big";
    }
    return ec.message();
}

void TLiveServer::TImpl::StopOnIo() {
    if (stoppedOnIo_) {
        return;
    }
    stoppedOnIo_ = true;
    ErrorCode ignored;
    if (acceptor_) {
        acceptor_->close(ignored);
    }
    sweepTimer_.cancel();
    acceptPause_.cancel();
    std::vector<TConnectionPtr> open;
    open.reserve(connections_.size());
    for (const auto& [id, conn] : connections_) {
        open.push_back(conn);
    }
    // In the order they came, so that the handler sees its peers go as it saw them come.
    std::sort(open.begin(), open.end(),
              [](const TConnectionPtr& a, const TConnectionPtr& b) { return a->Id < b->Id; });
    for (const TConnectionPtr& conn : open) {
        CloseNow(conn, "server stopping");
    }
    for (const TConnectionPtr& conn : lingering_) {
        conn->Lowest().close(ignored);
    }
    lingering_.clear();
    work_.reset();
    io_.stop();
}

void TLiveServer::TImpl::Stop() {
    if (!stopping_.exchange(true)) {
        if (!thread_.joinable()) {
            return;
        }
        if (OnIoThread()) {
            StopOnIo();
            return;
        }
        asio::post(io_, [this] { StopOnIo(); });
    }
    if (OnIoThread()) {
        // The handler stopping the server from inside a call: the thread ends when that call
        // returns; the owner's Stop or the destructor joins it.
        return;
    }
    const std::lock_guard lock(joinLock_);
    if (thread_.joinable()) {
        thread_.join();
    }
}

TLiveServer::TLiveServer(ILiveHandler& handler, TLiveLimits limits)
    : impl_(std::make_unique<TImpl>(handler, limits)) {}

TLiveServer::~TLiveServer() {
    Stop();
}

void TLiveServer::Start(const std::string& address, std::uint16_t port) {
    impl_->Start(address, port);
}

std::uint16_t TLiveServer::Port() const {
    return impl_->Port;
}

void TLiveServer::Post(std::function<void()> call) {
    impl_->Post(std::move(call));
}

void TLiveServer::Wake(std::uint64_t peer) {
    impl_->Wake(peer);
}

void TLiveServer::Resume(std::uint64_t peer) {
    impl_->Resume(peer);
}

void TLiveServer::Close(std::uint64_t peer, const std::string& reason) {
    impl_->Close(peer, reason);
}

void TLiveServer::SetPages(const std::filesystem::path& folder) {
    impl_->SetPages(folder);
}

std::filesystem::path TLiveServer::Pages() const {
    return impl_->PagesFolder ? impl_->PagesFolder->Root() : std::filesystem::path();
}

std::size_t TLiveServer::ClientLimit() const {
    return impl_->ClientLimit;
}

std::size_t TLiveServer::Connections() const {
    return impl_->Count;
}

void TLiveServer::Stop() {
    impl_->Stop();
}

}  // namespace kelvo::live

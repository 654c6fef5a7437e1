/*
 * Carries NUL-terminated texts over a blocking TCP socket. ConnectTcp opens the descriptor,
 * PanelClient owns it from then on, and received bytes collect in pending_ until ReadReply can cut
 * a whole reply from them. Replies are matched to requests by order alone, so a reply that comes
 * after its timeout is handed to the next reader. Timeouts are reported by return value, broken
 * connections by PanelClientError, except in WaitClosed, where a broken connection is the awaited
 * result.
 */
#include "tools/kelvo-panel/PanelClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kelvo {

namespace {

// Limit for an unfinished reply, tested after each receive of up to 4096 bytes.
constexpr std::size_t kMaxPending = 64 * 1024;

// Never negative, because poll takes a negative timeout as "wait forever". At 0 poll still reports
// data that is already there, so a passed deadline does not hide a reply that has arrived.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

int ConnectTcp(const std::string& host, std::uint16_t port, const std::string& localAddress) {
    addrinfo hints{};
    // Asking for IPv4 alone is what makes the copy into a sockaddr_in below valid. Only the first
    // address found is tried.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
        throw PanelClientError("cannot resolve " + host + ": " + ::gai_strerror(rc),
                               PanelClientError::Kind::kResolve);
    }
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    ::freeaddrinfo(found);
    // The lookup was made without a service, so the port is filled in here, in network byte order.
    address.sin_port = htons(port);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw PanelClientError(std::string("socket: ") + std::strerror(errno));
    }
    if (!localAddress.empty()) {
        // The port stays 0, which lets the system choose a free local one.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            throw PanelClientError("cannot bind to " + localAddress);
        }
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Saved first, because close may overwrite errno before the message and the kind are made
        // from it.
        int error = errno;
        ::close(fd);
        throw PanelClientError(
            "cannot connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(error),
            error == ECONNREFUSED ? PanelClientError::Kind::kRefused
                                  : PanelClientError::Kind::kConnect);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

PanelClient::PanelClient(const std::string& host, std::uint16_t port,
                         const std::string& localAddress)
    : fd_(ConnectTcp(host, port, localAddress)) {}

PanelClient::~PanelClient() {
    Close();
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here. Bytes already received move along, or the start of a reply would be lost.
PanelClient::PanelClient(PanelClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

PanelClient& PanelClient::operator=(PanelClient&& other) noexcept {
    // Without this test, assigning an object to itself would close its own connection.
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        pending_ = std::move(other.pending_);
    }
    return *this;
}

// Setting -1 makes a second call harmless, as when the destructor runs after Reset.
void PanelClient::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
}

void PanelClient::Send(std::string_view request) {
    std::string bytes(request);
    bytes.push_back('\0');
    SendRaw(bytes);
}

void PanelClient::SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
        // turns a write to a broken connection into EPIPE instead of a SIGPIPE that would end the
        // process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const bool broken = errno == EPIPE || errno == ECONNRESET;
            throw PanelClientError(
                broken ? "the server reset the connection"
                       : std::string("send: ") + std::strerror(errno),
                broken ? PanelClientError::Kind::kReset : PanelClientError::Kind::kOther);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The deadline is fixed once, so replies arriving in pieces and interrupted waits do not lengthen
// it.
std::optional<std::string> PanelClient::ReadReply(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Looks in pending_ before waiting: one receive can bring two replies, and the second must
        // be returned by the next call without new data.
        if (auto nul = pending_.find('\0'); nul != std::string::npos) {
            std::string reply = pending_.substr(0, nul);
            pending_.erase(0, nul + 1);
            return reply;
        }
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            // A part already received stays in pending_ and is completed by a later call.
            return std::nullopt;
        }
        char buffer[4096];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0) {
            throw PanelClientError("connection closed by the server",
                                   PanelClientError::Kind::kClosed);
        }
        if (n < 0) {
            throw PanelClientError(errno == ECONNRESET
                                       ? std::string("the server reset the connection")
                                       : std::string("receive: ") + std::strerror(errno),
                                   PanelClientError::Kind::kReset);
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
        // A reply is at most a 256-byte text; a peer that never sends the NUL must not make us
        // hold all it sends.
        if (pending_.size() > kMaxPending && pending_.find('\0') == std::string::npos) {
            throw PanelClientError("a reply longer than 64 KiB without its NUL byte");
        }
    }
}

std::optional<std::string> PanelClient::Ask(std::string_view request,
                                            std::chrono::milliseconds timeout) {
    Send(request);
    return ReadReply(timeout);
}

// Data that arrives while waiting is kept for ReadReply. A receive error other than an
// interruption counts as closed too, so a reset also gives true.
bool PanelClient::WaitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char buffer[4096];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            return true;
        }
        if (n > 0) {
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }
}

void PanelClient::Reset() {
    // Lingering switched on with a time of zero makes close drop unsent data and send the RST.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
}

}  // namespace kelvo

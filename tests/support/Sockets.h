// Small pieces that socket tests share: a descriptor closed at the end of the test, and loopback
// addresses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <utility>

namespace kelvo::test {

// A plain descriptor, closed at the end of the test.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        Reset();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    int Get() const { return fd_; }
    void Reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

  private:
    int fd_;
};

// 127.0.0.1 on `port`.
inline sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Another program holding `port`: a socket listening on it for as long as the result lives.
// Invalid (Get() < 0) when something else listens there. It allows address reuse, as servers do,
// so this test's own reservation of the port (FreePort, Ports.h) does not keep it out.
inline Fd HoldPort(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.Get(), 1) != 0) {
        fd.Reset();
    }
    return fd;
}

// The bytes sent on connected socket `fd` that its peer on this machine has received and not yet
// read, from the system's table of IPv4 TCP sockets; -1 when the peer's entry is not there.
inline long PeerUnread(int fd) {
    sockaddr_in local{}, peer{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return -1;
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return -1;
    std::FILE* table = std::fopen("/proc/net/tcp", "r");
    if (table == nullptr)
        return -1;
    long unread = -1;
    char line[512];
    std::fgets(line, sizeof line, table);  // the heading
    while (unread < 0 && std::fgets(line, sizeof line, table) != nullptr) {
        unsigned slot = 0, localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0,
                 state = 0;
        unsigned long sendQueue = 0, receiveQueue = 0;
        if (std::sscanf(line, " %u: %8X:%4X %8X:%4X %2X %8lX:%8lX", &slot, &localAddress,
                        &localPort, &remoteAddress, &remotePort, &state, &sendQueue,
                        &receiveQueue) != 8)
            continue;
        // The peer's entry: its local end is our peer, its remote end is us.
        if (localPort == ntohs(peer.sin_port) && remotePort == ntohs(local.sin_port) &&
            localAddress == peer.sin_addr.s_addr && remoteAddress == local.sin_addr.s_addr)
            unread = static_cast<long>(receiveQueue);
    }
    std::fclose(table);
    return unread;
}

// Waits until the peer of `fd` (on this machine) has read everything sent to it, looking every few
// milliseconds: the system announces no such event. False when `timeout` passes first.
inline bool WaitPeerRead(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (PeerUnread(fd) == 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace kelvo::test

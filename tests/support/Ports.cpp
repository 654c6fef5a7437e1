/*
 * Finds ports by binding a TCP socket to a candidate and taking success as the sign that it is
 * free. The public functions all end in TakePort, which either keeps that socket open or closes it
 * again. ProbePort feeds it random candidates until one binds. Static mutexes guard the random
 * state and the list of kept sockets.
 */
#include "tests/support/Ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <stdexcept>

namespace kelvo::test {

namespace {

// Binds `port` exclusively: true when no socket holds it. With `reserve` the socket stays bound
// for the rest of the process (see FreePort).
bool TakePort(std::uint16_t port, bool reserve) {
    static std::mutex lock;
    static std::vector<int> reserved;  // closed when the process ends
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int on = 1;
    // Reuse is switched on only after the bind, so the bind itself still fails on a port that
    // another socket holds. If the option cannot be set, the socket is closed and the port counts
    // as not taken.
    if (free && reserve && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) {
        const std::lock_guard<std::mutex> hold(lock);
        reserved.push_back(fd);
        return true;
    }
    ::close(fd);
    return free && !reserve;
}

std::uint16_t ProbePort(bool reserve) {
    static std::mutex lock;
    static std::minstd_rand random(static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid()));
    const std::lock_guard<std::mutex> hold(lock);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // The remainder is 0..11999, so candidates run from 20000 to 31999.
        const auto port = static_cast<std::uint16_t>(20000 + random() % 12000);
        if (TakePort(port, reserve))
            return port;
    }
    throw std::runtime_error("no free port");
}

}  // namespace

std::uint16_t FreePort() {
    return ProbePort(true);
}

bool ReservePort(std::uint16_t port) {
    return TakePort(port, true);
}

std::uint16_t FreeExclusivePort() {
    return ProbePort(false);
}

std::vector<std::uint16_t> FreeExclusivePorts(std::size_t count) {
    std::vector<std::uint16_t> ports;
    while (ports.size() < count) {
        const std::uint16_t port = FreeExclusivePort();
        // The probing socket is closed again, so the same port can be drawn twice.
        if (std::find(ports.begin(), ports.end(), port) == ports.end())
            ports.push_back(port);
    }
    return ports;
}

}  // namespace kelvo::test

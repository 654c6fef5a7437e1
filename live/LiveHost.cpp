// The POSIX side of LiveHost.h.
#include "live/LiveHost.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>

namespace kelvo::live {

namespace {

// A silent peer is given up after about a minute: 30 s idle, then 3 unanswered probes 10 s apart,
// 30 + 3 * 10 = 60 s.
constexpr int kKeepIdleS = 30;
constexpr int kKeepIntervalS = 10;
constexpr int kKeepCount = 3;

}  // namespace

// Lists IPv4 and IPv6 addresses as text in the system's order, loopback included. An empty result
// can also mean that the query failed.
std::vector<std::string> MachineAddresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return addresses;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address still has an entry, with a null pointer here.
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        // INET6_ADDRSTRLEN covers the longest IPv6 text and its terminator, so IPv4 fits as well.
        std::array<char, INET6_ADDRSTRLEN> text{};
        const void* raw = nullptr;
        const int family = entry->ifa_addr->sa_family;
        if (family == AF_INET) {
            raw = &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        } else if (family == AF_INET6) {
            raw = &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
        } else {
            continue;
        }
        if (inet_ntop(family, raw, text.data(), static_cast<socklen_t>(text.size())) != nullptr) {
            addresses.emplace_back(text.data());
        }
    }
    freeifaddrs(list);
    return addresses;
}

// Follows the link Linux keeps to the running executable, so the result does not depend on the
// working directory; an empty path means it could not be read.
std::filesystem::path ProgramFolder() {
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : program.parent_path();
}

// Reports the soft limit, the one in force. Zero stands for both "unlimited" and "unknown", so
// callers must not take it as a count.
std::size_t DescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 0;
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

// Needs an open acceptor and must come before bind, where the option lets a restarted server take
// its port while old connections linger in TIME_WAIT.
void ClaimListenAddress(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

void PrepareAcceptedSocket(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    // Sends small writes at once instead of holding them back to be merged.
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    // The times set below have an effect only with keep-alive switched on.
    socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
    // Best effort: a system without these keeps its own (longer) keep-alive times.
    const int handle = socket.native_handle();
#ifdef TCP_KEEPIDLE
    setsockopt(handle, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
#endif
#ifdef TCP_KEEPINTVL
    setsockopt(handle, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
#endif
#ifdef TCP_KEEPCNT
    setsockopt(handle, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
#endif
}

}  // namespace kelvo::live

// The Windows side of LiveHost.h.
#include "live/LiveHost.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which they need.
#include <iphlpapi.h>
#include <mstcpip.h>

#include <array>
#include <string>

namespace kelvo::live {

namespace {

constexpr ULONG kKeepIdleMs = 30000;
constexpr ULONG kKeepIntervalMs = 10000;
// The first reply of GetAdaptersAddresses says how much it needs; a machine that gains an
// interface in between gets a few more tries.
constexpr int kAdapterTries = 4;

}  // namespace

std::vector<std::string> MachineAddresses() {
    std::vector<std::string> addresses;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                             GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
    for (int attempt = 0; attempt < kAdapterTries && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result =
            GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                 reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != NO_ERROR) {
        return addresses;
    }
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
             unicast = unicast->Next) {
            std::array<char, NI_MAXHOST> text{};
            if (getnameinfo(unicast->Address.lpSockaddr, unicast->Address.iSockaddrLength,
                            text.data(), static_cast<DWORD>(text.size()), nullptr, 0,
                            NI_NUMERICHOST) == 0) {
                addresses.emplace_back(text.data());
            }
        }
    }
    return addresses;
}

std::filesystem::path ProgramFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return {};
        }
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path).parent_path();
        }
        path.resize(path.size() * 2);
    }
}

std::size_t DescriptorLimit() {
    // Sockets are handles here, bounded by memory rather than by a per-process count.
    return 0;
}

void ClaimListenAddress(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    // Windows lets a second socket bind the same port with SO_REUSEADDR and steal its
    // connections; exclusive use keeps the port this server's alone.
    const BOOL on = TRUE;
    if (setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) == SOCKET_ERROR) {
        ec.assign(WSAGetLastError(), boost::asio::error::get_system_category());
    } else {
        ec.clear();
    }
}

void PrepareAcceptedSocket(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
    // Windows takes the idle time and the interval per socket; the count is its own (10).
    tcp_keepalive settings{};
    settings.onoff = 1;
    settings.keepalivetime = kKeepIdleMs;
    settings.keepaliveinterval = kKeepIntervalMs;
    DWORD returned = 0;
    WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0,
             &returned, nullptr, nullptr);
}

}  // namespace kelvo::live

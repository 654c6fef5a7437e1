#include "net/ZnTcpIpcUdpStart.h"

#include <cstdio>

#include "platform/core/SysUtils.h"
#include "platform/winsock/WinSock.h"

namespace kelvo {

namespace {

constexpr std::uint16_t kWinSockVersion11 = 0x0101;

// The socket layer's start-up: WinSock's on Windows, nothing over POSIX sockets.
int PlatformSocketStartup(std::uint16_t requestedVersion) {
    return winsock::WSAStartup(requestedVersion, nullptr);
}

}  // namespace

void StartNetwork() {
    StartNetwork(PlatformSocketStartup);
}

void StartNetwork(const std::function<int(std::uint16_t requestedVersion)>& startup) {
    const int code = startup(kWinSockVersion11);
    if (code != 0) {
        char message[64];
        std::snprintf(message, sizeof message, "WSAStartup error #%d", code);
        throw Exception(message);
    }
}

}  // namespace kelvo

// How a network thread's wait scales with the connections it watches, on the real WinSock: WSAPoll
// (what the library uses) beside select with a descriptor set rebuilt for 1024 sockets, both beside
// the raw limit of a wait on the one socket that is ready. Each step sends one byte on the next
// client connection, waits on all n accepted sockets, finds the ready one and reads the byte.
// Repetitions alternate between the three; prints medians and ratios. Under Wine only the ratios
// mean anything.
#define FD_SETSIZE 1024
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 5;
constexpr auto kRepetitionTime = std::chrono::milliseconds(300);

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "%s failed: %d\n", what, WSAGetLastError());
    std::exit(1);
}

struct Pairs {
    std::vector<SOCKET> clients;
    std::vector<SOCKET> served;
};

Pairs Connect(int count) {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (listener == INVALID_SOCKET ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, SOMAXCONN) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Fail("listen");
    }
    Pairs pairs;
    for (int i = 0; i < count; ++i) {
        SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (client == INVALID_SOCKET ||
            connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            Fail("connect");
        }
        const BOOL on = TRUE;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        SOCKET served = accept(listener, nullptr, nullptr);
        if (served == INVALID_SOCKET)
            Fail("accept");
        pairs.clients.push_back(client);
        pairs.served.push_back(served);
    }
    closesocket(listener);
    return pairs;
}

// One step: a byte on connection `next`, found and read through `wait`, which returns the index
// of the ready socket.
template <class Wait>
double Rate(Pairs& pairs, Wait wait) {
    const int count = static_cast<int>(pairs.clients.size());
    const Clock::time_point start = Clock::now();
    long steps = 0;
    int next = 0;
    char byte = 1;
    while (Clock::now() - start < kRepetitionTime) {
        if (send(pairs.clients[next], &byte, 1, 0) != 1)
            Fail("send");
        const int ready = wait(next);
        if (ready != next || recv(pairs.served[ready], &byte, 1, 0) != 1)
            Fail("wait");
        next = (next + 1) % count;
        ++steps;
    }
    return steps / std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        Fail("WSAStartup");
    std::printf("%-6s %12s %12s %12s %10s %10s\n", "conns", "single/s", "WSAPoll/s", "select/s",
                "poll ratio", "sel ratio");
    for (int count : {64, 256, 1000}) {
        Pairs pairs = Connect(count);
        std::vector<WSAPOLLFD> polls(count);
        for (int i = 0; i < count; ++i)
            polls[i] = WSAPOLLFD{pairs.served[i], POLLRDNORM, 0};

        auto single = [&](int next) {
            WSAPOLLFD one{pairs.served[next], POLLRDNORM, 0};
            return WSAPoll(&one, 1, 2000) == 1 ? next : -1;
        };
        auto poll = [&](int) {
            if (WSAPoll(polls.data(), count, 2000) < 1)
                return -1;
            for (int i = 0; i < count; ++i) {
                if (polls[i].revents != 0)
                    return i;
            }
            return -1;
        };
        auto selectAll = [&](int) {
            fd_set set;
            FD_ZERO(&set);
            for (SOCKET s : pairs.served)
                FD_SET(s, &set);
            if (select(0, &set, nullptr, nullptr, nullptr) < 1)
                return -1;
            for (int i = 0; i < count; ++i) {
                if (FD_ISSET(pairs.served[i], &set))
                    return i;
            }
            return -1;
        };

        std::vector<double> singles, polled, selected;
        for (int r = 0; r < kRepetitions; ++r) {
            singles.push_back(Rate(pairs, single));
            polled.push_back(Rate(pairs, poll));
            selected.push_back(Rate(pairs, selectAll));
        }
        const double s = Median(singles), p = Median(polled), q = Median(selected);
        std::printf("%-6d %12.0f %12.0f %12.0f %10.2f %10.2f\n", count, s, p, q, p / s, q / s);
        std::fflush(stdout);
        for (SOCKET c : pairs.clients)
            closesocket(c);
        for (SOCKET c : pairs.served)
            closesocket(c);
    }
    WSACleanup();
    return 0;
}

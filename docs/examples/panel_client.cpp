// A minimal KELVO panel in C++: asks the altimeter port for the altitude and the QNH once a
// second. Plain POSIX sockets, nothing else.
//   c++ -std=c++17 -o panel_client panel_client.cpp && ./panel_client 127.0.0.1 3004 5 2000
// Arguments: host, port, rounds, reply time-out in milliseconds.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

// Sends one request with its NUL byte and waits up to `timeoutMs` for the reply, the value as text
// up to its NUL byte. Nothing when no reply comes: then the connection is no longer in step (a
// late reply would be taken for the next request's), so the caller reconnects.
std::optional<std::string> Ask(int fd, const std::string& request, int timeoutMs) {
    if (send(fd, request.c_str(), request.size() + 1, MSG_NOSIGNAL) < 0)
        return std::nullopt;
    std::string reply;
    char c;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1 || recv(fd, &c, 1, 0) != 1)
            return std::nullopt;
        if (c == '\0')
            return reply;
        reply += c;
    }
}

int main(int argc, char** argv) {
    const char* host = argc > 1 ? argv[1] : "127.0.0.1";
    const int port = argc > 2 ? std::atoi(argv[2]) : 3004;  // ALTIMETER
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const int timeoutMs = argc > 4 ? std::atoi(argv[4]) : 2000;

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        return 1;
    }
    for (int i = 0; i < rounds; ++i) {
        // One request, then wait for its reply before the next one.
        const auto metres = Ask(fd, "0x0574,4,1", timeoutMs);  // whole metres, signed 32-bit
        const auto qnh = metres ? Ask(fd, "0x0330,2,6", timeoutMs) : std::nullopt;  // hPa x 16
        if (!metres || !qnh) {
            std::printf("no reply (is the simulator connected?)\n");
            return 2;
        }
        std::printf("altitude %s m, QNH %.2f hPa\n", metres->c_str(),
                    std::atoi(qnh->c_str()) / 16.0);
        std::fflush(stdout);
        if (i + 1 < rounds)
            sleep(1);
    }
    close(fd);
    return 0;
}

// A KELVO live-port client in C++: subscribes the altitude and the QNH and prints them as the
// server pushes them, with the link's state and stale values, for some seconds (or until Ctrl-C),
// then the server's status line. Plain POSIX sockets, nothing else.
//   c++ -std=c++17 -o live_client live_client.cpp && ./live_client 127.0.0.1 3012 10
// Arguments: host, port, seconds.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

volatile std::sig_atomic_t stopped = 0;

void Stop(int) {
    stopped = 1;
}

// The live port's lines over one TCP connection: one message a line, ended by LF.
class LiveConnection {
  public:
    explicit LiveConnection(int fd) : fd_(fd) {}

    bool Send(const std::string& line) {
        const std::string bytes = line + "\n";
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    // The next line without its LF into `line`. 1: a line; 0: none within `timeoutMs`, or a
    // signal came; -1: the server closed the connection.
    int Next(std::string& line, int timeoutMs) {
        for (;;) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return 1;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) != 1)
                return 0;
            char chunk[4096];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return -1;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_;
    std::string buffer_;
};

// The word at `index` of a line (words are separated by one blank); the last one takes the rest.
std::string Word(const std::string& line, int index, bool rest = false) {
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) {
        start = line.find(' ', start);
        if (start == std::string::npos)
            return "";
        ++start;
    }
    return rest ? line.substr(start) : line.substr(start, line.find(' ', start) - start);
}

// Prints one line of the server as a person reads it.
void Show(const std::string& line) {
    const std::string word = Word(line, 0);
    const std::string id = Word(line, 1);
    if (word == "val" && id == "alt")
        std::printf("altitude %s m\n", Word(line, 2, true).c_str());
    else if (word == "val" && id == "qnh")
        std::printf("QNH %.2f hPa\n", std::atoi(Word(line, 2, true).c_str()) / 16.0);
    else if (word == "stale")
        std::printf("stale %s (the simulator link is down)\n", id.c_str());
    else if (word == "link" || word == "bye" || word == "err")
        std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const char* host = argc > 1 ? argv[1] : "127.0.0.1";
    const int port = argc > 2 ? std::atoi(argv[2]) : 3012;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
    std::signal(SIGINT, Stop);

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        return 1;
    }
    LiveConnection live(fd);
    // Each value at most 5 times a second; the server pushes it when it changes.
    live.Send("sub alt 0x0574,4,1 5");  // altitude, whole metres, signed 32-bit
    live.Send("sub qnh 0x0330,2,6 5");  // altimeter setting, hPa x 16

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string line;
    while (!stopped && std::chrono::steady_clock::now() < end) {
        const int got = live.Next(line, 200);  // short waits: Ctrl-C ends the loop at once
        if (got < 0) {
            std::printf("the server closed the connection\n");
            return 1;
        }
        if (got > 0)
            Show(line);
    }

    // The answers carry the request's id: pushes that come before it are shown as they come.
    live.Send("status st");
    for (;;) {
        if (live.Next(line, 5000) <= 0) {
            std::printf("status: no answer\n");
            return 1;
        }
        if (line.rfind("status st ", 0) == 0)
            break;
        Show(line);
    }
    std::printf("status: %s\n", Word(line, 2, true).c_str());
    close(fd);
    return 0;
}

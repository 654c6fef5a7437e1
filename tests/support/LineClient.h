// A client of the live port's lines transport on a plain loopback socket, for tests that run the
// server as a program of its own: every read has a deadline, and pushes of other values can be
// skipped over.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/Sockets.h"

namespace kelvo::test {

class LineClient {
  public:
    // Connects to 127.0.0.1:port.
    explicit LineClient(std::uint16_t port)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in address = Loopback(port);
        connected_ =
            ::connect(fd_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }

    bool Connected() const { return connected_; }

    // Sends the bytes as they are; false when the connection is gone.
    bool Send(const std::string& text) {
        std::size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n =
                ::send(fd_.Get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The next line without its end; nothing at the deadline or at the end of the stream.
    std::optional<std::string> Line(std::chrono::milliseconds within = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::max<std::chrono::milliseconds::rep>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count());
            pollfd p{fd_.Get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) != 1) {
                return std::nullopt;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd_.Get(), chunk, sizeof chunk, 0);
            if (n <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The next line that starts with `prefix`, skipping the others (pushes of other values).
    std::optional<std::string> LineStarting(
        const std::string& prefix, std::chrono::milliseconds within = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) {
                return std::nullopt;
            }
            auto line = Line(left);
            if (!line) {
                return std::nullopt;
            }
            if (line->rfind(prefix, 0) == 0) {
                return line;
            }
        }
    }

    // Sends `request` and a line end, and gives the next line that answers `id` (its second word),
    // skipping the lines between (pushes, the link's state).
    std::optional<std::string> Ask(const std::string& request, const std::string& id,
                                   std::chrono::milliseconds within = std::chrono::seconds(10)) {
        if (!Send(request + "\n")) {
            return std::nullopt;
        }
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) {
                return std::nullopt;
            }
            auto line = Line(left);
            if (!line) {
                return std::nullopt;
            }
            const std::size_t space = line->find(' ');
            if (space != std::string::npos && line->compare(space + 1, id.size(), id) == 0 &&
                (line->size() == space + 1 + id.size() || (*line)[space + 1 + id.size()] == ' ')) {
                return line;
            }
        }
    }

    int Fd() const { return fd_.Get(); }

  private:
    test::Fd fd_;
    bool connected_ = false;
    std::string buffer_;
};

}  // namespace kelvo::test

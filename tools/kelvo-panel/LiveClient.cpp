/*
 * Speaks a line protocol over one blocking TCP socket: whole lines go out, and received bytes
 * gather in a buffer until an LF completes a line. ReadLine takes lines from that buffer before it
 * polls the socket, and records `link` and `bye` lines as they pass. WaitAnswer is built on
 * ReadLine and sorts the lines by id, setting answers for other ids aside for a later call. Both
 * turn their timeout into a fixed deadline, so lines arriving in between do not extend the wait.
 */
#include "tools/kelvo-panel/LiveClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvo {

namespace {

// Clamped at 0 because poll takes a negative timeout as "wait without end".
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// The next blank-separated word of `text` from `at`, which moves past it and the blanks after.
std::string_view NextWord(std::string_view text, std::size_t& at) {
    const std::size_t start = at;
    while (at < text.size() && text[at] != ' ') {
        ++at;
    }
    const std::string_view word = text.substr(start, at - start);
    while (at < text.size() && text[at] == ' ') {
        ++at;
    }
    return word;
}

}  // namespace

LiveLine LiveLine::Parse(std::string_view text) {
    LiveLine line;
    std::size_t at = 0;
    line.Word = NextWord(text, at);
    if (line.Word != "link" && line.Word != "bye") {
        // A missing word comes out empty: "ok 7" gives Id "7" and an empty Rest, since `at` then
        // equals the text's size, which substr accepts.
        line.Id = NextWord(text, at);
    }
    line.Rest = text.substr(at);
    return line;
}

LiveClient::LiveClient(const std::string& host, std::uint16_t port) : fd_(ConnectTcp(host, port)) {}

LiveClient::~LiveClient() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void LiveClient::SendLine(std::string_view line) {
    std::string bytes(line);
    bytes.push_back('\n');
    std::string_view left = bytes;
    while (!left.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE would
        // by default end the process. send may take fewer bytes than offered, so the loop goes on
        // with the remainder.
        const ssize_t n = ::send(fd_, left.data(), left.size(), MSG_NOSIGNAL);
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
        left.remove_prefix(static_cast<std::size_t>(n));
    }
}

void LiveClient::Note(const std::string& line) {
    const LiveLine parsed = LiveLine::Parse(line);
    if (parsed.Word == "link") {
        linkState_ = parsed.Rest;
    } else if (parsed.Word == "bye") {
        byeReason_ = parsed.Rest;
    }
}

std::optional<std::string> LiveClient::ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // One recv can bring several lines, so the buffer comes first: a line already here is
        // returned even with a zero or negative timeout.
        if (auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            // Noted before the return, so LinkState() and ByeReason() already reflect the line the
            // caller gets.
            Note(line);
            return line;
        }
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, RemainingMs(deadline));
        if (ready <= 0) {
            return std::nullopt;  // the time is up, or a signal (Ctrl-C) came
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            return std::nullopt;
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
        // Checked after every recv, so an unfinished line can exceed the limit by at most one
        // buffer of 4096 bytes before it is refused.
        if (pending_.size() > kMaxLine && pending_.find('\n') == std::string::npos) {
            throw PanelClientError("a line longer than 1 MiB from the server");
        }
    }
}

std::optional<LiveLine> LiveClient::WaitAnswer(std::string_view id,
                                               std::chrono::milliseconds timeout,
                                               const std::function<void(const LiveLine&)>& other) {
    // An earlier wait may have read this answer already; it will not come over the socket again,
    // so the kept ones are searched before reading.
    for (auto kept = kept_.begin(); kept != kept_.end(); ++kept) {
        if (kept->Id == id) {
            LiveLine line = std::move(*kept);
            kept_.erase(kept);
            return line;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto text = ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!text) {
            // ReadLine also returns nothing on a signal or when less than 1 ms is left (0.4 ms is
            // cut to 0), so the clock decides whether the wait is over.
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            continue;
        }
        LiveLine line = LiveLine::Parse(*text);
        const bool answer = line.Word == "val" || line.Word == "ok" || line.Word == "err" ||
                            line.Word == "status" || line.Word == "hello";
        if (answer && line.Id == id) {
            return line;
        }
        if (answer) {
            kept_.push_back(std::move(line));
            // With 256 kept, a 257th answer pushes out the oldest, and a later wait for that id
            // runs to its timeout.
            if (kept_.size() > kMaxKept) {
                kept_.pop_front();
            }
        } else if (other) {
            other(line);
        }
    }
}

}  // namespace kelvo

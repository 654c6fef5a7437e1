// A WebSocket client on a plain socket, for tests that must send what no browser would: frames of
// any size, fragments that never end, binary garbage, unmasked frames, a reader that does not read.
// Every wait has a deadline.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "tests/support/Sockets.h"

namespace kelvo::test {

struct WsFrame {
    int opcode = -1;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
    std::string payload;
    int CloseCode() const {
        return payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                         static_cast<unsigned char>(payload[1])
                                   : -1;
    }
    std::string CloseReason() const { return payload.size() > 2 ? payload.substr(2) : ""; }
};

class RawWebSocket {
  public:
    // Connects to 127.0.0.1:port, with a receive buffer of `receiveBuffer` bytes when not 0 (set
    // before connecting, so that the window the peer sees is small from the start).
    explicit RawWebSocket(std::uint16_t port, int receiveBuffer = 0)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (receiveBuffer > 0)
            ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        const sockaddr_in address = Loopback(port);
        connected_ =
            ::connect(fd_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }

    bool Connected() const { return connected_; }

    // Sends the bytes as they are; false when the connection is gone.
    bool SendRaw(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n =
                ::send(fd_.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The HTTP upgrade to `path`; the status line of the answer (its first line).
    std::string Upgrade(const std::string& path = "/ws") {
        return Exchange("GET " + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n");
    }

    // Sends an HTTP request as it is; the status line of the answer, its head taken off what is
    // read. The body, if any, stays to be read with Body().
    std::string Exchange(const std::string& request) {
        SendRaw(request);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (buffer_.find("\r\n\r\n") == std::string::npos) {
            if (!Fill(end))
                return "";
        }
        const std::size_t headEnd = buffer_.find("\r\n\r\n") + 4;
        const std::string status = buffer_.substr(0, buffer_.find("\r\n"));
        head_ = buffer_.substr(0, headEnd);
        buffer_.erase(0, headEnd);
        return status;
    }

    // The head of the last answer, and at least `size` bytes of what followed it.
    const std::string& Head() const { return head_; }
    std::string Body(std::size_t size) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (buffer_.size() < size && Fill(end)) {
        }
        return buffer_;
    }

    // One frame as a browser would send it (masked), or bent: not final, unmasked, any opcode.
    static std::string Frame(int opcode, const std::string& payload, bool fin = true,
                             bool masked = true) {
        std::string f;
        f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
        const char mask = masked ? static_cast<char>(0x80) : 0;
        const std::uint64_t n = payload.size();
        if (n < 126) {
            f.push_back(static_cast<char>(mask | static_cast<char>(n)));
        } else if (n < 65536) {
            f.push_back(static_cast<char>(mask | 126));
            f.push_back(static_cast<char>(n >> 8));
            f.push_back(static_cast<char>(n & 0xFF));
        } else {
            f.push_back(static_cast<char>(mask | 127));
            for (int i = 7; i >= 0; --i)
                f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
        }
        const char key[4] = {0x12, 0x34, 0x56, 0x78};
        if (masked)
            f.append(key, 4);
        for (std::size_t i = 0; i < payload.size(); ++i)
            f.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
        return f;
    }

    bool SendText(const std::string& text) { return SendRaw(Frame(1, text)); }

    // The next frame from the gateway, or nothing at the deadline or when the connection ends.
    std::optional<WsFrame> Read(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto frame = Parse())
                return frame;
            if (!Fill(end))
                return std::nullopt;
        }
    }

    // The next text frame, skipping pings.
    std::optional<std::string> ReadText() {
        for (;;) {
            auto frame = Read();
            if (!frame || frame->opcode == 8)
                return std::nullopt;
            if (frame->opcode == 1)
                return frame->payload;
        }
    }

    // Reads until the gateway's close frame; nothing when the connection ends without one.
    std::optional<WsFrame> ReadClose() {
        for (;;) {
            auto frame = Read();
            if (!frame || frame->opcode == 8)
                return frame;
        }
    }

    // True when something can be read now (a frame, or the end).
    bool Readable() {
        if (!buffer_.empty())
            return true;
        pollfd p{fd_.Get(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

  private:
    bool Fill(std::chrono::steady_clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_.Get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) != 1)
            return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd_.Get(), chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    std::optional<WsFrame> Parse() {
        if (buffer_.size() < 2)
            return std::nullopt;
        const auto byte = [this](std::size_t i) { return static_cast<unsigned char>(buffer_[i]); };
        std::size_t at = 2;
        std::uint64_t n = byte(1) & 0x7F;
        if (n == 126) {
            if (buffer_.size() < 4)
                return std::nullopt;
            n = (byte(2) << 8) | byte(3);
            at = 4;
        } else if (n == 127) {
            if (buffer_.size() < 10)
                return std::nullopt;
            n = 0;
            for (int i = 0; i < 8; ++i)
                n = (n << 8) | byte(2 + static_cast<std::size_t>(i));
            at = 10;
        }
        if (buffer_.size() < at + n)
            return std::nullopt;
        WsFrame frame{byte(0) & 0x0F, buffer_.substr(at, n)};
        buffer_.erase(0, at + n);
        return frame;
    }

    Fd fd_;
    bool connected_ = false;
    std::string buffer_;
    std::string head_;
};

}  // namespace kelvo::test

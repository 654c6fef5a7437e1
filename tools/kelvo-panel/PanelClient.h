// A panel program's side of the panel protocol: connect to a kind's port, send a request text
// followed by one NUL byte, read a reply up to its NUL byte. Used by the kelvo-panel program, the
// tests and the benchmarks. One object per connection; not shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvo {

class PanelClientError : public std::runtime_error {
  public:
    // What went wrong, for programs that answer each case differently (exit codes, retries).
    enum class Kind {
        kOther,
        kResolve,  // the host name is not known
        kRefused,  // nothing listens on that port
        kConnect,  // any other failure to connect (unreachable, timed out)
        kClosed,   // the server closed the connection in order
        kReset,    // the connection was reset or broke while sending
    };
    explicit PanelClientError(const std::string& what, Kind kind = Kind::kOther)
        : std::runtime_error(what), kind_(kind) {}
    Kind GetKind() const { return kind_; }

  private:
    Kind kind_;
};

// Opens a TCP connection to host:port (IPv4 dotted text or a name), from `localAddress` when one
// is given, with Nagle's delay off (a request is one small write that waits for its answer).
// Returns the descriptor, which the caller closes. Raises PanelClientError. Any thread.
int ConnectTcp(const std::string& host, std::uint16_t port, const std::string& localAddress = "");

class PanelClient {
  public:
    // Connects to host:port (IPv4 dotted text or a name), from `localAddress` when one is given
    // (tests use 127.0.0.2 and up to look like a second machine). Raises PanelClientError.
    PanelClient(const std::string& host, std::uint16_t port, const std::string& localAddress = "");
    ~PanelClient();
    PanelClient(PanelClient&& other) noexcept;
    PanelClient& operator=(PanelClient&& other) noexcept;
    PanelClient(const PanelClient&) = delete;
    PanelClient& operator=(const PanelClient&) = delete;

    // Sends `request` and its terminating NUL byte.
    void Send(std::string_view request);
    // Sends the bytes as they are (no NUL added).
    void SendRaw(std::string_view bytes);

    // The next reply without its NUL, or nothing when none completes within `timeout`. Raises
    // PanelClientError when the server closes the connection.
    std::optional<std::string> ReadReply(std::chrono::milliseconds timeout);

    // Request and reply in one.
    std::optional<std::string> Ask(std::string_view request, std::chrono::milliseconds timeout);

    // True when the server has closed the connection within `timeout`.
    bool WaitClosed(std::chrono::milliseconds timeout);

    // Closes at once with a reset (RST) instead of an orderly close.
    void Reset();

    int Fd() const { return fd_; }

  private:
    void Close();
    int fd_ = -1;
    std::string pending_;  // bytes received after the last complete reply
};

}  // namespace kelvo

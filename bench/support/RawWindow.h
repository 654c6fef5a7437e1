// A plain connection to the simulator stand-in's window socket: one message frame and its answer,
// with no link code on either side. The raw limit that the benchmarks compare the link with.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/core/SysUtils.h"
#include "platform/ipc/IpcWire.h"

namespace kelvo::bench {

// A plain connection to the stand-in's window socket.
class RawWindow {
  public:
    explicit RawWindow(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        kelvo::ipcwire::Hello hello{};
        if (fd_ < 0 ||
            connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            recv(fd_, &hello, sizeof hello, 0) != static_cast<ssize_t>(sizeof hello)) {
            throw kelvo::Exception("cannot reach the stand-in's window at " + path);
        }
    }
    ~RawWindow() { close(fd_); }
    RawWindow(const RawWindow&) = delete;
    RawWindow& operator=(const RawWindow&) = delete;

    // Sends one message and waits for its answer the way the link does (poll, then receive).
    bool RoundTrip(std::uint64_t sequence) {
        const kelvo::ipcwire::Message message{sequence, 1, 0, 0, 0};
        if (send(fd_, &message, sizeof message, MSG_NOSIGNAL) != sizeof message) {
            return false;
        }
        pollfd entry{fd_, POLLIN, 0};
        kelvo::ipcwire::Answer answer{};
        return poll(&entry, 1, 2000) == 1 &&
               recv(fd_, &answer, sizeof answer, MSG_DONTWAIT) == sizeof answer &&
               answer.sequence == sequence;
    }

  private:
    int fd_ = -1;
};

}  // namespace kelvo::bench

// The network's own limit: a thread that echoes what arrives on its connections, with one poll
// over them and no server library. The TCP benchmark runs one per server; the end-to-end
// benchmark one per panel port, driven by its own panel harness.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kelvo::bench {

class RawEchoServer {
  public:
    RawEchoServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 128) != 0) {
            ::close(listener_);
            throw std::runtime_error("raw echo server cannot listen");
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~RawEchoServer() {
        stop_ = true;
        thread_.join();
        for (const pollfd& p : fds_) {
            ::close(p.fd);
        }
    }
    RawEchoServer(const RawEchoServer&) = delete;
    RawEchoServer& operator=(const RawEchoServer&) = delete;

    std::uint16_t Port() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    std::size_t Accepted() const { return accepted_.load(); }

  private:
    void Run() {
        fds_.push_back(pollfd{listener_, POLLIN, 0});
        char buffer[4096];
        while (!stop_.load()) {
            if (::poll(fds_.data(), fds_.size(), 100) <= 0) {
                continue;
            }
            for (std::size_t i = 1; i < fds_.size(); ++i) {
                if (fds_[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    const ssize_t got = ::recv(fds_[i].fd, buffer, sizeof buffer, 0);
                    if (got > 0) {
                        ::send(fds_[i].fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL);
                    } else {
                        fds_[i].events = 0;  // closed; left in place until the end
                    }
                }
            }
            if (fds_[0].revents & POLLIN) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    fds_.push_back(pollfd{fd, POLLIN, 0});
                    ++accepted_;
                }
            }
        }
    }

    int listener_;
    std::vector<pollfd> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> accepted_{0};
    std::thread thread_;
};

}  // namespace kelvo::bench

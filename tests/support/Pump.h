// Test helpers for code that hands its events to the main thread: pump the queue until a condition
// holds (with a deadline), run blocking work on a worker while the main thread pumps, and find a
// free loopback port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/threads/MainThread.h"

namespace kelvo::test {

using namespace std::chrono_literals;

// Runs queued main-thread calls until `done` holds or `timeout` passes; returns `done()`.
// Waits on the queue, never by sleeping: a queued call wakes it at once.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        CheckSynchronize();
        if (done())
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        // Conditions that no queued call announces (a socket closing) are looked at again
        // after a short wait.
        WaitForSynchronize(
            std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                     std::chrono::milliseconds(20)));
    }
}

// Runs `work` on a worker thread while this (main) thread pumps queued calls, so work that waits
// for a main-thread handler can finish. Re-raises what `work` raised.
inline void RunPumping(const std::function<void()>& work) {
    std::atomic<bool> finished{false};
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        finished = true;
        Synchronize([] {});  // wakes the pump at once
    });
    while (!finished) {
        WaitForSynchronize(std::chrono::milliseconds(1000));
        CheckSynchronize();
    }
    worker.join();
    CheckSynchronize();
    if (error)
        std::rethrow_exception(error);
}

namespace detail {

// A port in 20000..31999 that no socket on this machine holds, checked by binding it exclusively.
// Below the kernel's ephemeral range (32768 and up), so that no client socket of a test running
// beside this one is given it; random, so that parallel tests rarely try the same one. With
// `reserve`, the probing socket stays bound (not listening) for the rest of this process and then
// allows address reuse: another test's probe, which binds exclusively, passes the port over, while
// a server that binds with address reuse, as every Linux server here does, still listens on it.
// Without the reservation, a test beside this one could take the port in the seconds a server
// under a sanitizer needs before it binds, and one of the two servers would find it in use.
inline bool TakePort(std::uint16_t port, bool reserve) {
    static std::mutex lock;
    static std::vector<int> reserved;  // closed when the process ends
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int on = 1;
    if (free && reserve && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) {
        const std::lock_guard<std::mutex> hold(lock);
        reserved.push_back(fd);
        return true;
    }
    ::close(fd);
    return free && !reserve;
}

inline std::uint16_t ProbePort(bool reserve) {
    static std::mutex lock;
    static std::minstd_rand random(static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid()));
    const std::lock_guard<std::mutex> hold(lock);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<std::uint16_t>(20000 + random() % 12000);
        if (TakePort(port, reserve))
            return port;
    }
    throw std::runtime_error("no free port");
}

}  // namespace detail

// A loopback port for a server of this project on Linux, reserved for this test (see TakePort).
inline std::uint16_t FreePort() {
    return detail::ProbePort(true);
}

// Reserves `port` as FreePort does; false when a socket holds it.
inline bool ReservePort(std::uint16_t port) {
    return detail::TakePort(port, true);
}

// A port that is free right now, not reserved: for a server that binds exclusively (a Windows
// program under Wine), which a reservation would keep out.
inline std::uint16_t FreeExclusivePort() {
    return detail::ProbePort(false);
}

}  // namespace kelvo::test

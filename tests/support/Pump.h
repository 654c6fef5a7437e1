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
#include <random>
#include <stdexcept>
#include <thread>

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

// A loopback port that nothing listens on right now. Taken below the kernel's ephemeral range
// (32768 and up), so that no client socket of a test running beside this one can be given it
// between this call and the listen; random, so parallel tests rarely pick the same one, and
// checked by binding it.
inline std::uint16_t FreePort() {
    static thread_local std::minstd_rand random(static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid()));
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<std::uint16_t>(20000 + random() % 12000);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            break;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free)
            return port;
    }
    throw std::runtime_error("no free port");
}

}  // namespace kelvo::test

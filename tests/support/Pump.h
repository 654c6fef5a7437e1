// Test helpers for code that hands its events to the main thread: pump the queue until a condition
// holds (with a deadline), and run blocking work on a worker while the main thread pumps. Free
// ports are in Ports.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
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

}  // namespace kelvo::test

// Internal to the threads layer: lets a thread that ends wake the main thread's WaitFor as a
// queued call does. Every change (a call queued, a thread ended) moves a counter on; a waiter
// reads the counter before it checks its condition and then waits for the counter to move, so no
// wake-up between the check and the wait is lost.
#pragma once

#include <chrono>
#include <cstdint>

namespace kelvo::detail {

std::uint64_t MainWakeEpoch();
void WaitMainWake(std::uint64_t seen, std::chrono::milliseconds timeout);
void WakeMainWaiters();

}  // namespace kelvo::detail

// The main thread and the queue of calls that other threads hand to it.
//
// Worker threads never touch the user interface or the event handlers themselves: they queue a
// call with Synchronize and block until the main thread has run it. The main thread runs queued
// calls whenever its event loop pumps (CheckSynchronize), and while it waits for a thread to end
// (TThread::WaitFor), so a worker blocked in Synchronize can always finish.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace kelvo {

// Declares the calling thread the main thread. By default the main thread is the thread that ran
// the program's static initialisation (the process's initial thread); a program that runs its
// event loop elsewhere calls this before any other thread starts.
void SetMainThread();

// True on the main thread.
bool IsMainThread();

// Runs `method` on the main thread and returns when it has run. On the main thread it runs at
// once, on the caller's stack. Elsewhere it is queued, the main thread is woken, and the caller
// blocks until the main thread has run it; an exception that the method raised is raised again
// in the caller. Any thread.
void Synchronize(const std::function<void()>& method);

// Queues `method` to run on the main thread and returns at once, also on the main thread itself.
// Posted and waited-for calls run in the order they were queued. Nobody waits for a posted call,
// so it must not raise: what escapes it is dropped. A call still queued when the program ends is
// freed without running. Any thread.
void PostToMainThread(std::function<void()> method);

// Main thread: runs the queued calls, oldest first, one at a time, until the queue is empty
// (calls queued meanwhile run too). Re-entrant: a call may itself pump. Returns true when at
// least one call ran.
bool CheckSynchronize();

// Main thread: returns as soon as a call is queued (true) or when `timeout` has passed with the
// queue still empty (false). Runs nothing; follow with CheckSynchronize.
bool WaitForSynchronize(std::chrono::milliseconds timeout);

// True while the main thread runs a queued call or calls wait to be run. A worker that hands work
// over can then queue it and go on rather than wait for it. Any thread; a snapshot.
bool MainThreadBusy();

// The number of calls waiting to be run. Any thread; a snapshot.
std::size_t QueuedCalls();

// As WaitForSynchronize, until at least `count` calls are queued. Lets a test hold several
// events back and then run them in one go.
bool WaitForQueuedCalls(std::size_t count, std::chrono::milliseconds timeout);

// Sets the routine that wakes the main thread's event loop when a call has been queued (the
// window layer installs one that makes its loop call CheckSynchronize). It is called on the
// queueing thread, without any lock of the queue held. An empty function removes it. Any thread.
void SetWakeMainThread(std::function<void()> wake);

}  // namespace kelvo

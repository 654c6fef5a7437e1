// A thread object in the manner the network library is written against: created suspended,
// resumed by its owner, able to put itself to sleep until another thread resumes it, ended by a
// terminate request that the thread body polls, and waited for. Portable C++ (std::thread).
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace kelvo {

// A lock that the same thread may take again while it holds it (as a Windows critical section).
// Satisfies the standard Lockable requirements, so std::lock_guard works on it.
class TCriticalSection {
  public:
    void Acquire() { mutex_.lock(); }
    void Release() { mutex_.unlock(); }
    void Enter() { mutex_.lock(); }
    void Leave() { mutex_.unlock(); }
    // The Lockable names, as the standard spells them.
    // NOLINTBEGIN(readability-identifier-naming)
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }
    // NOLINTEND(readability-identifier-naming)

  private:
    std::recursive_mutex mutex_;
};

// The base of a worker thread. The system thread is made at the first Resume; until then the
// object is "created suspended" and runs nothing.
//
// Threads: construction and destruction on the owning thread (in this system the main thread);
// Resume, Terminate, Terminated, Suspended, Finished and WaitFor from any thread; Execute and the
// self-suspension only on the object's own thread.
//
// A descendant whose Execute uses its own members must end the thread in its own destructor
// (StopAndWait) before those members go: by the time ~TThread runs they are gone.
class TThread {
  public:
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;
    virtual ~TThread();

    // Wakes a thread that is suspended (created suspended, or asleep after Suspend). On a thread
    // that is not suspended it has no effect: a resume is not remembered for a later Suspend.
    void Resume();

    // Sets the terminate request. A thread asleep in Suspend is woken to see it, and a terminated
    // thread never goes to sleep again, so a terminate request can never leave a thread hanging.
    // Then calls WakeUp, so that a body blocked in a wait of its own sees the request at once.
    void Terminate();
    bool Terminated() const;

    // True while the thread is created-suspended or asleep (or about to fall asleep, see
    // BeginSuspend).
    bool Suspended() const;

    // True once Execute has returned (or raised).
    bool Finished() const;

    // Waits until Execute has returned. On the main thread the wait keeps running queued
    // Synchronize calls: it wakes at once when one is queued and at least every 1000 ms
    // otherwise. A thread that was never resumed is not waited for (it would never end).
    void WaitFor();

    // The exception that escaped Execute, if any.
    std::exception_ptr FatalException() const;

    // Runs `method` on the main thread (see kelvo::Synchronize). Any thread.
    void Synchronize(const std::function<void()>& method);

  protected:
    // Created suspended.
    TThread();

    // The thread body; runs once on the thread.
    virtual void Execute() = 0;

    // Cuts short whatever the body waits on, other than Suspend. Terminate calls it after setting
    // the request, on the terminating thread; a descendant whose body waits on something of its
    // own (a socket) makes that wait return. Any thread; must not block. Nothing here.
    virtual void WakeUp() {}

    // The object's own thread only: sleeps until another thread calls Resume (or Terminate).
    // Does nothing when the terminate request is already set.
    void Suspend();

    // Suspend in two halves, for a thread that must decide to sleep atomically with respect to
    // other threads that test Suspended under a lock of their own: BeginSuspend (called under that
    // lock) marks the thread suspended, so that a Resume from then on wakes it; WaitWhileSuspended
    // (called after releasing the lock) sleeps until that Resume has come.
    void BeginSuspend();
    void WaitWhileSuspended();

    // What the destructor of a descendant calls first: if the thread has not finished, set the
    // terminate request, resume it when it is still suspended, and wait for it; then release the
    // system thread. A thread that was never resumed is started here and runs its body (which
    // sees the terminate request). Idempotent.
    void StopAndWait();

  private:
    void Run();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool suspended_ = true;
    bool started_ = false;
    bool terminated_ = false;
    bool finished_ = false;
    std::exception_ptr fatal_;
    std::thread thread_;
};

}  // namespace kelvo

// The request to stop a program that runs without a window: SIGINT or SIGTERM on Linux; Ctrl+C,
// Ctrl+Break, the console being closed, the user logging off or the system shutting down on
// Windows. For the last three Windows ends the process once the handler returns, so there the
// handler waits, bounded (about 4 s), until the StopSignal is destroyed: a program keeps its
// StopSignal until its stop path has run.
//
// Threads: make the object in main before any other thread starts (on Linux the signals are
// blocked for every thread made afterwards, so that only the watcher takes them). Wait and
// Requested from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace kelvo {

class StopSignal {
  public:
    // `onRequest` (may be empty) runs once, on a thread of the watcher, when the request comes;
    // a program whose main thread waits on something else uses it to wake that thread.
    explicit StopSignal(std::function<void()> onRequest = {});
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void Wait();
    bool Requested() const;

  private:
    struct Watcher;
    void Raise();
    // From the destructor on, a request no longer runs onRequest (its target may be gone).
    void Close();

    std::function<void()> onRequest_;
    mutable std::mutex mutex_;
    std::condition_variable raised_;
    bool requested_ = false;
    bool closing_ = false;
    std::unique_ptr<Watcher> watcher_;
};

#ifdef _WIN32
namespace detail {
// The console control handler, for the tests of the Windows build: its return value, after the
// wait it makes for the events that end the process, bounded by `waitMs` (negative: the bound the
// system's handler uses). Any thread.
int ConsoleEventForTesting(unsigned long event, long waitMs = -1);
}  // namespace detail
#endif

}  // namespace kelvo

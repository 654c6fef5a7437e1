// The simulator link as the server keeps it: the first attempt while the window is created, the
// 2000 ms retries until an attempt succeeds, the link given up after a failed exchange, and what
// the window shows meanwhile. Kept apart from the widgets so that the rules run and are tested
// without a display.
//
// Threads: the link itself (its state, lock and exchanges) is SimLink(); the keeper only opens it
// and says what the window shows. Each attempt to open the link runs on a worker of its own, which
// owns the link only while it is closed (nothing else touches a closed link: requests look at
// SimConnected first). The retry timer is a thread of this object. What the window shows is posted
// to the main thread in the order it happened. A simulator that does not answer therefore holds the
// link and the thread in the exchange, never the window, the ports or the client list.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/UMainLinkView.h"

namespace kelvo {

// True while the simulator link is open: the link's own connected state (SimLink().Connected()),
// set under the link's lock by the keeper and cleared by the exchange that loses the link. Read
// by every request before it asks for the link. Any thread.
extern std::atomic<bool>& SimConnected;

inline constexpr int kLinkRetryMs = 2000;
// How long the window's creation waits for its first attempt: an answering simulator is open well
// within it, so the window shows "CONNECTED" at once and the retries never start.
inline constexpr std::chrono::milliseconds kFirstAttemptWait{500};

class TLinkOpener;

// Opens the simulator link, retries it and shows its state through the view (see above).
class TLinkKeeper {
  public:
    // Main thread. Starts the retry timer's thread (idle until the retries are wanted).
    explicit TLinkKeeper(ILinkView& view);
    // Main thread: Stop. Changes still posted to the window are dropped.
    ~TLinkKeeper();
    TLinkKeeper(const TLinkKeeper&) = delete;
    TLinkKeeper& operator=(const TLinkKeeper&) = delete;

    // Main thread, the window's creation: SimConnected false, one attempt, whose outcome is
    // waited for up to kFirstAttemptWait (running the main thread's queue meanwhile). When the
    // link is not open by then: the "Connecting..." title and the retries every kLinkRetryMs; a
    // success that comes later is shown when it comes.
    void FormCreate();

    // What one tick of the retry timer does: "CONNECTING...", and an attempt unless one is still
    // under way. A success shows "CONNECTED" and the plain title, sets SimConnected and ends the
    // retries. The timer thread calls it; tests call it to tick without waiting. Any thread.
    void TimerTick();

    // True while an attempt runs. Any thread; a snapshot.
    bool Opening() const;
    // True while the retries run. Any thread; a snapshot.
    bool RetryTimerEnabled() const;

    // Main thread. Ends the retries and an attempt under way (which gives up after its current
    // try), and makes an exchange in flight give up (see Stopping). Nothing is shown afterwards.
    // Waits until neither runs any more, or until `deadline`: false when an attempt or an
    // exchange is still in a try that the simulator does not answer (it ends by itself later;
    // another Stop waits again). Idempotent.
    bool Stop(std::chrono::steady_clock::time_point deadline =
                  std::chrono::steady_clock::time_point::max());
    // True once Stop has been called: an exchange asks it before and after each of its tries.
    // Any thread.
    bool Stopping() const { return stopping_.load(); }

  private:
    // The link's exchange that lost it (under the link's lock): "CONNECTING..." and the retries,
    // as at start-up.
    void LinkLost();
    void StartAttempt();  // stateMutex_ held
    void AttemptDone(bool opened);
    void EnableRetries();  // stateMutex_ held
    void RunTimer();
    // Posts a change of the window's texts to the main thread.
    void Show(const char* caption, const char* title);

    ILinkView& view_;

    mutable std::mutex stateMutex_;
    std::condition_variable changed_;
    std::unique_ptr<TLinkOpener> opener_;
    bool opening_ = false;
    bool stopped_ = false;
    bool attemptEnded_ = false;
    bool timerEnabled_ = false;
    std::chrono::steady_clock::time_point nextTick_;
    std::atomic<bool> stopping_{false};
    std::thread timer_;
    // Cleared by the destructor: changes posted to the window find the keeper gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelvo

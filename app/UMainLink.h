// The main window's view of the simulator link: the first attempt while the window is created, the
// 2000 ms retries until an attempt succeeds, and what the window shows meanwhile. Kept apart from
// the widgets so that the rules run and are tested without a display.
//
// Threads: every member runs on the main thread. Each attempt to open the link runs on a worker
// thread of its own, which owns the link only while it is closed (nothing else touches a closed
// link: panel requests look at SimConnected first) and hands its outcome to the main thread. A
// simulator whose window exists but does not answer (one that is loading a flight) then holds
// that worker, never the ports, the client list or the window.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace kelvo {

// True while the simulator link is open; the panel requests read it before every simulator read.
// Main thread only.
extern bool SimConnected;

inline constexpr const char* kAppTitle = "KELVO Server v1.0a";
inline constexpr const char* kAppTitleConnecting = "KELVO Server v1.0a - Connecting...";
inline constexpr const char* kLinkNotConnected = "NOT CONNECTED";
inline constexpr const char* kLinkConnecting = "CONNECTING...";
inline constexpr const char* kLinkConnected = "CONNECTED";
inline constexpr int kLinkRetryMs = 2000;
// How long the window's creation waits for its first attempt: an answering simulator is open well
// within it, so the window shows "CONNECTED" at once and never starts the timer.
inline constexpr std::chrono::milliseconds kFirstAttemptWait{500};

// What the window does for the link: the state label, the application title, the retry timer.
class ILinkView {
  public:
    virtual ~ILinkView() = default;
    virtual void SetLinkCaption(const std::string& caption) = 0;
    virtual void SetApplicationTitle(const std::string& title) = 0;
    virtual void SetRetryTimerEnabled(bool enabled) = 0;
};

class TLinkOpener;

class TLinkKeeper {
  public:
    explicit TLinkKeeper(ILinkView& view);
    ~TLinkKeeper();  // Stop
    TLinkKeeper(const TLinkKeeper&) = delete;
    TLinkKeeper& operator=(const TLinkKeeper&) = delete;

    // The window's creation: timer off, SimConnected false, one attempt, whose outcome is waited
    // for up to kFirstAttemptWait (running the main thread's queue meanwhile). When the link is
    // not open by then: the "Connecting..." title and the retry timer; a success that comes later
    // is shown when it comes.
    void FormCreate();

    // One tick of the retry timer: "CONNECTING...", and an attempt unless one is still under way.
    // A success shows "CONNECTED" and the plain title, sets SimConnected and stops the timer.
    void TimerTick();

    // True while an attempt runs.
    bool Opening() const { return opening_; }

    // Ends an attempt under way, which gives up after its current try, and waits for it while
    // running the main thread's queue. Nothing is shown afterwards. Idempotent.
    void Stop();

    // Called after a failed exchange. When the simulator no longer answers or its window is gone,
    // the link is closed and sought again as at start-up, so a simulator that was restarted is
    // found without restarting the server. Returns true when the link was given up.
    bool ExchangeFailed(std::uint32_t resultCode);

  private:
    void StartAttempt();
    void AttemptDone(bool opened);

    ILinkView& view_;
    std::unique_ptr<TLinkOpener> opener_;
    bool opening_ = false;
    bool stopped_ = false;
};

}  // namespace kelvo

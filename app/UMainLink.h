// The main window's view of the simulator link: the first attempt while the window is created, the
// 2000 ms retries until an attempt succeeds, and what the window shows meanwhile. Kept apart from
// the widgets so that the rules run and are tested without a display. Main thread only.
#pragma once

#include <cstdint>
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

// What the window does for the link: the state label, the application title, the retry timer.
class ILinkView {
  public:
    virtual ~ILinkView() = default;
    virtual void SetLinkCaption(const std::string& caption) = 0;
    virtual void SetApplicationTitle(const std::string& title) = 0;
    virtual void SetRetryTimerEnabled(bool enabled) = 0;
};

class TLinkKeeper {
  public:
    explicit TLinkKeeper(ILinkView& view) : view_(view) {}

    // The window's creation: timer off, SimConnected false, one attempt; on failure the
    // "Connecting..." title and the retry timer.
    void FormCreate();

    // One tick of the retry timer: "CONNECTING...", one attempt; on success "CONNECTED", the plain
    // title, SimConnected, timer off.
    void TimerTick();

    // Called after a failed exchange. When the simulator no longer answers or its window is gone,
    // the link is closed and sought again as at start-up, so a simulator that was restarted is
    // found without restarting the server. Returns true when the link was given up.
    bool ExchangeFailed(std::uint32_t resultCode);

  private:
    bool TryOpen();
    ILinkView& view_;
};

}  // namespace kelvo

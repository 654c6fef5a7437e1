#include "app/UMainLink.h"

#include <functional>

#include "platform/threads/MainThread.h"
#include "platform/threads/Thread.h"
#include "simlink/FPCuser.h"

namespace kelvo {

bool SimConnected = false;

namespace {
// The exchange failed because every try timed out, or because the window is gone.
constexpr std::uint32_t kExchangeTimedOut = 11;
constexpr std::uint32_t kExchangeWindowGone = 12;
}  // namespace

// One attempt to open the link, on a thread of its own. The outcome goes to the main thread
// through Synchronize; the owner's Terminate makes the open give up after its current try.
class TLinkOpener final : public TThread {
  public:
    explicit TLinkOpener(std::function<void(bool opened)> done) : done_(std::move(done)) {}
    ~TLinkOpener() override { StopAndWait(); }

  protected:
    void Execute() override {
        std::uint32_t resultCode = 0;
        const bool opened = LinkOpen(0, resultCode, [this] { return Terminated(); });
        Synchronize([this, opened] { done_(opened); });
    }

  private:
    std::function<void(bool opened)> done_;
};

TLinkKeeper::TLinkKeeper(ILinkView& view) : view_(view) {}

TLinkKeeper::~TLinkKeeper() {
    Stop();
}

void TLinkKeeper::StartAttempt() {
    // The previous opener has handed its outcome over and is at its end.
    opener_.reset();
    opening_ = true;
    opener_ = std::make_unique<TLinkOpener>([this](bool opened) { AttemptDone(opened); });
    opener_->Resume();
}

void TLinkKeeper::AttemptDone(bool opened) {
    opening_ = false;
    if (stopped_ || !opened)
        return;
    view_.SetLinkCaption(kLinkConnected);
    view_.SetApplicationTitle(kAppTitle);
    SimConnected = true;
    view_.SetRetryTimerEnabled(false);
}

void TLinkKeeper::FormCreate() {
    view_.SetRetryTimerEnabled(false);
    SimConnected = false;
    StartAttempt();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + kFirstAttemptWait;
    for (Clock::time_point now = Clock::now(); opening_ && now < deadline; now = Clock::now()) {
        WaitForSynchronize(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        CheckSynchronize();
    }
    if (!SimConnected) {
        view_.SetApplicationTitle(kAppTitleConnecting);
        view_.SetRetryTimerEnabled(true);
    }
}

void TLinkKeeper::TimerTick() {
    view_.SetLinkCaption(kLinkConnecting);
    if (!opening_ && !stopped_)
        StartAttempt();
}

void TLinkKeeper::Stop() {
    stopped_ = true;
    opener_.reset();
    opening_ = false;
}

bool TLinkKeeper::ExchangeFailed(std::uint32_t resultCode) {
    if (resultCode != kExchangeTimedOut && resultCode != kExchangeWindowGone)
        return false;
    LinkClose();
    SimConnected = false;
    view_.SetLinkCaption(kLinkConnecting);
    view_.SetApplicationTitle(kAppTitleConnecting);
    view_.SetRetryTimerEnabled(true);
    return true;
}

}  // namespace kelvo

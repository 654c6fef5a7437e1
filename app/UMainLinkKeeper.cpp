#include "app/UMainLinkKeeper.h"

#include <cassert>
#include <functional>

#include "platform/threads/MainThread.h"
#include "platform/threads/Thread.h"
#include "simlink/FPCuser.h"

namespace kelvo {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// One attempt to open the link, on a thread of its own. The outcome goes to the keeper on this
// thread; the owner's Terminate makes the open give up after its current try.
class TLinkOpener final : public TThread {
  public:
    explicit TLinkOpener(std::function<void(bool opened)> done) : done_(std::move(done)) {}
    ~TLinkOpener() override { StopAndWait(); }

  protected:
    void Execute() override {
        std::uint32_t resultCode = 0;
        const bool opened = LinkOpen(0, resultCode, [this] { return Terminated(); });
        done_(opened);
    }

  private:
    std::function<void(bool opened)> done_;
};

TLinkKeeper::TLinkKeeper(ILinkView& view) : view_(view) {
    assert(IsMainThread());
    SimLink().SetLostHandler([this](std::uint32_t) { LinkLost(); });
    timer_ = std::thread([this] { RunTimer(); });
}

TLinkKeeper::~TLinkKeeper() {
    assert(IsMainThread());
    Stop();
    SimLink().SetLostHandler(nullptr);
    *alive_ = false;
}

void TLinkKeeper::Show(const char* caption, const char* title) {
    PostToMainThread([alive = alive_, view = &view_, caption, title] {
        if (!*alive) {
            return;
        }
        if (caption != nullptr) {
            view->SetLinkCaption(caption);
        }
        if (title != nullptr) {
            view->SetApplicationTitle(title);
        }
    });
}

void TLinkKeeper::StartAttempt() {
    // The previous opener has handed its outcome over and is at its end.
    opener_.reset();
    opening_ = true;
    opener_ = std::make_unique<TLinkOpener>([this](bool opened) { AttemptDone(opened); });
    opener_->Resume();
}

void TLinkKeeper::AttemptDone(bool opened) {
    // The link's lock first, as a failed exchange takes them. SimConnected is published under
    // it: the thread that exchanges next sees the open link.
    std::lock_guard link(SimLink().Lock());
    std::lock_guard state(stateMutex_);
    opening_ = false;
    attemptEnded_ = true;
    changed_.notify_all();
    if (stopped_ || !opened) {
        return;
    }
    SimLink().SetConnected(true);
    timerEnabled_ = false;
    Show(kLinkConnected, kAppTitle);
}

void TLinkKeeper::EnableRetries() {
    // As a window timer that is started again: the first tick comes a whole interval later.
    timerEnabled_ = true;
    nextTick_ = Clock::now() + std::chrono::milliseconds(kLinkRetryMs);
    changed_.notify_all();
}

void TLinkKeeper::RunTimer() {
    std::unique_lock state(stateMutex_);
    while (!stopped_) {
        if (!timerEnabled_) {
            changed_.wait(state);
            continue;
        }
        if (Clock::now() < nextTick_) {
            changed_.wait_until(state, nextTick_);
            continue;
        }
        nextTick_ += std::chrono::milliseconds(kLinkRetryMs);
        state.unlock();
        TimerTick();
        state.lock();
    }
}

void TLinkKeeper::FormCreate() {
    assert(IsMainThread());
    std::unique_lock state(stateMutex_);
    timerEnabled_ = false;
    SimConnected = false;
    attemptEnded_ = false;
    StartAttempt();
    const Clock::time_point deadline = Clock::now() + kFirstAttemptWait;
    changed_.wait_until(state, deadline, [this] { return attemptEnded_; });
    if (!SimConnected) {
        // Decided under the keeper's lock: a success that comes later finds the retries on and
        // ends them, and its texts are shown after these.
        view_.SetApplicationTitle(kAppTitleConnecting);
        EnableRetries();
    }
    state.unlock();
    // The texts of a success within the wait, shown now.
    CheckSynchronize();
}

void TLinkKeeper::TimerTick() {
    Show(kLinkConnecting, nullptr);
    std::lock_guard state(stateMutex_);
    if (!opening_ && !stopped_) {
        StartAttempt();
    }
}

bool TLinkKeeper::Opening() const {
    std::lock_guard state(stateMutex_);
    return opening_;
}

bool TLinkKeeper::RetryTimerEnabled() const {
    std::lock_guard state(stateMutex_);
    return timerEnabled_;
}

bool TLinkKeeper::Stop(Clock::time_point deadline) {
    assert(IsMainThread());
    const bool bounded = deadline != Clock::time_point::max();
    std::unique_ptr<TLinkOpener> opener;
    {
        std::unique_lock state(stateMutex_);
        stopping_ = true;
        stopped_ = true;
        timerEnabled_ = false;
        changed_.notify_all();
        // The attempt under way gives up after its current try; its outcome, if it still comes,
        // is dropped. A try the simulator does not answer may outlast the deadline: the opener
        // is then left running and kept, and a later Stop waits for it again.
        if (opener_) {
            opener_->Terminate();
            const auto ended = [this] { return !opening_; };
            if (bounded) {
                if (!changed_.wait_until(state, deadline, ended)) {
                    return false;
                }
            } else {
                changed_.wait(state, ended);
            }
        }
        opener = std::move(opener_);
    }
    if (timer_.joinable()) {
        timer_.join();
    }
    opener.reset();  // at its end: joined at once
    // An exchange under way holds the link's lock until its try ends; after that every exchange
    // gives up before its first try.
    TLinkLock& link = SimLink().Lock();
    if (bounded) {
        if (!link.try_lock_until(deadline)) {
            return false;
        }
    } else {
        link.lock();
    }
    link.unlock();
    return true;
}

void TLinkKeeper::LinkLost() {
    std::lock_guard state(stateMutex_);
    if (stopped_) {
        return;
    }
    Show(kLinkConnecting, kAppTitleConnecting);
    EnableRetries();
}

}  // namespace kelvo

// Stop requests on Linux: SIGINT and SIGTERM, taken by sigwait on a thread of their own.
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "platform/core/StopSignal.h"

namespace kelvo {

struct StopSignal::Watcher {
    sigset_t Signals{};
    std::thread Thread;
};

StopSignal::StopSignal(std::function<void()> onRequest)
    : onRequest_(std::move(onRequest)), watcher_(std::make_unique<Watcher>()) {
    sigemptyset(&watcher_->Signals);
    sigaddset(&watcher_->Signals, SIGINT);
    sigaddset(&watcher_->Signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &watcher_->Signals, nullptr);
    watcher_->Thread = std::thread([this] {
        int received = 0;
        sigwait(&watcher_->Signals, &received);
        Raise();
    });
}

StopSignal::~StopSignal() {
    Close();
    if (!Requested()) {
        // The watcher still waits: hand it a signal of its own so that it ends.
        // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread): the watcher waits for SIGTERM.
        pthread_kill(watcher_->Thread.native_handle(), SIGTERM);
    }
    watcher_->Thread.join();
}

}  // namespace kelvo

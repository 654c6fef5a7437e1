// Stop requests on Linux: SIGINT and SIGTERM, taken by sigwait on a thread of their own.
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "platform/core/StopSignal.h"

namespace kelvo {

struct StopSignal::Watcher {
    sigset_t signals{};
    std::thread thread;
};

StopSignal::StopSignal(std::function<void()> onRequest)
    : onRequest_(std::move(onRequest)), watcher_(std::make_unique<Watcher>()) {
    sigemptyset(&watcher_->signals);
    sigaddset(&watcher_->signals, SIGINT);
    sigaddset(&watcher_->signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &watcher_->signals, nullptr);
    watcher_->thread = std::thread([this] {
        int received = 0;
        sigwait(&watcher_->signals, &received);
        Raise();
    });
}

StopSignal::~StopSignal() {
    Close();
    if (!Requested()) {
        // The watcher still waits: hand it a signal of its own so that it ends.
        pthread_kill(watcher_->thread.native_handle(), SIGTERM);
    }
    watcher_->thread.join();
}

}  // namespace kelvo

/*
 * Latches a stop request under one mutex, wakes waiting threads, and lets only the first request
 * run the callback.
 */
#include "platform/core/StopSignal.h"

namespace kelvo {

void StopSignal::Wait() {
    std::unique_lock lock(mutex_);
    raised_.wait(lock, [this] { return requested_; });
}

bool StopSignal::Requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

void StopSignal::Close() {
    std::lock_guard lock(mutex_);
    closing_ = true;
}

void StopSignal::Raise() {
    bool notify = false;
    {
        std::lock_guard lock(mutex_);
        if (requested_) {
            return;
        }
        requested_ = true;
        notify = !closing_;
    }
    // The lock is released by now, so the callback can call Requested without deadlocking.
    raised_.notify_all();
    if (notify && onRequest_) {
        onRequest_();
    }
}

}  // namespace kelvo

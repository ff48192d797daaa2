#include "FerrovelApp/QuickShare/QuickShareMountGate.h"

namespace ferrovel {

QuickShareMountGate::Entry QuickShareMountGate::enter() {
    std::unique_lock lock(mutex_);
    const uint64_t generation = ++nextID_;
    bool waited = false;
    while (holder_) {
        if (holder_->id > generation)
            throw OperationCancelled();
        const uint64_t older = holder_->id;
        const auto stop = holder_->stop;
        lock.unlock();
        stop->request_stop();  // runs the operation's stop callbacks: never under the gate's lock
        lock.lock();
        changed_.wait(lock, [&] { return !holder_ || holder_->id != older; });
        waited = true;
    }
    // Of the requests that waited for the same holder, the newest goes first; the older ones give
    // up rather than run only to be cancelled.
    if (waited && nextID_ != generation)
        throw OperationCancelled();
    holder_ = Entry{generation, std::make_shared<std::stop_source>()};
    return *holder_;
}

void QuickShareMountGate::leave(uint64_t id) {
    {
        std::lock_guard lock(mutex_);
        if (holder_ && holder_->id == id)
            holder_.reset();
    }
    changed_.notify_all();
}

void QuickShareMountGate::cancelCurrent() {
    std::shared_ptr<std::stop_source> stop;
    {
        std::lock_guard lock(mutex_);
        if (holder_)
            stop = holder_->stop;
    }
    if (stop)
        stop->request_stop();
}

bool QuickShareMountGate::isHeld() const {
    std::lock_guard lock(mutex_);
    return holder_.has_value();
}

uint64_t QuickShareMountGate::requestCount() const {
    std::lock_guard lock(mutex_);
    return nextID_;
}

}  // namespace ferrovel

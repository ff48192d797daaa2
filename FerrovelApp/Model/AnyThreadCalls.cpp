/*
 * Tracks calls under way as a list of thread IDs guarded by one mutex; closing sets the flag, then
 * waits on that list.
 */
#include "FerrovelApp/Model/AnyThreadCalls.h"

#include <algorithm>

namespace ferrovel {

bool AnyThreadCalls::enter() {
    std::lock_guard lock(mutex_);
    if (closed_)
        return false;
    // A thread with nested calls has one entry for each; leave() erases just one of them.
    running_.push_back(std::this_thread::get_id());
    return true;
}

void AnyThreadCalls::leave() {
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find(running_.begin(), running_.end(), std::this_thread::get_id());
        if (it != running_.end())
            running_.erase(it);
    }
    ended_.notify_all();
}

void AnyThreadCalls::close() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    closed_ = true;
    ended_.wait(lock, [&] {
        return std::all_of(running_.begin(), running_.end(), [&](std::thread::id id) { return id == self; });
    });
}

bool AnyThreadCalls::isOpen() const {
    std::lock_guard lock(mutex_);
    return !closed_;
}

}  // namespace ferrovel

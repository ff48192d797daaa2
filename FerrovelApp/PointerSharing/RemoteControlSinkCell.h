#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "FerrovelInput/UnfairLock.h"

namespace ferrovel {

// One value under its own short lock, for state the tap thread, the capture worker, session queues
// and the main queue all touch. The lock is held only to read or write the value; a replaced value is
// destroyed after it is released.
template <class T>
class RemoteControlSinkCell {
public:
    RemoteControlSinkCell() = default;
    explicit RemoteControlSinkCell(T value) : value_(std::move(value)) {}

    T get() const {
        std::lock_guard lock(lock_);
        return value_;
    }
    void set(T value) { (void)exchange(std::move(value)); }
    // Stores the value and answers the one it replaced.
    T exchange(T value) {
        std::lock_guard lock(lock_);
        return std::exchange(value_, std::move(value));
    }
    // Runs f on the value under the lock; f must neither call out nor take another lock.
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(lock_);
        return f(value_);
    }

private:
    mutable UnfairLock lock_;
    T value_{};
};

// A replaceable callback: copied out under its lock and called after it is released.
template <class Signature>
class RemoteControlSinkCallback {
public:
    using Function = std::function<Signature>;
    void set(Function function) {
        cell_.set(function ? std::make_shared<const Function>(std::move(function)) : nullptr);
    }
    std::shared_ptr<const Function> get() const { return cell_.get(); }

private:
    RemoteControlSinkCell<std::shared_ptr<const Function>> cell_;
};

}  // namespace ferrovel

#pragma once
// One value behind its own mutex: read as a copy, replaced whole, or edited in place. A replaced value
// is destroyed after the lock is released, so a callback's captures never run their destructors
// under it.
#include <mutex>
#include <utility>

namespace ferrovel {

template <typename T>
class LockedBox {
public:
    LockedBox() = default;
    explicit LockedBox(T value) : value_(std::move(value)) {}
    LockedBox(const LockedBox&) = delete;
    LockedBox& operator=(const LockedBox&) = delete;

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        {
            std::lock_guard lock(mutex_);
            std::swap(value_, value);
        }
    }
    // fn must not lock another box, send or call out.
    template <typename Fn>
    auto with(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return fn(value_);
    }
    template <typename Fn>
    auto with(Fn&& fn) const {
        std::lock_guard lock(mutex_);
        return fn(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace ferrovel

#pragma once
#include <cassert>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "FerrovelInput/UnfairLock.h"

namespace ferrovel {

// A bounded ring of elements whose storage is allocated once. Every operation takes one short spin
// lock, so any thread may call any of them; capture uses it with one producer and one consumer.
// A popped slot is emptied, so the ring keeps nothing it has handed out.
template <class Element>
class SPSCRing {
public:
    // capacity must be at least 1.
    explicit SPSCRing(long capacity) : capacity_(capacity) {
        if (capacity < 1)
            std::abort();
        storage_.resize(static_cast<size_t>(capacity));
    }

    // Stores the element unless the ring is full.
    bool tryPush(Element element) {
        std::lock_guard lock(lock_);
        return pushLocked(element);
    }
    // The oldest element, or none when empty.
    std::optional<Element> pop() {
        std::lock_guard lock(lock_);
        if (size_ < 1)
            return std::nullopt;
        std::optional<Element> element = std::move(storage_[static_cast<size_t>(head_)]);
        storage_[static_cast<size_t>(head_)].reset();
        head_ = (head_ + 1) % capacity_;
        --size_;
        return element;
    }
    bool isEmpty() const {
        std::lock_guard lock(lock_);
        return size_ == 0;
    }
    long count() const {
        std::lock_guard lock(lock_);
        return size_;
    }
    long capacity() const { return capacity_; }
    // For tests of the wrap-around: the indices of the oldest element and the next free slot.
    std::pair<long, long> headAndTailForTest() const {
        std::lock_guard lock(lock_);
        return {head_, tail_};
    }

    // One attempt of a producer that waits for space: stores the element when a slot is free and
    // leaves it untouched otherwise.
    bool tryPushMoving(Element& element) {
        std::lock_guard lock(lock_);
        return pushLocked(element);
    }

private:
    bool pushLocked(Element& element) {
        if (size_ >= capacity_)
            return false;
        storage_[static_cast<size_t>(tail_)] = std::move(element);
        tail_ = (tail_ + 1) % capacity_;
        ++size_;
        return true;
    }

    std::vector<std::optional<Element>> storage_;
    const long capacity_;
    long head_ = 0;
    long tail_ = 0;
    long size_ = 0;
    mutable UnfairLock lock_;
};

}  // namespace ferrovel

#include "platform/CoreGraphics/EventSystem.h"

#include <algorithm>
#include <chrono>

namespace ferrovel::platform {

bool matchesKeyCombo(const std::vector<KeyCombo>& combos, const InputEvent& event) {
    if (event.type() != InputEventType::keyDown && event.type() != InputEventType::keyUp)
        return false;
    const auto keycode = static_cast<uint16_t>(event.integerField(InputEventField::keyboardKeycode));
    const uint64_t flags = event.flags() & keyComboFlagsMask;
    return std::any_of(combos.begin(), combos.end(), [&](const KeyCombo& combo) {
        return combo.virtualKey == keycode && combo.requiredFlags == flags;
    });
}

// ---- EventTapPort ----

void EventTapPort::setEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    enabled_ = enabled && valid_;
}

bool EventTapPort::isEnabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

bool EventTapPort::isValid() const {
    std::lock_guard lock(mutex_);
    return valid_;
}

void EventTapPort::invalidate() {
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex_);
        if (!valid_)
            return;
        valid_ = false;
        enabled_ = false;
        callback = std::move(onInvalidate_);
        onInvalidate_ = nullptr;
    }
    if (callback)
        callback();
}

void EventTapPort::setInvalidationCallback(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    onInvalidate_ = std::move(callback);
}

void EventTapPort::addToRunLoop(std::shared_ptr<RunLoop> loop) {
    std::lock_guard lock(mutex_);
    loop_ = std::move(loop);
}

void EventTapPort::removeFromRunLoop() {
    std::lock_guard lock(mutex_);
    loop_.reset();
}

void EventTapPort::setExclusive(bool exclusive) {
    std::shared_ptr<const std::function<void(bool)>> observer;
    {
        std::lock_guard lock(mutex_);
        if (exclusive_ == exclusive)
            return;
        exclusive_ = exclusive;
        observer = onExclusive_;
    }
    if (observer)
        (*observer)(exclusive);
}

void EventTapPort::setExclusiveObserver(std::function<void(bool)> observer) {
    std::lock_guard lock(mutex_);
    onExclusive_ = observer ? std::make_shared<const std::function<void(bool)>>(std::move(observer)) : nullptr;
}

bool EventTapPort::isExclusive() const {
    std::lock_guard lock(mutex_);
    return exclusive_;
}

void EventTapPort::setPassesOwnPosts(bool passes) {
    std::lock_guard lock(mutex_);
    passesOwnPosts_ = passes;
}

bool EventTapPort::passesOwnPosts() const {
    std::lock_guard lock(mutex_);
    return passesOwnPosts_;
}

std::shared_ptr<RunLoop> EventTapPort::runLoop() const {
    std::lock_guard lock(mutex_);
    return loop_;
}

namespace {
struct Delivery {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool removed = false;
    InputEvent event;
};
}  // namespace

std::optional<bool> EventTapPort::deliver(uint32_t type, InputEvent& event, uint64_t timeoutNanos) {
    auto loop = runLoop();
    if (!loop || loop->isStopped())
        return false;  // nobody listens: the event passes
    auto delivery = std::make_shared<Delivery>();
    delivery->event = event;
    loop->perform([callback = callback_, delivery, type] {
        bool removed = false;
        {
            // The copy belongs to this block until it reports back.
            InputEvent* result = (*callback)(type, delivery->event);
            if (result == nullptr) {
                removed = true;
            } else if (result != &delivery->event) {
                delivery->event = *result;
            }
        }
        {
            std::lock_guard lock(delivery->mutex);
            delivery->finished = true;
            delivery->removed = removed;
        }
        delivery->done.notify_all();
    });
    std::unique_lock lock(delivery->mutex);
    const bool finished = delivery->done.wait_for(lock, std::chrono::nanoseconds(timeoutNanos),
                                                  [&] { return delivery->finished; });
    if (!finished)
        return std::nullopt;  // the stream goes on with the event as it came
    event = std::move(delivery->event);
    return delivery->removed && !isListenOnly();
}

bool EventTapPort::deliverWithoutWaiting(uint32_t type, const InputEvent& event, uint64_t timeoutNanos) {
    auto loop = runLoop();
    if (!loop || loop->isStopped())
        return true;  // nobody listens
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(unanswered_->mutex);
        if (!unanswered_->since.empty() &&
            now - unanswered_->since.front() > std::chrono::nanoseconds(timeoutNanos))
            return false;
        unanswered_->since.push_back(now);
    }
    loop->perform([callback = callback_, unanswered = unanswered_, type, copy = event]() mutable {
        (*callback)(type, copy);
        std::lock_guard lock(unanswered->mutex);
        if (!unanswered->since.empty())
            unanswered->since.pop_front();
    });
    return true;
}

void EventTapPort::notify(uint32_t type) {
    auto loop = runLoop();
    if (!loop)
        return;
    loop->perform([callback = callback_, type] {
        InputEvent notice(static_cast<InputEventType>(type));
        (*callback)(type, notice);
    });
}

}  // namespace ferrovel::platform

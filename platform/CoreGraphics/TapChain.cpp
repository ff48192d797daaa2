#include "platform/CoreGraphics/TapChain.h"

#include <unistd.h>

#include <algorithm>

namespace ferrovel::platform {

std::shared_ptr<EventTapPort> TapChain::add(EventTapPlacement placement, EventTapOptions options,
                                            EventMask mask, EventTapPort::Callback callback) {
    auto port = std::make_shared<EventTapPort>(options, mask, std::move(callback));
    port->setEnabled(true);
    std::lock_guard lock(mutex_);
    std::erase_if(taps_, [](const auto& weak) { return weak.expired(); });
    if (placement == EventTapPlacement::headInsert)
        taps_.insert(taps_.begin(), port);
    else
        taps_.push_back(port);
    return port;
}

TapChain::Outcome TapChain::route(InputEvent& event, bool hardware) {
    return pass(event, hardware, false);
}

TapChain::Outcome TapChain::routeDelivered(InputEvent& event, bool hardware) {
    return pass(event, hardware, true);
}

TapChain::Outcome TapChain::pass(InputEvent& event, bool hardware, bool delivered) {
    std::vector<std::shared_ptr<EventTapPort>> ports;
    uint64_t timeout;
    bool awaitsListenOnly;
    bool awaitsExclusive;
    std::vector<KeyCombo> reserved;
    {
        std::lock_guard lock(mutex_);
        timeout = timeoutNanos_;
        awaitsListenOnly = awaitsListenOnly_;
        awaitsExclusive = awaitsExclusive_;
        reserved = reserved_;
        for (const auto& weak : taps_)
            if (auto port = weak.lock())
                ports.push_back(std::move(port));
    }
    Outcome outcome;
    const uint32_t type = rawValue(event.type());
    static const int64_t ownProcess = static_cast<int64_t>(::getpid());
    for (const auto& port : ports) {
        if (!port->isEnabled() || (port->mask() & eventMaskBit(type)) == 0)
            continue;
        const bool exclusive = hardware && port->isExclusive() && !port->isListenOnly();
        if (delivered && port->isExclusive() && !port->isListenOnly())
            continue;
        // A tap whose answer changes nothing is not waited for: a listen-only one (as the chain
        // says), or one that lets this process's own posts go on as they came.
        const bool ownPostPassed = !hardware && port->passesOwnPosts() &&
                                   event.integerField(InputEventField::sourceUnixProcessID) == ownProcess;
        if ((port->isListenOnly() && !awaitsListenOnly) || ownPostPassed) {
            if (!port->deliverWithoutWaiting(type, event, timeout))
                disable(port, InputEventType::tapDisabledByTimeout);
            continue;
        }
        if (exclusive && !awaitsExclusive) {
            if (!port->deliverWithoutWaiting(type, event, timeout)) {
                disable(port, InputEventType::tapDisabledByTimeout);
                continue;
            }
            outcome.reachedSession = false;
            return outcome;
        }
        const auto removed = port->deliver(type, event, timeout);
        if (!removed) {
            disable(port, InputEventType::tapDisabledByTimeout);
            continue;
        }
        if (exclusive) {
            outcome.reachedSession = false;
            return outcome;
        }
        if (*removed) {
            outcome.reachedSession = false;
            outcome.unreservedRemoval = !matchesKeyCombo(reserved, event);
            return outcome;
        }
    }
    return outcome;
}

void TapChain::invalidate(const std::shared_ptr<EventTapPort>& port) {
    if (!port)
        return;
    port->invalidate();
    std::lock_guard lock(mutex_);
    std::erase_if(taps_, [&](const auto& weak) {
        auto p = weak.lock();
        return !p || p == port;
    });
}

void TapChain::disable(const std::shared_ptr<EventTapPort>& port, InputEventType notice) {
    if (!port)
        return;
    port->setEnabled(false);
    port->notify(rawValue(notice));
}

void TapChain::setTimeoutNanos(uint64_t nanos) {
    std::lock_guard lock(mutex_);
    timeoutNanos_ = nanos;
}

void TapChain::setAwaitsListenOnlyTaps(bool awaits) {
    std::lock_guard lock(mutex_);
    awaitsListenOnly_ = awaits;
}

void TapChain::setAwaitsExclusiveTaps(bool awaits) {
    std::lock_guard lock(mutex_);
    awaitsExclusive_ = awaits;
}

void TapChain::reserveKeyCombos(std::vector<KeyCombo> combos) {
    std::lock_guard lock(mutex_);
    reserved_ = std::move(combos);
}

std::vector<KeyCombo> TapChain::reservedKeyCombos() const {
    std::lock_guard lock(mutex_);
    return reserved_;
}

std::vector<std::shared_ptr<EventTapPort>> TapChain::taps() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<EventTapPort>> result;
    for (const auto& weak : taps_)
        if (auto port = weak.lock(); port && port->isValid())
            result.push_back(std::move(port));
    return result;
}

}  // namespace ferrovel::platform

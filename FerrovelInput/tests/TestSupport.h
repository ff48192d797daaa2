#pragma once
#include <chrono>
#include <functional>
#include <thread>

#include "platform/CoreGraphics/InputEvent.h"

namespace ferrovel::support {

// Polls a condition until it holds or the timeout passes; true when it held.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

inline platform::InputEvent keyEvent(platform::InputEventType type, uint16_t keycode, uint64_t flags = 0) {
    platform::InputEvent e(type);
    e.setIntegerField(platform::InputEventField::keyboardKeycode, keycode);
    e.setFlags(flags);
    return e;
}

inline platform::InputEvent moveEvent(double x, double y, int64_t dx = 1, int64_t dy = 0) {
    auto e = *platform::InputEvent::makeMouseEvent(platform::InputEventType::mouseMoved, {x, y}, 0);
    e.setIntegerField(platform::InputEventField::mouseDeltaX, dx);
    e.setIntegerField(platform::InputEventField::mouseDeltaY, dy);
    return e;
}

}  // namespace ferrovel::support

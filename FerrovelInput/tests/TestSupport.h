/*
 * Builds ready-made keyboard and mouse-move events for tests and brings the shared bounded wait
 * into the support namespace.
 */
#pragma once
#include <chrono>
#include <functional>
#include <thread>

#include "platform/CoreGraphics/InputEvent.h"
#include "testsupport/Wait.h"

namespace ferrovel::support {

// The shared bounded wait.
using testsupport::waitFor;

inline platform::InputEvent keyEvent(platform::InputEventType type, uint16_t keycode, uint64_t flags = 0) {
    platform::InputEvent e(type);
    e.setIntegerField(platform::InputEventField::keyboardKeycode, keycode);
    e.setFlags(flags);
    return e;
}

// The delta defaults to (1, 0) whatever x and y are, so a test that checks deltas must pass its
// own.
inline platform::InputEvent moveEvent(double x, double y, int64_t dx = 1, int64_t dy = 0) {
    auto e = *platform::InputEvent::makeMouseEvent(platform::InputEventType::mouseMoved, {x, y}, 0);
    e.setIntegerField(platform::InputEventField::mouseDeltaX, dx);
    e.setIntegerField(platform::InputEventField::mouseDeltaY, dy);
    return e;
}

}  // namespace ferrovel::support

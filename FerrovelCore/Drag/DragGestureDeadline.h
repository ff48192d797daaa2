#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace ferrovel {

// The timers a gesture runs; the reducer arms and cancels them through effects and hears their expiry
// as the deadline input.
enum class DragGestureDeadline : uint8_t {
    hopPrepare,           // participants acknowledge a new hop (2 s)
    hopLaunch,            // the destination's ghost drag becomes ready (3 s)
    hopCapture,           // the host captures its system drag (92.25 s)
    keepaliveTick,        // the controller's periodic keepalive (10 s)
    participantLiveness,  // a non-controller hears from the controller (30 s)
};

// Every deadline kind, in declaration order.
inline constexpr std::array<DragGestureDeadline, 5> allDragGestureDeadlines = {
    DragGestureDeadline::hopPrepare, DragGestureDeadline::hopLaunch, DragGestureDeadline::hopCapture,
    DragGestureDeadline::keepaliveTick, DragGestureDeadline::participantLiveness};

// The limit of each kind, in nanoseconds.
uint64_t deadlineNanos(DragGestureDeadline kind);
std::string caseName(DragGestureDeadline kind);

}  // namespace ferrovel

#pragma once

namespace ferrovel {

// What the app's event taps need to know about the gestures this Mac takes part in.
struct DragGestureTapState {
    bool gestureLive = false;        // some gesture is live
    bool hopPending = false;         // a gesture this Mac controls has a hop under way
    bool holdsGhost = false;         // this Mac shows a ghost drag, or is starting one for a launched hop
    bool controlsGesture = false;    // this Mac's pointer drives a live gesture
    bool primaryButtonHeld = false;  // the primary button is still down for a gesture this Mac controls

    static constexpr DragGestureTapState closed() { return {}; }
    // Whether Escape pressed on this Mac aborts a drag.
    bool escapeAborts() const { return holdsGhost || controlsGesture; }

    bool operator==(const DragGestureTapState&) const = default;
};

}  // namespace ferrovel

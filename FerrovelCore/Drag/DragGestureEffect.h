#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "FerrovelCore/Drag/DragGestureDeadline.h"
#include "FerrovelCore/Drag/DragGestureFeedback.h"
#include "FerrovelCore/Drag/DragGestureMessage.h"
#include "FerrovelCore/Drag/DragGestureRecord.h"
#include "FerrovelCore/Drag/DragGestureTapState.h"
#include "FerrovelCore/Drag/DragManifest.h"
#include "FerrovelCore/Drag/DragSessionID.h"
#include "FerrovelCore/Geometry/MachineID.h"
#include "FerrovelCore/Geometry/Point.h"

namespace ferrovel {

// One thing the drag owner does for the gesture reducer, in the order the reducer returned them.
struct DragGestureEffect {
    // Send the message to that peer; report sendFailed when it cannot be sent.
    struct Send {
        DragGestureMessage message;
        MachineID to;
        bool operator==(const Send&) const = default;
    };
    // Inspect the local system drag; report probed or probeFailed.
    struct Probe {
        DragSessionID gestureID;
        bool operator==(const Probe&) const = default;
    };
    // Capture the local system drag for the hop to generation; report captured or captureFailed.
    struct Capture {
        DragSessionID gestureID;
        uint64_t generation = 0;
        bool operator==(const Capture&) const = default;
    };
    // Start a ghost drag here at entry, served by source, coming from host `from`; report ghostReady or
    // ghostLaunchFailed, later ghostEnded.
    struct LaunchGhost {
        DragSessionID gestureID;
        uint64_t generation = 0;
        DragManifest manifest;
        Point entry;
        MachineID source;
        MachineID from;
        bool operator==(const LaunchGhost&) const = default;
    };
    // End the ghost drag of that generation here without a drop.
    struct RetireGhost {
        DragSessionID gestureID;
        uint64_t generation = 0;
        bool operator==(const RetireGhost&) const = default;
    };
    // The source starts serving the dragged data to the other Macs.
    struct BeginServing {
        DragSessionID gestureID;
        DragManifest manifest;
        bool operator==(const BeginServing&) const = default;
    };
    // Finish the ghost drag of that generation; report drainFinished when done.
    struct FinishHost {
        DragSessionID gestureID;
        uint64_t generation = 0;
        DragGestureOutcome outcome;
        bool operator==(const FinishHost&) const = default;
    };
    // Finish the system drag and its serving; report drainFinished when done.
    struct FinishSource {
        DragSessionID gestureID;
        DragGestureOutcome outcome;
        bool operator==(const FinishSource&) const = default;
    };
    // Drop everything kept for the gesture, armed deadlines included.
    struct Forget {
        DragSessionID gestureID;
        bool operator==(const Forget&) const = default;
    };
    // Ask the edge-crossing engine to commit the crossing; report hopCommitted or hopCommitRefused.
    struct CommitHop {
        DragSessionID gestureID;
        uint64_t token = 0;
        bool operator==(const CommitHop&) const = default;
    };
    // Undo the tentative crossing.
    struct RollbackHop {
        uint64_t token = 0;
        bool operator==(const RollbackHop&) const = default;
    };
    // Take remote control of peer's pointer at entry for the gesture's new generation; report
    // claimRefused when refused.
    struct ClaimControl {
        MachineID peer;
        Point entry;
        DragSessionID gestureID;
        uint64_t generation = 0;
        bool operator==(const ClaimControl&) const = default;
    };
    // Give up remote control of peer; with homeEntry the local pointer continues there.
    struct ReleaseControl {
        MachineID peer;
        DragSessionID gestureID;
        std::optional<Point> homeEntry;
        bool operator==(const ReleaseControl&) const = default;
    };
    // Keep the remote control that served the ended gesture as ordinary remote control.
    struct RetireControlAsOrdinary {
        DragSessionID gestureID;
        bool operator==(const RetireControlAsOrdinary&) const = default;
    };
    // Deliver the primary-button release to the Mac where the drag is.
    struct RouteMouseUp {
        DragSessionID gestureID;
        MachineID to;
        bool operator==(const RouteMouseUp&) const = default;
    };
    // (Re)start the timer of that gesture and kind; report deadline on expiry.
    struct ArmDeadline {
        DragSessionID gestureID;
        DragGestureDeadline kind = DragGestureDeadline::hopPrepare;
        uint64_t nanos = 0;
        bool operator==(const ArmDeadline&) const = default;
    };
    struct CancelDeadline {
        DragSessionID gestureID;
        DragGestureDeadline kind = DragGestureDeadline::hopPrepare;
        bool operator==(const CancelDeadline&) const = default;
    };
    struct Feedback {
        DragGestureFeedback feedback;
        bool operator==(const Feedback&) const = default;
    };
    // Publish the new tap state to the drag tap gate of the event taps.
    struct TapGate {
        DragGestureTapState state;
        bool operator==(const TapGate&) const = default;
    };

    enum class Kind : uint8_t {
        send,
        probe,
        capture,
        launchGhost,
        retireGhost,
        beginServing,
        finishHost,
        finishSource,
        forget,
        commitHop,
        rollbackHop,
        claimControl,
        releaseControl,
        retireControlAsOrdinary,
        routeMouseUp,
        armDeadline,
        cancelDeadline,
        feedback,
        tapGate,
    };
    using Value =
        std::variant<Send, Probe, Capture, LaunchGhost, RetireGhost, BeginServing, FinishHost, FinishSource,
                     Forget, CommitHop, RollbackHop, ClaimControl, ReleaseControl, RetireControlAsOrdinary,
                     RouteMouseUp, ArmDeadline, CancelDeadline, Feedback, TapGate>;
    Value value;

    template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, DragGestureEffect> &&
                                                      std::is_constructible_v<Value, T&&>>>
    DragGestureEffect(T&& effect) : value(std::forward<T>(effect)) {}

    Kind kind() const { return static_cast<Kind>(value.index()); }
    // The case name; a send adds the message's label and a feedback its case: "send(prepareHop)".
    // The case's own name ("send", "commitHop" ...), without its values.
    const char* caseLabel() const;
    std::string traceLabel() const;
    bool operator==(const DragGestureEffect&) const = default;
};

}  // namespace ferrovel

#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "FerrovelCore/Drag/DragGestureDeadline.h"
#include "FerrovelCore/Drag/DragGestureFacts.h"
#include "FerrovelCore/Drag/DragGestureMessage.h"
#include "FerrovelCore/Drag/DragGestureRecord.h"
#include "FerrovelCore/Drag/DragManifest.h"
#include "FerrovelCore/Drag/DragOperation.h"
#include "FerrovelCore/Drag/DragSessionID.h"
#include "FerrovelCore/Geometry/MachineID.h"
#include "FerrovelCore/Geometry/Point.h"

namespace ferrovel {

// One event the drag owner feeds the gesture reducer.
struct DragGestureInput {
    // The edge-crossing engine tentatively took a drag across a seam from `from` to `to`.
    struct Seam {
        uint64_t token = 0;
        MachineID from;
        MachineID to;
        Point entry;
        uint64_t activityGeneration = 0;
        DragSessionID newGestureID;  // used only when the seam starts a gesture
        DragHopID newHopID;
        DragGestureFacts facts;
        bool operator==(const Seam&) const = default;
    };
    // A gesture message arrived from peer `from`.
    struct Message {
        DragGestureMessage message;
        MachineID from;
        DragGestureFacts facts;
        bool operator==(const Message&) const = default;
    };
    struct Probed {
        DragSessionID gestureID;
        DragManifest manifest;
        bool operator==(const Probed&) const = default;
    };
    struct ProbeFailed {
        DragSessionID gestureID;
        bool operator==(const ProbeFailed&) const = default;
    };
    // The local system drag was captured; the manifest is final.
    struct Captured {
        DragSessionID gestureID;
        DragManifest manifest;
        bool operator==(const Captured&) const = default;
    };
    struct CaptureFailed {
        DragSessionID gestureID;
        bool operator==(const CaptureFailed&) const = default;
    };
    struct GhostReady {
        DragSessionID gestureID;
        uint64_t generation = 0;
        bool operator==(const GhostReady&) const = default;
    };
    struct GhostLaunchFailed {
        DragSessionID gestureID;
        uint64_t generation = 0;
        bool operator==(const GhostLaunchFailed&) const = default;
    };
    // The drag shown here ended: dropped with operation (none when nothing accepted it).
    struct GhostEnded {
        DragSessionID gestureID;
        uint64_t generation = 0;
        DragOperation operation = DragOperation::none;
        std::optional<Point> cursor;
        bool operator==(const GhostEnded&) const = default;
    };
    // The work left after finishHost or finishSource is done.
    struct DrainFinished {
        DragSessionID gestureID;
        bool operator==(const DrainFinished&) const = default;
    };
    // Remote control between this Mac and peer ended.
    struct ControlLost {
        MachineID peer;
        bool operator==(const ControlLost&) const = default;
    };
    struct LinkLost {
        MachineID peer;
        bool operator==(const LinkLost&) const = default;
    };
    struct PeerDeparting {
        MachineID peer;
        bool operator==(const PeerDeparting&) const = default;
    };
    struct Deadline {
        DragSessionID gestureID;
        DragGestureDeadline kind = DragGestureDeadline::hopPrepare;
        bool operator==(const Deadline&) const = default;
    };
    struct HopCommitted {
        DragSessionID gestureID;
        DragHopID hopID;
        bool operator==(const HopCommitted&) const = default;
    };
    struct HopCommitRefused {
        DragSessionID gestureID;
        DragHopID hopID;
        DragHopRefusal reason = DragHopRefusal::unsupportedPeer;
        bool operator==(const HopCommitRefused&) const = default;
    };
    // Taking remote control asked for by claimControl was refused.
    struct ClaimRefused {
        DragSessionID gestureID;
        bool operator==(const ClaimRefused&) const = default;
    };
    // A gesture message to peer could not be sent.
    struct SendFailed {
        DragSessionID gestureID;
        MachineID peer;
        bool operator==(const SendFailed&) const = default;
    };
    struct PhysicalMouseUp {
        bool operator==(const PhysicalMouseUp&) const = default;
    };
    // Escape was pressed and taken as aborting the drag.
    struct Escape {
        bool operator==(const Escape&) const = default;
    };

    enum class Kind : uint8_t {
        seam,
        message,
        probed,
        probeFailed,
        captured,
        captureFailed,
        ghostReady,
        ghostLaunchFailed,
        ghostEnded,
        drainFinished,
        controlLost,
        linkLost,
        peerDeparting,
        deadline,
        hopCommitted,
        hopCommitRefused,
        claimRefused,
        sendFailed,
        physicalMouseUp,
        escape,
    };
    using Value = std::variant<Seam, Message, Probed, ProbeFailed, Captured, CaptureFailed, GhostReady,
                               GhostLaunchFailed, GhostEnded, DrainFinished, ControlLost, LinkLost,
                               PeerDeparting, Deadline, HopCommitted, HopCommitRefused, ClaimRefused,
                               SendFailed, PhysicalMouseUp, Escape>;
    Value value;

    template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, DragGestureInput> &&
                                                      std::is_constructible_v<Value, T&&>>>
    DragGestureInput(T&& input) : value(std::forward<T>(input)) {}

    Kind kind() const { return static_cast<Kind>(value.index()); }
    // The case name; a message adds its own label: "message(hopReady)".
    std::string traceLabel() const;
    bool operator==(const DragGestureInput&) const = default;
};

}  // namespace ferrovel

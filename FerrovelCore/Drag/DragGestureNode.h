#pragma once
#include <cstdint>
#include <optional>

#include "FerrovelCore/Drag/DragGestureRecord.h"
#include "FerrovelCore/Drag/DragManifest.h"
#include "FerrovelCore/Drag/DragSessionID.h"
#include "FerrovelCore/Geometry/MachineID.h"
#include "FerrovelCore/Geometry/Point.h"

namespace ferrovel {

// What one Mac knows about one gesture it takes part in.
struct DragGestureNode {
    // The hop under way. The acknowledgement, readiness and capture flags are the controller's.
    struct PendingHop {
        DragHopID hopID;
        MachineID destination;
        Point entry;                          // (0, 0) on participants that learned the hop from prepareHop
        uint64_t pendingGeneration = 0;       // the record's generation after the hop
        std::optional<uint64_t> engineToken;  // controller: the tentative crossing, until committed
        bool sourceAcked = false;
        bool hostAcked = false;
        bool launched = false;        // the destination was told to start its ghost (there: it is starting)
        bool ready = false;           // the destination's ghost drag is ready
        bool captured = false;        // the host's system drag is captured; true past generation 0
        bool awaitingCommit = false;  // the engine was asked to commit the crossing
        bool freshGesture = false;    // the node exists for this hop; a failed hop forgets it
        bool operator==(const PendingHop&) const = default;
    };

    DragGestureRecord record;
    std::optional<DragManifest> manifest;
    std::optional<PendingHop> pendingHop;
    std::optional<DragGestureOutcome> terminal;  // absent while the gesture is live
    bool draining = false;        // ended here as host or source; kept until the drain is reported
    bool keepaliveArmed = false;  // controller: the keepalive tick runs for this gesture
    std::optional<MachineID> departingPeer;
    bool plannedReleasePending = false;  // host: control was lost during a hop; end when it settles
    bool primaryButtonReleased = false;  // controller: never picked again for a new hop

    bool isLive() const { return !terminal.has_value(); }
    bool operator==(const DragGestureNode&) const = default;
};

}  // namespace ferrovel

#pragma once
// The payload host as the drag owner holds it: the payload side of the gesture effects, the records and
// link losses routed to it, and the callbacks through which it reports back (on the main queue).
#include <cstdint>
#include <functional>
#include <optional>

#include "FerrovelCore/Drag/DragGestureRecord.h"
#include "FerrovelCore/Drag/DragHandoffRecord.h"
#include "FerrovelCore/Drag/DragManifest.h"
#include "FerrovelCore/Drag/DragOperation.h"
#include "FerrovelCore/Drag/DragSessionID.h"
#include "FerrovelCore/Geometry/MachineID.h"
#include "FerrovelCore/Geometry/Point.h"

namespace ferrovel {

class DragPayloadHosting {
public:
    using ManifestCallback = std::function<void(const DragSessionID&, const DragManifest&)>;
    using FailureCallback = std::function<void(const DragSessionID&, DragCancelReason)>;
    using GenerationCallback = std::function<void(const DragSessionID&, uint64_t generation)>;
    using GenerationFailureCallback =
        std::function<void(const DragSessionID&, uint64_t generation, DragCancelReason)>;
    using GhostEndedCallback = std::function<void(const DragSessionID&, uint64_t generation, DragOperation,
                                                  std::optional<Point> cursor)>;
    using GestureCallback = std::function<void(const DragSessionID&)>;

    // What the owner reads of a gesture's session when it retires a ghost.
    struct GhostSession {
        bool holdsProxy = false;                 // a ghost proxy exists
        std::optional<uint64_t> hostGeneration;  // the hop generation of the ghost hosted here
        bool acceptedDrop = false;               // a drop on the ghost was accepted with copy
        bool hosts = false;                      // the session's roles include host
        bool operator==(const GhostSession&) const = default;
    };

    virtual ~DragPayloadHosting() = default;

    // One per gesture effect of the same name.
    virtual void probe(const DragSessionID& gestureID) = 0;
    virtual void capture(const DragSessionID& gestureID, uint64_t generation) = 0;
    virtual void launchGhost(const DragSessionID& gestureID, uint64_t generation,
                             const DragManifest& manifest, Point entry, const MachineID& source,
                             const MachineID& from) = 0;
    virtual void retireGhost(const DragSessionID& gestureID) = 0;
    virtual void beginServing(const DragSessionID& gestureID, const DragManifest& manifest) = 0;
    virtual void finishHost(const DragSessionID& gestureID, const DragGestureOutcome& outcome) = 0;
    virtual void finishSource(const DragSessionID& gestureID, const DragGestureOutcome& outcome) = 0;
    virtual void forget(const DragSessionID& gestureID) = 0;
    // Forgets every session.
    virtual void retireAll() = 0;
    // A handoff record from a peer, and the loss of a peer's link.
    virtual void handle(const DragHandoffRecord& record, const MachineID& from) = 0;
    virtual void peerLost(const MachineID& peer) = 0;

    // The gesture's session, when the host keeps one.
    virtual std::optional<GhostSession> ghostSession(const DragSessionID& gestureID) const = 0;
    // Tells the crossed-drop progress that the drag was carried back.
    virtual void noteCarriedBack() = 0;
    // Settles the staged files and drop materializations of the gesture's crossed drops.
    virtual void noteDropAccepted(const DragSessionID& gestureID) = 0;
    virtual void noteDropAbandoned(const DragSessionID& gestureID) = 0;
    // The user's cancel of what this Mac sends for the gesture: every file on its way to another Mac
    // stops (its receiver told), and what another Mac asks for the gesture from then on is refused.
    virtual void cancelServing(const DragSessionID& gestureID) = 0;

    // The callbacks the owner sets.
    virtual void setOnProbed(ManifestCallback callback) = 0;
    virtual void setOnProbeFailed(FailureCallback callback) = 0;
    virtual void setOnCaptured(ManifestCallback callback) = 0;
    virtual void setOnCaptureFailed(FailureCallback callback) = 0;
    virtual void setOnGhostReady(GenerationCallback callback) = 0;
    virtual void setOnGhostLaunchFailed(GenerationFailureCallback callback) = 0;
    virtual void setOnGhostEnded(GhostEndedCallback callback) = 0;
    virtual void setOnDrainFinished(GestureCallback callback) = 0;
    // The payload died after the ghost began.
    virtual void setOnPayloadFailed(GenerationFailureCallback callback) = 0;
};

}  // namespace ferrovel

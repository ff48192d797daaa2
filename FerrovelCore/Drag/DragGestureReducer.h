#pragma once
#include <map>
#include <optional>
#include <vector>

#include "FerrovelCore/Drag/DragGestureEffect.h"
#include "FerrovelCore/Drag/DragGestureFacts.h"
#include "FerrovelCore/Drag/DragGestureInput.h"
#include "FerrovelCore/Drag/DragGestureNode.h"
#include "FerrovelCore/Drag/DragGestureTapState.h"
#include "FerrovelCore/Drag/DragSessionID.h"
#include "FerrovelCore/Geometry/MachineID.h"

namespace ferrovel {

// Everything this Mac knows about the cross-Mac drags it takes part in, as a plain value. The drag
// owner feeds it one input at a time and performs the returned effects in order; timers, links and
// drag sessions are the owner's. Gestures are kept in ascending ID order (high, then low), which is
// the order every transition that touches several gestures takes them in.
class DragGestureReducer {
public:
    using Effects = std::vector<DragGestureEffect>;
    using Nodes = std::map<DragSessionID, DragGestureNode>;

    explicit DragGestureReducer(MachineID localMachineID) : localMachineID_(std::move(localMachineID)) {}

    // Applies the input and returns the effects to perform, in order; a changed tap state adds one
    // trailing tapGate. Never throws: inputs that do not apply change nothing and return nothing.
    Effects handle(const DragGestureInput& input);

    const MachineID& localMachineID() const { return localMachineID_; }
    const Nodes& nodes() const { return nodes_; }
    // The destination toward which a boundary-held refusal was last shown during a foreign hop.
    const std::optional<MachineID>& busySeamAnnouncedTo() const { return busySeamAnnouncedTo_; }

    // The live gesture this Mac shows as a ghost drag (hosted here past generation 0), if any.
    std::optional<DragSessionID> hostedGestureID() const;
    // Some node, live or not, has a pending hop.
    bool hasPendingHop() const;
    // Some live gesture is driven by this Mac's pointer.
    bool controlsLiveGesture() const;
    DragGestureTapState tapState() const;
    // A gesture this Mac controls has a pending hop; one another Mac controls has one.
    bool hasOwnPendingHop() const;
    bool hasForeignPendingHop() const;
    // The first gesture with a pending hop of that ID (controlled here, or by anyone).
    std::optional<DragSessionID> gestureForPendingHop(const DragHopID& hopID) const;
    std::optional<DragSessionID> gestureForHop(const DragHopID& hopID) const;

    bool operator==(const DragGestureReducer&) const = default;

private:
    friend struct DragGestureReducerTestAccess;

    bool isLocal(const MachineID& id) const { return id == localMachineID_; }
    DragGestureNode* find(const DragSessionID& gestureID);
    std::vector<DragSessionID> gestureIDs() const;

    // Transitions by input.
    void handleSeam(const DragGestureInput::Seam& seam, Effects& out);
    void handleMessage(const DragGestureInput::Message& message, Effects& out);
    void handleLocalEvent(const DragGestureInput& input, Effects& out);
    void handleSendFailed(const DragSessionID& gestureID, const MachineID& peer, Effects& out);
    void handleDeadline(const DragSessionID& gestureID, DragGestureDeadline kind, Effects& out);
    void handleCommitHop(const DragGestureMessage::CommitHop& message, const MachineID& sender, Effects& out);
    // A participant's answer to a new pending hop: probe the drag where it began, acknowledge on the
    // controller itself, or reply hopPrepared.
    void acknowledgePrepare(const DragSessionID& gestureID, const DragHopID& hopID, Effects& out);
    void acceptLaunchHop(const DragGestureMessage::LaunchHop& launch, const MachineID& sender,
                         const DragGestureFacts& facts, Effects& out);
    void refreshLiveness(const DragSessionID& gestureID, Effects& out) const;
    void keepalivePass(const DragSessionID& gestureID, Effects& out) const;

    // Steps the transitions share. Each looks its node up again, so it sees what earlier steps of the
    // same turn changed, and finds nothing once a failed fresh hop removed the node.
    void acceptHopPrepared(const DragSessionID& gestureID, const DragHopID& hopID, const MachineID& sender,
                           const std::optional<DragManifest>& manifest, Effects& out);
    void launchIfPrepared(const DragSessionID& gestureID, Effects& out);
    void acceptHopReady(const DragSessionID& gestureID, const DragHopID& hopID, Effects& out);
    void acceptHopCaptured(const DragSessionID& gestureID, const DragHopID& hopID,
                           const DragManifest& manifest, Effects& out);
    void requestCommit(const DragSessionID& gestureID, Effects& out);
    void completeCommittedHop(const DragSessionID& gestureID, Effects& out);
    void hopOutcomeEffects(const DragSessionID& gestureID, const MachineID& oldHost, uint64_t oldGeneration,
                           Effects& out);
    void abortPendingHop(const DragSessionID& gestureID, DragHopRefusal reason,
                         const std::optional<MachineID>& spared, Effects& out);
    void failHopAtHost(const DragSessionID& gestureID, DragHopRefusal reason, Effects& out);
    void acceptAbortHop(const DragSessionID& gestureID, const DragHopID& hopID,
                        std::optional<DragHopRefusal> reason, Effects& out);
    void finishGesture(const DragSessionID& gestureID, const DragGestureOutcome& outcome,
                       const std::optional<MachineID>& spared, Effects& out);
    void endAsParticipant(const DragSessionID& gestureID, const DragGestureOutcome& outcome, Effects& out);
    void applyTerminal(const DragSessionID& gestureID, const DragGestureOutcome& outcome, Effects& out);
    void handlePeerLoss(const MachineID& peer, DragCancelReason reason, bool controlLoss, Effects& out);

    MachineID localMachineID_;
    Nodes nodes_;
    std::optional<MachineID> busySeamAnnouncedTo_;
};

}  // namespace ferrovel

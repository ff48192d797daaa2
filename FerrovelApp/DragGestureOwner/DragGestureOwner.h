#pragma once
// The one place where cross-Mac drag gesture events enter the application and where the gesture
// reducer's decisions are carried out. Every event becomes a DragGestureInput; the owner hands each to
// the reducer, one turn at a time, and performs the returned effects in order through the component
// that owns each: the handoff transport, the payload host, the seam committer, the input authority,
// the deadline scheduler, the feedback presenter and the tap gate.
//
// Lives on the main queue and touches its state there only; transport traffic and deadline fires are
// moved onto the main queue first, and find nothing to do once the owner is gone. The tap gate is the
// only state another thread (the input tap) reads.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/DragGestureOwner/DragClock.h"
#include "FerrovelApp/DragGestureOwner/DragDeadlineScheduler.h"
#include "FerrovelApp/DragGestureOwner/DragGestureFeedbackPresenting.h"
#include "FerrovelApp/DragGestureOwner/DragGestureTapGate.h"
#include "FerrovelApp/DragGestureOwner/DragInputAuthorityRouting.h"
#include "FerrovelApp/DragGestureOwner/DragPayloadHosting.h"
#include "FerrovelApp/DragGestureOwner/DragSeamCommitting.h"
#include "FerrovelCore/Drag/DragGestureReducer.h"
#include "FerrovelNet/DragLink/DragHandoffTransporting.h"
#include "FerrovelNet/EdgeCrossing/EdgeCrossingEngine.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

class DragGestureOwner : public std::enable_shared_from_this<DragGestureOwner> {
public:
    using PeerName = DragGestureFeedbackPresenting::PeerName;
    // The trace category of every owner line but the crossed-drop one.
    static constexpr const char* traceCategory = "drag-gesture";

    // What the owner works through; every part is required.
    struct Components {
        MachineID localMachineID;
        std::shared_ptr<DragIDGenerating> ids;
        std::shared_ptr<DragHandoffTransporting> transport;
        std::shared_ptr<DragPayloadHosting> payload;
        std::shared_ptr<DragSeamCommitting> seams;
        std::shared_ptr<DragInputAuthorityRouting> input;
        std::shared_ptr<DragControlRouting> control;
        std::shared_ptr<DragDeadlineScheduling> scheduler;
        std::shared_ptr<DragGestureTapGate> tapGate;
        std::shared_ptr<DragGestureFeedbackPresenting> feedback;
        PeerName peerName;
        // The main queue, onto which transport traffic and deadline fires are moved.
        std::shared_ptr<platform::DispatchQueue> mainQueue;
    };

    // Which timer of which gesture.
    struct DeadlineKey {
        DragSessionID gesture;
        DragGestureDeadline kind = DragGestureDeadline::hopPrepare;
        bool operator==(const DeadlineKey&) const = default;
        auto operator<=>(const DeadlineKey&) const = default;
    };

    // Builds the owner and sets the payload host's and the transport's callbacks, each holding the
    // owner weakly.
    static std::shared_ptr<DragGestureOwner> make(Components components);
    DragGestureOwner(const DragGestureOwner&) = delete;
    DragGestureOwner& operator=(const DragGestureOwner&) = delete;

    // ---- on the main queue ----
    // Queues the input (urgent: ahead of everything waiting) and runs turns until the queue is empty;
    // an input submitted while effects are being carried out waits for the running loop.
    void submit(const DragGestureInput& input, bool urgent);
    // Carries out the effects in order.
    void perform(const std::vector<DragGestureEffect>& effects);
    // A drag reached a seam: starts or continues a gesture with fresh gesture and hop IDs.
    void offerSeam(const EdgeCrossingEngine::DragSeamCandidate& candidate);
    // Forgets every gesture and closes the tap gate; the owner is dropped afterwards.
    void retireAllGestures();
    // The display name of the Mac that drives the gesture, when that is another Mac.
    std::optional<std::string> remoteControllerName(const DragSessionID& gestureID) const;
    // The destination of the hop pending for a live gesture hosted here and driven by peer.
    std::optional<MachineID> pendingHopDestination(const MachineID& controlledBy) const;

    // ---- read by tests ----
    const DragGestureReducer& reducer() const { return reducer_; }
    const std::map<DragSessionID, uint64_t>& boundaryGenerations() const { return boundaryGenerations_; }
    const std::map<DragSessionID, uint64_t>& committedSeamTokens() const { return committedSeamTokens_; }
    const std::map<DeadlineKey, uint64_t>& armedDeadlines() const { return armedDeadlines_; }
    const std::map<DragSessionID, MachineID>& knownControllers() const { return knownControllers_; }
    uint64_t lastDeadlineToken() const { return lastDeadlineToken_; }
    bool seamWaitPending() const { return seamWaitPending_; }

private:
    friend struct DragGestureOwnerTestAccess;

    explicit DragGestureOwner(Components components);
    void installCallbacks();

    // The peers as the transport sees them now.
    DragGestureFacts facts() const;
    // A gesture message that reached the main queue.
    void receive(const MachineID& peer, const DragGestureMessage& message);
    void peerLost(const MachineID& peer);

    // What lives for one perform call.
    struct Call {
        std::optional<MachineID> releasedPeer;
        std::optional<DragGestureTapState> lastTapState;
    };
    void performOne(const DragGestureEffect& effect, Call& call);
    std::string turnLine(const DragGestureInput& input, const std::vector<DragGestureEffect>& effects) const;

    void send(const DragGestureMessage& message, const MachineID& to);
    void sendRefused(const DragGestureMessage& message, const MachineID& to,
                     const DragHandoffSendOutcome& outcome);
    void commitHop(const DragSessionID& gestureID, uint64_t token);
    void claimControl(const DragGestureEffect::ClaimControl& claim, Call& call);
    void releaseControl(const DragGestureEffect::ReleaseControl& release, Call& call);
    void routeMouseUp(const DragSessionID& gestureID, const MachineID& to);
    void retireGhost(const DragSessionID& gestureID, uint64_t generation);
    void forget(const DragSessionID& gestureID);
    void armDeadline(const DragSessionID& gestureID, DragGestureDeadline kind, uint64_t nanos);
    void cancelDeadline(const DragSessionID& gestureID, DragGestureDeadline kind);
    void deadlineFired(const DragSessionID& gestureID, DragGestureDeadline kind, uint64_t token);
    void payloadFailed(const DragSessionID& gestureID, DragCancelReason reason);
    void present(const DragGestureFeedback& feedback);

    const MachineID localMachineID_;
    const std::shared_ptr<DragIDGenerating> ids_;
    const std::shared_ptr<DragHandoffTransporting> transport_;
    const std::shared_ptr<DragPayloadHosting> payload_;
    const std::shared_ptr<DragSeamCommitting> seams_;
    const std::shared_ptr<DragInputAuthorityRouting> input_;
    const std::shared_ptr<DragControlRouting> control_;
    const std::shared_ptr<DragDeadlineScheduling> scheduler_;
    const std::shared_ptr<DragGestureTapGate> tapGate_;
    const std::shared_ptr<DragGestureFeedbackPresenting> feedback_;
    const PeerName peerName_;
    const std::shared_ptr<platform::DispatchQueue> mainQueue_;

    DragGestureReducer reducer_;
    std::map<DragSessionID, uint64_t> boundaryGenerations_;
    std::map<DragSessionID, uint64_t> committedSeamTokens_;
    std::deque<DragGestureInput> pendingInputs_;
    bool performingTurn_ = false;
    bool seamWaitPending_ = false;
    std::map<DragSessionID, MachineID> knownControllers_;
    std::map<DeadlineKey, uint64_t> armedDeadlines_;
    uint64_t lastDeadlineToken_ = 0;
};

// The refusal a hop meets when its message could not be sent; none for `sent` and `noSession`.
std::optional<DragHopRefusal> dragHopRefusal(const DragHandoffSendOutcome& outcome);
// The refusal shown for a payload that failed for that reason.
DragHopRefusal dragHopRefusal(DragCancelReason reason);
// The printed form of a send outcome: its case name, with the two sizes for an oversized record.
std::string describe(const DragHandoffSendOutcome& outcome);
// The labels of the owner's turn line.
std::string dragTurnLabel(const DragGestureInput& input);
std::string dragTurnLabel(const DragGestureEffect& effect);

}  // namespace ferrovel

#pragma once
// The manager's drag operations toward its peers: whether and how a handoff record or a gesture
// message may go to one peer, the routing that keeps every link's gesture table in step with the hops
// this Mac takes part in, the peer sets the drag model needs, and forgetting a gesture everywhere.
//
// Lock order: the life-cycle lock, a registry lookup or snapshot, then one session lock at a time,
// released before encoding, routing or sending.
#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "FerrovelNet/DragLink/DragGestureLinkAdmission.h"
#include "FerrovelNet/DragLink/DragHandoffLinks.h"
#include "FerrovelNet/Manager/ManagerPart.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

class PeerSession;

// Applies the message's consequences to the links other than `excluding` (the one it arrived on, if
// any): the first refusal of a routed install, or none. No lock is taken when there is nothing to do.
std::optional<DragGestureAdmissionRefusal> routeGestureLinkUpdates(
    ManagerCore& core, const DragGestureMessage& message, const std::string& local,
    const DragGestureAdmissionRouting::Direction& direction, const PeerSession* excluding);

class ManagerDragHandoff : public DragHandoffLinks, protected virtual ManagerPart {
public:
    // Largest payload one control frame carries: the envelope adds 11 bytes to make 4096.
    static constexpr size_t maximumControlPayload = 4085;
    static constexpr size_t controlFrameLimit = 4096;

    bool canSendDragHandoff(const std::string& peer) override;
    bool canSendDragGesture(const std::string& peer) override;
    DragHandoffSendOutcome sendDragHandoffResult(const DragHandoffRecord& record,
                                                 const std::string& peer) override;
    // The caller holds the life-cycle lock.
    DragHandoffSendOutcome sendDragHandoff(const DragHandoffRecord& record, PeerSession& session);
    DragHandoffSendOutcome sendDragGesture(const DragGestureMessage& message,
                                           const std::string& peer) override;
    std::set<std::string> gestureLinkedPeers() override;
    std::set<std::string> gestureCapablePeers() override;
    std::set<std::string> gestureNegotiatedPeers() override;
    void forgetDragGesture(const DragSessionID& gestureID) override;
    bool dragCallbacksOwned() override;
    void setDragCallbacks(RecordCallback onHandoff, PeerLostCallback onPeerLost,
                          GestureCallback onGesture) override;

private:
    platform::Logger dragLog_{"app.ferrovel", "session"};
    // Numbers the gesture messages sent in pieces, so a peer can tell their pieces apart.
    std::atomic<uint32_t> nextGesturePieceMessage_{1};
};

}  // namespace ferrovel

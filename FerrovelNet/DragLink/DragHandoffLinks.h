#pragma once
// What the drag handoff transport asks of the session manager: whether and how drag traffic may go to
// one peer, the peer sets the drag model needs, and the three drag callbacks the transport owns while
// attached. Machine IDs are strings here.
#include <functional>
#include <set>
#include <string>

#include "FerrovelCore/Drag/DragGestureMessage.h"
#include "FerrovelCore/Drag/DragHandoffRecord.h"
#include "FerrovelNet/DragLink/DragHandoffSendOutcome.h"

namespace ferrovel {

class DragHandoffLinks {
public:
    using RecordCallback = std::function<void(const std::string& peer, const DragHandoffRecord&)>;
    using GestureCallback = std::function<void(const std::string& peer, const DragGestureMessage&)>;
    using PeerLostCallback = std::function<void(const std::string& peer)>;

    virtual ~DragHandoffLinks() = default;

    // Established with a control channel, and the peer advertised native drag handoff.
    virtual bool canSendDragHandoff(const std::string& peer) = 0;
    // Established, and the peer advertised drag gestures (no control channel needed).
    virtual bool canSendDragGesture(const std::string& peer) = 0;
    virtual DragHandoffSendOutcome sendDragHandoffResult(const DragHandoffRecord& record,
                                                         const std::string& peer) = 0;
    virtual DragHandoffSendOutcome sendDragGesture(const DragGestureMessage& message,
                                                   const std::string& peer) = 0;
    // Peers established with a control channel; of them, those that speak gestures, and those that
    // advertised any capability.
    virtual std::set<std::string> gestureLinkedPeers() = 0;
    virtual std::set<std::string> gestureCapablePeers() = 0;
    virtual std::set<std::string> gestureNegotiatedPeers() = 0;
    // Removes the gesture from every link's table without poisoning it.
    virtual void forgetDragGesture(const DragSessionID& gestureID) = 0;

    // Whether any of the three drag callbacks is set.
    virtual bool dragCallbacksOwned() = 0;
    // Sets the handoff, peer-lost and gesture callbacks, in that order; empty ones clear them.
    virtual void setDragCallbacks(RecordCallback onHandoff, PeerLostCallback onPeerLost,
                                  GestureCallback onGesture) = 0;
};

}  // namespace ferrovel

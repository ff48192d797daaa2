#pragma once
// The peer drag handoff transport as the drag owner and the payload host hold it: gesture messages and
// handoff records to one peer, the peer sets the gesture model needs, and the three callbacks through
// which traffic and link loss arrive (on whatever thread delivered them).
#include <functional>
#include <set>

#include "FerrovelCore/Drag/DragGestureMessage.h"
#include "FerrovelCore/Drag/DragHandoffRecord.h"
#include "FerrovelCore/Drag/DragSessionID.h"
#include "FerrovelCore/Geometry/MachineID.h"
#include "FerrovelNet/DragLink/DragHandoffSendOutcome.h"

namespace ferrovel {

class DragHandoffTransporting {
public:
    using RecordHandler = std::function<void(const MachineID&, const DragHandoffRecord&)>;
    using PeerLostHandler = std::function<void(const MachineID&)>;
    using GestureHandler = std::function<void(const MachineID&, const DragGestureMessage&)>;

    virtual ~DragHandoffTransporting() = default;

    // Sends one gesture message; only `sent` means it left.
    virtual DragHandoffSendOutcome sendGesture(const DragGestureMessage& message, const MachineID& peer) = 0;
    // Sends one handoff record on the peer's control channel; never throws.
    virtual DragHandoffSendOutcome sendResult(const DragHandoffRecord& record, const MachineID& peer) = 0;
    // Drops the per-link admission state kept for the gesture.
    virtual void forgetGesture(const DragSessionID& gestureID) = 0;
    // Macs with a gesture-capable link, those advertising the capability, those that negotiated it.
    virtual std::set<MachineID> linkedPeers() = 0;
    virtual std::set<MachineID> capablePeers() = 0;
    virtual std::set<MachineID> negotiatedPeers() = 0;

    virtual void setOnGesture(GestureHandler handler) = 0;
    virtual void setOnRecord(RecordHandler handler) = 0;
    virtual void setOnPeerLost(PeerLostHandler handler) = 0;
};

}  // namespace ferrovel

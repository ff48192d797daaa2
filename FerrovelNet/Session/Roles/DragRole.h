#pragma once
// What a session hands its manager of drags that cross the link: gesture messages, handoffs and notch
// drops.
#include <cstdint>
#include <functional>
#include <string>

#include "FerrovelCore/Wire/ControlMessage.h"

namespace ferrovel {

class PeerSession;

class DragRole {
public:
    using NotchDropPayloadCallback = std::function<void(const std::string& machineID, uint64_t operationID,
                                                        WireNotchDropKind kind, const Bytes& data)>;
    using NotchDropReceiptCallback =
        std::function<void(const std::string& machineID, uint64_t operationID, WireNotchDropReceipt status)>;

    virtual ~DragRole() = default;

    // Applies a gesture message's updates to every other session's gesture table.
    virtual void routeGestureLinkUpdates(const DragGestureMessage& message, const std::string& local,
                                         const std::string& peer, const PeerSession& excluding) = 0;
    virtual void dragHandoff(const std::string& peerMachineID, const DragHandoffRecord& record) = 0;
    virtual void dragGesture(const std::string& peerMachineID, const DragGestureMessage& message) = 0;
    // The link to the peer dropped while it carried live gestures.
    virtual void dragPeerLost(const std::string& peerMachineID) = 0;
    // The callbacks as they are at the moment of the call; an empty one is skipped.
    virtual NotchDropPayloadCallback onNotchDropPayload() = 0;
    virtual NotchDropReceiptCallback onNotchDropReceipt() = 0;
};

}  // namespace ferrovel

#pragma once
// The manager's side of drags across links: gesture messages, handoffs and notch drops handed to the
// owner, and the cancel of an outgoing native-drag representation stream.
#include "FerrovelNet/Manager/ManagerPart.h"
#include "FerrovelNet/Session/Roles/DragRole.h"

namespace ferrovel {

class ManagerDrag : public virtual DragRole, protected virtual ManagerPart {
public:
    // Marks the transfer cancelled in the peer's session and, with a bulk channel, asks the peer to
    // stop; nothing without a session.
    void cancelNativeDragRepresentation(uint64_t transferID, const std::string& peerID);

    void routeGestureLinkUpdates(const DragGestureMessage& message, const std::string& local,
                                 const std::string& peer, const PeerSession& excluding) override;
    void dragHandoff(const std::string& peerMachineID, const DragHandoffRecord& record) override;
    void dragGesture(const std::string& peerMachineID, const DragGestureMessage& message) override;
    void dragPeerLost(const std::string& peerMachineID) override;
    NotchDropPayloadCallback onNotchDropPayload() override;
    NotchDropReceiptCallback onNotchDropReceipt() override;
};

}  // namespace ferrovel

#include "FerrovelNet/Manager/ManagerDrag.h"

#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Manager/ManagerDragHandoff.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

void ManagerDrag::cancelNativeDragRepresentation(uint64_t transferID, const std::string& peerID) {
    if (auto session = core().sessions.session(peerID))
        session->cancelNativeDragRepresentation(transferID);
}

// A message that arrived on one link: its consequences for the other links. A refusal there does not
// undo the message on its own link, which has already admitted it.
void ManagerDrag::routeGestureLinkUpdates(const DragGestureMessage& message, const std::string& local,
                                          const std::string& peer, const PeerSession& excluding) {
    ferrovel::routeGestureLinkUpdates(core(), message, local,
                                      DragGestureAdmissionRouting::Direction::inbound(MachineID(peer)), &excluding);
}

void ManagerDrag::dragHandoff(const std::string& peerMachineID, const DragHandoffRecord& record) {
    core().notify(core().callbacks.onDragHandoff, peerMachineID, record);
}

void ManagerDrag::dragGesture(const std::string& peerMachineID, const DragGestureMessage& message) {
    core().notify(core().callbacks.onDragGesture, peerMachineID, message);
}

void ManagerDrag::dragPeerLost(const std::string& peerMachineID) {
    core().notify(core().callbacks.onDragPeerLost, peerMachineID);
}

DragRole::NotchDropPayloadCallback ManagerDrag::onNotchDropPayload() {
    return core().callbacks.onNotchDropPayload.get();
}

DragRole::NotchDropReceiptCallback ManagerDrag::onNotchDropReceipt() {
    return core().callbacks.onNotchDropReceipt.get();
}

}  // namespace ferrovel

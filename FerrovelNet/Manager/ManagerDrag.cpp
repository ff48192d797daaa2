#include "FerrovelNet/Manager/ManagerDrag.h"

#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

void ManagerDrag::cancelNativeDragRepresentation(uint64_t transferID, const std::string& peerID) {
    if (auto session = core().sessions.session(peerID))
        session->cancelNativeDragRepresentation(transferID);
}

// Routing a gesture's link updates to the other sessions belongs to the drag gesture transport; a
// manager without it routes nothing.
void ManagerDrag::routeGestureLinkUpdates(const DragGestureMessage&, const std::string&, const std::string&,
                                          const PeerSession&) {}

void ManagerDrag::dragHandoff(const std::string& peerMachineID, const DragHandoffRecord& record) {
    if (auto callback = core().callbacks.onDragHandoff.get())
        callback(peerMachineID, record);
}

void ManagerDrag::dragGesture(const std::string& peerMachineID, const DragGestureMessage& message) {
    if (auto callback = core().callbacks.onDragGesture.get())
        callback(peerMachineID, message);
}

DragRole::NotchDropPayloadCallback ManagerDrag::onNotchDropPayload() {
    return core().callbacks.onNotchDropPayload.get();
}

DragRole::NotchDropReceiptCallback ManagerDrag::onNotchDropReceipt() {
    return core().callbacks.onNotchDropReceipt.get();
}

}  // namespace ferrovel

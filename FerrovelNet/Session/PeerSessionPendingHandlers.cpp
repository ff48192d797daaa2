// Entry points of control kinds whose handling has not joined the session yet: the message is
// logged and dropped, and nothing changes. Each topic replaces its entries with the real handler.
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

void PeerSession::reconcileCapabilities(const control::Capabilities&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handleLoginWindowKey(const control::LoginWindowKey&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handleUnpair(const control::Unpair&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handleWakeEndpoints(const control::WakeEndpoints&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handleMeshActivity(const control::MeshActivity&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handleNotchDropPayload(const control::NotchDropPayload&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handleNotchDropReceipt(const control::NotchDropReceipt&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handlePointerLockState(const control::PointerLockState&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handlePeerWillSleep(const control::PeerWillSleep&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handleWakeDisplay(const control::WakeDisplay&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handlePeerWillQuit(const control::PeerWillQuit&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handleLockScreen(const control::LockScreen&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handleSleepNow(const control::SleepNow&) {
    log_.info("control message not handled by this build: dropped");
}

}  // namespace ferrovel

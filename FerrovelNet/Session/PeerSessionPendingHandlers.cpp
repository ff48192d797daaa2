// Entry points of control kinds whose handling has not joined the session yet: the message is
// logged and dropped, and nothing changes. Each topic replaces its entries with the real handler.
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

void PeerSession::dispatchControlMessage(const ControlMessage&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handleControlClaim(const control::ControlClaim&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handleControlRelease(const control::ControlRelease&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handleSessionKeyOffer(const control::SessionKeyOffer&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handleSessionKeyAccept(const control::SessionKeyAccept&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handleMotionEndpoint(const control::MotionEndpoint&) {
    log_.info("control message not handled by this build: dropped");
}

bool PeerSessionCore::noteProbeAck(uint64_t, uint64_t) {
    return false;
}

void PeerSession::reevaluateMotionPath() {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handleDisplaySet(const control::DisplaySet&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handleArrangement(const control::Arrangement&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handleDisplayArrangement(const control::DisplayArrangement&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handleClipboardUpdate(const control::ClipboardUpdate&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handleClipboardRequest(const control::ClipboardRequest&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handleClipboardBundle(const control::ClipboardBundle&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handleClipboardBundleOffer(const control::ClipboardBundleOffer&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handleClipboardBundleV2(const control::ClipboardBundleV2&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handleClipboardBundleOfferV2(const control::ClipboardBundleOfferV2&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handleDragHandoff(const control::DragHandoff&) {
    log_.info("control message not handled by this build: dropped");
}

void PeerSession::handleDragGesture(const control::DragGesture&) {
    log_.info("control message not handled by this build: dropped");
}

}  // namespace ferrovel

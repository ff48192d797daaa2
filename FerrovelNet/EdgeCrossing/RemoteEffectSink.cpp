/*
 * Supplies the do-nothing defaults for the sink's optional effects, so an implementation overrides
 * just those it carries out. Motion injection alone does work here: it forwards to the reliable
 * path, which each concrete sink has to provide.
 */
#include "FerrovelNet/EdgeCrossing/RemoteEffectSink.h"

namespace ferrovel {

std::optional<HeldTransition> RemoteEffectSink::injectRemote(ByteView event, uint32_t, int64_t, int64_t) {
    return injectReliable(event);
}

void RemoteEffectSink::noteMotionLatency(uint64_t) {}
void RemoteEffectSink::setBeingControlled(const std::string&, Point) {}
void RemoteEffectSink::clearBeingControlled(const std::string&) {}
void RemoteEffectSink::controllerExited(ExitReason, const std::string&) {}
// An empty result, rather than a zero point, keeps the default from naming a real position.
std::optional<Point> RemoteEffectSink::heldControlResumeEntry(const std::string&) {
    return std::nullopt;
}
void RemoteEffectSink::setReturnGlow(bool, uint8_t, Point, const std::string&) {}
void RemoteEffectSink::showRemoteJumpSwitcher(const std::string&, const std::string&) {}
void RemoteEffectSink::jumpSwitcherSelected(const std::string&, const std::string&) {}
void RemoteEffectSink::wakeLocalDisplay() {}
void RemoteEffectSink::lockLocalScreen() {}
void RemoteEffectSink::setPointerLockHeld(bool, const std::string&) {}
void RemoteEffectSink::sleepLocalMac() {}

}  // namespace ferrovel

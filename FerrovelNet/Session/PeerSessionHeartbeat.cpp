// The readiness that heartbeats carry, both ways: the token this side sends, the heartbeat that goes
// out at once when its reliable-input channel comes up, and what a peer's report means before the peer
// has been ready on the link.
#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

uint64_t PeerSessionCore::heartbeatToken(bool linkReady, bool displayAsleep, bool inputSharingPaused) {
    uint64_t readiness = linkReady ? 2 : 1;
    uint64_t display = displayAsleep ? 2 : 1;
    uint64_t sharing = inputSharingPaused ? 2 : 1;
    return readiness | (display << 8) | (sharing << 16);
}

std::optional<uint64_t> PeerSessionCore::takeReadinessHeartbeat(uint64_t nowNanos, bool displayAsleep,
                                                                bool inputSharingPaused) {
    if (timerStopped || phase != PeerSessionPhase::session || control == nullptr || !reliableChannelReady() ||
        heartbeatSaidReady == true)
        return std::nullopt;
    heartbeatSaidReady = true;
    lastHeartbeatSendNanos = nowNanos;
    return heartbeatToken(true, displayAsleep, inputSharingPaused);
}

LinkReadiness PeerSessionCore::admitPeerReadiness(LinkReadiness reported) {
    if (reported == LinkReadiness::ready)
        peerSaidReady = true;
    if (reported == LinkReadiness::notReady && !peerSaidReady)
        return LinkReadiness::unknown;
    return reported;
}

void PeerSession::sendReadinessHeartbeat() {
    bool displayAsleep = false;
    bool inputSharingPaused = false;
    if (auto manager = manager_.lock()) {
        displayAsleep = manager->localDisplayAsleep();
        inputSharingPaused = manager->inputSharingPaused();
    }
    uint64_t nowNanos = now();
    auto [token, control] = withLock([&](Core& core) {
        return std::pair{core.takeReadinessHeartbeat(nowNanos, displayAsleep, inputSharingPaused),
                         core.control};
    });
    if (token && control)
        control->send(ControlMessage(control::Heartbeat{*token}));
}

}  // namespace ferrovel

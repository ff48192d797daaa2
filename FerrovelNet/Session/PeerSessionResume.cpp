// Re-advertising this Mac's features on the live control channel, and the refresh after this Mac
// woke from sleep: the link stays, only what the sleep made doubtful is proven again.
#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

void PeerSession::readvertiseCapabilities() {
    uint64_t flags = 0;
    if (auto manager = ownerRole<PairingRole>())
        flags = manager->advertisedCapabilities();
    if (auto control = withLock([](Core& core) { return core.control; }))
        control->send(ControlMessage(control::Capabilities{flags}));
}

void PeerSession::refreshAfterSystemResume() {
    auto [peerID, keyRole] = withLock([](Core& core) { return std::pair{core.peerID, core.peerKeyRole}; });
    // The pin of the key the peer proved on this link.
    auto* pins = keyRole == PeerKeyRole::loginWindow ? cfg_.loginWindowPins.get() : cfg_.pinStore.get();
    bool stillPinned = pins && pins->pinnedPeer(peerID).has_value();
    std::optional<std::string> awdlHost;
    if (cfg_.localAwdlHost)
        awdlHost = cfg_.localAwdlHost();
    uint64_t nowNanos = now();
    auto outcome = withLock([&](Core& core) { return core.resumeRefresh(nowNanos, stillPinned, awdlHost); });
    if (!outcome.refreshed)
        return;
    log_.notice("system resume \u2014 re-proving motion paths (no teardown)");
    reevaluateMotionPath();
    if (outcome.readvertise) {
        sendControl(*outcome.readvertise);
        log_.notice("system resume \u2014 re-advertised motion endpoint (fresh awdl0 address)");
    }
}

}  // namespace ferrovel

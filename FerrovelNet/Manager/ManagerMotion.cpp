#include "FerrovelNet/Manager/ManagerMotion.h"

#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Manager/ManagerStatus.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

namespace {

template <typename Map, typename Value>
bool storeIfChanged(LockedBox<Map>& box, const std::string& key, const Value& value) {
    return box.with([&](Map& map) {
        auto found = map.find(key);
        if (found != map.end() && found->second == value)
            return false;
        map[key] = value;
        return true;
    });
}

}  // namespace

MotionTelemetrySnapshot ManagerMotion::motionTelemetry() {
    std::optional<MotionTelemetrySnapshot> remembered;
    for (const auto& session : core().sessions.sessions()) {
        auto [snapshot, inControl] = session->withLock([](PeerSession::Core& state) {
            bool controlling = state.phase == PeerSessionPhase::session &&
                               (state.controlledBy.has_value() || state.controlOwnership.isRemote());
            return std::pair{state.telemetrySnapshot(), controlling};
        });
        if (!snapshot.connected)
            continue;
        if (inControl)
            return snapshot;
        if (!remembered)
            remembered = snapshot;
    }
    return remembered.value_or(MotionTelemetrySnapshot::idle);
}

MotionTelemetrySnapshot ManagerMotion::motionTelemetry(const std::string& peerMachineID) {
    auto session = core().sessions.session(peerMachineID);
    if (!session)
        return MotionTelemetrySnapshot::idle;
    return session->withLock([](PeerSession::Core& state) { return state.telemetrySnapshot(); });
}

bool ManagerMotion::inputSharingPaused() {
    return core().inputSharingPaused.load();
}

NetworkLinkContext ManagerMotion::localNetworkContext() {
    return core().localNetworkContext.get();
}

void ManagerMotion::setPeerReadiness(LinkReadiness readiness, const std::string& peerMachineID) {
    auto& c = core();
    if (!storeIfChanged(c.tables.readiness, peerMachineID, readiness))
        return;
    auto stored = c.tables.statuses.with([&](auto& statuses) -> std::optional<PeerStatus> {
        auto found = statuses.find(peerMachineID);
        return found == statuses.end() ? std::nullopt : std::optional<PeerStatus>(found->second);
    });
    if (!stored)
        return;
    auto shown = *effectiveStatus(stored, readiness);
    if (!(*stored == PeerStatus::remote && readiness != LinkReadiness::notReady)) {
        auto session = c.sessions.session(peerMachineID);
        if (session && session->withLock([](PeerSession::Core& state) {
                return state.controlHoldDeadlineNanos.has_value();
            }))
            return;
    }
    noteLinkHealth(c, peerMachineID, isEstablished(shown),
                   std::string("peerReadiness=") + linkReadinessName(readiness));
    c.notify(c.callbacks.onStatusChange, peerMachineID, shown);
}

bool ManagerMotion::storePeerDisplayState(PeerDisplayState state, const std::string& peerMachineID) {
    return storeIfChanged(core().tables.displayState, peerMachineID, state);
}

void ManagerMotion::peerDisplayStateChanged(const std::string& peerMachineID, PeerDisplayState state) {
    core().notify(core().callbacks.onPeerDisplayStateChange, peerMachineID, state);
}

bool ManagerMotion::storePeerInputSharing(PeerInputSharingState state, const std::string& peerMachineID) {
    return storeIfChanged(core().tables.inputSharing, peerMachineID, state);
}

void ManagerMotion::peerInputSharingChanged(const std::string& peerMachineID) {
    core().notify(core().callbacks.onPeerInputSharingChanged, peerMachineID);
}

bool ManagerMotion::storePeerNetworkContext(const NetworkLinkContext& context,
                                            const std::string& peerMachineID) {
    return storeIfChanged(core().tables.networkContext, peerMachineID, context);
}

void ManagerMotion::peerNetworkContextChanged(const std::string& peerMachineID,
                                              const NetworkLinkContext& context) {
    core().notify(core().callbacks.onPeerNetworkContextChange, peerMachineID, context);
}

}  // namespace ferrovel

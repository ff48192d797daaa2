#include "FerrovelNet/Manager/ManagerPowerPresence.h"

#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Power/MeshActivityCoordinator.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

bool ManagerPowerPresence::wakeFeatureEnabled() {
    auto provider = core().callbacks.wakeFeatureEnabledProvider.get();
    return provider && provider();
}

std::vector<WireWakeEndpoint> ManagerPowerPresence::localWakeEndpoints() {
    auto provider = core().callbacks.localWakeEndpointsProvider.get();
    return provider ? provider() : std::vector<WireWakeEndpoint>{};
}

std::shared_ptr<WakeEndpointStore> ManagerPowerPresence::wakeEndpointStore() {
    return core().args.wakeEndpointStore;
}

PowerPresenceRole::PeerCallback ManagerPowerPresence::onPeerAnnouncedQuit() {
    return core().callbacks.onPeerAnnouncedQuit.get();
}

std::shared_ptr<MeshActivityCoordinator> ManagerPowerPresence::meshCoordinator() {
    return core().meshCoordinator.get().lock();
}

void ManagerPowerPresence::meshSessionEnded(const std::string& peerMachineID) {
    if (auto coordinator = meshCoordinator())
        coordinator->sessionEnded(peerMachineID);
}

namespace {

void announceToEstablished(ManagerCore& core, const ControlMessage& message) {
    core.sleepAnnouncedAt.set(core.continuousNow());
    for (const auto& session : core.sessions.sessions()) {
        auto control = session->withLock([](PeerSession::Core& state) {
            return state.phase == PeerSessionPhase::session ? state.control : nullptr;
        });
        if (control)
            control->send(message);
    }
}

}  // namespace

void ManagerPowerPresence::broadcastImpendingQuit() {
    announceToEstablished(core(), ControlMessage(control::PeerWillQuit{}));
}

void ManagerPowerPresence::broadcastImpendingSleep() {
    announceToEstablished(core(), ControlMessage(control::PeerWillSleep{}));
}

}  // namespace ferrovel

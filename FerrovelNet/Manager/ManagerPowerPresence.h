#pragma once
// The manager's side of wake, lock, sleep and presence: the wake providers, the peers' endpoint store
// and the mesh activity coordinator.
#include "FerrovelNet/Manager/ManagerPart.h"
#include "FerrovelNet/Session/Roles/PowerPresenceRole.h"

namespace ferrovel {

class ManagerPowerPresence : public virtual PowerPresenceRole, protected virtual ManagerPart {
public:
    bool wakeFeatureEnabled() override;
    std::vector<WireWakeEndpoint> localWakeEndpoints() override;
    std::shared_ptr<WakeEndpointStore> wakeEndpointStore() override;
    PeerCallback onPeerAnnouncedQuit() override;
    std::shared_ptr<MeshActivityCoordinator> meshCoordinator() override;
    void meshSessionEnded(const std::string& peerMachineID) override;

    // This Mac is about to quit or sleep: the announcement is stamped (a lost link then retires
    // instead of redialing) and every established peer is told, whatever it advertises.
    void broadcastImpendingQuit();
    void broadcastImpendingSleep();
};

}  // namespace ferrovel

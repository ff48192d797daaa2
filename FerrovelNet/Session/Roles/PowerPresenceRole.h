#pragma once
// What a session asks of its manager about wake, lock, sleep and the peer's presence in the mesh.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FerrovelCore/Wire/ControlMessage.h"

namespace ferrovel {

class MeshActivityCoordinator;
class WakeEndpointStore;

class PowerPresenceRole {
public:
    using PeerCallback = std::function<void(const std::string& machineID)>;

    virtual ~PowerPresenceRole() = default;

    // Wake-on-LAN: whether this Mac offers it, its own endpoints, the store of the peers' endpoints and
    // the filing of a peer's endpoints under its pin.
    virtual bool wakeFeatureEnabled() = 0;
    virtual std::vector<WireWakeEndpoint> localWakeEndpoints() = 0;
    virtual std::shared_ptr<WakeEndpointStore> wakeEndpointStore() = 0;
    virtual void storePeerWakeEndpoints(const std::vector<WireWakeEndpoint>& endpoints,
                                        const std::string& peerMachineID) = 0;
    // Lock and sleep requests: the manager's decision from the user's consent, the screen state and the
    // recent request and control stamps.
    virtual bool shouldHonorLockRequest(const std::string& from, bool peerAdvertised, bool controlling) = 0;
    virtual bool shouldHonorSleepRequest(const std::string& from, bool peerAdvertised, bool controlling) = 0;
    // The callback as it is at the moment of the call; an empty one is skipped.
    virtual PeerCallback onPeerAnnouncedQuit() = 0;
    // The mesh activity coordinator while it lives, and telling it that the link to the peer ended.
    virtual std::shared_ptr<MeshActivityCoordinator> meshCoordinator() = 0;
    virtual void meshSessionEnded(const std::string& peerMachineID) = 0;
};

}  // namespace ferrovel

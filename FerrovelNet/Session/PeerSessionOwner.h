#pragma once
// The members of the peer session manager that a session calls. The manager implements it; tests use
// a recording owner. Sessions hold their owner weakly and read its callbacks at the moment they call.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelCore/Mesh/MeshSettingsDocument.h"
#include "FerrovelCore/Wire/WireClipboard.h"
#include "FerrovelCore/Wire/WireDisplay.h"
#include "FerrovelNet/Manager/PeerStatus.h"
#include "FerrovelNet/Session/SessionConfig.h"

namespace ferrovel {

class MeshActivityCoordinator;
class PeerSession;
class UnpairTombstoneBook;
class WakeEndpointStore;

class PeerSessionOwner {
public:
    virtual ~PeerSessionOwner() = default;

    // The outermost lock of the system: ready handling, loss routing, status publication, control
    // dispatch, retirement and stopping run inside it. Never taken while a session lock is held.
    virtual std::recursive_mutex& lifeCycleLock() = 0;
    // Whether the registry holds this very session object, under any machine ID.
    virtual bool registryHolds(const PeerSession& session) = 0;
    // The configuration a session is created with (the manager's values at this moment).
    virtual SessionConfig sessionConfig() = 0;

    // Publishes a status for a current session only.
    virtual void sessionDidChangeStatus(PeerStatus status, const std::string& peerMachineID,
                                        const std::shared_ptr<PeerSession>& session) = 0;
    virtual void retireSession(const std::shared_ptr<PeerSession>& session,
                               const std::string& peerMachineID) = 0;
    // The session's channels were torn down or replaced.
    virtual void peerChannelReset(const std::string& peerMachineID) = 0;

    // Dial cycle notes: a control dial started (one more redial in the link health, a new dial-answer
    // cycle), and the current dial reached control-ready.
    virtual void noteDialStarted(const std::string& peerMachineID) = 0;
    virtual void noteControlReady(const std::string& peerMachineID) = 0;

    // This Mac's capability flags as sent in `capabilities`.
    virtual uint64_t advertisedCapabilities() = 0;

    // ---- dispatch, control ownership, loss and teardown ----
    // ---- end dispatch, control ownership, loss and teardown ----

    // ---- pairing, capabilities, login-window key, unpair, power and presence ----
    // Callbacks are handed out as they are at the moment of the call; an empty one is skipped.
    using PeerCallback = std::function<void(const std::string& machineID)>;
    using NotchDropPayloadCallback = std::function<void(const std::string& machineID, uint64_t operationID,
                                                        WireNotchDropKind kind, const Bytes& data)>;
    using NotchDropReceiptCallback =
        std::function<void(const std::string& machineID, uint64_t operationID, WireNotchDropReceipt status)>;

    // Wake-on-LAN: whether this Mac offers it, its own endpoints, the store of the peers' endpoints and
    // the filing of a peer's endpoints under its pin.
    virtual bool wakeFeatureEnabled() = 0;
    virtual std::vector<WireWakeEndpoint> localWakeEndpoints() = 0;
    virtual std::shared_ptr<WakeEndpointStore> wakeEndpointStore() = 0;
    virtual void storePeerWakeEndpoints(const std::vector<WireWakeEndpoint>& endpoints,
                                        const std::string& peerMachineID) = 0;

    // The mesh: the shared settings to offer a peer (none without a provider), the activity
    // coordinator while it lives, this Mac's pin roster, and the screen registry and layouts.
    virtual std::optional<MeshSettingsDocument> meshSettingsSnapshot() = 0;
    virtual std::shared_ptr<MeshActivityCoordinator> meshCoordinator() = 0;
    virtual std::set<std::string> pinnedMachineIDs() = 0;
    virtual std::vector<WireMeshPeer> currentMeshRoster() = 0;
    virtual void broadcastMeshRoster() = 0;
    // Under the registry's lock, drops the peer's screen identities and displays; true when either
    // existed.
    virtual bool removePeerScreenEntries(const std::string& peerMachineID) = 0;
    virtual void refreshMeshConfiguration() = 0;
    virtual void forgetLayoutMemory(const std::string& machineID) = 0;

    // The login-window key to announce to this peer: none when the key is withheld (nothing is sent),
    // else its fingerprint, empty when no key is set or the peer may not use it (which withdraws it).
    virtual std::optional<Bytes> loginWindowKeyAnnouncement(const std::string& peerMachineID) = 0;

    virtual PeerCallback onPeerUnpaired() = 0;
    virtual PeerCallback onPeerAnnouncedQuit() = 0;
    virtual PeerCallback onPairingRefusedByPeer() = 0;
    virtual NotchDropPayloadCallback onNotchDropPayload() = 0;
    virtual NotchDropReceiptCallback onNotchDropReceipt() = 0;

    // Lock and sleep requests: whether this Mac drives the peer right now, and the manager's decision
    // from the user's consent, the screen state and the recent request and control stamps.
    virtual bool isDriving(const std::string& peerMachineID) = 0;
    virtual bool shouldHonorLockRequest(const std::string& from, bool peerAdvertised, bool controlling) = 0;
    virtual bool shouldHonorSleepRequest(const std::string& from, bool peerAdvertised, bool controlling) = 0;

    // Pairing: the tombstones of earlier unpairs (none when not kept), a snapshot of the registered
    // sessions, and moving a session that finished pairing to the verified machine ID.
    virtual std::shared_ptr<UnpairTombstoneBook> unpairTombstones() = 0;
    virtual std::vector<std::shared_ptr<PeerSession>> registeredSessions() = 0;
    virtual void adoptPinVerifiedSession(const std::shared_ptr<PeerSession>& session, const std::string& from,
                                         const std::string& as) = 0;
    // ---- end pairing, capabilities, login-window key, unpair, power and presence ----

    // ---- motion path, input and the tick ----
    // ---- end motion path, input and the tick ----

    // ---- arrangement ----
    // ---- end arrangement ----

    // ---- clipboard and drag ----
    // ---- end clipboard and drag ----

    // ---- bulk and drive channels ----
    // ---- end bulk and drive channels ----
};

}  // namespace ferrovel

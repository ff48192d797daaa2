#pragma once
// The members of the peer session manager that a session calls. The manager implements it; tests use
// a recording owner. Sessions hold their owner weakly and read its callbacks at the moment they call.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "FerrovelCore/Wire/NetworkLinkContext.h"
#include "FerrovelCore/Clipboard/ClipboardPolicy.h"
#include "FerrovelCore/Geometry/Display.h"
#include "FerrovelCore/Geometry/LayoutPlacement.h"
#include "FerrovelCore/Mesh/ScreenID.h"
#include "FerrovelCore/Wire/ControlMessage.h"
#include <functional>
#include <set>

#include "FerrovelCore/Mesh/MeshSettingsDocument.h"
#include "FerrovelCore/Wire/WireClipboard.h"
#include "FerrovelCore/Wire/WireDisplay.h"
#include "FerrovelNet/Manager/PeerStatus.h"
#include "FerrovelNet/Mesh/MeshArrangementCoordinator.h"
#include "FerrovelNet/Mesh/MeshScreenRegistry.h"
#include "FerrovelNet/Session/PeerSessionCore.h"

#include "FerrovelCore/Mesh/MeshSettingsSyncEngine.h"

#include "FerrovelCore/Bulk/BulkRecord.h"
#include "FerrovelNet/Session/BulkSendOutcome.h"
#include "FerrovelNet/Session/SessionConfig.h"

namespace ferrovel {

class DragBulkReceiveRegistry;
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
    // Dispatch. The peer answered on its control channel in the current dial cycle.
    virtual void noteControlFrameReceived(const std::string& peerMachineID) = 0;
    // The heartbeat's three states. The two stores answer whether the stored value changed; the
    // change notices invoke the manager's callbacks when set.
    virtual void setPeerReadiness(LinkReadiness readiness, const std::string& peerMachineID) = 0;
    virtual bool storePeerDisplayState(PeerDisplayState state, const std::string& peerMachineID) = 0;
    virtual void peerDisplayStateChanged(const std::string& peerMachineID, PeerDisplayState state) = 0;
    virtual bool storePeerInputSharing(PeerInputSharingState state, const std::string& peerMachineID) = 0;
    virtual void peerInputSharingChanged(const std::string& peerMachineID) = 0;
    // Replaces the peer's network context; false (nothing stored) when it equals the stored one.
    virtual bool storePeerNetworkContext(const NetworkLinkContext& context,
                                         const std::string& peerMachineID) = 0;
    virtual void peerNetworkContextChanged(const std::string& peerMachineID,
                                           const NetworkLinkContext& context) = 0;
    // The mesh arrangement coordinator's decision on a received document, carrying it out, and the
    // repair of this Mac's own seats that follows.
    virtual MeshArrangementCoordinator::Effect receiveMeshDocument(const MeshArrangement& document,
                                                                   const std::string& from) = 0;
    virtual void performMeshEffect(const MeshArrangementCoordinator::Effect& effect) = 0;
    virtual void repairOwnMeshSeats() = 0;
    // The settings callback's effect for a received document (none when no callback is set), and
    // sending it to the capable peers.
    virtual MeshSettingsSyncEngine::Effect meshSettingsReceived(const MeshSettingsDocument& document,
                                                                const std::string& peerMachineID) = 0;
    virtual void sendMeshSettingsDocument(const MeshSettingsSyncEngine::Effect& effect) = 0;
    // The peer's screen identities replace its earlier ones in the mesh screen registry.
    virtual void storePeerScreenIdentities(const std::string& peerMachineID,
                                           const std::vector<WireScreenIdentity>& identities) = 0;
    virtual void refreshMeshConfiguration() = 0;
    virtual void receiveMeshRoster(const std::vector<WireMeshPeer>& peers, const std::string& from) = 0;
    // Invokes the clipboard offer callback when set.
    virtual void clipboardOffer(const std::string& peerMachineID, uint64_t offerID,
                                const std::vector<WireClipboardFileMeta>& files) = 0;

    // Control ownership. One lock per manager that serialises the scans across its sessions; taken
    // inside the life-cycle lock and before any session lock.
    virtual std::recursive_mutex& controlRoleLock() = 0;
    // Every session the registry holds, each once.
    virtual std::vector<std::shared_ptr<PeerSession>> registeredSessions() = 0;
    // True when this Mac refuses to be controlled now (suspend latch set, not only by the screen lock).
    virtual bool localClaimRejection() = 0;
    virtual bool screenLocked() = 0;
    // The reason byte of the last suspension (1 screen lock, 2 display sleep; 0 when none).
    virtual uint8_t lastSuspendReason() = 0;
    virtual bool localDisplayAsleep() = 0;
    virtual void clearControlSuspendLatch() = 0;
    // The last suspension came from the screen lock and the screen is still locked.
    virtual bool screenLockSuspendApplies() = 0;
    // Records the manager's now as the last time this Mac controlled the peer.
    virtual void noteLastControlling(const std::string& peerMachineID) = 0;

    // Loss and teardown.
    // Another session is registered under the machine ID.
    virtual bool isSuperseded(const PeerSession& session, const std::string& peerMachineID) = 0;
    // Age of this Mac's own sleep announcement; none when there is none (or it expired).
    virtual std::optional<int64_t> localSleepAnnouncementAgeSeconds() = 0;
    virtual bool peerHasRecentlyDialedUs(const std::string& peerMachineID) = 0;
    // Closes the current dial cycle; true when the peer has been silent for more than 2 cycles.
    virtual bool foldDialAnswer(const std::string& peerMachineID) = 0;
    virtual bool autoDialSuppressedByOneWayPin(const std::string& peerMachineID) = 0;
    // Forgets the peer's status unless another session is registered under the machine ID.
    virtual void clearStatus(const std::string& peerMachineID,
                             const std::shared_ptr<PeerSession>& session) = 0;
    // A registered session other than `except` is keyed by, or controlled by, the machine ID.
    virtual bool isControllerHeldElsewhere(const std::string& machineID, const PeerSession& except) = 0;
    // Fails every drag payload transfer registered for the peer ("session teardown"), telling each
    // waiting receiver once.
    virtual void failDragBulkReceives(const std::string& peerMachineID) = 0;
    // Tells the mesh activity coordinator, when there is one, that the link to the peer ended.
    virtual void meshSessionEnded(const std::string& peerMachineID) = 0;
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

    // Pairing: the tombstones of earlier unpairs (none when not kept), and moving a session that finished pairing to the verified machine ID.
    virtual std::shared_ptr<UnpairTombstoneBook> unpairTombstones() = 0;
    virtual void adoptPinVerifiedSession(const std::shared_ptr<PeerSession>& session, const std::string& from,
                                         const std::string& as) = 0;
    // ---- end pairing, capabilities, login-window key, unpair, power and presence ----

    // ---- motion path, input and the tick ----
    // What the heartbeat tells the peer about this Mac (with localDisplayAsleep), and the network it is on.
    virtual bool inputSharingPaused() = 0;
    virtual NetworkLinkContext localNetworkContext() = 0;
    // ---- end motion path, input and the tick ----

    // ---- arrangement ----
    // This Mac's displays as the manager last learned them (empty when it knows none).
    virtual std::vector<Display> localDisplays() = 0;
    // This Mac's screen identities from the mesh screen registry (empty when it holds none).
    virtual std::vector<WireScreenIdentity> localScreenIdentities() = 0;
    // Records a peer's display set in the mesh screen registry, under the registry's lock.
    virtual void recordPeerDisplays(const std::string& peerMachineID,
                                    const std::vector<WireDisplay>& displays) = 0;
    // The first seat of a peer with nothing stored; may be called with a session lock held.
    virtual PeerSessionCore::FirstRunSeat firstRunOffset(const std::string& peerMachineID,
                                                         const std::vector<Display>& displays) = 0;
    // The mesh arrangement coordinator, when the manager has one.
    virtual std::shared_ptr<MeshArrangementCoordinator> meshArrangementCoordinator() = 0;
    virtual std::unordered_map<ScreenID, uint32_t> meshDisplayRefsByScreenID() = 0;
    // The pair placement a session installed (the manager's onArrangementApplied, when set).
    virtual void arrangementApplied(const std::string& peerMachineID, const LayoutPlacement& placement) = 0;
    // ---- end arrangement ----

    // ---- clipboard and drag ----
    // The manager's clipboard and drag callbacks; each does nothing when the manager has none set.
    virtual void clipboardUpdate(const std::string& peerMachineID, const std::string& uti, const Bytes& data,
                                 bool concealed) = 0;
    virtual void clipboardRequest(const std::string& peerMachineID, uint64_t offerID, uint32_t fileIndex,
                                  uint64_t offset) = 0;
    virtual void clipboardBundle(const std::string& peerMachineID, uint64_t sequence,
                                 const std::vector<WireClipboardTextRep>& representations) = 0;
    virtual void clipboardBundleOffer(const std::string& peerMachineID, uint64_t sequence, uint64_t bundleID,
                                      const std::vector<WireClipboardBundleMeta>& metas) = 0;
    virtual void clipboardBundleV2(const std::string& peerMachineID, uint64_t sequence,
                                   const std::vector<WireClipboardTextRepV2>& representations) = 0;
    virtual void clipboardBundleOfferV2(const std::string& peerMachineID, uint64_t sequence,
                                        uint64_t bundleID,
                                        const std::vector<WireClipboardBundleMetaV2>& metas) = 0;
    // The user's clipboard direction; none when the manager has no provider.
    virtual std::optional<ClipboardDirection> clipboardDirection() = 0;
    // An outbound clipboard batch that a newer one superseded.
    virtual void bulkCanceled(const std::string& peerMachineID, uint64_t batchID) = 0;
    // Applies a gesture message's updates to every other session's gesture table.
    virtual void routeGestureLinkUpdates(const DragGestureMessage& message, const std::string& local,
                                         const std::string& peer, const PeerSession& excluding) = 0;
    virtual void dragHandoff(const std::string& peerMachineID, const DragHandoffRecord& record) = 0;
    virtual void dragGesture(const std::string& peerMachineID, const DragGestureMessage& message) = 0;
    // ---- end clipboard and drag ----

    // ---- bulk and drive channels ----
    // The drag payload registry shared by all sessions; inbound bulk records are offered to it first.
    virtual std::shared_ptr<DragBulkReceiveRegistry> dragBulkRegistry() = 0;
    // The folder for received bulk files: the receive-root function's answer when it is set, else
    // the default folder.
    virtual std::filesystem::path bulkReceiveRoot() = 0;
    // The folder for pulled clipboard files, when the manager has one.
    virtual std::optional<std::filesystem::path> clipboardPullRoot() = 0;
    // Whether an inbound transfer may be accepted (true when the manager sets no policy).
    virtual bool shouldAcceptBulk(BulkOrigin origin, uint64_t totalBytes, bool isPull) = 0;
    virtual void bulkReceived(const std::string& peerID, const std::filesystem::path& url,
                              const std::string& uti, BulkOrigin origin, uint64_t pullOfferID,
                              uint32_t pullFileIndex, uint64_t batchID, uint32_t batchCount,
                              uint32_t batchIndex) = 0;
    virtual void bulkReceiveProgress(const std::string& peerID, uint64_t transferID, uint64_t batchID,
                                     uint64_t received, uint64_t total, uint64_t pullOfferID,
                                     uint32_t pullFileIndex) = 0;
    virtual void bulkFailed(const std::string& peerID, uint64_t transferID, const std::string& reason,
                            uint64_t batchID, BulkOrigin origin, uint64_t pullOfferID,
                            uint32_t pullFileIndex) = 0;
    virtual void bulkSendProgress(const std::string& peerID, uint64_t transferID, uint64_t batchID,
                                  uint64_t sent, uint64_t total) = 0;
    virtual void bulkSendTerminal(const PeerOperationKey& key, const BulkSendTerminal& terminal) = 0;
    // ---- end bulk and drive channels ----
};

// ---- arrangement ----
// The first-run seat of a peer beside this Mac's displays and the other first-run peers, for the manager's
// firstRunOffset: `registry` is the manager's screen registry as read under its lock, `seats` its
// first-run seats, held under their own lock by the caller. A seat that is not finite asks to tile and is
// not remembered.
PeerSessionCore::FirstRunSeat firstRunSeat(const std::string& peerMachineID,
                                           const std::vector<Display>& displays,
                                           const MeshScreenRegistry& registry,
                                           std::map<std::string, Point>& seats);
// ---- end arrangement ----

}  // namespace ferrovel

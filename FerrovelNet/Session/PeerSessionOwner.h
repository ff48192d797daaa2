#pragma once
// The members of the peer session manager that a session calls. The manager implements it; tests use
// a recording owner. Sessions hold their owner weakly and read its callbacks at the moment they call.
#include <cstdint>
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
#include "FerrovelNet/Manager/PeerStatus.h"
#include "FerrovelNet/Mesh/MeshArrangementCoordinator.h"
#include "FerrovelNet/Mesh/MeshScreenRegistry.h"
#include "FerrovelNet/Session/PeerSessionCore.h"
#include "FerrovelNet/Session/SessionConfig.h"

namespace ferrovel {

class PeerSession;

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
    // ---- end pairing, capabilities, login-window key, unpair, power and presence ----

    // ---- motion path, input and the tick ----
    // Whether another session now stands for this peer, so this one may go quietly.
    virtual bool isSuperseded(const PeerSession& session, const std::string& peerMachineID) = 0;
    // What the heartbeat tells the peer about this Mac, and the network it is on.
    virtual bool localDisplayAsleep() = 0;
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
    // Recomputes the mesh configuration after a peer's display set was recorded.
    virtual void refreshMeshConfiguration() = 0;
    // The first seat of a peer with nothing stored; may be called with a session lock held.
    virtual PeerSessionCore::FirstRunSeat firstRunOffset(const std::string& peerMachineID,
                                                         const std::vector<Display>& displays) = 0;
    // The mesh arrangement coordinator, when the manager has one.
    virtual std::shared_ptr<MeshArrangementCoordinator> meshArrangementCoordinator() = 0;
    virtual std::unordered_map<ScreenID, uint32_t> meshDisplayRefsByScreenID() = 0;
    virtual void performMeshEffect(const MeshArrangementCoordinator::Effect& effect) = 0;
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

#pragma once
// The one object through which the application reaches every paired Mac: the registry of peer
// sessions and, as one part per role, everything a session asks of its owner. Made by make, never
// subclassed; construction starts nothing (no listener, timer or dial).
//
// Locks, outermost first: the life-cycle lock (recursive), the control-role lock, one session's lock,
// then the registry lock or one leaf box. No callback runs under a box lock; callbacks raised by a
// registration, a retirement or a status clear run with the life-cycle lock held.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelNet/Manager/ManagerAdmission.h"
#include "FerrovelNet/Manager/ManagerAnnouncements.h"
#include "FerrovelNet/Manager/ManagerArrangement.h"
#include "FerrovelNet/Manager/ManagerBulk.h"
#include "FerrovelNet/Manager/ManagerClipboard.h"
#include "FerrovelNet/Manager/ManagerClipboardBroadcast.h"
#include "FerrovelNet/Manager/ManagerConsent.h"
#include "FerrovelNet/Manager/ManagerControlOwnership.h"
#include "FerrovelNet/Manager/ManagerControlRequests.h"
#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Manager/ManagerDialing.h"
#include "FerrovelNet/Manager/ManagerDrag.h"
#include "FerrovelNet/Manager/ManagerDrive.h"
#include "FerrovelNet/Manager/ManagerDragHandoff.h"
#include "FerrovelNet/Manager/ManagerInputRouting.h"
#include "FerrovelNet/Manager/ManagerLifeCycle.h"
#include "FerrovelNet/Manager/ManagerLayoutMemory.h"
#include "FerrovelNet/Manager/ManagerMesh.h"
#include "FerrovelNet/Manager/ManagerMeshArrangement.h"
#include "FerrovelNet/Manager/ManagerMotion.h"
#include "FerrovelNet/Manager/ManagerPairing.h"
#include "FerrovelNet/Manager/ManagerPairingConfirmation.h"
#include "FerrovelNet/Manager/ManagerPowerPresence.h"
#include "FerrovelNet/Manager/ManagerRetirement.h"
#include "FerrovelNet/Manager/ManagerShutdown.h"
#include "FerrovelNet/Manager/ManagerStatus.h"
#include "FerrovelNet/Manager/ManagerTransfers.h"
#include "FerrovelNet/Session/PeerSessionOwner.h"
#include "FerrovelNet/EdgeCrossing/RemoteInputRouting.h"
#include "FerrovelNet/Reachability/ReachabilitySessionManager.h"

namespace ferrovel {

class PeerSessionManager final : public PeerSessionOwner,
                                 public virtual ManagerLifeCycle,
                                 public ManagerAdmission,
                                 public ManagerDialing,
                                 public ManagerRetirement,
                                 public ManagerControlOwnership,
                                 public ManagerControlRequests,
                                 public ManagerPairing,
                                 public ManagerPowerPresence,
                                 public ManagerMotion,
                                 public ManagerInputRouting,
                                 public ManagerArrangement,
                                 public ManagerMesh,
                                 public ManagerMeshArrangement,
                                 public ManagerLayoutMemory,
                                 public ManagerClipboard,
                                 public ManagerClipboardBroadcast,
                                 public ManagerTransfers,
                                 public ManagerDrag,
                                 public ManagerDragHandoff,
                                 public ManagerBulk,
                                 public ManagerStatus,
                                 public ManagerPairingConfirmation,
                                 public ManagerDrive,
                                 public ManagerConsent,
                                 public ManagerAnnouncements,
                                 public ManagerShutdown,
                                 public ReachabilitySessionManager,
                                 public RemoteInputRouting,
                                 public std::enable_shared_from_this<PeerSessionManager> {
public:
    // Empty jitter, now and continuousNow take a uniform double in [0, 1) and the factory clock's
    // uptime and continuous time; an empty localAwdlHost reads this Mac's awdl0 address.
    static std::shared_ptr<PeerSessionManager> make(
        std::string selfMachineID, std::string selfDeviceName, Bytes selfPublicKey,
        TLSFingerprint selfFingerprint, std::optional<platform::TlsLocalIdentity> identity,
        std::shared_ptr<PinStore> pinStore, std::shared_ptr<PinStore> loginWindowPins,
        std::shared_ptr<UnpairTombstoneBook> unpairTombstones,
        std::shared_ptr<MeshIntroductionLedger> introductionLedger,
        std::shared_ptr<ArrangementStore> arrangementStore,
        std::shared_ptr<WakeEndpointStore> wakeEndpointStore,
        std::shared_ptr<MeshLayoutMemoryStore> layoutMemoryStore, std::shared_ptr<RemoteEffectSink> sink,
        std::function<double()> jitter, std::function<uint64_t()> now,
        std::function<uint64_t()> continuousNow, std::function<std::optional<std::string>()> localAwdlHost,
        std::shared_ptr<platform::DispatchQueueFactory> queues, std::shared_ptr<platform::Network> network);

    PeerSessionManager(const PeerSessionManager&) = delete;
    PeerSessionManager& operator=(const PeerSessionManager&) = delete;

    // Every callback and provider, each with its own get and set.
    ManagerCallbacks& callbacks() { return core_.callbacks; }
    const std::string& selfMachineIDValue() const { return core_.args.selfMachineID; }
    std::shared_ptr<UnpinnedPairingRegistry> unpinnedPairings() const { return core_.unpinnedPairings; }
    std::shared_ptr<platform::DispatchQueue> layoutMemoryQueue() const { return core_.layoutMemoryQueue; }

    // Ends the manager at exit: admission stops, then every session stops and the queues drain.
    // Nothing of the manager runs once it returns; safe to call twice.
    void stop();

    using ManagerDrag::cancelNativeDragRepresentation;
    using ManagerMotion::motionTelemetry;

    // ---- the manager as the reachability upkeep sees it; each forwards to the part that answers
    // (ManagerReachabilityLinks.cpp) ----
    std::optional<double> localSleepAnnouncementAgeSeconds() override;
    bool peerHasRecentlyDialedUs(const std::string& peerMachineID) override;
    void connect(const std::string& peerMachineID, const platform::NetworkEndpoint& control,
                 const std::optional<platform::NetworkEndpoint>& direct) override;
    void disconnect(const std::string& peerMachineID) override;
    std::optional<PeerStatus> localStatus(const std::string& peerMachineID) override;
    void reconnectRediscovered(const std::string& peerMachineID, const platform::NetworkEndpoint& control,
                               const std::optional<platform::NetworkEndpoint>& direct) override;
    bool isSessionUnresponsive(const std::string& peerMachineID, uint64_t olderThanNanos) override;
    bool controlDialInFlight(const std::string& peerMachineID) override;
    bool autoDialSuppressedByOneWayPin(const std::string& peerMachineID) override;
    bool pairingUnderWay(const std::string& peerMachineID) override;
    void sendWakeDisplay(const std::string& peerMachineID) override;
    OneWayPinDetector::Outcome troubleOutcome(const std::string& peerMachineID) override;
    void publishLocalWakeEndpoints() override;
    std::optional<LayoutPlacement> currentPlacement(const std::string& peerMachineID) override;
    MeshReachability::Verdict meshReachabilityVerdict() override;
    MeshArrangementCoordinator::ReachabilityFix fixMeshLayoutForReachability() override;
    bool commitMeshSeat(const ScreenID& screenID, Point point) override;

    // ---- the manager as the remote control sink sees it (ManagerRemoteInputLinks.cpp) ----
    void routeOutgoingInput(const std::string& peerMachineID, const Bytes& event, bool mustDeliver) override;
    void localInputReclaim(const std::string& peerMachineID) override;

private:
    explicit PeerSessionManager(PeerSessionManagerArguments arguments);
    ManagerCore& core() override { return core_; }
    std::shared_ptr<PeerSessionOwner> sessionOwner() override { return shared_from_this(); }

    ManagerCore core_;
};

}  // namespace ferrovel

#pragma once
// What every part of the session manager shares: this Mac's identity and stores, the runtime, the
// two outer locks, the registry, the callbacks, the per-peer tables and the small state boxes. Built
// once by the manager and reached by its parts; it starts nothing.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "FerrovelCore/Geometry/Display.h"
#include "FerrovelCore/Mesh/MeshLayoutMemoryEngine.h"
#include "FerrovelCore/Wire/NetworkLinkContext.h"
#include "FerrovelNet/Manager/LockedBox.h"
#include "FerrovelNet/Manager/ManagerCallbacks.h"
#include "FerrovelNet/Manager/SessionRegistry.h"
#include "FerrovelNet/Mesh/MeshArrangementCoordinator.h"
#include "FerrovelNet/Mesh/MeshScreenRegistry.h"
#include "FerrovelNet/Status/LinkHealth.h"
#include "FerrovelNet/Status/PeerStatus.h"
#include "FerrovelNet/Support/CallbackDeferringLock.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
#include "FerrovelSecurityTransport/Trust/TrustStore.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Network/Network.h"
#include "platform/Network/Tls.h"

namespace ferrovel {

class ArrangementStore;
class DragBulkReceiveRegistry;
class InboundAcceptor;
class MeshIntroductionLedger;
class MeshActivityCoordinator;
class MeshLayoutMemoryStore;
class RemoteEffectSink;
class UnpairTombstoneBook;
class UnpinnedPairingRegistry;
class WakeEndpointStore;

// What the manager is made with, in the order its owner passes them.
struct PeerSessionManagerArguments {
    std::string selfMachineID;
    std::string selfDeviceName;
    Bytes selfPublicKey;
    TLSFingerprint selfFingerprint;
    std::optional<platform::TlsLocalIdentity> identity;
    std::shared_ptr<PinStore> pinStore;
    std::shared_ptr<PinStore> loginWindowPins;
    std::shared_ptr<UnpairTombstoneBook> unpairTombstones;
    // Without one no introduced Mac is adopted: its introducer could not be recorded.
    std::shared_ptr<MeshIntroductionLedger> introductionLedger;
    std::shared_ptr<ArrangementStore> arrangementStore;
    std::shared_ptr<WakeEndpointStore> wakeEndpointStore;
    std::shared_ptr<MeshLayoutMemoryStore> layoutMemoryStore;
    std::shared_ptr<RemoteEffectSink> sink;
    // Empty: a uniform double in [0, 1), the factory clock's uptime and continuous time.
    std::function<double()> jitter;
    std::function<uint64_t()> now;
    std::function<uint64_t()> continuousNow;
    // Empty: this Mac's awdl0 link-local address, or none.
    std::function<std::optional<std::string>()> localAwdlHost;
    std::shared_ptr<platform::DispatchQueueFactory> queues;
    std::shared_ptr<platform::Network> network;
};

// The per-peer tables, each a leaf box.
struct PeerTables {
    LockedBox<std::unordered_map<std::string, PeerStatus>> statuses;
    LockedBox<std::unordered_map<std::string, LinkHealth>> linkHealth;
    LockedBox<std::unordered_map<std::string, LinkReadiness>> readiness;
    LockedBox<std::unordered_map<std::string, PeerDisplayState>> displayState;
    LockedBox<std::unordered_map<std::string, NetworkLinkContext>> networkContext;
    LockedBox<std::unordered_map<std::string, PeerInputSharingState>> inputSharing;
    LockedBox<std::unordered_map<std::string, uint64_t>> lastControllingAt;
};

// The screen registry and the first-run seats, read and written together.
struct MeshScreens {
    MeshScreenRegistry registry;
    std::map<std::string, Point> firstRunSeats;
};

// One peer's dial cycles, for noticing a peer that takes this Mac's pinned dial and never answers. A
// missing entry reads as all false, zero and none.
struct DialAnswerState {
    bool reachedControlReady = false;   // the current cycle brought the control channel to ready
    bool receivedControlFrame = false;  // the peer sent a control frame during the current cycle
    int consecutiveSilentCycles = 0;    // ready cycles in a row without a frame
    std::optional<uint64_t> lastDialNanos;
};

// When this Mac last obeyed one kind of peer request (continuous clock). A decision holds the mutex
// from its first check to the stamp, so two racing requests obey at most one.
struct RequestInstantBox {
    std::mutex mutex;
    std::optional<uint64_t> at;
};

// The login-window identity this Mac announces, and the machines allowed to use it.
struct LoginWindowAnnouncement {
    std::optional<TLSFingerprint> fingerprint;
    std::set<std::string> allowed;
};

class ManagerCore {
public:
    static constexpr int maxConcurrentInboundPairings = 4;
    static constexpr uint64_t unpinnedPairingLifetimeNanos = 180'000'000'000ull;
    static constexpr int64_t dragBulkMaxConcurrentPerPeer = 16;
    static constexpr uint64_t dragBulkStallTimeoutNanos = 30'000'000'000ull;
    static constexpr uint64_t dragBulkSweepIntervalNanos = 1'000'000'000ull;
    static constexpr uint64_t layoutMemoryWindowNanos = 4'000'000'000ull;
    static constexpr const char* layoutMemoryQueueLabel = "app.ferrovel.mesh.layout-memory";
    static constexpr const char* farewellQueueLabel = "app.ferrovel.unpair.farewell";

    explicit ManagerCore(PeerSessionManagerArguments arguments);
    ManagerCore(const ManagerCore&) = delete;
    ManagerCore& operator=(const ManagerCore&) = delete;

    // Calls the owner's callback in box with args: at once, or, while this thread holds the life-cycle
    // lock, after its outermost release (the arguments are copied only then).
    template <typename Callback, typename... Args>
    void notify(const LockedBox<Callback>& box, Args&&... args) {
        auto callback = box.get();
        if (!callback)
            return;
        if (!lifeCycleLock.heldByThisThread()) {
            callback(std::forward<Args>(args)...);
            return;
        }
        lifeCycleLock.callAfterRelease(
            [callback = std::move(callback), ... copies = std::decay_t<Args>(std::forward<Args>(args))]() {
                callback(copies...);
            });
    }

    const PeerSessionManagerArguments args;
    const std::function<double()> jitter;
    const std::function<uint64_t()> now;
    const std::function<uint64_t()> continuousNow;
    const std::function<std::optional<std::string>()> localAwdlHost;
    const TrustStore trustStore;

    // Owner callbacks asked for under it run after its outermost release (notify).
    CallbackDeferringLock lifeCycleLock;
    std::recursive_mutex controlRoleLock;
    SessionRegistry sessions;
    ManagerCallbacks callbacks;
    PeerTables tables;

    const std::shared_ptr<UnpinnedPairingRegistry> unpinnedPairings;
    const std::shared_ptr<DragBulkReceiveRegistry> dragBulkRegistry;
    const std::filesystem::path defaultBulkReceiveRoot;
    const std::shared_ptr<platform::DispatchQueue> layoutMemoryQueue;
    const std::shared_ptr<MeshArrangementCoordinator> meshArrangementCoordinator;
    // Worked on the layout-memory queue.
    LockedBox<std::shared_ptr<MeshLayoutMemoryEngine>> layoutMemory;
    // The armed layout-memory deadline, and the Macs the owner reports live in the mesh.
    LockedBox<std::optional<uint64_t>> layoutMemoryTimer;
    LockedBox<std::set<std::string>> meshLiveMachines;
    // The Macs each peer last said it pairs with, from its roster.
    LockedBox<std::map<std::string, std::set<std::string>>> peerMeshRosters;

    // This Mac's state as the owner reports it.
    LockedBox<NetworkLinkContext> localNetworkContext{NetworkLinkContext::unknown()};
    LockedBox<std::vector<Display>> localDisplays;
    LockedBox<MeshScreens> meshScreens;
    std::atomic<bool> screenLocked{false};
    std::atomic<bool> arrangementReadOnly{false};
    std::atomic<uint8_t> lastSuspendReason{0};
    std::atomic<bool> controlSuspendLatched{false};
    std::atomic<bool> inputSharingPaused{false};
    std::atomic<uint64_t> withheldCapabilities{0};
    LockedBox<std::weak_ptr<MeshActivityCoordinator>> meshCoordinator;

    // Dialing: when this Mac announced its sleep or quit (continuous clock), when each pinned peer last
    // dialed this Mac (uptime clock), and each peer's dial cycles.
    LockedBox<std::optional<uint64_t>> sleepAnnouncedAt;
    LockedBox<std::unordered_map<std::string, uint64_t>> inboundDialNanos;
    LockedBox<std::unordered_map<std::string, DialAnswerState>> dialAnswer;
    // Runs the farewell's fallback finish.
    const std::shared_ptr<platform::DispatchQueue> farewellQueue;

    // Admission: made at the first accepted connection; the farewells sent to unpaired Macs now.
    LockedBox<std::shared_ptr<InboundAcceptor>> acceptor;
    LockedBox<int> farewellsInFlight{0};

    // Lock and sleep requests: the user's consent and when each kind was last obeyed; the identity
    // announced to peers at the login window.
    std::atomic<bool> lockSyncConsent{false};
    std::atomic<bool> sleepSyncConsent{false};
    RequestInstantBox peerRequestedLockAt;
    RequestInstantBox peerRequestedSleepAt;
    LockedBox<LoginWindowAnnouncement> loginWindowAnnouncement;
};

}  // namespace ferrovel

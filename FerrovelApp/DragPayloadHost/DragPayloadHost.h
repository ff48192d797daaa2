#pragma once
// The payload side of every cross-Mac drag gesture that concerns this Mac. As the source it probes the
// local drag at the seam, captures it into the payload vault and serves the representation requests of
// the Macs the drag travels to; as the host it builds the ghost drag of a drag that arrived here,
// preloads it, activates and launches it at the seam entry and reports what it does. After a gesture's
// terminal outcome it keeps the payload until every pull has finished (the drain), then gives back the
// proxy, the representations, the capture panel and the vault session.
//
// Main queue only, apart from the bulk progress counters (their own lock) and the three closures the
// host hands out (the ghost's request handler, the preload update and the registry's finished
// callback), which move onto the main queue first. Every closure it hands out holds it weakly.
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FerrovelApp/CrossedDropProgress/CrossedDropProgressReporting.h"
#include "FerrovelApp/DragGestureOwner/DragClock.h"
#include "FerrovelApp/DragGestureOwner/DragDeadlineScheduler.h"
#include "FerrovelApp/DragGestureOwner/DragPayloadHosting.h"
#include "FerrovelApp/DragPayloadHost/DestinationDragRepresentationSession.h"
#include "FerrovelApp/DragPayloadVault/DragPayloadVault.h"
#include "FerrovelApp/Model/DragProductionAdapters.h"
#include "FerrovelApp/RemoteDragProxy/RemoteDragProxying.h"
#include "FerrovelApp/SeamCaptureAdapter/SeamCaptureAdapter.h"
#include "FerrovelNet/DragLink/DragHandoffTransporting.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

class DragPayloadHost final : public DragPayloadHosting, public std::enable_shared_from_this<DragPayloadHost> {
public:
    static constexpr const char* traceCategory = "drag-payload";
    // A bounded value up to this size travels inside its answer record; larger values and files by bulk.
    static constexpr size_t inlineLimitBytes = 4012;
    static constexpr uint64_t providerDeadlineNanos = 1'000'000'000;
    static constexpr uint64_t drainWindowNanos = 2'000'000'000;
    // The drain gives up after this many silent windows in a row.
    static constexpr int drainGiveUpWindows = 15;
    // The staged files asked of another Mac at once; the rest wait their turn and are asked for as
    // those finish. Within what the bulk registry keeps of transfers that start before they are
    // registered, and below its cap of concurrent transfers per peer, so none is dropped or refused.
    static constexpr size_t stagedRequestsAtOnce = DragBulkReceiveRegistry::maxEarlyArrivalsPerPeer;
    // How long the seam capture waits for the pointer to enter its panel.
    static constexpr uint64_t captureEntryWaitNanos = 1'200'000'000;
    // The start-up sweep ends vault sessions idle for longer than this.
    static constexpr uint64_t startupSweepIdleNanos = 600'000'000'000;

    // Why a lease could not be delivered.
    class DeliveryError : public std::exception {
    public:
        enum class Kind : uint8_t { missingDigest, missingLocalRepresentationSession, noTransferIDAvailable };
        explicit DeliveryError(Kind kind) : kind_(kind) {}
        Kind kind() const { return kind_; }
        // The case name.
        const char* what() const noexcept override;

    private:
        Kind kind_;
    };

    struct ServedRequestKey {
        MachineID peer;
        DragProviderRequestID requestID;
        bool operator==(const ServedRequestKey&) const = default;
        auto operator<=>(const ServedRequestKey&) const = default;
    };
    struct PayloadLease {
        DragRepresentationRequest request;
        MachineID peer;
    };
    // The drain window of a gesture, or the provider deadline of one lease of it.
    struct DeadlineKind {
        bool isDrain = true;
        DragSessionID gestureID;
        ServedRequestKey key;  // provider deadlines only
        static DeadlineKind drain(DragSessionID gestureID) { return {true, gestureID, {}}; }
        static DeadlineKind provider(DragSessionID gestureID, ServedRequestKey key) {
            return {false, gestureID, std::move(key)};
        }
        bool operator==(const DeadlineKind&) const = default;
        auto operator<=>(const DeadlineKind&) const = default;
    };

    struct PayloadSession {
        enum class Role : uint8_t { source, host };
        struct PendingSeamEntry {
            Point point;
            MachineID from;
        };

        DragSessionID gestureID;
        DragManifest manifest;
        std::set<Role> role;
        std::optional<uint64_t> hostGeneration;
        std::shared_ptr<RemoteDragProxying> proxy;
        std::optional<uint64_t> proxyGeneration;
        std::shared_ptr<DestinationDragRepresentationSession> representations;
        std::optional<uint64_t> representationGeneration;
        std::map<ServedRequestKey, PayloadLease> leases;
        // Bulk sends under way, by transfer ID, with the peer each goes to.
        std::map<uint64_t, MachineID> inflightTransfers;
        // The user cancelled what this Mac sends for the gesture: peers' requests are refused.
        bool servingCancelled = false;
        bool vaultEngaged = false;
        bool vaultReleased = false;
        bool seamDismissed = false;
        std::optional<DragGestureOutcome> terminal;
        int silentDrainRounds = 0;
        uint64_t lastDrainBytesMoved = 0;
        std::set<ServedRequestKey> finishedServedRequests;
        std::set<DragProviderRequestID> finishedOwnRequests;
        std::set<DragProviderRequestID> openedOwnRequests;
        // Staged requests to the source Mac: those out (sent, not yet finished), and those waiting
        // their turn behind them, in manifest order.
        std::set<DragProviderRequestID> outOwnRequests;
        std::deque<DragRepresentationRequest> queuedOwnRequests;
        std::optional<MachineID> queuedSource;
        bool acceptedDrop = false;
        bool ghostBegan = false;
        bool proxyActivated = false;
        std::optional<PendingSeamEntry> pendingSeamEntry;
        std::vector<std::pair<DragRepresentationRequest, MachineID>> parkedRequests;
        std::set<MachineID> lostPeers;
        bool drainReported = false;

        bool has(Role r) const { return role.contains(r); }
    };

    using HostingCallback = std::function<void(bool hosting)>;
    using ProviderProgressCallback = std::function<void(const DragSessionID&, const std::string& itemName,
                                                        uint64_t delivered, uint64_t total)>;

    struct Parts {
        MachineID localMachineID;
        std::shared_ptr<DragClock> clock;
        std::shared_ptr<DragIDGenerating> ids;
        std::shared_ptr<SeamCaptureAdapting> capture;
        std::shared_ptr<RemoteDragProxyFactory> proxyFactory;
        std::shared_ptr<DragPayloadStoring> vault;
        std::shared_ptr<DragHandoffTransporting> transport;
        std::shared_ptr<DragBulkTransporting> bulk;
        std::shared_ptr<DragDeadlineScheduling> scheduler;
        std::shared_ptr<DragProgressReporting> progress;
        std::shared_ptr<CrossedDropCarryBackReporting> carryBack;  // may be none; settable later
        // The main queue (where everything runs and every reply comes back).
        std::shared_ptr<platform::DispatchQueueFactory> queues;
    };

    // Throws std::invalid_argument when a part is missing (the carry-back reporter aside). Posts the
    // start-up sweep of the vault's idle sessions (older than ten minutes) as tracked work.
    static std::shared_ptr<DragPayloadHost> make(Parts parts);
    DragPayloadHost(const DragPayloadHost&) = delete;
    DragPayloadHost& operator=(const DragPayloadHost&) = delete;

    // ---- DragPayloadHosting ----
    void probe(const DragSessionID& gestureID) override;
    void capture(const DragSessionID& gestureID, uint64_t generation) override;
    void launchGhost(const DragSessionID& gestureID, uint64_t generation, const DragManifest& manifest,
                     Point entry, const MachineID& source, const MachineID& from) override;
    void retireGhost(const DragSessionID& gestureID) override;
    void beginServing(const DragSessionID& gestureID, const DragManifest& manifest) override;
    void finishHost(const DragSessionID& gestureID, const DragGestureOutcome& outcome) override;
    void finishSource(const DragSessionID& gestureID, const DragGestureOutcome& outcome) override;
    void forget(const DragSessionID& gestureID) override;
    void retireAll() override;
    void handle(const DragHandoffRecord& record, const MachineID& from) override;
    void peerLost(const MachineID& peer) override;
    std::optional<GhostSession> ghostSession(const DragSessionID& gestureID) const override;
    void noteCarriedBack() override;
    void noteDropAccepted(const DragSessionID& gestureID) override;
    void noteDropAbandoned(const DragSessionID& gestureID) override;
    void cancelServing(const DragSessionID& gestureID) override;

    void setOnProbed(ManifestCallback callback) override { onProbed_ = std::move(callback); }
    void setOnProbeFailed(FailureCallback callback) override { onProbeFailed_ = std::move(callback); }
    void setOnCaptured(ManifestCallback callback) override { onCaptured_ = std::move(callback); }
    void setOnCaptureFailed(FailureCallback callback) override { onCaptureFailed_ = std::move(callback); }
    void setOnGhostReady(GenerationCallback callback) override { onGhostReady_ = std::move(callback); }
    void setOnGhostLaunchFailed(GenerationFailureCallback callback) override {
        onGhostLaunchFailed_ = std::move(callback);
    }
    void setOnGhostEnded(GhostEndedCallback callback) override { onGhostEnded_ = std::move(callback); }
    void setOnDrainFinished(GestureCallback callback) override { onDrainFinished_ = std::move(callback); }
    void setOnPayloadFailed(GenerationFailureCallback callback) override { onPayloadFailed_ = std::move(callback); }
    // Told once per change whether any ghost proxy exists on this Mac.
    void setOnLocalGhostHostingChanged(HostingCallback callback) { onLocalGhostHostingChanged_ = std::move(callback); }
    void setOnProviderProgress(ProviderProgressCallback callback) { onProviderProgress_ = std::move(callback); }
    void setCarryBackReporter(std::shared_ptr<CrossedDropCarryBackReporting> reporter) {
        parts_.carryBack = std::move(reporter);
    }

    // Ends the vault's sessions idle since before the monotonic instant, when the vault sweeps.
    void sweepVault(uint64_t idleBeforeNanos);

    // ---- read by the owner and by tests ----
    const std::map<DragSessionID, PayloadSession>& sessions() const { return sessions_; }
    size_t inflightWorkCount() const { return inflightWork_.size(); }
    uint64_t nextWorkID() const { return nextWorkID_; }
    const std::map<DeadlineKind, uint64_t>& deadlineTokens() const { return deadlineTokens_; }

    // Use make.
    explicit DragPayloadHost(Parts parts);

private:
    using Role = PayloadSession::Role;
    using Work = std::function<void()>;

    PayloadSession* session(const DragSessionID& gestureID);
    PayloadSession& sessionOrNew(const DragSessionID& gestureID, const DragManifest& manifest);
    std::weak_ptr<DragPayloadHost> weak() { return weak_from_this(); }
    // Runs on the main queue: at once on the main thread, else posted, and only while the host lives.
    void onMain(std::function<void(DragPayloadHost&)> body);
    static void trace(const std::string& message);

    // Tracked work: an entry in the work table until `finishWork` with its ID.
    uint64_t beginWork();
    void finishWork(uint64_t id);

    // Deadlines, their tokens drawn from the shared scheduler.
    void armDeadline(const DeadlineKind& kind, uint64_t afterNanos);
    void cancelDeadline(const DeadlineKind& kind);
    void cancelDeadlines(const DragSessionID& gestureID);
    void deadlineFired(uint64_t token, const DeadlineKind& kind);

    // Probe and capture.
    void captureFinished(const DragSessionID& gestureID, uint64_t generation, DragManifest captured,
                         std::exception_ptr error, uint64_t workID);
    void storedManifestArrived(const DragSessionID& gestureID, uint64_t generation, DragManifest stored,
                               std::exception_ptr error);

    // Ghost.
    void preload(const DragSessionID& gestureID, uint64_t generation, const DragManifest& manifest,
                 const MachineID& source);
    void applyUpdate(const DragSessionID& gestureID, uint64_t generation, DestinationDragPreloadUpdate update,
                     DragCancelReason reason);
    void ghostSessionBegan(const DragSessionID& gestureID, uint64_t generation);
    void ghostSessionEnded(const DragSessionID& gestureID, uint64_t generation, DragOperation operation,
                           std::optional<Point> cursor);
    void ghostLaunchFailed(const DragSessionID& gestureID, uint64_t generation, DragCancelReason reason);
    void detachRepresentations(const DragSessionID& gestureID, bool cancelOutstanding);
    void publishGhostHosting();
    void noteCrossedDropEnd(const DragSessionID& gestureID);

    // Ends.
    void finish(const DragSessionID& gestureID, const DragGestureOutcome& outcome, Role role);
    void finishDrain(const DragSessionID& gestureID, bool delivered);
    void dismissSeam(PayloadSession& session);
    void releaseVault(const DragSessionID& gestureID, bool delivered);
    void cancelTransfers(PayloadSession& session);
    void forgetOne(const DragSessionID& gestureID);

    // Serving.
    void serve(const DragRepresentationRequest& request, const MachineID& peer);
    void recordLease(PayloadSession& session, const DragRepresentationRequest& request, const MachineID& peer);
    void serveFromVault(const DragRepresentationRequest& request, const MachineID& peer);
    void leaseIssued(const DragRepresentationRequest& request, const MachineID& peer, DragPayloadLease lease,
                     std::exception_ptr error, uint64_t workID);
    using Delivered = std::function<void(std::exception_ptr error)>;
    void deliver(const DragPayloadLease& lease, const MachineID& peer, Delivered done);
    void deliverLocally(const DragPayloadLease& lease, Delivered done);
    void releaseStoreLease(const DragSessionID& gestureID);
    void refuse(const DragRepresentationRequest& request, const MachineID& peer);
    void finishServedRequest(const DragSessionID& gestureID, const ServedRequestKey& key);
    void sendRecord(const DragHandoffRecord& record, const DragSessionID& gestureID, const MachineID& peer);
    // What a send that did not go out means for the records and peers it concerns.
    void noteSendOutcome(const DragHandoffRecord& record, const MachineID& peer,
                         const DragHandoffSendOutcome& outcome);
    void sendFailed(const DragHandoffRecord& record, const MachineID& peer, DragCancelReason reason);
    void relayOwnRequest(const DragRepresentationRequest& request, const DragSessionID& gestureID,
                         const MachineID& source);
    static DragHandoffRecord requestRecord(const DragRepresentationRequest& request);
    // Asks the source Mac for the next staged requests waiting their turn, while fewer than
    // stagedRequestsAtOnce are out.
    void sendQueuedOwnRequests(const DragSessionID& gestureID);
    void sendOwnRequest(const DragRepresentationRequest& request, const DragSessionID& gestureID,
                        const MachineID& source);
    void noteOwnRequestFinished(DragProviderRequestID requestID, const DragSessionID& gestureID);
    void failOwnRequest(const DragSessionID& gestureID, uint64_t generation, DragProviderRequestID requestID,
                        DragCancelReason reason);
    void reportProviderProgress(const DragSessionID& gestureID, uint64_t delivered, uint64_t total,
                                uint64_t transferID, const DragPayloadLease& lease);

    // Drain.
    void noteDrainActivity(const DragSessionID& gestureID);
    void checkDrainDone(const DragSessionID& gestureID);
    void drainWindow(const DragSessionID& gestureID);
    uint64_t movementOf(const DragSessionID& gestureID);

    Parts parts_;
    std::shared_ptr<platform::DispatchQueue> main_;
    std::map<DragSessionID, PayloadSession> sessions_;
    std::set<DragSessionID> drainReportedWithoutPayload_;
    std::map<DeadlineKind, uint64_t> deadlineTokens_;
    std::set<uint64_t> inflightWork_;
    uint64_t nextWorkID_ = 1;
    bool publishedGhostHosting_ = false;
    // Bulk progress arrives on the transport's threads.
    std::mutex bytesMovedLock_;
    std::map<DragSessionID, uint64_t> bytesMoved_;  // guarded by bytesMovedLock_

    ManifestCallback onProbed_;
    FailureCallback onProbeFailed_;
    ManifestCallback onCaptured_;
    FailureCallback onCaptureFailed_;
    GenerationCallback onGhostReady_;
    GenerationFailureCallback onGhostLaunchFailed_;
    GhostEndedCallback onGhostEnded_;
    GestureCallback onDrainFinished_;
    GenerationFailureCallback onPayloadFailed_;
    HostingCallback onLocalGhostHostingChanged_;
    ProviderProgressCallback onProviderProgress_;
};

// "item=<id> uti=<uti> probed=<n> captured=<m>" for the first directly dragged file whose declared
// size changed between the probe and the capture (the destination may already show it at the probed
// size); none when the capture agrees.
std::optional<std::string> dragCaptureSizeMismatch(const DragManifest& probed, const DragManifest& stored);

}  // namespace ferrovel

#pragma once
// The drag stack's three narrow reaches into the rest of the application, with their live forms: served
// files of a drag as a row of the transfer list, the ghost drag with its destination staging on the
// Mac a drag crossed to, and a leased payload sent to a peer as a bulk transfer.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FerrovelApp/CrossedDrop/DragSourceOriginLedger.h"
#include "FerrovelApp/CrossedDrop/DragStagedFileStore.h"
#include "FerrovelApp/CrossedDrop/DropMaterializationCoordinator.h"
#include "FerrovelApp/CrossedDrop/IncomingDropPublishing.h"
#include "FerrovelApp/CrossedDropProgress/CrossedDropProgressCenter.h"
#include "FerrovelApp/DragDetection/GhostDragActivityPublisher.h"
#include "FerrovelApp/DragGestureOwner/DragClock.h"
#include "FerrovelApp/DragGestureOwner/DragDeadlineScheduler.h"
#include "FerrovelApp/DragPayloadHost/DestinationDragRepresentationSession.h"
#include "FerrovelApp/DragPayloadVault/DragPayloadVault.h"
#include "FerrovelApp/DragPayloadVault/DragStagingFileSystem.h"
#include "FerrovelApp/DropStagingSweep/DropStagingSweepLoop.h"
#include "FerrovelApp/RemoteDragProxy/DeferredDragValueLoader.h"
#include "FerrovelApp/RemoteDragProxy/GhostDragProxy.h"
#include "FerrovelApp/RemoteDragProxy/RemoteDragProxying.h"
#include "FerrovelApp/Transfers/DropStagingSweepListeners.h"
#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "FerrovelCore/Drag/DragManifest.h"
#include "FerrovelNet/Bulk/DragBulkReceiveRegistry.h"
#include "FerrovelNet/Session/BulkSendOutcome.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Foundation/FileCalls.h"
#include "platform/Foundation/ProcessRunner.h"

namespace ferrovel {

class PeerSessionManager;
class TransferCenter;

// Served files of a drag, as the transfer list shows them.
class DragProgressReporting {
public:
    virtual ~DragProgressReporting() = default;
    // Once when a served file starts (delivered 0) and once when it ends (delivered = total). Any
    // thread; the work runs on the main queue.
    virtual void report(const DragSessionID& gestureID, uint64_t transferID, const std::string& name,
                        uint64_t delivered, uint64_t total) = 0;
};

// Every file served for one gesture goes to the gesture's one row ("drag-<high>-<low>"), which
// finishes done once a file with a total above zero is delivered whole.
class TransferCenterDragProgressReporter final : public DragProgressReporting {
public:
    // The center is the app model's one; it is held weakly, and a report after it went does nothing.
    TransferCenterDragProgressReporter(std::shared_ptr<platform::DispatchQueue> mainQueue,
                                       std::weak_ptr<TransferCenter> center)
        : mainQueue_(std::move(mainQueue)), center_(std::move(center)) {}

    void report(const DragSessionID& gestureID, uint64_t transferID, const std::string& name, uint64_t delivered,
                uint64_t total) override;

private:
    const std::shared_ptr<platform::DispatchQueue> mainQueue_;
    const std::weak_ptr<TransferCenter> center_;
};

// What one ghost drag is built from: the drag's own objects and the callback through which it says
// whether it is live.
struct GhostDragProxyRequest {
    std::shared_ptr<DragRepresentationCache> cache;
    std::shared_ptr<DragRepresentationProviderRegistry> registry;
    std::shared_ptr<DragHostAccessProbe> hostAccess;
    DragRepresentationRequestHandler requestHandler;
    std::shared_ptr<DragStagedFileStore> stagedFiles;
    std::shared_ptr<DropMaterializationCoordinator> materializations;  // may be none
    std::shared_ptr<DragSourceOriginLedger> sourceOrigins;             // may be none
    std::filesystem::path receiveFolder;
    std::function<void(bool live)> onActiveChanged;
};

// What the ghost drag tells the user of a file a drop target asked for that did not reach it: the
// center's notice naming the file and the folder its copy was kept in (or that none was). The center is
// the app model's one, held weakly; a file reported after it went is told to no one.
std::function<void(const std::string& filename, const std::optional<std::filesystem::path>& copyFolder)>
fileNotDeliveredNotice(std::weak_ptr<CrossedDropProgressCenter> center);
// The same for a file whose answer came later than the drop target may have waited: the notice names
// it and says where its copy is, should it not be where it was dropped.
std::function<void(const std::string& filename, const std::filesystem::path& copyFolder)> fileAnsweredLateNotice(
    std::weak_ptr<CrossedDropProgressCenter> center);

// Builds the ghost drag; throws what the ghost's construction throws.
using GhostDragProxyMaker = std::function<std::shared_ptr<RemoteDragProxying>(GhostDragProxyRequest request)>;

// The maker of the real ghost drag: the collaborators every ghost shares (icon renderer, input, press
// and hit testing, landing site, panels, pasteboard, queues, ...) come from `shared`; the drag's own
// pieces replace its per-drag fields.
GhostDragProxyMaker ghostDragProxyMaker(GhostDragProxy::Parts shared);

// Builds, per crossed drag, the ghost drag and its destination session over one staging of the drop.
class RemoteDragProxyFactory {
public:
    struct Made {
        std::shared_ptr<RemoteDragProxying> proxy;
        std::shared_ptr<DestinationDragRepresentationSession> session;
    };
    virtual ~RemoteDragProxyFactory() = default;
    // `source` is the machine ID of the Mac the drag comes from; `requestHandler` sends the ghost's
    // representation requests toward it. Throws the manifest's validation error, building nothing.
    virtual Made makeProxy(const DragManifest& manifest, const std::string& source,
                           DragRepresentationRequestHandler requestHandler) = 0;
    virtual void noteDropAccepted(const DragSessionID& gestureID) = 0;
    virtual void noteDropAbandoned(const DragSessionID& gestureID) = 0;
};

// The production factory. It keeps the staging of the current crossed drop (one staged-file store and
// one materialization coordinator, both for one drag session) across the ghosts of that drag, ends
// it when another drag arrives or the drop is abandoned, and sweeps staging left behind: at once
// (unless a crossed drop is live) and every 600 seconds while the factory lives. Main queue only.
class ProductionRemoteDragProxyFactory final
    : public RemoteDragProxyFactory,
      public std::enable_shared_from_this<ProductionRemoteDragProxyFactory> {
public:
    using ActiveChanged =
        std::function<void(const std::string& peerMachineID, const GhostDragActivityToken& token, bool live)>;

    struct Parts {
        std::shared_ptr<DragHostAccessProbe> hostAccess;
        std::shared_ptr<DragIDGenerating> ids;
        std::shared_ptr<DragBulkReceiveRegistry> bulkRegistry;
        std::shared_ptr<DragDeadlineScheduling> scheduler;
        std::shared_ptr<DragSourceOriginLedger> sourceOrigins;  // may be none
        ActiveChanged onProxyDragActiveChanged;
        GhostDragProxyMaker makeGhost;
        // The app model's one progress center, which each new coordinator binds to.
        std::shared_ptr<CrossedDropProgressCenter> progressCenter;
        // The incoming-drop area of the shared drive; may be none.
        std::shared_ptr<IncomingDropPublishing> drive;
        // The settings: the receive folder.
        std::shared_ptr<platform::DefaultsStore> defaults;
        // Other staging areas' reclaims, run after each idle sweep; may be none.
        std::shared_ptr<DropStagingSweepListeners> idleReclaims;
        // Where drops are staged; none: the staged-file store's default home.
        std::optional<std::filesystem::path> stagingHome;
        std::shared_ptr<platform::DispatchQueueFactory> queues;  // main, utility and the coordinators' queues
        std::shared_ptr<platform::FileCalls> files;
        std::shared_ptr<platform::ProcessRunner> processRunner;
    };

    // Starts the sweep loop. Throws std::invalid_argument when a part is missing (the three that may be
    // none aside).
    static std::shared_ptr<ProductionRemoteDragProxyFactory> make(Parts parts);
    ProductionRemoteDragProxyFactory(const ProductionRemoteDragProxyFactory&) = delete;
    ProductionRemoteDragProxyFactory& operator=(const ProductionRemoteDragProxyFactory&) = delete;

    Made makeProxy(const DragManifest& manifest, const std::string& source,
                   DragRepresentationRequestHandler requestHandler) override;
    // The gesture's drop was taken here: unclaimed items get their grace, and the drive learns that
    // the drag ended. The staging stays until the next crossed drop replaces it.
    void noteDropAccepted(const DragSessionID& gestureID) override;
    // The ghost left without a drop: every item is abandoned and the staging retired and let go.
    void noteDropAbandoned(const DragSessionID& gestureID) override;

    // The staging of the session: the current one when it serves the session, else a new store and
    // coordinator after the previous ones were cancelled and retired.
    std::shared_ptr<DragStagedFileStore> prepareStagedFiles(const DragSessionID& sessionID);
    // Whether an item of the current crossed drop is still streaming.
    bool hasActiveCrossedDrop() const;
    // One sweep of aged staging and the receive folder's leftover, sparing the current drop; the file
    // work runs on a utility queue.
    void sweepAbandonedStaging();

    const std::shared_ptr<DragStagedFileStore>& stagedFiles() const { return stagedFiles_; }
    const std::shared_ptr<DropMaterializationCoordinator>& materializations() const { return materializations_; }
    const std::shared_ptr<DropStagingSweepLoop>& stagingSweep() const { return stagingSweep_; }

    // Use make.
    explicit ProductionRemoteDragProxyFactory(Parts parts);

private:
    std::filesystem::path stagingHome() const;
    // A token no earlier ghost of this factory had. It only tells the ghosts apart on this Mac and
    // never leaves it, so one secure random base serves them all, counted on from there.
    GhostDragActivityToken nextGhostToken();

    const Parts parts_;
    const std::shared_ptr<platform::DispatchQueue> main_;
    const std::shared_ptr<platform::DispatchQueue> utility_;
    std::shared_ptr<DragStagedFileStore> stagedFiles_;
    std::shared_ptr<DropMaterializationCoordinator> materializations_;
    std::shared_ptr<DropStagingSweepLoop> stagingSweep_;
    const UUID ghostTokenBase_ = UUID::random();
    uint64_t ghostTokensMade_ = 0;  // on main, as makeProxy is
};

// Why a bulk send of a leased payload failed.
class PeerDragBulkTransportError : public std::exception {
public:
    enum class Kind : uint8_t { sendFailed, unavailable };

    static PeerDragBulkTransportError sendFailed(NativeDragBulkSendFailure failure) {
        return PeerDragBulkTransportError(Kind::sendFailed, failure);
    }
    static PeerDragBulkTransportError unavailable() {
        return PeerDragBulkTransportError(Kind::unavailable, std::nullopt);
    }
    Kind kind() const { return kind_; }
    // sendFailed only.
    std::optional<NativeDragBulkSendFailure> failure() const { return failure_; }
    // "unavailable", or "sendFailed(canceled)".
    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const PeerDragBulkTransportError& other) const {
        return kind_ == other.kind_ && failure_ == other.failure_;
    }

private:
    PeerDragBulkTransportError(Kind kind, std::optional<NativeDragBulkSendFailure> failure);
    Kind kind_;
    std::optional<NativeDragBulkSendFailure> failure_;
    std::string text_;
};

// Sends leased payloads to peers as bulk transfers.
class DragBulkTransporting {
public:
    using Progress = std::function<void(uint64_t sent, uint64_t total)>;
    // Told once how the send ended: no error on success.
    using Completion = std::function<void(std::exception_ptr error)>;

    virtual ~DragBulkTransporting() = default;
    // None when the peer has no session.
    virtual std::optional<uint64_t> allocateTransferID(const std::string& peerMachineID) = 0;
    // The progress callback may run on any thread, and so may the completion.
    virtual void send(const DragPayloadLease& lease, uint64_t transferID, const std::string& peerMachineID,
                      Progress onProgress, Completion completion) = 0;
    // Stops the send of the transfer to the peer and tells the peer; its completion says canceled.
    virtual void cancel(uint64_t transferID, const std::string& peerMachineID) = 0;
};

// The production transport over the session manager. A value in memory is written to the file
// "inline-<representation ID>" in a staging folder of its own, sent from there, and removed with its
// folder once the send has ended either way; files come from the lease, or from the vault by token.
class PeerDragBulkTransport final : public DragBulkTransporting,
                                    public std::enable_shared_from_this<PeerDragBulkTransport> {
public:
    static constexpr const char* traceCategory = "drag-payload";
    static constexpr const char* inlinePrefix = "inline-";

    struct Parts {
        std::shared_ptr<PeerSessionManager> manager;
        std::shared_ptr<DragPayloadStoring> vault;
        std::shared_ptr<DragStagingFileSystem> fileSystem;  // the transport's own
        std::shared_ptr<DragHostAccessProbe> hostAccess;
        std::shared_ptr<platform::DispatchQueue> vaultReplies;  // where the vault answers a token
    };

    // Throws std::invalid_argument when a part is missing.
    static std::shared_ptr<PeerDragBulkTransport> make(Parts parts);

    std::optional<uint64_t> allocateTransferID(const std::string& peerMachineID) override;
    // Fails with PeerDragBulkTransportError (unavailable without a session, before any progress;
    // sendFailed with the manager's reason), the probe's refusal, a write error of the value's file
    // or the vault's error.
    void send(const DragPayloadLease& lease, uint64_t transferID, const std::string& peerMachineID,
              Progress onProgress, Completion completion) override;
    // Leaves the transfer to run until it completes or fails: the session manager stops a peer's
    // transfers when the peer asks for it or its session ends.
    void cancel(uint64_t transferID, const std::string& peerMachineID) override;

    // Use make.
    explicit PeerDragBulkTransport(Parts parts) : parts_(std::move(parts)) {}

private:
    void sendFile(const std::filesystem::path& url, const DragPayloadLease& lease, uint64_t transferID,
                  const std::string& peerMachineID, Progress onProgress, Completion completion,
                  std::optional<std::filesystem::path> inlineFolder);
    void removeInlineFolder(const std::filesystem::path& folder) const;

    const Parts parts_;
};

}  // namespace ferrovel

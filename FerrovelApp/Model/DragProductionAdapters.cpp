/*
 * Connects the drag code to the application's services: progress reports and notices go to their
 * centers, a factory builds each ghost proxy with its cache, registry and staging, and a transport
 * sends drag payloads to a peer. The factory holds one staging store and one materialization
 * coordinator at a time, both for the current gesture; makeProxy replaces them when the gesture
 * changes, and the accepted and abandoned notes act only when their gesture ID matches the
 * store's. The transport reduces every kind of payload to a file path and passes it to sendFile,
 * where a gate lets the completion run once.
 */
#include "FerrovelApp/Model/DragProductionAdapters.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <variant>

#include "FerrovelApp/CrossedDrop/DragRepresentationCache.h"
#include "FerrovelApp/CrossedDrop/DragRepresentationKey.h"
#include "FerrovelApp/CrossedDrop/DropAdmissionController.h"
#include "FerrovelApp/DropStagingSweep/DropStagingSweep.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelApp/Transfers/ReceiveDestination.h"
#include "FerrovelApp/Transfers/TransferCenter.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/UUID.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"

namespace ferrovel {

namespace {

const char* sendFailureName(NativeDragBulkSendFailure failure) {
    switch (failure) {
        case NativeDragBulkSendFailure::noSession:
            return "noSession";
        case NativeDragBulkSendFailure::noBulkChannel:
            return "noBulkChannel";
        case NativeDragBulkSendFailure::peerNotCapable:
            return "peerNotCapable";
        case NativeDragBulkSendFailure::unreadableSource:
            return "unreadableSource";
        case NativeDragBulkSendFailure::digestMismatch:
            return "digestMismatch";
        case NativeDragBulkSendFailure::canceled:
            return "canceled";
    }
    // A value outside the enumerators is named like a cancelled send.
    return "canceled";
}

// Resumes one send once: the first outcome wins, later ones are ignored.
class SendGate {
public:
    explicit SendGate(std::function<void(std::exception_ptr)> resume) : resume_(std::move(resume)) {}

    // The flag is set under the lock but resume_ runs after it is released, so a completion that
    // comes back to this gate finds it resumed instead of deadlocking on the mutex.
    void resumeOnce(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            if (resumed_)
                return;
            resumed_ = true;
        }
        resume_(std::move(error));
    }

private:
    const std::function<void(std::exception_ptr)> resume_;
    std::mutex mutex_;
    bool resumed_ = false;  // guarded by mutex_
};

}  // namespace

// MARK: - Progress reporter

void TransferCenterDragProgressReporter::report(const DragSessionID& gestureID, uint64_t transferID,
                                                const std::string& name, uint64_t delivered, uint64_t total) {
    // The arguments are copied because the references may be gone when the task runs. The center
    // is held weakly, so a report that arrives after its end is dropped.
    mainQueue_->async([center = center_, gestureID, transferID, name, delivered, total] {
        if (const auto live = center.lock())
            live->reportDragProgress(gestureID, transferID, name, delivered, total);
    });
}

// MARK: - Ghost maker

std::function<void(const std::string&, const std::optional<std::filesystem::path>&)> fileNotDeliveredNotice(
    std::weak_ptr<CrossedDropProgressCenter> center) {
    return [center = std::move(center)](const std::string& filename,
                                        const std::optional<std::filesystem::path>& copyFolder) {
        const auto live = center.lock();
        if (!live)
            return;
        // With a copy folder the text continues with the place of the copy; without one it says
        // that none was kept. Both endings complete the same opening, so a change to its wording
        // affects both.
        const std::string named = "\u201c" + filename + "\u201d did not reach where it was dropped";
        live->noteFileNotDelivered(copyFolder ? named + ". Its copy is in " + copyFolder->string() + "."
                                              : named + ", and no copy of it was kept.");
    };
}

GhostDragProxyMaker ghostDragProxyMaker(GhostDragProxy::Parts shared) {
    return [shared = std::move(shared)](GhostDragProxyRequest request) -> std::shared_ptr<RemoteDragProxying> {
        // Each request fills its own copy of the shared parts, so nothing set for one ghost
        // carries over to the next.
        GhostDragProxy::Parts parts = shared;
        parts.cache = std::move(request.cache);
        parts.providerRegistry = std::move(request.registry);
        parts.hostAccess = std::move(request.hostAccess);
        parts.requestHandler = std::move(request.requestHandler);
        parts.stagedFiles = std::move(request.stagedFiles);
        parts.materializations = std::move(request.materializations);
        parts.sourceOrigins = std::move(request.sourceOrigins);
        parts.receiveFolder = std::move(request.receiveFolder);
        parts.onProxyDragActiveChanged = std::move(request.onActiveChanged);
        return GhostDragProxy::make(std::move(parts));
    };
}

// Unlike the notice above, this one always names a folder, and it leaves open whether the file
// reached its target.
std::function<void(const std::string&, const std::filesystem::path&)> fileAnsweredLateNotice(
    std::weak_ptr<CrossedDropProgressCenter> center) {
    return [center = std::move(center)](const std::string& filename, const std::filesystem::path& copyFolder) {
        if (const auto live = center.lock())
            live->noteFileNotDelivered("\u201c" + filename +
                                       "\u201d arrived later than some programs wait for a dropped file. If it is "
                                       "not where you dropped it, its copy is in " +
                                       copyFolder.string() + ".");
    };
}

// MARK: - Proxy factory

std::shared_ptr<ProductionRemoteDragProxyFactory> ProductionRemoteDragProxyFactory::make(Parts parts) {
    // These checks have to come before the construction, since the constructor already
    // dereferences parts_.queues. The drive, the staging home and the activity relay may be
    // absent; the code that uses them tests for that.
    if (!parts.hostAccess || !parts.ids || !parts.bulkRegistry || !parts.scheduler || !parts.makeGhost ||
        !parts.progressCenter || !parts.defaults || !parts.queues || !parts.files || !parts.processRunner)
        throw std::invalid_argument("ProductionRemoteDragProxyFactory is missing a part");
    auto factory = std::make_shared<ProductionRemoteDragProxyFactory>(std::move(parts));
    // The loop belongs to the factory, so its callbacks hold the factory weakly; a strong
    // reference would keep both alive forever. The weak pointer needs an existing shared owner,
    // which is why the loop is made here and not in the constructor.
    std::weak_ptr<ProductionRemoteDragProxyFactory> weak = factory;
    factory->stagingSweep_ = DropStagingSweepLoop::make(
        [weak] {
            const auto owner = weak.lock();
            return owner && owner->hasActiveCrossedDrop();
        },
        DropStagingSweepLoop::scheduleOnMain(factory->main_),
        [weak] {
            if (const auto owner = weak.lock())
                owner->sweepAbandonedStaging();
        },
        factory->parts_.idleReclaims);
    factory->stagingSweep_->start();
    return factory;
}

// Members are initialised in the order of their declaration, so parts_ has to be declared before
// main_ and utility_, which read it.
ProductionRemoteDragProxyFactory::ProductionRemoteDragProxyFactory(Parts parts)
    : parts_(std::move(parts)),
      main_(parts_.queues->mainQueue()),
      utility_(parts_.queues->makeQueue("app.ferrovel.drag-staging-sweep")) {}

std::filesystem::path ProductionRemoteDragProxyFactory::stagingHome() const {
    return parts_.stagingHome ? *parts_.stagingHome : DragStagedFileStore::defaultStagingHome();
}

RemoteDragProxyFactory::Made ProductionRemoteDragProxyFactory::makeProxy(
    const DragManifest& manifest, const std::string& source, DragRepresentationRequestHandler requestHandler) {
    auto cache = DragRepresentationCache::make();
    // Validates the manifest: a refused one builds nothing and leaves the current staging alone.
    auto registry = DragRepresentationProviderRegistry::make(
        {manifest, cache, parts_.ids, parts_.bulkRegistry, MachineID{source}, parts_.scheduler, parts_.files});
    // This has to run before materializations_ is read below: for a new gesture it replaces the
    // coordinator, and the session and the ghost would otherwise receive the previous one.
    auto staged = prepareStagedFiles(manifest.sessionID);
    auto session = DestinationDragRepresentationSession::make({manifest, cache, registry, staged, materializations_,
                                                               parts_.hostAccess, parts_.files, parts_.processRunner,
                                                               parts_.queues->clock()});
    // Each ghost gets a token of its own, so the relay's receiver can tell apart two ghosts from
    // the same source, for instance when the old one ends after the new one began.
    const GhostDragActivityToken token = nextGhostToken();
    auto proxy = parts_.makeGhost({cache,
                                   registry,
                                   parts_.hostAccess,
                                   std::move(requestHandler),
                                   staged,
                                   materializations_,
                                   parts_.sourceOrigins,
                                   staged->receiveFolder(),
                                   [relay = parts_.onProxyDragActiveChanged, source, token](bool live) {
                                       // The relay is captured by value, so this callback does not
                                       // keep the factory alive.
                                       if (relay)
                                           relay(source, token, live);
                                   }});
    return {std::move(proxy), std::move(session)};
}

GhostDragActivityToken ProductionRemoteDragProxyFactory::nextGhostToken() {
    // The count goes into the last six bytes, which carry no version or variant bits: distinct counts
    // give distinct tokens for the first 2^48 ghosts.
    UUID identity = ghostTokenBase_;
    const uint64_t count = ++ghostTokensMade_;
    // The lowest byte of the count goes into the last byte of the token. For count 258 (0x0102),
    // byte 15 is XORed with 0x02 and byte 14 with 0x01, while bytes 13 to 10 stay as they are.
    for (size_t i = 0; i < 6; ++i)
        identity.bytes[15 - i] ^= static_cast<uint8_t>(count >> (8 * i));
    return GhostDragActivityToken{identity};
}

std::shared_ptr<DragStagedFileStore> ProductionRemoteDragProxyFactory::prepareStagedFiles(
    const DragSessionID& sessionID) {
    // A second proxy for the same gesture shares the store, and with it the coordinator, so work
    // already under way for that gesture is not cancelled.
    if (stagedFiles_ && stagedFiles_->sessionID() == sessionID)
        return stagedFiles_;
    // The old coordinator was built on the old store, so it is cancelled before that store is
    // retired.
    if (materializations_)
        materializations_->cancel();
    if (stagedFiles_)
        stagedFiles_->retire();

    std::filesystem::path receiveFolder;
    // When the chosen folder cannot be resolved, the default destination takes its place, so the
    // exception does not end makeProxy.
    try {
        receiveFolder = ReceiveDestination::resolvedFolder(*parts_.defaults);
    } catch (const std::exception&) {
        receiveFolder = FerrovelSettings::defaultTransferDestinationPath();
    }
    stagedFiles_ = DragStagedFileStore::make(sessionID, parts_.hostAccess, receiveFolder, parts_.stagingHome,
                                             parts_.files);
    // The lambda has its own copies of the file access and the folder, so the free space is
    // measured when the controller asks, not at this moment, and on the volume of the folder this
    // gesture was given.
    auto admission = DropAdmissionController::make([files = parts_.files, receiveFolder] {
        return DropAdmissionController::volumeAvailableBytes(*files, receiveFolder);
    });
    materializations_ = DropMaterializationCoordinator::make(
        {sessionID, parts_.hostAccess, stagedFiles_, std::move(admission), parts_.drive, parts_.progressCenter,
         parts_.files},
        *parts_.queues);
    // The progress center follows the new coordinator from here on; without this it would stay
    // with the one before.
    parts_.progressCenter->bind(materializations_);
    return stagedFiles_;
}

void ProductionRemoteDragProxyFactory::noteDropAccepted(const DragSessionID& gestureID) {
    // A note that arrives for an earlier gesture must not touch the staging of the current one.
    if (!stagedFiles_ || stagedFiles_->sessionID() != gestureID)
        return;
    // The store and the coordinator stay in place after an accepted drop, unlike after an
    // abandoned one: files may still be streaming, and hasActiveCrossedDrop reads the coordinator
    // to find that out.
    if (materializations_)
        materializations_->noteGestureEnded();
    if (parts_.drive)
        parts_.drive->noteDragEnded(dragSessionHex(gestureID));
}

void ProductionRemoteDragProxyFactory::noteDropAbandoned(const DragSessionID& gestureID) {
    if (!stagedFiles_ || stagedFiles_->sessionID() != gestureID)
        return;
    if (materializations_)
        materializations_->abandonAll();
    // The store is dropped as well as retired. If it were kept, a later makeProxy with the same
    // session ID would be handed the retired store.
    stagedFiles_->retire();
    stagedFiles_.reset();
    materializations_.reset();
}

bool ProductionRemoteDragProxyFactory::hasActiveCrossedDrop() const {
    if (!materializations_)
        return false;
    const auto rows = materializations_->progressSnapshot();
    // Only streaming rows count as active; a coordinator whose rows are all in other states does
    // not.
    return std::any_of(rows.begin(), rows.end(),
                       [](const CrossedDropProgress& row) { return row.state == DropTransferState::streaming; });
}

void ProductionRemoteDragProxyFactory::sweepAbandonedStaging() {
    const std::filesystem::path receiveFolder = FerrovelSettings::transferDestinationPath(*parts_.defaults);
    // The session to spare and the receive folder are read here and captured by value, because the
    // pass runs on the utility queue and must not read the factory's members from there.
    std::optional<DragSessionID> spared;
    if (stagedFiles_)
        spared = stagedFiles_->sessionID();
    std::filesystem::path home;
    try {
        home = stagingHome();
    } catch (const std::exception&) {
        return;  // no home folder: no staging to sweep
    }
    auto pass = std::make_shared<const DropStagingSweepPass>(DropStagingSweepPass::Parts{
        parts_.hostAccess, std::move(home), [spared] { return spared; }, [receiveFolder] { return receiveFolder; },
        parts_.drive, parts_.files, parts_.queues->clock()});
    // onQueue returns a callable, and the trailing parentheses invoke it; without them no pass
    // would start.
    DropStagingSweepPass::onQueue(utility_, std::move(pass))();
}

// MARK: - Bulk transport

PeerDragBulkTransportError::PeerDragBulkTransportError(Kind kind, std::optional<NativeDragBulkSendFailure> failure)
    : kind_(kind), failure_(failure) {
    // The failure is dereferenced for every kind except unavailable, so an error of the other kind
    // must carry one. A send that failed with noSession reads "sendFailed(noSession)".
    text_ = kind == Kind::unavailable ? std::string("unavailable")
                                      : std::string("sendFailed(") + sendFailureName(*failure) + ")";
}

std::shared_ptr<PeerDragBulkTransport> PeerDragBulkTransport::make(Parts parts) {
    if (!parts.manager || !parts.vault || !parts.fileSystem || !parts.hostAccess || !parts.vaultReplies)
        throw std::invalid_argument("PeerDragBulkTransport is missing a part");
    // The object has to be owned by a shared_ptr: sendFile calls shared_from_this, which throws on
    // an object without such an owner.
    return std::make_shared<PeerDragBulkTransport>(std::move(parts));
}

std::optional<uint64_t> PeerDragBulkTransport::allocateTransferID(const std::string& peerMachineID) {
    return parts_.manager->allocateDragTransferID(peerMachineID);
}

void PeerDragBulkTransport::cancel(uint64_t transferID, const std::string& peerMachineID) {
    parts_.manager->cancelNativeDragRepresentation(transferID, peerMachineID);
}

void PeerDragBulkTransport::send(const DragPayloadLease& lease, uint64_t transferID, const std::string& peerMachineID,
                                 Progress onProgress, Completion completion) {
    // Bytes held in memory are first written to a file in a staging folder of their own, because
    // the manager sends from a path. The folder is passed on to sendFile, which removes it when
    // the send ends.
    if (const auto* memory = std::get_if<DragPayloadLease::Memory>(&lease.source)) {
        std::optional<std::filesystem::path> folder;
        std::filesystem::path file;
        try {
            // The authorization stands inside the try so that a refusal thrown here reaches the
            // caller through the completion, like a failed write.
            parts_.hostAccess->authorize(DragHostAccessProbe::Boundary::filesystem);
            folder = parts_.fileSystem->createStagingDirectory();
            file = *folder / (std::string(inlinePrefix) + std::to_string(lease.request.representationID.rawValue));
            parts_.fileSystem->writeFile(file, memory->bytes);
        } catch (...) {
            // The folder is set only once it has been created, so an earlier failure leaves
            // nothing to remove, while a failed write takes the folder and any partial file with
            // it.
            if (folder)
                removeInlineFolder(*folder);
            completion(std::current_exception());
            return;
        }
        sendFile(file, lease, transferID, peerMachineID, std::move(onProgress), std::move(completion), folder);
        return;
    }
    if (const auto* local = std::get_if<DragPayloadLease::LocalFile>(&lease.source)) {
        // A local file is sent from where it lies; passing no inline folder keeps it from being
        // deleted afterwards.
        sendFile(local->url, lease, transferID, peerMachineID, std::move(onProgress), std::move(completion),
                 std::nullopt);
        return;
    }
    // Both token kinds are resolved by the vault in the same way. A source type added to the
    // variant needs a branch of its own before this line, or std::get throws.
    const uint64_t token = std::holds_alternative<DragPayloadLease::ProductionFileToken>(lease.source)
                               ? std::get<DragPayloadLease::ProductionFileToken>(lease.source).token
                               : std::get<DragPayloadLease::ProductionPromiseToken>(lease.source).token;
    std::weak_ptr<PeerDragBulkTransport> weak = weak_from_this();
    parts_.vault->fileURL(
        lease.request.sessionID, token, parts_.vaultReplies,
        [weak, lease, transferID, peerMachineID, onProgress = std::move(onProgress),
         completion = std::move(completion)](std::filesystem::path url, std::exception_ptr error) mutable {
            if (error) {
                completion(error);
                return;
            }
            // The transport may have ended while the vault was working. The completion still runs,
            // with unavailable, so the caller is not left waiting.
            const auto transport = weak.lock();
            if (!transport) {
                completion(std::make_exception_ptr(PeerDragBulkTransportError::unavailable()));
                return;
            }
            transport->sendFile(url, lease, transferID, peerMachineID, std::move(onProgress), std::move(completion),
                                std::nullopt);
        });
}

void PeerDragBulkTransport::sendFile(const std::filesystem::path& url, const DragPayloadLease& lease,
                                     uint64_t transferID, const std::string& peerMachineID, Progress onProgress,
                                     Completion completion, std::optional<std::filesystem::path> inlineFolder) {
    // The value's file is needed only until its send ended, whichever way.
    auto gate = std::make_shared<SendGate>(
        [self = shared_from_this(), inlineFolder, completion = std::move(completion)](std::exception_ptr error) {
            // The folder goes before the completion runs, so a caller that continues from there no
            // longer finds the temporary file.
            if (inlineFolder)
                self->removeInlineFolder(*inlineFolder);
            completion(std::move(error));
        });
    // A lease without a byte count is sent with 0, and one without a digest with empty bytes.
    const bool started = parts_.manager->sendNativeDragRepresentation(
        url, transferID, lease.declaredByteCount.value_or(0), lease.sha256.value_or(Bytes{}), peerMachineID,
        std::move(onProgress), [gate](std::optional<NativeDragBulkSendFailure> failure) {
            gate->resumeOnce(failure ? std::make_exception_ptr(PeerDragBulkTransportError::sendFailed(*failure))
                                     : nullptr);
        });
    // A send that did not start is reported here. Should the manager have called its callback as
    // well, the gate passes on only the first of the two outcomes.
    if (!started)
        gate->resumeOnce(std::make_exception_ptr(PeerDragBulkTransportError::unavailable()));
}

void PeerDragBulkTransport::removeInlineFolder(const std::filesystem::path& folder) const {
    // The gate calls this just before the completion, so an exception that escaped would keep the
    // completion from running; a failed removal is therefore only logged.
    try {
        parts_.fileSystem->removeItem(folder);
    } catch (const std::exception& error) {
        // The vault's staging sweep takes what is left.
        DebugTrace::log(traceCategory, [&] {
            return "inline payload folder " + folder.filename().string() + " not removed \u2014 " + error.what();
        });
    }
}

}  // namespace ferrovel

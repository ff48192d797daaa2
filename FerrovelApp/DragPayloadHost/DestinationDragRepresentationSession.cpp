/*
 * Pulls the promised files of one crossed drag into staging places before the drop, and sorts the
 * source's answers by whether they belong to such a pull. begin registers the pulls, gives each a
 * file and a receiver, and only then publishes their IDs in the state the methods share. The
 * handle methods ask route for the road and hand the answer to the registry; a staged pull's
 * completion then records the file and updates the ID sets. begin has to end before the first
 * answer is handled. The lease methods stand apart from this path and read the cache or the staged
 * files.
 */
#include "FerrovelApp/DragPayloadHost/DestinationDragRepresentationSession.h"

#include <stdexcept>
#include <utility>

#include "FerrovelApp/CrossedDrop/SafeDropFilename.h"
#include "FerrovelApp/CrossedDrop/SystemDragDestinationByteReceiver.h"
#include "FerrovelApp/CrossedDrop/SystemDragPartialFileSink.h"
#include "FerrovelApp/RemoteDragProxy/DragLeaseDelivery.h"
#include "FerrovelApp/RemoteDragProxy/FilePromiseLifetimeStore.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/UniformTypeTable.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

namespace {

using ProviderKind = DragRepresentationProviderError::Kind;
using Update = DestinationDragPreloadUpdate;

// A representation whose type conforms to this is staged as a directory, which both its
// materialization and its sink are told.
constexpr const char* directoryType = "public.directory";

// Copies the fixed-size hash into Bytes, so that it compares directly with the digests that
// answers and manifests carry.
Bytes digestOf(ByteView bytes) {
    const auto digest = platform::SHA256::hash(bytes);
    return Bytes(digest.begin(), digest.end());
}

// An exception pointer can only be read by throwing it again. It must not be null; the callers
// pass the current exception from inside a catch block.
std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return thrown.what();
    } catch (...) {
        return "unknown error";
    }
}

// The staged file's name: the representation's, else the item's, when it is one safe file name.
std::string stagedName(const DragManifestItem& item, const DragRepresentationDescriptor& representation) {
    // The candidate is chosen before it is checked: when the representation has a name and that
    // name is refused, the result is the fallback, and the item's name is not tried.
    const std::optional<std::string>& candidate =
        representation.suggestedFilename ? representation.suggestedFilename : item.suggestedName;
    if (candidate)
        if (auto safe = safeDropFilename(*candidate))
            return *safe;
    return DestinationDragRepresentationSession::fallbackFilename;
}

// The result points into the given manifest, so it is valid only while that manifest lives and
// stays unchanged. Should two items share an ID, the search goes on into the second when the first
// lacks the representation.
const DragRepresentationDescriptor* findRepresentation(const DragManifest& manifest, uint32_t itemID,
                                                       DragRepresentationID representationID) {
    for (const auto& item : manifest.items) {
        if (item.itemID != itemID)
            continue;
        for (const auto& representation : item.representations)
            if (representation.id == representationID)
                return &representation;
    }
    return nullptr;
}

}  // namespace

const char* destinationDragPreloadUpdateName(DestinationDragPreloadUpdate update) {
    switch (update) {
        case Update::waiting:
            return "waiting";
        case Update::ready:
            return "ready";
        case Update::failed:
            return "failed";
    }
    return "failed";
}

const char* DestinationDragRepresentationSessionError::what() const noexcept {
    return kind_ == Kind::duplicateRequestID ? "duplicateRequestID" : "concurrentBegin";
}

// The ghost is told only three things, so several phases share one answer: a session not yet
// staged reads as waiting, and a cancelled one reads as failed.
DestinationDragPreloadUpdate DestinationDragRepresentationSession::updateOf(Phase phase) {
    switch (phase) {
        case Phase::idle:
        case Phase::building:
        case Phase::waiting:
            return Update::waiting;
        case Phase::ready:
            return Update::ready;
        case Phase::failed:
        case Phase::cancelled:
            return Update::failed;
    }
    return Update::failed;
}

std::shared_ptr<DestinationDragRepresentationSession> DestinationDragRepresentationSession::make(Parts parts) {
    // The staged file store, the host access and the materializations are not demanded: without
    // either of the first two stage returns an empty list, and without the last prepareStaging
    // takes its place from the staged file store.
    if (!parts.cache || !parts.registry || !parts.files || !parts.processRunner || !parts.clock)
        throw std::invalid_argument("DestinationDragRepresentationSession needs its cache, registry and file tools");
    // Shared ownership is required, not just convenient: registerPull takes a weak reference to
    // this session, which would be empty for an object built any other way, and the end of a pull
    // would then never reach the bookkeeping.
    return std::make_shared<DestinationDragRepresentationSession>(std::move(parts));
}

DestinationDragRepresentationSession::DestinationDragRepresentationSession(Parts parts)
    : parts_(std::move(parts)) {}

DestinationDragRepresentationSession::Began DestinationDragRepresentationSession::begin(
    const std::optional<DragManifest>& captured, const Ask& ask) {
    // A copy, because staging reads the manifest after the lock is released.
    DragManifest effective;
    {
        std::lock_guard lock(mutex_);
        if (state_.phase == Phase::building)
            throw DestinationDragRepresentationSessionError(
                DestinationDragRepresentationSessionError::Kind::concurrentBegin);
        // Staging happens once per session. A second call on a ready session gets an empty list
        // with ready, and a call on a cancelled one gets an empty list with failed.
        if (state_.phase != Phase::idle)
            return {{}, updateOf(state_.phase)};
        state_.phase = Phase::building;
        // A manifest that does not match is passed over without an error: one of generation 3
        // leaves a session of generation 2 with its own manifest.
        if (captured && captured->sessionID == parts_.manifest.sessionID &&
            captured->generation == parts_.manifest.generation)
            state_.captured = *captured;
        effective = effectiveManifestLocked();
    }

    // Runs without the lock because a pull can end during staging, and its completion takes the
    // same non-recursive mutex in stagedPullFinished; holding it here could deadlock.
    Staged staged = stage(effective, ask);

    std::lock_guard lock(mutex_);
    // A pull that already failed is over: it is neither staged nor asked for.
    std::erase_if(staged, [&](const RequestContext& context) {
        return failedWhileBuilding_.contains(context.request.requestID);
    });
    failedWhileBuilding_.clear();
    // The map and the set are built aside and moved into the state only when every ID proved
    // unique, so a duplicate leaves no half-filled tables behind, only the failed phase.
    std::map<DragProviderRequestID, RequestContext> byID;
    std::set<DragProviderRequestID> ids;
    for (const auto& context : staged) {
        if (!byID.emplace(context.request.requestID, context).second) {
            state_.phase = Phase::failed;
            throw DestinationDragRepresentationSessionError(
                DestinationDragRepresentationSessionError::Kind::duplicateRequestID);
        }
        ids.insert(context.request.requestID);
    }
    state_.requestsByID = std::move(byID);
    state_.pendingRequestIDs.clear();
    state_.stagingRequestIDs = std::move(ids);
    // Ready is set even when nothing was staged, since it is also what lets route send answers for
    // on-demand requests to the registry.
    state_.phase = Phase::ready;
    Began began;
    began.update = Update::ready;
    // Filled from the vector, because the map is sorted by request ID and would lose the
    // manifest's order.
    for (const auto& context : staged)
        began.requests.push_back(context.request);
    return began;
}

// The request ID a staged pull gets once its registration is through. Its pull may end first (a
// deadline firing at once): the outcome is then kept for the registration to see.
class DestinationDragRepresentationSession::StagedRequestBox {
public:
    // Whether the pull ended before its ID was stored.
    bool endedEarly() {
        std::lock_guard lock(mutex_);
        return earlyOutcome_.has_value();
    }
    // The outcome of a pull that ended before its ID was known, if it did.
    std::optional<bool> store(DragProviderRequestID id) {
        // Storing the ID and reading the outcome under one lock leaves no gap between the two
        // sides. If the pull ends first, this returns its outcome; if the ID comes first, finished
        // returns the ID and the completion does the bookkeeping itself.
        std::lock_guard lock(mutex_);
        id_ = id;
        return earlyOutcome_;
    }
    // The ID of the pull that ended, or none (the outcome is then kept).
    std::optional<DragProviderRequestID> finished(bool succeeded) {
        std::lock_guard lock(mutex_);
        if (!id_)
            earlyOutcome_ = succeeded;
        return id_;
    }

private:
    std::mutex mutex_;
    std::optional<DragProviderRequestID> id_;
    std::optional<bool> earlyOutcome_;
};

// What one staged pull's completion reaches: the receiver, attached once its staging file is made,
// and the staged file's place.
struct DestinationDragRepresentationSession::StagedPull {
    // Filled in last, once the registry has given the request. A completion that runs before that
    // must not read it, which is why the completion callback captures its own copy of the key.
    RequestContext context;
    std::string name;  // the staged file's
    bool isDirectory = false;
    // Zero when the manifest declares no size.
    uint64_t declaredBytes = 0;
    // Taken at registration when a drop for this key is already streaming; otherwise none, and
    // prepareStaging may still make one.
    std::shared_ptr<DropMaterialization> materialization;
    std::shared_ptr<FilePromiseCompletionBox> completionBox;
    std::shared_ptr<StagedRequestBox> requestBox;
    std::mutex mutex;
    std::shared_ptr<SystemDragDestinationByteReceiver> receiver;  // guarded by mutex
    std::optional<std::filesystem::path> url;                     // guarded by mutex
};

DestinationDragRepresentationSession::Staged DestinationDragRepresentationSession::stage(
    const DragManifest& manifest, const Ask& ask) {
    Staged staged;
    // An empty result is no failure: begin still goes to ready, and the files can be asked for on
    // demand.
    if (!parts_.stagedFiles || !parts_.hostAccess || manifest.items.empty())
        return staged;
    const auto stageable = DragStagedFileStore::stageableKeys(manifest);
    if (stageable.empty())
        return staged;
    // Every pull is registered, and asked for, before any staging file is prepared: the file is made
    // while the request travels to the source Mac, whose answer is handled only once begin is over.
    std::vector<std::shared_ptr<StagedPull>> pulls;
    for (const auto& item : manifest.items) {
        for (const auto& representation : item.representations) {
            // Bounded values need no file; valueLease answers for them from the cache.
            if (representation.storage == DragStorageClass::boundedValue)
                continue;
            if (!stageable.contains({manifest.sessionID, item.itemID, representation.id}))
                continue;
            if (auto pull = registerPull(manifest, item, representation)) {
                if (ask)
                    ask(pull->context.request);
                pulls.push_back(std::move(pull));
            }
        }
    }
    // One pull that cannot be staged does not stop the others. It is left out of the result,
    // although its request may already have been sent.
    for (const auto& pull : pulls)
        if (prepareStaging(*pull))
            staged.push_back(pull->context);
    return staged;
}

std::shared_ptr<DestinationDragRepresentationSession::StagedPull>
DestinationDragRepresentationSession::registerPull(const DragManifest& manifest, const DragManifestItem& item,
                                                   const DragRepresentationDescriptor& representation) {
    const DragRepresentationKey key{manifest.sessionID, item.itemID, representation.id};
    const auto& materializations = parts_.materializations;
    std::shared_ptr<DropMaterialization> materialization =
        materializations ? materializations->materialization(key) : nullptr;
    if (materialization) {
        // A drop still streaming is pulled again; one that settled is left as it is.
        if (materialization->watermark()->snapshot().state != DropTransferState::streaming)
            return nullptr;
    } else if (parts_.stagedFiles->existingStagedFile(key)) {
        // With no materialization, a file already on disk for this key is enough, and asking for
        // it again would only repeat the transfer.
        return nullptr;
    }

    auto pull = std::make_shared<StagedPull>();
    pull->name = stagedName(item, representation);
    pull->isDirectory = UniformTypeTable::conforms(representation.uti, directoryType);
    pull->declaredBytes = representation.declaredByteCount.value_or(0);
    pull->materialization = std::move(materialization);
    pull->requestBox = std::make_shared<StagedRequestBox>();
    // The pull owns the completion box, so a strong reference from the box's callback back to the
    // pull would be a cycle that keeps both alive. The request box refers to neither and can be
    // held strongly. The session is held weakly so that a slow transfer does not prolong its life.
    std::weak_ptr<DestinationDragRepresentationSession> weak = weak_from_this();
    std::weak_ptr<StagedPull> weakPull = pull;
    pull->completionBox = FilePromiseCompletionBox::make(
        [weak, weakPull, requestBox = pull->requestBox, key,
         staged = std::weak_ptr<DragStagedFileStore>(parts_.stagedFiles)](std::exception_ptr error) {
            // The path is copied out under the pull's lock, and the store is called after that
            // lock is released, so the two locks are never nested here.
            std::optional<std::filesystem::path> url;
            if (const auto held = weakPull.lock()) {
                std::lock_guard lock(held->mutex);
                url = held->url;
            }
            // The file is recorded before the ID leaves the processing set, so once a successful
            // pull no longer counts as processing, the store has already been told of its file.
            if (!error && url)
                if (const auto store = staged.lock())
                    store->withLock(
                        [&](DragStagedFileStore::Locked& locked) { locked.recordStagedFile(*url, key); });
            // With no ID yet, prepareStaging has not reached its end; the kept outcome is picked
            // up there by endedEarly or store, and the session's sets hold nothing to clear.
            const auto id = requestBox->finished(!error);
            if (!id)
                return;
            if (const auto session = weak.lock())
                session->stagedPullFinished(*id, !error);
        },
        nullptr);

    DragRepresentationRequest request;
    try {
        // The completion keeps the pull alive: it is what the registry's answer reaches.
        request = parts_.registry->requestStaged(
            manifest.sessionID, manifest.generation, item.itemID, representation.id,
            [pull, files = parts_.files](const DragRepresentationProviderResult& result) {
                std::shared_ptr<SystemDragDestinationByteReceiver> receiver;
                {
                    std::lock_guard lock(pull->mutex);
                    receiver = pull->receiver;
                }
                const auto box = pull->completionBox;
                if (!receiver) {
                    // Ended before its staging file was made: there is nothing to write into.
                    box->finish(std::make_exception_ptr(DragRepresentationProviderError(ProviderKind::io)));
                    return;
                }
                deliverLease(result, *receiver, *files,
                             [&box](std::exception_ptr error) { box->finish(error); });
            });
    } catch (const DragRepresentationProviderError& error) {
        // A refusal by the registry costs only this representation, and the loop in stage goes on.
        // Other kinds of exception are not caught here.
        tracePromiseRefused(key, error.what());
        return nullptr;
    }
    pull->context = RequestContext{request, key};
    return pull;
}

bool DestinationDragRepresentationSession::prepareStaging(StagedPull& pull) {
    // A pull that ended while others were staged (a deadline) needs no file.
    if (pull.requestBox->endedEarly())
        return false;
    const DragRepresentationKey& key = pull.context.key;
    const DragProviderRequestID requestID = pull.context.request.requestID;
    const auto& materializations = parts_.materializations;
    const std::string& name = pull.name;
    const bool isDirectory = pull.isDirectory;
    // The pull was registered, and may have been asked for: a staging that cannot be made fails it.
    const auto skipped = [&](const std::string& why) {
        DebugTrace::log(traceCategory, [&] {
            return "staging skipped item=" + std::to_string(key.itemID) +
                   " rep=" + std::to_string(key.representationID.rawValue) + " \u2014 " + why;
        });
        // Failing the request in the registry ends the pull through its ordinary completion, which
        // finds no receiver when staging broke off before one was stored.
        parts_.registry->fail(requestID, DragRepresentationProviderError(ProviderKind::io));
        return false;
    };
    std::shared_ptr<DropMaterialization> materialization = pull.materialization;
    std::optional<std::filesystem::path> destination;
    if (materializations) {
        try {
            // The coordinator is asked first. When it gives a materialization, the bytes go to
            // that materialization's staged file, and both the sink and the receiver are tied to
            // it.
            materialization = materializations->materialize(key, name, pull.declaredBytes, isDirectory);
        } catch (...) {
            return skipped(describe(std::current_exception()));
        }
        if (materialization)
            destination = materialization->stagedFile().url;
    }
    if (!destination) {
        // The plain staging place belongs to no materialization, so the sink and the receiver must
        // not be given one.
        materialization = nullptr;
        try {
            destination = parts_.stagedFiles->stagedFileURL(key, name);
        } catch (...) {
            return skipped(describe(std::current_exception()));
        }
        if (!destination)
            return skipped("no staging place");
    }

    std::shared_ptr<SystemDragDestinationByteReceiver> receiver;
    try {
        auto sink = SystemDragPartialFileSink::make({parts_.hostAccess,
                                                     *destination,
                                                     isDirectory,
                                                     materialization,
                                                     parts_.files,
                                                     parts_.processRunner,
                                                     parts_.clock,
                                                     {},
                                                     {}});
        receiver = SystemDragDestinationByteReceiver::make(std::move(sink), materialization);
    } catch (...) {
        return skipped(describe(std::current_exception()));
    }
    {
        // Must come before the receiver is attached: from then on the request can complete with
        // bytes, and a completion that found no receiver here would finish with an io error.
        std::lock_guard lock(pull.mutex);
        pull.receiver = receiver;
        pull.url = destination;
    }
    if (!parts_.registry->attachReceiver(receiver, requestID)) {
        // Ended already (a deadline, a cancel) or never pending: its completion has run or runs now.
        const DragRepresentationProviderError io(ProviderKind::io);
        parts_.registry->fail(requestID, io);
        tracePromiseRefused(key, io.what());
        return false;
    }
    // Compares an optional with false: empty, meaning the pull is still running, is not equal to
    // false, and neither is a kept success. Only a kept failure leaves the pull out.
    if (pull.requestBox->store(requestID) == false)
        return false;  // it already failed: nothing is left to stage
    return true;
}

void DestinationDragRepresentationSession::tracePromiseRefused(const DragRepresentationKey& key,
                                                               const std::string& why) const {
    DebugTrace::log(traceCategory, [&] {
        return "staging promise refused item=" + std::to_string(key.itemID) +
               " rep=" + std::to_string(key.representationID.rawValue) + " \u2014 " + why;
    });
}

// Success takes the ID out of the processing set alone and keeps it in the staging set; failure
// takes it out of both.
void DestinationDragRepresentationSession::stagedPullFinished(DragProviderRequestID requestID, bool succeeded) {
    std::lock_guard lock(mutex_);
    state_.processingRequestIDs.erase(requestID);
    if (!succeeded) {
        state_.stagingRequestIDs.erase(requestID);
        // Covers a failure that arrives after the request box got its ID but before begin
        // publishes the staging set. Erasing from the set has no effect yet at that point, so the
        // failure is noted for begin to filter out.
        if (state_.phase == Phase::building)
            failedWhileBuilding_.insert(requestID);
    }
}

// Used when an answer reached a staged pull but could not be delivered. With the ID out of both
// sets, a further answer for it no longer takes the staging road.
void DestinationDragRepresentationSession::leaveStaging(DragProviderRequestID requestID) {
    std::lock_guard lock(mutex_);
    state_.processingRequestIDs.erase(requestID);
    state_.stagingRequestIDs.erase(requestID);
}

DestinationDragRepresentationSession::Route DestinationDragRepresentationSession::route(
    DragProviderRequestID requestID, DestinationDragPreloadUpdate& unexpected) {
    std::lock_guard lock(mutex_);
    // The first answer for a staged pull claims it. Say ID 7 is staged: its first answer puts 7 in
    // the processing set and takes the staging road; a second one, arriving while 7 is still
    // processing, falls through to the check below and goes on demand.
    if (state_.stagingRequestIDs.contains(requestID) && !state_.processingRequestIDs.contains(requestID)) {
        state_.processingRequestIDs.insert(requestID);
        return Route::staging;
    }
    // Decided by the phase alone. The ID is not looked up here, because on-demand requests are
    // known to the registry and not to this state.
    if (state_.phase == Phase::ready)
        return Route::onDemand;
    switch (state_.phase) {
        case Phase::idle:
        case Phase::building:
        case Phase::waiting:
            // An answer before begin matches no request of this session and ends it: a later begin
            // then returns no requests and failed.
            state_.phase = Phase::failed;
            state_.pendingRequestIDs.clear();
            state_.processingRequestIDs.clear();
            unexpected = Update::failed;
            break;
        // Only failed and cancelled get here, ready having returned above. The phase is kept, so a
        // late answer cannot turn a cancelled session into a failed one.
        default:
            unexpected = updateOf(state_.phase);
            break;
    }
    return Route::unexpected;
}

DestinationDragPreloadUpdate DestinationDragRepresentationSession::handleInline(DragProviderRequestID requestID,
                                                                                Bytes bytes, const Bytes& sha256) {
    Update unexpected = Update::waiting;
    switch (route(requestID, unexpected)) {
        case Route::staging:
            parts_.registry->completeInline(requestID, std::move(bytes));
            return Update::waiting;
        case Route::onDemand:
            // The digest is computed before the bytes are moved away. On a mismatch the request
            // ends with an error and the bytes are dropped.
            if (digestOf(bytes) != sha256)
                parts_.registry->fail(requestID, DragRepresentationProviderError(ProviderKind::digestMismatch));
            else
                parts_.registry->completeInline(requestID, std::move(bytes));
            return Update::waiting;
        case Route::unexpected:
            break;
    }
    return unexpected;
}

DestinationDragPreloadUpdate DestinationDragRepresentationSession::handleBulk(DragProviderRequestID requestID,
                                                                              uint64_t transferID,
                                                                              uint64_t expectedBytes,
                                                                              const Bytes& sha256) {
    Update unexpected = Update::waiting;
    // route may already have marked the ID as processing, so on the staging road each way out that
    // starts no transfer has to undo that with leaveStaging.
    const Route road = route(requestID, unexpected);
    if (road == Route::unexpected)
        return unexpected;
    const auto& registry = parts_.registry;
    const auto receiver = registry->attachedReceiver(requestID);
    if (!receiver) {
        if (road == Route::staging)
            leaveStaging(requestID);
        return Update::waiting;
    }
    // When the registry accepts, the ID stays in the processing set while the bytes arrive, and
    // stagedPullFinished removes it at the end.
    if (!registry->acceptProviderBulk(requestID, transferID, expectedBytes, sha256, receiver)) {
        registry->fail(requestID, DragRepresentationProviderError(ProviderKind::io));
        if (road == Route::staging)
            leaveStaging(requestID);
    }
    return Update::waiting;
}

DestinationDragPreloadUpdate DestinationDragRepresentationSession::handleLocalFile(
    DragProviderRequestID requestID, const std::filesystem::path& url, const std::optional<Bytes>& sha256) {
    Update unexpected = Update::waiting;
    const Route road = route(requestID, unexpected);
    if (road == Route::unexpected)
        return unexpected;
    const bool delivered = parts_.registry->deliverFile(requestID, url, sha256);
    // Only the staging road marked the ID, so only that road has something to take back when the
    // file was not delivered.
    if (!delivered && road == Route::staging)
        leaveStaging(requestID);
    return Update::waiting;
}

DestinationDragPreloadUpdate DestinationDragRepresentationSession::handleFailure(DragProviderRequestID requestID) {
    Update unexpected = Update::waiting;
    if (route(requestID, unexpected) == Route::unexpected)
        return unexpected;
    // No leaveStaging is needed: the completion of a staged pull reports the failure to
    // stagedPullFinished, which clears both sets.
    parts_.registry->fail(requestID, DragRepresentationProviderError(ProviderKind::io));
    return Update::waiting;
}

void DestinationDragRepresentationSession::cancel(const DragSessionID& sessionID, uint64_t generation) {
    if (sessionID != parts_.manifest.sessionID || generation != parts_.manifest.generation)
        return;
    {
        std::lock_guard lock(mutex_);
        if (state_.phase == Phase::cancelled)
            return;
        state_.phase = Phase::cancelled;
        state_.pendingRequestIDs.clear();
        state_.processingRequestIDs.clear();
    }
    // Called after the lock is released, since pulls that end through this reach
    // stagedPullFinished, which takes the same mutex.
    parts_.registry->cancel(sessionID, generation);
}

std::optional<DragPayloadLease> DestinationDragRepresentationSession::valueLease(
    const DragRepresentationRequest& request) const {
    // The session's own manifest never changes, so it is read without the lock.
    const DragManifest& manifest = parts_.manifest;
    if (request.sessionID != manifest.sessionID)
        return std::nullopt;
    const auto* representation = findRepresentation(manifest, request.itemID, request.representationID);
    if (!representation || representation->storage != DragStorageClass::boundedValue)
        return std::nullopt;
    const auto value = parts_.cache->value({manifest.sessionID, request.itemID, request.representationID});
    if (!value)
        return std::nullopt;
    Bytes digest = digestOf(value->view);
    // A size or digest is checked only when declared. With 12 bytes declared, a cached value of 11
    // gives no lease; with nothing declared, any size passes.
    if (representation->declaredByteCount && *representation->declaredByteCount != value->size())
        return std::nullopt;
    if (representation->sha256 && *representation->sha256 != digest)
        return std::nullopt;
    // The lease gets its own copy of the bytes and so does not depend on the cache entry staying
    // alive.
    return DragPayloadLease{request, DragPayloadLease::Memory{Bytes(value->view.begin(), value->view.end())},
                            value->size(), std::move(digest)};
}

std::optional<DragPayloadLease> DestinationDragRepresentationSession::stagedFileLease(
    const DragRepresentationRequest& request) const {
    // A local copy, because the representation found below points into it after the lock is
    // released.
    DragManifest manifest;
    {
        std::lock_guard lock(mutex_);
        manifest = effectiveManifestLocked();
    }
    if (request.sessionID != manifest.sessionID || !parts_.stagedFiles)
        return std::nullopt;
    const auto* representation = findRepresentation(manifest, request.itemID, request.representationID);
    // The lease hands on the manifest's size and digest for the file, so a representation that
    // lacks either gives none.
    if (!representation || representation->storage == DragStorageClass::boundedValue ||
        !representation->declaredByteCount || !representation->sha256)
        return std::nullopt;
    const auto staged =
        parts_.stagedFiles->existingStagedFile({manifest.sessionID, request.itemID, request.representationID});
    if (!staged)
        return std::nullopt;
    return DragPayloadLease{request, DragPayloadLease::LocalFile{*staged}, representation->declaredByteCount,
                            representation->sha256};
}

void DestinationDragRepresentationSession::setAsyncUpdate(std::function<void(DestinationDragPreloadUpdate)> update) {
    std::lock_guard lock(mutex_);
    asyncUpdate_ = std::move(update);
}

DestinationDragRepresentationSession::Phase DestinationDragRepresentationSession::phase() const {
    std::lock_guard lock(mutex_);
    return state_.phase;
}

// Returns a copy, as do the two getters below: a reference would be read after the lock is gone,
// while completions on other threads change the set.
std::set<DragProviderRequestID> DestinationDragRepresentationSession::processingRequestIDs() const {
    std::lock_guard lock(mutex_);
    return state_.processingRequestIDs;
}

std::set<DragProviderRequestID> DestinationDragRepresentationSession::stagingRequestIDs() const {
    std::lock_guard lock(mutex_);
    return state_.stagingRequestIDs;
}

std::set<DragProviderRequestID> DestinationDragRepresentationSession::pendingRequestIDs() const {
    std::lock_guard lock(mutex_);
    return state_.pendingRequestIDs;
}

// The caller must hold mutex_, and must copy the result if it is needed after the lock is
// released, because the reference may point into the guarded state.
const DragManifest& DestinationDragRepresentationSession::effectiveManifestLocked() const {
    return state_.captured ? *state_.captured : parts_.manifest;
}

}  // namespace ferrovel

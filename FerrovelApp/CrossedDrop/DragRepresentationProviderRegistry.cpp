/*
 * Follows each request for a representation's bytes from admission to its answer. admit files the
 * request as pending and arms its deadline; inline bytes, a local file, a bulk transfer, a
 * failure, the deadline or the end of the drag then ends it. Whoever takes the entry out of the
 * pending map under mutex_ gives the answer, and later endings find nothing, so a request is not
 * answered twice. Receivers are aborted and completions run after the lock is released, so they
 * may call back in. Preloads run beside this without a request.
 */
#include "FerrovelApp/CrossedDrop/DragRepresentationProviderRegistry.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "FerrovelApp/CrossedDrop/DragCachePreloadBulkSink.h"
#include "FerrovelApp/CrossedDrop/DragLocalFileStreaming.h"
#include "FerrovelApp/CrossedDrop/DragProviderBulkSink.h"
#include "FerrovelApp/CrossedDrop/DropMaterialization.h"
#include "FerrovelApp/CrossedDrop/DropMaterializationCarrying.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

using ProviderKind = DragRepresentationProviderError::Kind;
using Receiver = std::shared_ptr<DragDestinationByteReceiving>;

namespace {

// Every representation of the manifest by its key; a later duplicate replaces the earlier one.
std::unordered_map<DragRepresentationKey, DragRepresentationDescriptor> descriptorsOf(
    const DragManifest& manifest) {
    std::unordered_map<DragRepresentationKey, DragRepresentationDescriptor> descriptors;
    for (const auto& item : manifest.items)
        for (const auto& descriptor : item.representations)
            descriptors[DragRepresentationKey{manifest.sessionID, item.itemID, descriptor.id}] = descriptor;
    return descriptors;
}

Bytes digestOf(ByteView bytes) {
    const auto digest = platform::SHA256::hash(bytes);
    return Bytes(digest.begin(), digest.end());
}

// Removes an entry and returns its value in one step. Of two threads ending the same request, the
// second gets none here, and that decides which of them completes it.
template <typename Map, typename Key>
std::optional<typename Map::mapped_type> take(Map& map, const Key& key) {
    auto node = map.extract(key);
    if (node.empty())
        return std::nullopt;
    return std::move(node.mapped());
}

}  // namespace

std::shared_ptr<DragRepresentationProviderRegistry> DragRepresentationProviderRegistry::make(Parts parts) {
    // The bulk registry, the peer and the scheduler may be missing: without either of the first
    // two, bulk transfers and preloads are refused, and without the scheduler requests have no
    // deadline.
    if (!parts.cache || !parts.idGenerator || !parts.files)
        throw std::invalid_argument("a provider registry needs its cache, ID generator and file calls");
    parts.manifest.validate();
    // The object has to be owned by a shared_ptr, because sinks take shared_from_this and timers
    // take weak_from_this.
    return std::shared_ptr<DragRepresentationProviderRegistry>(
        new DragRepresentationProviderRegistry(std::move(parts)));
}

// descriptorsOf reads the member manifest_, as parts.manifest has been moved from by then;
// manifest_ must therefore stay declared before descriptors_.
DragRepresentationProviderRegistry::DragRepresentationProviderRegistry(Parts parts)
    : manifest_(std::move(parts.manifest)),
      descriptors_(descriptorsOf(manifest_)),
      cache_(std::move(parts.cache)),
      bulkRegistry_(std::move(parts.bulkRegistry)),
      peer_(std::move(parts.peer)),
      idGenerator_(std::move(parts.idGenerator)),
      scheduler_(std::move(parts.scheduler)),
      files_(std::move(parts.files)) {
    // The source's answers may reach the bulk channel long before this Mac's busy main queue
    // registers them; while the drag lives they wait for it.
    if (bulkRegistry_ && peer_)
        state_.earlyArrivalHold = bulkRegistry_->holdEarlyArrivals(*peer_);
}

DragRepresentationProviderRegistry::~DragRepresentationProviderRegistry() {
    // Their handlers would find nothing; the timers need not wait for that.
    if (scheduler_)
        for (const auto& [id, token] : state_.providerTimeouts)
            scheduler_->cancel(token);
}

// ---- admission ----

DragRepresentationRequest DragRepresentationProviderRegistry::request(const DragSessionID& sessionID,
                                                                      uint64_t generation, uint32_t itemID,
                                                                      DragRepresentationID representationID,
                                                                      Completion completion) {
    return admit(sessionID, generation, itemID, representationID, std::move(completion), false);
}

DragRepresentationRequest DragRepresentationProviderRegistry::requestStaged(const DragSessionID& sessionID,
                                                                            uint64_t generation, uint32_t itemID,
                                                                            DragRepresentationID representationID,
                                                                            Completion completion) {
    return admit(sessionID, generation, itemID, representationID, std::move(completion), true);
}

// Checks and files a request under one lock; a throw leaves the registry's own state unchanged. An
// ordinary request consumes its key for the rest of the drag. A staged one only marks it until the
// pull ends, so the key can be staged again later, and an ordinary request for it is admitted even
// while the staged pull runs.
DragRepresentationRequest DragRepresentationProviderRegistry::admit(const DragSessionID& sessionID,
                                                                    uint64_t generation, uint32_t itemID,
                                                                    DragRepresentationID representationID,
                                                                    Completion completion, bool staged) {
    std::lock_guard lock(mutex_);
    if (state_.isCancelled)
        throw DragRepresentationProviderError(ProviderKind::cancelled);
    if (sessionID != manifest_.sessionID)
        throw DragRepresentationProviderError(ProviderKind::inactiveSession);
    if (generation != manifest_.generation)
        throw DragRepresentationProviderError(ProviderKind::staleGeneration);
    const DragRepresentationKey key{sessionID, itemID, representationID};
    const auto descriptor = descriptors_.find(key);
    if (descriptor == descriptors_.end())
        throw DragRepresentationProviderError(ProviderKind::unknownRepresentation);
    if (state_.consumed.count(key) || (staged && state_.staging.count(key)))
        throw DragRepresentationProviderError(ProviderKind::representationAlreadyConsumed);
    const DragProviderRequestID requestID = idGenerator_->nextRequestID();
    // Finished requests keep their IDs in this set, so a late answer to an old request can never
    // hit a new one that reuses its ID.
    if (state_.allocatedRequestIDs.count(requestID))
        throw DragRepresentationProviderError(ProviderKind::duplicateRequestID);
    state_.allocatedRequestIDs.insert(requestID);
    if (staged)
        state_.staging.insert(key);
    else
        state_.consumed.insert(key);
    const DragRepresentationRequest request{sessionID, generation, requestID, itemID, representationID};
    state_.pending[requestID] = Pending{request, descriptor->second, std::move(completion), staged};
    // Armed under the lock that made the request pending, so even a timer that fires at once has
    // to wait until the entry is complete.
    armLocked(requestID, staged ? stagedRequestDeadlineNanos : requestDeadlineNanos);
    return request;
}

// False means the callback was dropped and will not run, so the caller has to go on by itself. The
// check and the insertion share one lock with the removal in complete, so a pull that ends at the
// same moment cannot leave a waiter behind.
bool DragRepresentationProviderRegistry::whenStagedPullEnds(const DragRepresentationKey& key,
                                                            std::function<void()> ended) {
    std::lock_guard lock(mutex_);
    if (!ended || !state_.staging.count(key))
        return false;
    state_.stagingWaiters[key].push_back(std::move(ended));
    return true;
}

// Stops the clock but leaves the request pending: until startDeadline or an accepted bulk transfer
// arms it again, it can wait without limit. The progress counted so far is dropped too.
bool DragRepresentationProviderRegistry::holdDeadline(DragProviderRequestID requestID) {
    std::optional<uint64_t> token;
    {
        std::lock_guard lock(mutex_);
        if (!state_.pending.count(requestID))
            return false;
        token = disarmLocked(requestID);
    }
    // A timer that is already firing may be too late to cancel; it then finds its token gone from
    // the map and does nothing.
    cancelToken(token);
    return true;
}

// Gives the request its full period again, replacing a timer that still runs.
bool DragRepresentationProviderRegistry::startDeadline(DragProviderRequestID requestID) {
    std::lock_guard lock(mutex_);
    const auto found = state_.pending.find(requestID);
    if (found == state_.pending.end())
        return false;
    armLocked(requestID, found->second.staged ? stagedRequestDeadlineNanos : requestDeadlineNanos);
    return true;
}

bool DragRepresentationProviderRegistry::attachReceiver(Receiver receiver, DragProviderRequestID requestID) {
    if (!receiver)
        return false;
    std::lock_guard lock(mutex_);
    // The first receiver stays. A refused one is not aborted here, so it remains the caller's to
    // deal with.
    if (!state_.pending.count(requestID) || state_.providerReceivers.count(requestID))
        return false;
    state_.providerReceivers[requestID] = std::move(receiver);
    return true;
}

std::shared_ptr<DragDestinationByteReceiving> DragRepresentationProviderRegistry::attachedReceiver(
    DragProviderRequestID requestID) const {
    std::lock_guard lock(mutex_);
    const auto found = state_.providerReceivers.find(requestID);
    return found == state_.providerReceivers.end() ? nullptr : found->second;
}

// ---- answers ----

bool DragRepresentationProviderRegistry::completeInline(DragProviderRequestID requestID, Bytes data) {
    // The request is taken out before the bytes are looked at, so bad bytes end it as well. The
    // result says whether there was a request to end, not whether the bytes were accepted.
    std::optional<Pending> pending;
    std::optional<uint64_t> token;
    {
        std::lock_guard lock(mutex_);
        token = disarmLocked(requestID);
        state_.providerReceivers.erase(requestID);  // let go without being told
        pending = take(state_.pending, requestID);
    }
    cancelToken(token);
    if (!pending)
        return false;
    const auto& descriptor = pending->descriptor;
    // Exactly maximumInlineBytes is still accepted. Size and declared length come before the
    // digest, so bytes refused for either are not hashed.
    if (data.size() > maximumInlineBytes) {
        completeWith(std::move(*pending), ProviderKind::oversized);
        return true;
    }
    if (descriptor.declaredByteCount && *descriptor.declaredByteCount != data.size()) {
        completeWith(std::move(*pending), ProviderKind::declaredLengthMismatch);
        return true;
    }
    // Computed even when the manifest declares none, because the lease carries it.
    Bytes digest = digestOf(data);
    if (descriptor.sha256 && *descriptor.sha256 != digest) {
        completeWith(std::move(*pending), ProviderKind::digestMismatch);
        return true;
    }
    DragPayloadLease lease{pending->request, DragPayloadLease::Memory{std::move(data)},
                           descriptor.declaredByteCount, std::move(digest)};
    complete(std::move(*pending), lease);
    return true;
}

bool DragRepresentationProviderRegistry::acceptProviderBulk(DragProviderRequestID requestID,
                                                            uint64_t transferID, uint64_t expectedBytes,
                                                            const Bytes& sha256, Receiver receiver) {
    if (!bulkRegistry_ || !peer_ || !receiver)
        return false;
    std::optional<Pending> pending;
    {
        std::lock_guard lock(mutex_);
        if (auto found = state_.pending.find(requestID); found != state_.pending.end())
            pending = found->second;
    }
    if (!pending)
        return false;
    const auto& descriptor = pending->descriptor;
    if (descriptor.declaredByteCount && *descriptor.declaredByteCount != expectedBytes) {
        fail(requestID, DragRepresentationProviderError(ProviderKind::declaredLengthMismatch));
        return false;
    }
    if (descriptor.sha256 && *descriptor.sha256 != sha256) {
        fail(requestID, DragRepresentationProviderError(ProviderKind::digestMismatch));
        return false;
    }
    // The sink holds a strong reference, so this registry lives at least as long as the sink does.
    auto sink = std::make_shared<DragProviderBulkSink>(shared_from_this(), requestID, transferID, receiver);
    const auto transferClass = descriptor.storage == DragStorageClass::boundedValue
                                   ? DragBulkTransferClass::boundedValue
                                   : DragBulkTransferClass::promisedFile;
    // Called without the lock: bytes that came early may reach the sink during this call, and the
    // sink's reports take mutex_ themselves.
    if (!bulkRegistry_->registerTransfer(*peer_, transferID, expectedBytes, sha256, std::move(sink),
                                         transferClass)) {
        // Only the receiver is given up. The request stays pending with its deadline, so another
        // answer can still end it.
        receiver->abort();
        return false;
    }
    // Lets the materialization behind the receiver stop this transfer by its ID. The weak pointer
    // keeps that handle from holding the registry alive.
    if (const auto* carrying = dynamic_cast<const DropMaterializationCarrying*>(receiver.get())) {
        if (const auto materialization = carrying->materialization()) {
            std::weak_ptr<DragRepresentationProviderRegistry> weak = weak_from_this();
            materialization->setInbound({transferID, [weak](uint64_t id) {
                                             if (const auto registry = weak.lock())
                                                 registry->cancelTransfer(id);
                                         }});
        }
    }
    std::lock_guard lock(mutex_);
    // A transfer that ended during its registration has already taken the request out; recording
    // it now would leave an entry for something finished.
    if (auto found = state_.pending.find(requestID); found != state_.pending.end()) {
        state_.providerBulks[transferID] = ProviderBulk{found->second, std::move(receiver)};
        // Replaces the request's own deadline. From here on the time is measured against progress,
        // starting from the bytes already counted.
        armLocked(requestID, bulkDeadlineNanos);
    }
    return true;
}

bool DragRepresentationProviderRegistry::deliverFile(DragProviderRequestID requestID,
                                                     const std::filesystem::path& fileURL,
                                                     const std::optional<Bytes>& sha256) {
    std::optional<Pending> pending;
    Receiver receiver;
    std::optional<uint64_t> token;
    {
        std::lock_guard lock(mutex_);
        // Only a request with both; anything else stays as it is, its deadline included.
        if (!state_.pending.count(requestID) || !state_.providerReceivers.count(requestID))
            return false;
        token = disarmLocked(requestID);
        // Once taken, the request is out of reach of the deadline, fail and cancel, so the file
        // below is streamed to its end or to an error whatever happens to the drag meanwhile.
        pending = take(state_.pending, requestID);
        receiver = *take(state_.providerReceivers, requestID);
    }
    cancelToken(token);
    const auto& descriptor = pending->descriptor;
    // The manifest's digest wins over the one that came with the file.
    const std::optional<Bytes> expected = descriptor.sha256 ? descriptor.sha256 : sha256;
    std::exception_ptr error;
    try {
        // Reads the whole file on the calling thread, with mutex_ released.
        streamLocalFile(fileURL, *receiver, expected, *files_);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // Aborted before the asker hears of the failure, so the receiver has been told to give up
        // by the time the completion runs.
        receiver->abort();
        complete(std::move(*pending), DragRepresentationProviderError::mapping(error));
        return true;
    }
    // The memory part is empty because the bytes went to the receiver.
    DragPayloadLease lease{pending->request, DragPayloadLease::Memory{}, descriptor.declaredByteCount,
                           expected};
    complete(std::move(*pending), lease);
    return true;
}

bool DragRepresentationProviderRegistry::fail(DragProviderRequestID requestID,
                                              DragRepresentationProviderError error) {
    std::optional<Pending> pending;
    Receiver receiver;
    std::optional<uint64_t> token;
    {
        std::lock_guard lock(mutex_);
        token = disarmLocked(requestID);
        pending = take(state_.pending, requestID);
        // A receiver is attached only to a pending request, so without one there is nothing to
        // abort.
        if (pending)
            receiver = take(state_.providerReceivers, requestID).value_or(nullptr);
    }
    cancelToken(token);
    // Another ending came first; the error is dropped and the answer already given stands.
    if (!pending)
        return false;
    if (receiver)
        receiver->abort();
    complete(std::move(*pending), error);
    return true;
}

// ---- preloads ----

bool DragRepresentationProviderRegistry::preload(const DragRepresentationKey& key, uint64_t transferID,
                                                 uint64_t expectedBytes, const Bytes& sha256,
                                                 std::function<void(bool stored)> completion) {
    if (!bulkRegistry_ || !peer_)
        return false;
    // Read without the lock, as nothing here changes the descriptors after construction.
    const auto found = descriptors_.find(key);
    if (found == descriptors_.end())
        return false;
    const auto& descriptor = found->second;
    // Only small values are preloaded, and expectedBytes may equal the limit. A refusal up to this
    // point and in the two checks below returns without calling completion, and requests for the
    // same key are not affected.
    if (descriptor.storage != DragStorageClass::boundedValue || expectedBytes > maximumPreloadBytes)
        return false;
    if (descriptor.declaredByteCount && *descriptor.declaredByteCount != expectedBytes)
        return false;
    if (descriptor.sha256 && *descriptor.sha256 != sha256)
        return false;
    auto sink = std::make_shared<DragCachePreloadBulkSink>(shared_from_this(), transferID, key, expectedBytes,
                                                           sha256, std::move(completion));
    if (!bulkRegistry_->registerTransfer(*peer_, transferID, expectedBytes, sha256, sink,
                                         DragBulkTransferClass::boundedValue))
        return false;
    // The entry exists so that cancel can find the transfer and stop it.
    std::lock_guard lock(mutex_);
    // A value that arrived whole while it was being registered is not in flight any more.
    if (!sink->isSettling())
        state_.preloadBulks[transferID] = PreloadBulk{key, expectedBytes, sha256};
    return true;
}

void DragRepresentationProviderRegistry::forgetPreload(uint64_t transferID) {
    std::lock_guard lock(mutex_);
    state_.preloadBulks.erase(transferID);
}

// ---- the end of the drag ----

std::vector<DragProviderRequestID> DragRepresentationProviderRegistry::cancel(const DragSessionID& sessionID,
                                                                              uint64_t generation) {
    // A cancel for another drag or an older generation must not end this one.
    if (sessionID != manifest_.sessionID || generation != manifest_.generation)
        return {};
    std::vector<uint64_t> tokens;
    std::vector<Pending> taken;
    std::vector<uint64_t> transfers;
    std::vector<Receiver> receivers;
    std::shared_ptr<void> hold;
    {
        std::lock_guard lock(mutex_);
        // From here on admit refuses new requests. Everything to be stopped is collected under
        // this same lock, so no request slips in between.
        state_.isCancelled = true;
        // Moved to a local so that the hold is let go when this method returns, after the lock is
        // released and the transfers are cancelled.
        hold = std::move(state_.earlyArrivalHold);
        for (const auto& [id, token] : state_.providerTimeouts)
            tokens.push_back(token);
        state_.providerTimeouts.clear();
        state_.providerProgress.clear();
        // The map keeps them in ascending order of their IDs.
        for (auto it = state_.pending.begin(); it != state_.pending.end();) {
            if (it->second.request.sessionID == sessionID && it->second.request.generation == generation) {
                taken.push_back(std::move(it->second));
                it = state_.pending.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& [transferID, preload] : state_.preloadBulks)
            transfers.push_back(transferID);
        for (const auto& [transferID, bulk] : state_.providerBulks)
            transfers.push_back(transferID);
        // A receiver that was attached and also given to a bulk transfer is collected twice, so
        // abort has to bear being called more than once.
        for (auto& [id, receiver] : state_.providerReceivers)
            receivers.push_back(std::move(receiver));
        for (auto& [transferID, bulk] : state_.providerBulks)
            receivers.push_back(std::move(bulk.receiver));
        state_.preloadBulks.clear();
        state_.providerBulks.clear();
        state_.providerReceivers.clear();
    }
    for (const uint64_t token : tokens)
        cancelToken(token);
    // Should a sink report a failure because of this, it finds its request already taken and
    // merely aborts its receiver, so the asker still gets cancelled.
    for (const uint64_t transferID : transfers)
        cancelTransfer(transferID);
    for (const auto& receiver : receivers)
        receiver->abort();
    std::vector<DragProviderRequestID> cancelled;
    cancelled.reserve(taken.size());
    // Completions come last, when timers, transfers and receivers have been dealt with.
    for (auto& pending : taken) {
        cancelled.push_back(pending.request.requestID);
        completeWith(std::move(pending), ProviderKind::cancelled);
    }
    return cancelled;
}

void DragRepresentationProviderRegistry::setProviderFinishedCallback(ProviderFinished callback) {
    std::lock_guard lock(callbackMutex_);
    providerFinishedCallback_ = std::move(callback);
}

DragRepresentationProviderRegistry::ProviderFinished
DragRepresentationProviderRegistry::providerFinishedCallback() const {
    // Returns a copy, so the callback runs without this lock and may itself call
    // setProviderFinishedCallback.
    std::lock_guard lock(callbackMutex_);
    return providerFinishedCallback_;
}

uint64_t DragRepresentationProviderRegistry::inboundTicks() const {
    // Counts progress reports, not bytes: two equal readings mean that none was recorded in
    // between.
    std::lock_guard lock(mutex_);
    return state_.inboundTicks;
}

// ---- completion ----

void DragRepresentationProviderRegistry::complete(Pending pending,
                                                  const DragRepresentationProviderResult& result) {
    std::vector<std::function<void()>> waiters;
    if (pending.staged) {
        const DragRepresentationKey key{pending.request.sessionID, pending.request.itemID,
                                        pending.request.representationID};
        std::lock_guard lock(mutex_);
        // Cleared before the completion runs, so the completion may stage the same key again. The
        // waiters are taken under the same lock and run exactly once.
        state_.staging.erase(key);
        if (auto found = state_.stagingWaiters.find(key); found != state_.stagingWaiters.end()) {
            waiters = std::move(found->second);
            state_.stagingWaiters.erase(found);
        }
    }
    // The order is fixed: first the asker, then the finished callback, then the waiters, which can
    // therefore rely on what the asker's completion has done.
    if (pending.completion)
        pending.completion(result);
    if (const auto finished = providerFinishedCallback())
        finished(pending.request.requestID, std::holds_alternative<DragPayloadLease>(result));
    for (const auto& ended : waiters)
        ended();
}

void DragRepresentationProviderRegistry::completeWith(Pending pending, ProviderKind kind) {
    complete(std::move(pending), DragRepresentationProviderError(kind));
}

// ---- deadlines ----

void DragRepresentationProviderRegistry::armLocked(DragProviderRequestID requestID, uint64_t nanos) {
    if (!scheduler_)
        return;
    // A request has at most one timer that counts; arming again replaces the old one.
    if (auto armed = state_.providerTimeouts.find(requestID); armed != state_.providerTimeouts.end())
        scheduler_->cancel(armed->second);
    // From the scheduler's one counter: no other client's token can be this one.
    const uint64_t token = scheduler_->nextToken();
    state_.providerTimeouts[requestID] = token;
    const auto progress = state_.providerProgress.find(requestID);
    // The byte count at arming time travels with the timer, and deadlineFired compares it with the
    // count it then finds. No count yet is taken as 0.
    const uint64_t snapshot = progress == state_.providerProgress.end() ? 0 : progress->second;
    // A waiting timer must not keep the registry alive; if it is gone, the handler does nothing.
    std::weak_ptr<DragRepresentationProviderRegistry> weak = weak_from_this();
    scheduler_->schedule(token, nanos, [weak, requestID, token, snapshot] {
        if (const auto registry = weak.lock())
            registry->deadlineFired(requestID, token, snapshot);
    });
}

// Forgets the progress as well, so a later arming starts from 0. The token is returned for the
// caller to cancel once the lock is released.
std::optional<uint64_t> DragRepresentationProviderRegistry::disarmLocked(DragProviderRequestID requestID) {
    state_.providerProgress.erase(requestID);
    return take(state_.providerTimeouts, requestID);
}

void DragRepresentationProviderRegistry::cancelToken(std::optional<uint64_t> token) {
    if (token && scheduler_)
        scheduler_->cancel(*token);
}

void DragRepresentationProviderRegistry::deadlineFired(DragProviderRequestID requestID, uint64_t token,
                                                       uint64_t snapshot) {
    std::optional<Pending> pending;
    std::vector<uint64_t> transfers;
    {
        std::lock_guard lock(mutex_);
        const auto armed = state_.providerTimeouts.find(requestID);
        // A timer that was replaced or disarmed while it was firing carries an old token and must
        // not end the request.
        if (armed == state_.providerTimeouts.end() || armed->second != token)
            return;
        const auto progress = state_.providerProgress.find(requestID);
        // Armed at 3,000,000 bytes and fired at 4,048,576, the transfer is alive and gets another
        // period with the new count; fired at 3,000,000 again, it timed out. A transfer that
        // stalls early in one period is therefore given up only at the end of the next.
        const bool moved =
            progress != state_.providerProgress.end() ? progress->second != snapshot : snapshot != 0;
        if (moved) {
            armLocked(requestID, bulkDeadlineNanos);
            return;
        }
        state_.providerTimeouts.erase(armed);
        state_.providerProgress.erase(requestID);
        pending = take(state_.pending, requestID);
        for (auto it = state_.providerBulks.begin(); it != state_.providerBulks.end();) {
            // The bulk entries are keyed by transfer, so those of this request have to be searched
            // for.
            if (it->second.pending.request.requestID == requestID) {
                transfers.push_back(it->first);
                it = state_.providerBulks.erase(it);
            } else {
                ++it;
            }
        }
        state_.providerReceivers.erase(requestID);  // let go without being told
    }
    for (const uint64_t transferID : transfers)
        cancelTransfer(transferID);
    // Completed after the lock is released, because complete may take it again.
    if (pending)
        completeWith(std::move(*pending), ProviderKind::timeout);
}

void DragRepresentationProviderRegistry::cancelTransfer(uint64_t transferID) {
    if (bulkRegistry_ && peer_)
        bulkRegistry_->cancel(*peer_, transferID);
}

// ---- what the bulk sinks report ----

void DragRepresentationProviderRegistry::recordProgress(DragProviderRequestID requestID, uint64_t accepted) {
    std::lock_guard lock(mutex_);
    // Without an armed timer the chunk is not counted: a late one would otherwise leave a progress
    // entry for a request that has ended. A held deadline and a missing scheduler have the same
    // effect.
    if (!state_.providerTimeouts.count(requestID))
        return;
    state_.providerProgress[requestID] += accepted;
    ++state_.inboundTicks;
}

void DragRepresentationProviderRegistry::bulkFinished(DragProviderRequestID requestID, uint64_t transferID,
                                                      const Receiver& receiver, const Bytes& sha256) {
    std::optional<Pending> pending;
    std::optional<uint64_t> token;
    {
        std::lock_guard lock(mutex_);
        token = disarmLocked(requestID);
        state_.providerReceivers.erase(requestID);
        // Taken before finish is called, so neither the deadline nor cancel can answer the request
        // while the receiver puts the file in place.
        pending = take(state_.pending, requestID);
        // The transfer is over: nothing is left of it to cancel or abort when the drag ends.
        if (auto bulk = state_.providerBulks.find(transferID);
            bulk != state_.providerBulks.end() && bulk->second.pending.request.requestID == requestID)
            state_.providerBulks.erase(bulk);
    }
    cancelToken(token);
    // The request has already ended, for instance by its deadline, so nobody waits for these bytes
    // and the receiver must not finish.
    if (!pending) {
        receiver->abort();
        return;
    }
    std::exception_ptr error;
    try {
        // May fail even though all bytes arrived; the asker then gets the mapped error instead of
        // a lease.
        receiver->finish(sha256);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        receiver->abort();
        complete(std::move(*pending), DragRepresentationProviderError::mapping(error));
        return;
    }
    // The receiver has the bytes, so the lease carries only the request, the declared size and the
    // digest.
    DragPayloadLease lease{pending->request, DragPayloadLease::Memory{},
                           pending->descriptor.declaredByteCount, sha256};
    complete(std::move(*pending), lease);
}

void DragRepresentationProviderRegistry::bulkFailed(DragProviderRequestID requestID, uint64_t transferID,
                                                    const Receiver& receiver,
                                                    DragRepresentationProviderError error) {
    std::optional<uint64_t> token;
    {
        std::lock_guard lock(mutex_);
        // Disarmed first, so that the deadline cannot answer timeout while the abort below runs
        // and hide the real error.
        token = disarmLocked(requestID);
    }
    cancelToken(token);
    // Runs between the two locked blocks, with the request still pending, so that the receiver has
    // given up before the asker is told.
    receiver->abort();
    std::optional<Pending> pending;
    {
        std::lock_guard lock(mutex_);
        token = disarmLocked(requestID);  // armed again meanwhile by an acceptance
        state_.providerReceivers.erase(requestID);
        pending = take(state_.pending, requestID);
        if (auto bulk = state_.providerBulks.find(transferID);
            bulk != state_.providerBulks.end() && bulk->second.pending.request.requestID == requestID)
            state_.providerBulks.erase(bulk);
    }
    cancelToken(token);
    // If cancel or another ending took the request during the abort, its answer stands and this
    // error is dropped.
    if (pending)
        complete(std::move(*pending), error);
}

}  // namespace ferrovel

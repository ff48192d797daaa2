/*
 * Keeps captured drag payloads in memory, grouped by session, and hands them out as leases. Public
 * calls put their work on queue_, and sessions_ is touched only by that queued work, so new code
 * must reach it the same way. A capture reads bounded values at once and keeps the other providers
 * for later; a lease then returns the stored bytes or calls the provider. Lease counts and last
 * activity times decide which sessions a sweep may discard.
 */
#include "FerrovelApp/DragPayloadVault/InMemoryDragPayloadStore.h"

#include "FerrovelApp/SeamCaptureRuntime/DragInventoryNormalization.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

using Kind = DragPayloadVaultError::Kind;

// The store has to be owned by a shared_ptr, since queued work calls shared_from_this() to obtain
// an owner.
std::shared_ptr<InMemoryDragPayloadStore> InMemoryDragPayloadStore::make(std::shared_ptr<DragClock> clock,
                                                                         platform::DispatchQueueFactory& queues) {
    return std::shared_ptr<InMemoryDragPayloadStore>(
        new InMemoryDragPayloadStore(std::move(clock), queues.makeQueue(queueLabel)));
}

// Common path for calls that report back: the body's result or exception goes to the completion.
// The bodies capture a raw this, which is why the shared owner is passed along with them.
template <typename T>
void InMemoryDragPayloadStore::perform(std::shared_ptr<platform::DispatchQueue> reply,
                                       DragStoreCompletion<T> completion, std::function<T()> body) {
    runOnStoreQueue<T>(*queue_, shared_from_this(), std::move(reply), std::move(completion), std::move(body));
}

void InMemoryDragPayloadStore::capture(DragManifest normalized, Providers providers,
                                       std::shared_ptr<platform::DispatchQueue> reply,
                                       DragStoreCompletion<DragManifest> completion) {
    perform<DragManifest>(std::move(reply), std::move(completion),
                          [this, normalized = std::move(normalized), providers = std::move(providers)] {
                              return captureNow(normalized, providers);
                          });
}

void InMemoryDragPayloadStore::capture(DragInventorySnapshot snapshot, std::shared_ptr<CancellationToken> cancel,
                                       std::shared_ptr<platform::DispatchQueue> reply,
                                       DragStoreCompletion<DragManifest> completion) {
    perform<DragManifest>(std::move(reply), std::move(completion),
                          [this, snapshot = std::move(snapshot), cancel = std::move(cancel)] {
                              // Looked at once, when the work starts on the queue; a cancellation
                              // during the capture itself goes unnoticed. A null token means the
                              // capture cannot be cancelled.
                              if (cancel && cancel->isCancelled())
                                  throw OperationCancelled();
                              const DragNormalizedInventory inventory = snapshot.normalized();
                              Providers providers;
                              for (const auto& [key, provider] : inventory.providers) {
                                  Provider stored;
                                  // A provider with any other backing is stored without a read
                                  // function. It then fails as unavailable when read: during
                                  // capture for a bounded value, at lease time otherwise.
                                  if (const auto* value = std::get_if<DragInventoryProvider::Value>(&provider.backing))
                                      stored.value = value->read;
                                  providers.emplace(key, std::move(stored));
                              }
                              return captureNow(inventory.manifest, providers);
                          });
}

// Builds the session in a local and installs it as the last step, so an exception midway leaves an
// earlier session under the same ID untouched.
DragManifest InMemoryDragPayloadStore::captureNow(const DragManifest& normalized, const Providers& providers) {
    Session session;
    uint64_t total = 0;
    for (const auto& item : normalized.items) {
        for (const auto& representation : item.representations) {
            const DragRepresentationKey key{normalized.sessionID, item.itemID, representation.id};
            const auto provider = providers.find(key);
            // Required for lazy representations too, so a missing provider fails the capture and
            // not a later lease.
            if (provider == providers.end())
                throw DragPayloadVaultError(Kind::unavailable);
            // Anything but a bounded value is kept as its provider, uncalled, and does not count
            // toward the session total.
            if (representation.storage != DragStorageClass::boundedValue) {
                session.payloads[key] = {StoredPayload::Lazy{provider->second}};
                continue;
            }
            if (!provider->second.value)
                throw DragPayloadVaultError(Kind::unavailable);
            // Runs the provider on the store queue, so a slow one holds up this capture. The size
            // can be checked only once the whole value exists.
            Bytes bytes = provider->second.value();
            if (bytes.size() > maximumValueBytes)
                throw DragPayloadVaultError::representationTooLarge(bytes.size());
            total += bytes.size();
            // Reaching the limit exactly is allowed. If earlier values leave 10 bytes of room and
            // this one has 11, the error carries the limit plus 1.
            if (total > maximumSessionValueBytes)
                throw DragPayloadVaultError::sessionValuesTooLarge(total);
            session.payloads[key] = {StoredPayload::Memory{std::move(bytes)}};
        }
    }
    session.manifest = normalized;
    // Read after the providers have run, so time spent capturing does not count as idle time.
    session.lastActivityNanos = clock_->nowNanos();
    // Replaces a session with the same ID as a whole, including its payloads and lease count.
    sessions_[normalized.sessionID] = std::move(session);
    return normalized;
}

void InMemoryDragPayloadStore::currentManifest(DragManifest manifest, std::shared_ptr<platform::DispatchQueue> reply,
                                               DragStoreCompletion<DragManifest> completion) {
    // Only the session ID and generation of the given manifest matter; the answer is the installed
    // one. A successful lookup also counts as activity and postpones sweeping, while a refused one
    // does not.
    perform<DragManifest>(std::move(reply), std::move(completion), [this, manifest] {
        const auto found = sessions_.find(manifest.sessionID);
        if (found == sessions_.end())
            throw DragPayloadVaultError(Kind::inactiveSession);
        if (found->second.manifest.generation != manifest.generation)
            throw DragPayloadVaultError(Kind::staleGeneration);
        found->second.lastActivityNanos = clock_->nowNanos();
        return found->second.manifest;
    });
}

void InMemoryDragPayloadStore::issueLease(DragRepresentationRequest request,
                                          std::shared_ptr<platform::DispatchQueue> reply,
                                          DragStoreCompletion<DragPayloadLease> completion) {
    perform<DragPayloadLease>(std::move(reply), std::move(completion),
                              [this, request] { return issueLeaseNow(request); });
}

DragPayloadLease InMemoryDragPayloadStore::issueLeaseNow(const DragRepresentationRequest& request) {
    // Admission comes first: if it throws, neither the lease count nor the activity time below
    // changes.
    const auto [admitted, payload] = admitDragLease(sessions_, request);
    Session& session = *admitted;
    // The lease counts from here, even when producing its value fails below.
    session.activeLeases += 1;
    session.lastActivityNanos = clock_->nowNanos();

    DragPayloadLease lease;
    lease.request = request;
    // Captured values are served from the session with their length, and sha256 is left unset on
    // this path.
    if (const auto* memory = std::get_if<StoredPayload::Memory>(&payload->second.source)) {
        lease.source = DragPayloadLease::Memory{memory->bytes};
        lease.declaredByteCount = memory->bytes.size();
        return lease;
    }
    const auto& provider = std::get<StoredPayload::Lazy>(payload->second.source).provider;
    // A failure here leaves the count raised, which keeps the session out of the sweep until
    // releaseLease lowers it or the session is dropped.
    if (!provider.value)
        throw DragPayloadVaultError(Kind::unavailable);
    // The provider is called for this lease and its bytes are not kept in the session.
    Bytes bytes = provider.value();
    const auto digest = platform::SHA256::hash(bytes);
    // Length and digest must be taken before the bytes are moved into the lease below.
    lease.declaredByteCount = bytes.size();
    lease.sha256 = Bytes(digest.begin(), digest.end());
    lease.source = DragPayloadLease::Memory{std::move(bytes)};
    return lease;
}

// Payloads here have no file behind them, so this fails for any session. It still goes through
// perform so that the failure reaches the completion like other results.
void InMemoryDragPayloadStore::fileURL(DragSessionID, uint64_t, std::shared_ptr<platform::DispatchQueue> reply,
                                       DragStoreCompletion<std::filesystem::path> completion) {
    perform<std::filesystem::path>(std::move(reply), std::move(completion),
                                   []() -> std::filesystem::path { throw DragPayloadVaultError(Kind::unavailable); });
}

// Removes the session even while leases are active. An unknown ID is not an error: the bool exists
// because perform needs a result, and the completion gets only the exception.
void InMemoryDragPayloadStore::dropSession(DragSessionID sessionID, std::shared_ptr<platform::DispatchQueue> reply,
                                           DragStoreDone completion) {
    perform<bool>(std::move(reply), [completion = std::move(completion)](bool, std::exception_ptr e) { completion(e); },
                  [this, sessionID] { return sessions_.erase(sessionID) > 0; });
}

// Ending takes effect like a drop, without waiting for active leases.
void InMemoryDragPayloadStore::endSession(DragSessionID sessionID, std::shared_ptr<platform::DispatchQueue> reply,
                                          DragStoreDone completion) {
    dropSession(sessionID, std::move(reply), std::move(completion));
}

// The argument is a point in time on the scale of clock_, not an age. With 5000, an unleased
// session last active at 4999 goes and one at 5000 stays. No completion reports when this is done.
void InMemoryDragPayloadStore::sweep(uint64_t idleBeforeNanos) {
    queue_->async([self = shared_from_this(), idleBeforeNanos] {
        std::erase_if(self->sessions_, [&](const auto& entry) {
            return entry.second.activeLeases == 0 && entry.second.lastActivityNanos < idleBeforeNanos;
        });
    });
}

void InMemoryDragPayloadStore::releaseLease(DragSessionID sessionID) {
    queue_->async([self = shared_from_this(), sessionID] {
        const auto found = self->sessions_.find(sessionID);
        // A release may arrive after its session was dropped or replaced, so a missing session is
        // ignored and the count does not go below zero. The activity time is left alone, so a
        // session idle long enough can go at the next sweep.
        if (found != self->sessions_.end() && found->second.activeLeases >= 1)
            found->second.activeLeases -= 1;
    });
}

}  // namespace ferrovel

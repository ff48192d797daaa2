/*
 * Keeps the payloads of captured drags in sessions, lends them out as leases, and cleans up the
 * files behind a session once it ends or sits idle. Public operations hop onto one store queue and
 * send their result back on the caller's reply queue; the session, pending and timer maps have no
 * lock, so the helpers that touch them must run on that queue. Hashing goes to a second queue and
 * returns to the first. A capture gathers its files as pending ownership, installing moves them
 * into a session, open leases hold off the idle timer, and removal settles whatever the session
 * owned.
 */
#include "FerrovelApp/DragPayloadVault/DragPayloadVault.h"

#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

namespace fs = std::filesystem;
using Boundary = DragHostAccessProbe::Boundary;
using Kind = DragPayloadVaultError::Kind;

std::shared_ptr<SystemDragPayloadVault> SystemDragPayloadVault::make(std::shared_ptr<DragHostAccessProbe> hostAccess,
                                                                     std::shared_ptr<DragStagingFileSystem> fileSystem,
                                                                     std::shared_ptr<DragClock> monotonicClock,
                                                                     std::shared_ptr<DragSourceOriginLedger> sourceOrigins,
                                                                     platform::DispatchQueueFactory& queues) {
    // The queues differ only in the ".digest" suffix of the second label: the first serves as
    // queue_, the second as worker_. The result must be held by a shared_ptr, because later calls
    // use shared_from_this and weak_from_this.
    return std::shared_ptr<SystemDragPayloadVault>(new SystemDragPayloadVault(
        std::move(hostAccess), std::move(fileSystem), std::move(monotonicClock), std::move(sourceOrigins),
        queues.makeQueue(queueLabel), queues.makeQueue(std::string(queueLabel) + ".digest")));
}

SystemDragPayloadVault::SystemDragPayloadVault(std::shared_ptr<DragHostAccessProbe> hostAccess,
                                               std::shared_ptr<DragStagingFileSystem> fileSystem,
                                               std::shared_ptr<DragClock> monotonicClock,
                                               std::shared_ptr<DragSourceOriginLedger> sourceOrigins,
                                               std::shared_ptr<platform::DispatchQueue> queue,
                                               std::shared_ptr<platform::DispatchQueue> worker)
    : hostAccess_(std::move(hostAccess)),
      fileSystem_(std::move(fileSystem)),
      monotonicClock_(std::move(monotonicClock)),
      sourceOrigins_(std::move(sourceOrigins)),
      queue_(std::move(queue)),
      worker_(std::move(worker)) {}

// A timer closure holds only a weak pointer, so one that still fired during destruction would find
// nothing to lock.
SystemDragPayloadVault::~SystemDragPayloadVault() {
    for (auto& [id, timer] : expiryTasks_)
        timer->cancel();
}

template <typename T>
void SystemDragPayloadVault::perform(std::shared_ptr<platform::DispatchQueue> reply, DragStoreCompletion<T> completion,
                                     std::function<T()> body) {
    runOnStoreQueue<T>(*queue_, shared_from_this(), std::move(reply), std::move(completion), std::move(body));
}

// The counterpart of perform for work without a result: completion receives a null exception_ptr
// on success and the thrown exception otherwise.
void SystemDragPayloadVault::performDone(std::shared_ptr<platform::DispatchQueue> reply, DragStoreDone completion,
                                         std::function<void()> body) {
    // Holding self in the closure keeps the vault alive until the body has run; the bodies passed
    // in capture a bare this and rely on it.
    queue_->async([self = shared_from_this(), reply = std::move(reply), completion = std::move(completion),
                   body = std::move(body)] {
        std::exception_ptr error;
        try {
            body();
        } catch (...) {
            error = std::current_exception();
        }
        reply->async([completion, error] { completion(error); });
    });
}

// --- Store operations ---

void SystemDragPayloadVault::currentManifest(DragManifest manifest, std::shared_ptr<platform::DispatchQueue> reply,
                                             DragStoreCompletion<DragManifest> completion) {
    perform<DragManifest>(std::move(reply), std::move(completion),
                          [this, manifest] { return currentManifestNow(manifest); });
}

// Only the session ID and generation of the argument matter; the manifest returned is the
// installed one. A missing session and a differing generation raise different errors, so a caller
// holding generation 3 while 4 is installed gets staleGeneration, not inactiveSession. A
// successful lookup counts as activity and restarts the idle timer.
DragManifest SystemDragPayloadVault::currentManifestNow(const DragManifest& manifest) {
    const auto found = sessions_.find(manifest.sessionID);
    if (found == sessions_.end())
        throw DragPayloadVaultError(Kind::inactiveSession);
    if (found->second.manifest.generation != manifest.generation)
        throw DragPayloadVaultError(Kind::staleGeneration);
    found->second.lastActivityNanos = monotonicClock_->nowNanos();
    const DragManifest installed = found->second.manifest;
    rescheduleExpiry(manifest.sessionID);
    return installed;
}

void SystemDragPayloadVault::issueLease(DragRepresentationRequest request, std::shared_ptr<platform::DispatchQueue> reply,
                                        DragStoreCompletion<DragPayloadLease> completion) {
    perform<DragPayloadLease>(std::move(reply), std::move(completion),
                              [this, request] { return issueLeaseNow(request); });
}

DragPayloadLease SystemDragPayloadVault::issueLeaseNow(const DragRepresentationRequest& request) {
    // Admission decides whether the request may be served and yields the session and its payload
    // entry; nothing in the session has changed before this point.
    const auto [admitted, payload] = admitDragLease(sessions_, request);
    Session& session = *admitted;

    DragPayloadLease lease;
    lease.request = request;
    lease.declaredByteCount = payload->second.byteCount;
    lease.sha256 = payload->second.sha256;
    // In-memory bytes travel inside the lease itself. For files the lease carries only a number,
    // and the path stays in the session until fileURL is asked for it.
    std::visit(
        [&](const auto& source) {
            using S = std::decay_t<decltype(source)>;
            if constexpr (std::is_same_v<S, StoredPayload::Memory>) {
                lease.source = DragPayloadLease::Memory{source.bytes};
            } else {
                // Each file lease takes a fresh token: with nextToken at 5 the lease gets 5 and
                // the next one 6, even when both name the same file.
                const uint64_t token = session.nextToken++;
                session.tokenURLs[token] = source.url;
                if constexpr (std::is_same_v<S, StoredPayload::DirectFile>)
                    lease.source = DragPayloadLease::ProductionFileToken{token};
                else
                    lease.source = DragPayloadLease::ProductionPromiseToken{token};
            }
        },
        payload->second.source);
    // The count must rise before rescheduleExpiry runs, since that call arms a new timer whenever
    // it sees zero leases.
    session.activeLeases += 1;
    session.lastActivityNanos = monotonicClock_->nowNanos();
    rescheduleExpiry(request.sessionID);  // a lease is out: only cancels the timer
    return lease;
}

// Tokens are looked up inside their own session, so a number issued by another session is no
// substitute. An unknown session and an unknown token give the same error. Resolving a token does
// not count as activity.
void SystemDragPayloadVault::fileURL(DragSessionID sessionID, uint64_t token,
                                     std::shared_ptr<platform::DispatchQueue> reply,
                                     DragStoreCompletion<fs::path> completion) {
    perform<fs::path>(std::move(reply), std::move(completion), [this, sessionID, token] {
        const auto found = sessions_.find(sessionID);
        if (found == sessions_.end())
            throw DragPayloadVaultError(Kind::unavailable);
        const auto url = found->second.tokenURLs.find(token);
        if (url == found->second.tokenURLs.end())
            throw DragPayloadVaultError(Kind::unavailable);
        return url->second;
    });
}

void SystemDragPayloadVault::releaseLease(DragSessionID sessionID) {
    queue_->async([self = shared_from_this(), sessionID] {
        const auto found = self->sessions_.find(sessionID);
        // A release may arrive after its session was removed, or once too often; both are ignored,
        // which keeps the count from dropping below zero.
        if (found == self->sessions_.end() || found->second.activeLeases < 1)
            return;
        found->second.activeLeases -= 1;
        found->second.lastActivityNanos = self->monotonicClock_->nowNanos();
        // Only the last release starts the idle countdown: going from 2 leases to 1 arms nothing,
        // going from 1 to 0 does.
        if (found->second.activeLeases == 0) {
            try {
                self->rescheduleExpiry(sessionID);
            } catch (...) {
                // Without a timer the session waits for a sweep.
            }
        }
    });
}

// Removes the installed session only. A capture still pending under the same ID is left alone,
// unlike in endSession. Open leases do not hold the removal back.
void SystemDragPayloadVault::dropSession(DragSessionID sessionID, std::shared_ptr<platform::DispatchQueue> reply,
                                         DragStoreDone completion) {
    performDone(std::move(reply), std::move(completion), [this, sessionID] {
        forgetOrigins(sessionID);
        removeSession(sessionID);
    });
}

void SystemDragPayloadVault::endSession(DragSessionID sessionID, std::shared_ptr<platform::DispatchQueue> reply,
                                        DragStoreDone completion) {
    performDone(std::move(reply), std::move(completion), [this, sessionID] { endSessionNow(sessionID); });
}

void SystemDragPayloadVault::forgetOrigins(const DragSessionID& sessionID) {
    // The ledger is optional; without one there is nothing to forget.
    if (sourceOrigins_)
        sourceOrigins_->withLock([&](DragSourceOriginLedger::Locked& ledger) { ledger.forget(sessionID); });
}

void SystemDragPayloadVault::endSessionNow(const DragSessionID& sessionID) {
    forgetOrigins(sessionID);
    cancelExpiry(sessionID);
    const auto pending = pendingInstalls_.find(sessionID);
    if (pending != pendingInstalls_.end()) {
        bool promiseUnderWay = false;
        // capturing points into the phase that is replaced two lines below, so waitingForPromise
        // has to be read first. The generation is likewise copied into the new Cancelled value
        // before the assignment destroys the old one.
        if (const auto* capturing = std::get_if<DragCaptureInstallState::Capturing>(&pending->second.phase)) {
            promiseUnderWay = capturing->waitingForPromise;
            pending->second.phase = DragCaptureInstallState::Cancelled{capturing->generation};
        }
        // While a promise is written the capture keeps its staging folder; it finds itself cancelled.
        if (!promiseUnderWay)
            releasePendingOwnership(sessionID);
    }
    // Runs whether or not a capture was pending, because an installed session and a newer capture
    // can exist under one ID.
    removeSession(sessionID);
}

void SystemDragPayloadVault::sweep(uint64_t idleBeforeNanos) {
    queue_->async([self = shared_from_this(), idleBeforeNanos] {
        // IDs are collected first because ending a session can erase it from the map being walked.
        std::vector<DragSessionID> idle;
        for (const auto& [id, session] : self->sessions_)
            if (session.activeLeases == 0 && session.lastActivityNanos < idleBeforeNanos)
                idle.push_back(id);
        // Each session has its own try, so one failed cleanup does not keep the others, or the
        // staging sweep below, from running.
        for (const auto& id : idle) {
            try {
                self->endSessionNow(id);
            } catch (...) {
                // What is left is retried by the next sweep.
            }
        }
        try {
            self->sweepStaging(idleBeforeNanos);
        } catch (...) {
        }
    });
}

// Paths named by installed sessions and by pending captures are both kept, so a folder still in
// use is spared however old it is.
void SystemDragPayloadVault::sweepStaging(uint64_t cutoffNanos) {
    std::set<fs::path> keeping;
    for (const auto& [id, session] : sessions_)
        if (session.ownership.staging)
            keeping.insert(*session.ownership.staging);
    for (const auto& [id, ownership] : pendingOwnership_)
        if (ownership.staging)
            keeping.insert(*ownership.staging);
    const uint64_t now = monotonicClock_->nowNanos();
    // The file system wants an age, not a point in time: with now at 1000 and a cutoff of 400 the
    // age is 600. A cutoff at or past now gives 0 instead of wrapping round to a huge unsigned
    // value.
    const uint64_t age = now > cutoffNanos ? now - cutoffNanos : 0;
    fileSystem_->sweepStagingRoot(age, keeping);
}

// --- Expiry and removal ---

void SystemDragPayloadVault::cancelExpiry(const DragSessionID& sessionID) {
    const auto found = expiryTasks_.find(sessionID);
    if (found == expiryTasks_.end())
        return;
    found->second->cancel();
    expiryTasks_.erase(found);
}

// Replaces any earlier timer, so a session has at most one. With a lease out, or no session, the
// old timer is cancelled and none takes its place.
void SystemDragPayloadVault::rescheduleExpiry(const DragSessionID& sessionID) {
    cancelExpiry(sessionID);
    const auto found = sessions_.find(sessionID);
    if (found == sessions_.end() || found->second.activeLeases != 0)
        return;
    hostAccess_->authorize(Boundary::clock);
    // A strong pointer here would form a cycle: the vault owns the timer, the timer its closure,
    // and the closure the vault, so the destructor would not run.
    std::weak_ptr<SystemDragPayloadVault> weak = weak_from_this();
    expiryTasks_[sessionID] = queue_->makeTimer(idleExpiryNanos, 0, 0, [weak, sessionID] {
        if (auto self = weak.lock())
            self->expire(sessionID);
    });
}

void SystemDragPayloadVault::expire(const DragSessionID& sessionID) {
    // The timer has fired, so its entry goes first; otherwise the cancel inside removeSession
    // would act on a spent timer.
    expiryTasks_.erase(sessionID);
    const auto found = sessions_.find(sessionID);
    // Checked again at firing time, because the session may have gone or been leased since the
    // timer was armed.
    if (found == sessions_.end() || found->second.activeLeases != 0)
        return;
    try {
        removeSession(sessionID);
    } catch (...) {
        try {
            // A failed cleanup leaves the session in place, so a new timer gives it another
            // attempt after a further idle period.
            rescheduleExpiry(sessionID);
        } catch (...) {
        }
    }
}

// Does not look at activeLeases; callers that must respect leases check beforehand, as expire and
// sweep do.
void SystemDragPayloadVault::removeSession(const DragSessionID& sessionID) {
    cancelExpiry(sessionID);
    const auto found = sessions_.find(sessionID);
    if (found == sessions_.end())
        return;
    // The error is held back until the map has been updated; throwing at once would skip erasing
    // the session or trimming its payloads.
    const std::exception_ptr error = cleanUp(found->second.ownership);
    if (found->second.ownership.isEmpty()) {
        sessions_.erase(found);
    } else {
        // A remainder keeps only what names files, so that a later pass can finish the cleanup.
        std::erase_if(found->second.payloads, [](const auto& entry) {
            return std::holds_alternative<StoredPayload::Memory>(entry.second.source);
        });
    }
    if (error)
        std::rethrow_exception(error);
}

// Tries every target even after a failure and returns the first exception instead of throwing it.
// With three targets of which the second throws, the first and third are settled, the second is
// marked failed, and its exception comes back.
std::exception_ptr SystemDragPayloadVault::cleanUp(Ownership& ownership) {
    std::exception_ptr first;
    for (const auto& target : ownership.cleanupTargets()) {
        try {
            if (target.kind == Ownership::CleanupTarget::Kind::direct) {
                // A dragged file is never deleted; there is no access grant to end on this system.
                hostAccess_->authorize(Boundary::filesystem);
            } else {
                fileSystem_->removeItem(target.resource);
            }
            // Reached only when the step above did not throw, so a target is never settled while
            // its removal is still owed.
            ownership.settle(target);
        } catch (...) {
            ownership.failed.insert(target);
            if (!first)
                first = std::current_exception();
        }
    }
    return first;
}

// --- Capture helpers ---

fs::path SystemDragPayloadVault::stagingDirectory(const DragSessionID& sessionID) {
    const auto found = pendingOwnership_.find(sessionID);
    if (found != pendingOwnership_.end() && found->second.staging)
        return *found->second.staging;
    // Created before the map is touched, so a failure leaves no empty ownership entry. Recording
    // it right after is what makes sweepStaging spare the folder.
    const fs::path created = fileSystem_->createStagingDirectory();
    pendingOwnership_[sessionID].staging = created;
    return created;
}

void SystemDragPayloadVault::recordDirectFile(const fs::path& url, const DragSessionID& sessionID) {
    auto& direct = pendingOwnership_[sessionID].direct;
    // Keeps each path once, so cleanup handles it once. Paths compare as written, without
    // consulting the disk: "a/b" and "a/./b" count as two.
    if (std::find(direct.begin(), direct.end(), url) == direct.end())
        direct.push_back(url);
}

// Cleans up what a capture gathered without ever being installed. If something remains, the entry
// stays so that a later call can try again, and the first error is rethrown.
void SystemDragPayloadVault::releasePendingOwnership(const DragSessionID& sessionID) {
    const auto found = pendingOwnership_.find(sessionID);
    if (found == pendingOwnership_.end())
        return;
    const std::exception_ptr error = cleanUp(found->second);
    if (found->second.isEmpty())
        pendingOwnership_.erase(found);
    if (error)
        std::rethrow_exception(error);
}

// Measures on the worker so that a large file does not hold up the store queue. The closure takes
// copies of the shared pointers rather than this, so it touches no vault state off the store
// queue.
void SystemDragPayloadVault::digestFile(fs::path url, std::optional<uint64_t> limit,
                                        DragStoreCompletion<DragStagedFileMeasurement> completion) {
    worker_->async([fileSystem = fileSystem_, queue = queue_, url = std::move(url), limit,
                    completion = std::move(completion)] {
        DragStagedFileMeasurement measured;
        std::exception_ptr error;
        try {
            measured = fileSystem->measure(url, limit);
        } catch (...) {
            error = std::current_exception();
        }
        // Completion runs back on the store queue and may therefore use the maps. On failure the
        // measurement is default-constructed, so error has to be checked first.
        queue->async([completion, measured = std::move(measured), error] { completion(measured, error); });
    });
}

// Both producing the bytes and hashing them happen on the worker. The pair holds the bytes first
// and their SHA-256 digest second; when error is set, neither half should be relied on.
void SystemDragPayloadVault::digestValue(std::function<Bytes()> value,
                                         DragStoreCompletion<std::pair<Bytes, Bytes>> completion) {
    worker_->async([queue = queue_, value = std::move(value), completion = std::move(completion)] {
        std::pair<Bytes, Bytes> result;
        std::exception_ptr error;
        try {
            result.first = value();
            const auto digest = platform::SHA256::hash(result.first);
            result.second.assign(digest.begin(), digest.end());
        } catch (...) {
            error = std::current_exception();
        }
        queue->async([completion, result = std::move(result), error] { completion(result, error); });
    });
}

// Returns a copy in which stored measurements override declared ones, field by field. A declared
// count of 100 with 120 stored becomes 120; if nothing was stored for a field, or for the
// representation, the declared value stands.
DragManifest SystemDragPayloadVault::manifestWithStoredDigests(const DragManifest& manifest, const Payloads& payloads) {
    DragManifest out = manifest;
    for (auto& item : out.items) {
        for (auto& representation : item.representations) {
            const auto found = payloads.find({manifest.sessionID, item.itemID, representation.id});
            if (found == payloads.end())
                continue;
            if (found->second.byteCount)
                representation.declaredByteCount = found->second.byteCount;
            if (found->second.sha256)
                representation.sha256 = found->second.sha256;
        }
    }
    return out;
}

// Hands out a copy, so changes take effect only through setPendingInstall.
std::optional<DragCaptureInstallState> SystemDragPayloadVault::pendingInstall(const DragSessionID& sessionID) const {
    const auto found = pendingInstalls_.find(sessionID);
    if (found == pendingInstalls_.end())
        return std::nullopt;
    return found->second;
}

// Passing nullopt removes the entry, which pendingInstall then reports as no capture.
void SystemDragPayloadVault::setPendingInstall(const DragSessionID& sessionID,
                                               std::optional<DragCaptureInstallState> state) {
    if (state)
        pendingInstalls_[sessionID] = *state;
    else
        pendingInstalls_.erase(sessionID);
}

void SystemDragPayloadVault::installSession(const DragSessionID& sessionID, DragManifest manifest, Payloads payloads) {
    Session session;
    session.manifest = std::move(manifest);
    session.payloads = std::move(payloads);
    if (const auto owned = pendingOwnership_.find(sessionID); owned != pendingOwnership_.end()) {
        // Ownership moves rather than being copied, so the files have one owner to clean them up.
        // Both steps happen in one pass on the store queue, so no staging sweep can see the folder
        // unowned.
        session.ownership = std::move(owned->second);
        pendingOwnership_.erase(owned);
    }
    pendingInstalls_.erase(sessionID);
    // A timer left from an earlier session with this ID would otherwise expire the new one early.
    // No timer is armed here; that happens on the first manifest lookup or when the last lease is
    // released.
    cancelExpiry(sessionID);
    session.lastActivityNanos = monotonicClock_->nowNanos();
    sessions_[sessionID] = std::move(session);
}

// A snapshot: later changes to the stored session do not show in it, nor the other way round.
std::optional<SystemDragPayloadVault::Session> SystemDragPayloadVault::session(const DragSessionID& sessionID) const {
    const auto found = sessions_.find(sessionID);
    if (found == sessions_.end())
        return std::nullopt;
    return found->second;
}

std::optional<SystemDragPayloadVault::Ownership> SystemDragPayloadVault::pendingOwnership(
    const DragSessionID& sessionID) const {
    const auto found = pendingOwnership_.find(sessionID);
    if (found == pendingOwnership_.end())
        return std::nullopt;
    return found->second;
}

// --- Manual clock ---

uint64_t ManualIdleVaultClock::nowNanos() {
    std::lock_guard guard(lock_);
    return state_;
}

// Accepts an earlier time as well as a later one, so readings from this clock need not increase.
void ManualIdleVaultClock::set(uint64_t nanos) {
    std::lock_guard guard(lock_);
    state_ = nanos;
}

void ManualIdleVaultClock::advance(uint64_t nanos) {
    std::lock_guard guard(lock_);
    state_ += nanos;
}

}  // namespace ferrovel

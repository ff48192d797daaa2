// Representation requests: served from the ghost's cache or staging, parked until the capture, leased
// from the vault and delivered inline or by bulk, or refused; the ghost's own requests relayed to the
// payload's Mac; answers fed to the representation session; lost peers.
#include "FerrovelApp/DragGestureOwner/DragGestureOwner.h"
#include "FerrovelApp/DragPayloadHost/DragPayloadHost.h"
#include "FerrovelApp/DragPayloadVault/InMemoryDragPayloadStore.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {
namespace {

using Record = DragHandoffRecord;

std::string requestText(DragProviderRequestID id) { return std::to_string(id.rawValue); }

// The lease's digest when it has the right length, else the digest of the bytes.
Bytes inlineDigest(const DragPayloadLease& lease, const Bytes& bytes) {
    // A SHA-256 digest is 32 bytes long, so a stored value of another length is ignored and the
    // bytes are hashed instead.
    if (lease.sha256 && lease.sha256->size() == 32)
        return *lease.sha256;
    const auto digest = platform::SHA256::hash(platform::CryptoView(bytes.data(), bytes.size()));
    return Bytes(digest.begin(), digest.end());
}

// Unlike inlineDigest, this does not hash anything when the lease has no 32-byte digest; the
// representation session is then handed the file without one.
std::optional<Bytes> fileDigest(const DragPayloadLease& lease) {
    if (lease.sha256 && lease.sha256->size() == 32)
        return lease.sha256;
    return std::nullopt;
}

// The pointer must not be null, because rethrowing a null exception_ptr is undefined. The callers
// here reach it only after testing the error.
std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Picks the field at compile time: records with a sessionID of their own use it, the others must
// have a manifest that holds one, or the code does not compile. The returned reference points into
// the record and must not outlive it.
const DragSessionID& recordSession(const Record& record) {
    return std::visit(
        [](const auto& value) -> const DragSessionID& {
            if constexpr (requires { value.sessionID; })
                return value.sessionID;
            else
                return value.manifest.sessionID;
        },
        record.value);
}

}  // namespace

// Dispatches one record from a peer. Answers to the ghost's own requests go to the representation
// session only if it exists and its generation equals the record's, so a late answer for an
// earlier generation is dropped without a trace.
void DragPayloadHost::handle(const DragHandoffRecord& record, const MachineID& from) {
    try {
        if (const auto* finished = std::get_if<Record::ProviderFinished>(&record.value)) {
            if (auto* s = session(finished->sessionID)) {
                // The key pairs the sender with the request ID, so two peers may use the same
                // number without clashing, and a peer's ProviderFinished ends a lease held under
                // its own name.
                const ServedRequestKey key{from, finished->requestID};
                cancelDeadline(DeadlineKind::provider(finished->sessionID, key));
                s->leases.erase(key);
                noteDrainActivity(finished->sessionID);
            }
        } else if (const auto* request = std::get_if<Record::RepresentationRequest>(&record.value)) {
            serve({request->sessionID, request->generation, request->requestID, request->itemID,
                   request->representationID},
                  from);
        } else if (const auto* answer = std::get_if<Record::RepresentationInline>(&record.value)) {
            auto* s = session(answer->sessionID);
            if (s && s->representations && s->representationGeneration == answer->generation)
                applyUpdate(answer->sessionID, answer->generation,
                            s->representations->handleInline(answer->requestID, answer->data, answer->sha256),
                            DragCancelReason::providerFailed);
        } else if (const auto* bulk = std::get_if<Record::RepresentationBulk>(&record.value)) {
            auto* s = session(bulk->sessionID);
            if (s && s->representations && s->representationGeneration == bulk->generation)
                applyUpdate(bulk->sessionID, bulk->generation,
                            s->representations->handleBulk(bulk->requestID, bulk->transferID, bulk->totalBytes,
                                                           bulk->sha256),
                            DragCancelReason::providerFailed);
        } else if (const auto* failed = std::get_if<Record::RepresentationFailed>(&record.value)) {
            auto* s = session(failed->sessionID);
            if (s && s->representations && s->representationGeneration == failed->generation)
                applyUpdate(failed->sessionID, failed->generation, s->representations->handleFailure(failed->requestID),
                            DragCancelReason::providerFailed);
        } else {
            trace("handshake record " + traceLabel(record.kind()) + " reached the payload host — dropped");
        }
    } catch (const std::exception& e) {
        // Nothing a peer sends ends the host.
        trace("record " + traceLabel(record.kind()) + " from " + from.raw + " failed: " + e.what());
    }
}

// The order of the tests matters: refusals and repeats first, then the ghost's cache or staging,
// then parking, then the vault. A request that gets past the repeat test is served, parked or
// refused, so the requester is not left without an outcome.
void DragPayloadHost::serve(const DragRepresentationRequest& request, const MachineID& peer) {
    const DragSessionID gestureID = request.sessionID;
    const ServedRequestKey key{peer, request.requestID};
    auto* s = session(gestureID);
    if (!s) {
        refuse(request, peer);
        return;
    }
    // This Mac's own requests are exempt: cancelling what is sent to others leaves a local
    // destination able to read the payload.
    if (s->servingCancelled && peer != parts_.localMachineID) {
        trace("refusing req=" + requestText(request.requestID) + " for " + peer.raw +
              ": the user cancelled what this Mac sends for the gesture");
        refuse(request, peer);
        return;
    }
    // A repeat gets no second answer, not even a refusal, since a refusal could fail a request
    // that has already succeeded at the other end.
    if (s->finishedServedRequests.contains(key)) {
        trace("already answered req=" + requestText(request.requestID) + " for " + peer.raw +
              " in this gesture — dropping the repeat");
        return;
    }
    noteDrainActivity(gestureID);
    if (s->representations && s->representationGeneration == request.generation) {
        // In-memory values are tried before staged files. If neither has the representation, the
        // request falls through to the source branches below.
        auto lease = s->representations->valueLease(request);
        if (!lease)
            lease = s->representations->stagedFileLease(request);
        if (lease) {
            // Recorded before deliver(), which can call its completion before returning:
            // finishServedRequest marks the request as answered only if it finds the lease to
            // erase.
            recordLease(*s, request, peer);
            const uint64_t work = beginWork();
            deliver(*lease, peer, [weak = weak(), request, peer, key, work](std::exception_ptr error) {
                const auto self = weak.lock();
                if (!self)
                    return;
                self->finishWork(work);
                if (error)
                    self->refuse(request, peer);
                self->finishServedRequest(request.sessionID, key);
            });
            return;
        }
    }
    // Applies between probe and capture, when the manifest is known but the vault has nothing yet.
    // A request for another generation is not parked and goes on to the vault.
    if (s->has(Role::source) && !s->vaultEngaged && request.generation == s->manifest.generation) {
        // The manifest's representation count caps the parking, across all peers together. With
        // two items of 3 and 1 representations the total is 4: the fourth request is still parked,
        // because 3 < 4, and a fifth is refused.
        size_t total = 0;
        for (const auto& item : s->manifest.items)
            total += item.representations.size();
        if (s->parkedRequests.size() < total) {
            s->parkedRequests.emplace_back(request, peer);
            trace("parking req=" + requestText(request.requestID) + " for " + peer.raw +
                  " — this Mac has probed this drag but not captured it yet");
            return;
        }
        trace("refusing req=" + requestText(request.requestID) + " from " + peer.raw + ": " +
              std::to_string(s->parkedRequests.size()) + " already parked for a manifest with " +
              std::to_string(total) + " representation(s)");
        refuse(request, peer);
        return;
    }
    if (s->has(Role::source)) {
        recordLease(*s, request, peer);
        serveFromVault(request, peer);
        return;
    }
    trace("cannot serve gen=" + std::to_string(request.generation) + " req=" + requestText(request.requestID) +
          " for " + peer.raw + ": nothing cached or staged and no vault session here");
    refuse(request, peer);
}

// Registers the request and starts its provider deadline together. Whoever removes the lease
// should also cancel that deadline, as finishServedRequest, sendFailed and peerLost do.
void DragPayloadHost::recordLease(PayloadSession& s, const DragRepresentationRequest& request, const MachineID& peer) {
    const ServedRequestKey key{peer, request.requestID};
    s.leases[key] = PayloadLease{request, peer};
    armDeadline(DeadlineKind::provider(s.gestureID, key), providerDeadlineNanos);
}

// Leasing is asynchronous, so a work number covers the wait; leaseIssued finishes it, or passes it
// on to the delivery's completion.
void DragPayloadHost::serveFromVault(const DragRepresentationRequest& request, const MachineID& peer) {
    const uint64_t work = beginWork();
    parts_.vault->issueLease(request, main_,
                             [weak = weak(), request, peer, work](DragPayloadLease lease, std::exception_ptr error) {
                                 if (const auto self = weak.lock())
                                     self->leaseIssued(request, peer, std::move(lease), error, work);
                             });
}

void DragPayloadHost::leaseIssued(const DragRepresentationRequest& request, const MachineID& peer,
                                  DragPayloadLease lease, std::exception_ptr error, uint64_t workID) {
    const DragSessionID gestureID = request.sessionID;
    const ServedRequestKey key{peer, request.requestID};
    // Captures copies because it is also stored in the delivery's completion, which can run after
    // this method has returned. It holds a plain this, so that completion must lock the weak
    // pointer before calling it.
    const auto giveUp = [this, request, peer, gestureID, key](const std::exception_ptr& cause) {
        if (!session(gestureID))
            return;
        // A failure can still leave the store counting a lease for the gesture, so it is released
        // before the peer is refused and the request closed.
        releaseStoreLease(gestureID);
        trace("cannot serve representation for " + peer.raw + " gen=" + std::to_string(request.generation) +
              " req=" + requestText(request.requestID) + ": " + errorText(cause));
        refuse(request, peer);
        finishServedRequest(gestureID, key);
    };
    if (error) {
        finishWork(workID);
        giveUp(error);
        return;
    }
    auto* s = session(gestureID);
    // The session may have ended, or the request been closed, while the vault was working.
    // Delivering now would answer a request that is already over.
    if (!s || s->finishedServedRequests.contains(key)) {
        finishWork(workID);
        return;
    }
    deliver(lease, peer, [weak = weak(), gestureID, key, workID, giveUp](std::exception_ptr error) {
        const auto self = weak.lock();
        if (!self)
            return;
        self->finishWork(workID);
        if (error) {
            giveUp(error);
            return;
        }
        self->releaseStoreLease(gestureID);
        self->finishServedRequest(gestureID, key);
    });
}

// Chooses local handover, an inline record or a bulk transfer. The completion may run before this
// returns (inline, early failures, most local cases) or later on main_ (bulk), so callers must
// have their bookkeeping in place first. If the host goes away during a bulk transfer, the
// completion is not called at all.
void DragPayloadHost::deliver(const DragPayloadLease& lease, const MachineID& peer, Delivered done) {
    if (peer == parts_.localMachineID) {
        deliverLocally(lease, std::move(done));
        return;
    }
    const auto& request = lease.request;
    const DragSessionID gestureID = request.sessionID;
    // Memory of exactly inlineLimitBytes still goes inline; one byte more takes the bulk path,
    // which needs a digest in the lease.
    if (const auto* memory = std::get_if<DragPayloadLease::Memory>(&lease.source);
        memory && memory->bytes.size() <= inlineLimitBytes) {
        sendRecord({Record::RepresentationInline{gestureID, request.generation, request.requestID, memory->bytes,
                                                 inlineDigest(lease, memory->bytes)}},
                   gestureID, peer);
        done(nullptr);
        return;
    }
    // The bulk record carries the digest ahead of the data, and nothing on this path computes one,
    // so a lease without 32 digest bytes fails before a transfer ID is allocated.
    if (!lease.sha256 || lease.sha256->size() != 32) {
        done(std::make_exception_ptr(DeliveryError(DeliveryError::Kind::missingDigest)));
        return;
    }
    // The declared count wins over the size of the bytes in memory. A file lease with no declared
    // count is announced with a total of 0.
    uint64_t total = 0;
    if (lease.declaredByteCount)
        total = *lease.declaredByteCount;
    else if (const auto* memory = std::get_if<DragPayloadLease::Memory>(&lease.source))
        total = memory->bytes.size();
    const auto transferID = parts_.bulk->allocateTransferID(peer.raw);
    if (!transferID) {
        done(std::make_exception_ptr(DeliveryError(DeliveryError::Kind::noTransferIDAvailable)));
        return;
    }
    // Entered before the send starts, so the completion finds the entry to erase however quickly
    // the transfer ends.
    if (auto* s = session(gestureID))
        s->inflightTransfers.emplace(*transferID, peer);
    reportProviderProgress(gestureID, 0, total, *transferID, lease);
    // The record goes out before the bulk send is started, as it tells the receiver which transfer
    // ID, length and digest belong to the request.
    sendRecord({Record::RepresentationBulk{gestureID, request.generation, request.requestID, *transferID, total,
                                           *lease.sha256}},
               gestureID, peer);
    // The deadline covers the wait until the transfer starts, not its length; a large file would
    // otherwise run into it while still moving.
    cancelDeadline(DeadlineKind::provider(gestureID, {peer, request.requestID}));
    std::weak_ptr<DragPayloadHost> weakHost = weak();
    parts_.bulk->send(
        lease, *transferID, peer.raw,
        [weakHost, gestureID](uint64_t sent, uint64_t) {
            // Zero-byte reports do not count as movement. Each other report adds one to the
            // gesture's counter, whatever the number of bytes sent, and the lock is needed because
            // this callback changes the map directly instead of going through main_.
            if (sent == 0)
                return;
            if (const auto self = weakHost.lock()) {
                std::lock_guard lock(self->bytesMovedLock_);
                self->bytesMoved_[gestureID] += 1;
            }
        },
        [weakHost, main = main_, gestureID, transferID = *transferID, total, lease,
         done = std::move(done)](std::exception_ptr error) {
            // Hops to main_ before touching the session. The transfer is struck from
            // inflightTransfers on success and failure alike, but the final report of total out of
            // total is made on success alone.
            main->async([weakHost, gestureID, transferID, total, lease, done, error] {
                const auto self = weakHost.lock();
                if (!self)
                    return;
                if (auto* s = self->session(gestureID))
                    s->inflightTransfers.erase(transferID);
                if (!error)
                    self->reportProviderProgress(gestureID, total, total, transferID, lease);
                done(error);
            });
        });
}

// Hands the lease to the representation session on this Mac without using the transport. An
// exception on the way becomes the completion's error, so the caller has a single failure path.
void DragPayloadHost::deliverLocally(const DragPayloadLease& lease, Delivered done) {
    const auto& request = lease.request;
    const DragSessionID gestureID = request.sessionID;
    // A lookup rather than a kept pointer, because the session can end or move to another
    // generation while the vault is resolving a file URL; the callback asks again.
    const auto localSession = [this, gestureID, generation = request.generation]() -> PayloadSession* {
        auto* s = session(gestureID);
        return s && s->representations && s->representationGeneration == generation ? s : nullptr;
    };
    auto* s = localSession();
    if (!s) {
        done(std::make_exception_ptr(DeliveryError(DeliveryError::Kind::missingLocalRepresentationSession)));
        return;
    }
    const auto apply = [this, gestureID, generation = request.generation](DestinationDragPreloadUpdate update) {
        applyUpdate(gestureID, generation, update, DragCancelReason::providerFailed);
    };
    try {
        if (const auto* memory = std::get_if<DragPayloadLease::Memory>(&lease.source)) {
            apply(s->representations->handleInline(request.requestID, memory->bytes, inlineDigest(lease, memory->bytes)));
        } else if (const auto* file = std::get_if<DragPayloadLease::LocalFile>(&lease.source)) {
            apply(s->representations->handleLocalFile(request.requestID, file->url, fileDigest(lease)));
        } else {
            // What is neither memory nor a local file must be one of the two token kinds. Any
            // other alternative makes std::get throw, which the catch below turns into a failed
            // delivery.
            const uint64_t token = std::holds_alternative<DragPayloadLease::ProductionFileToken>(lease.source)
                                       ? std::get<DragPayloadLease::ProductionFileToken>(lease.source).token
                                       : std::get<DragPayloadLease::ProductionPromiseToken>(lease.source).token;
            // From here the callback owns the completion, and the return after this call keeps the
            // done(nullptr) at the end from reporting success too early.
            parts_.vault->fileURL(
                gestureID, token, main_,
                [weak = weak(), lease, localSession, apply, done](std::filesystem::path url, std::exception_ptr error) {
                    // localSession and apply hold a plain this, so the lock must succeed, and self
                    // must stay alive, before either is used.
                    const auto self = weak.lock();
                    if (!self)
                        return;
                    if (error) {
                        done(error);
                        return;
                    }
                    auto* s = localSession();
                    if (!s) {
                        done(std::make_exception_ptr(
                            DeliveryError(DeliveryError::Kind::missingLocalRepresentationSession)));
                        return;
                    }
                    // Needs its own handler, since the outer try block may have been left long
                    // before the URL arrives.
                    try {
                        apply(s->representations->handleLocalFile(lease.request.requestID, url, fileDigest(lease)));
                    } catch (...) {
                        done(std::current_exception());
                        return;
                    }
                    done(nullptr);
                });
            return;
        }
    } catch (...) {
        done(std::current_exception());
        return;
    }
    done(nullptr);
}

// Releases by gesture, not by request, so it should be called once for each lease the vault
// issued. Neither cast matching means nothing is released. Leases built from the ghost's cache do
// not come through here.
void DragPayloadHost::releaseStoreLease(const DragSessionID& gestureID) {
    if (const auto vault = std::dynamic_pointer_cast<SystemDragPayloadVault>(parts_.vault))
        vault->releaseLease(gestureID);
    else if (const auto store = std::dynamic_pointer_cast<InMemoryDragPayloadStore>(parts_.vault))
        store->releaseLease(gestureID);
}

// A refusal to this Mac has no record to travel in, so it goes straight into the representation
// session as a failure; other peers are sent RepresentationFailed.
void DragPayloadHost::refuse(const DragRepresentationRequest& request, const MachineID& peer) {
    if (peer == parts_.localMachineID) {
        failOwnRequest(request.sessionID, request.generation, request.requestID, DragCancelReason::providerFailed);
        return;
    }
    sendRecord({Record::RepresentationFailed{request.sessionID, request.generation, request.requestID,
                                             DragRepresentationFailure::unavailable}},
               request.sessionID, peer);
}

// Does nothing for a request that has finished or belongs to another generation, so several
// failure paths may report the same request without failing it twice.
void DragPayloadHost::failOwnRequest(const DragSessionID& gestureID, uint64_t generation,
                                     DragProviderRequestID requestID, DragCancelReason reason) {
    auto* s = session(gestureID);
    if (!s || !s->representations || s->representationGeneration != generation ||
        s->finishedOwnRequests.contains(requestID))
        return;
    applyUpdate(gestureID, generation, s->representations->handleFailure(requestID), reason);
}

// Closes a served request. It is remembered as answered only if its lease was still there; after
// ProviderFinished or peerLost has removed the lease, the key is not added here. The drain check
// comes last so that it sees the lease gone.
void DragPayloadHost::finishServedRequest(const DragSessionID& gestureID, const ServedRequestKey& key) {
    auto* s = session(gestureID);
    if (!s)
        return;
    noteDrainActivity(gestureID);
    cancelDeadline(DeadlineKind::provider(gestureID, key));
    if (s->leases.erase(key) > 0)
        s->finishedServedRequests.insert(key);
    checkDrainDone(gestureID);
}

// Skips this Mac and peers already marked lost for the gesture. A missing session does not stop
// the send, which lets serve() refuse a request for a gesture unknown here.
void DragPayloadHost::sendRecord(const DragHandoffRecord& record, const DragSessionID& gestureID, const MachineID& peer) {
    if (peer == parts_.localMachineID)
        return;
    if (const auto* s = session(gestureID); s && s->lostPeers.contains(peer))
        return;
    noteSendOutcome(record, peer, parts_.transport->sendResult(record, peer));
}

void DragPayloadHost::noteSendOutcome(const DragHandoffRecord& record, const MachineID& peer,
                                      const DragHandoffSendOutcome& outcome) {
    using K = DragHandoffSendOutcome::Kind;
    if (outcome.kind == K::sent)
        return;
    const std::string kind = traceLabel(record.kind());
    // A missing link affects whatever the peer had open, so the peer is treated as lost in all
    // sessions. Other outcomes fail just the request this record belongs to.
    if (outcome.kind == K::noSession) {
        trace(kind + " to " + peer.raw + " refused: the link is gone");
        peerLost(peer);
        return;
    }
    trace(kind + " to " + peer.raw + " refused (" + describe(outcome) + ") — failing that request only");
    const bool unsupported = outcome.kind == K::peerNotCapable || outcome.kind == K::hostAccessDenied;
    sendFailed(record, peer, unsupported ? DragCancelReason::unsupported : DragCancelReason::providerFailed);
}

// Sorts the record by who is waiting. An answer to a peer closes the served request without
// another message, so a refusal that cannot be sent does not set off a new one. A request of the
// ghost's own is failed locally with the reason. Other kinds have no request to close.
void DragPayloadHost::sendFailed(const DragHandoffRecord& record, const MachineID& peer, DragCancelReason reason) {
    const DragSessionID gestureID = recordSession(record);
    std::optional<DragProviderRequestID> answered;
    if (const auto* r = std::get_if<Record::ProviderFinished>(&record.value))
        answered = r->requestID;
    else if (const auto* r = std::get_if<Record::RepresentationInline>(&record.value))
        answered = r->requestID;
    else if (const auto* r = std::get_if<Record::RepresentationBulk>(&record.value))
        answered = r->requestID;
    else if (const auto* r = std::get_if<Record::RepresentationFailed>(&record.value))
        answered = r->requestID;
    if (answered) {
        auto* s = session(gestureID);
        if (!s)
            return;
        const ServedRequestKey key{peer, *answered};
        cancelDeadline(DeadlineKind::provider(gestureID, key));
        s->leases.erase(key);
        // Marked without checking for a lease. When an inline answer cannot be sent, deliver()
        // still reports success afterwards; finishServedRequest then finds no lease, and the key
        // is already recorded.
        s->finishedServedRequests.insert(key);
        checkDrainDone(gestureID);
    } else if (const auto* own = std::get_if<Record::RepresentationRequest>(&record.value)) {
        failOwnRequest(gestureID, own->generation, own->requestID, reason);
    }
}

void DragPayloadHost::relayOwnRequest(const DragRepresentationRequest& request, const DragSessionID& gestureID,
                                      const MachineID& source) {
    auto* s = session(gestureID);
    if (!s || s->representationGeneration != request.generation)
        return;
    // Noted before the lost-peer test, because peerLost works out which requests are still open by
    // subtracting the finished ones from this set.
    s->openedOwnRequests.insert(request.requestID);
    if (s->lostPeers.contains(source)) {
        failOwnRequest(gestureID, request.generation, request.requestID, DragCancelReason::providerFailed);
        return;
    }
    // When the payload is on this Mac, the request takes the same path as a peer's, with this
    // machine as the peer, and so gets a lease and a deadline as well.
    if (source == parts_.localMachineID) {
        serve(request, parts_.localMachineID);
        return;
    }
    sendOwnRequest(request, gestureID, source);
}

void DragPayloadHost::sendOwnRequest(const DragRepresentationRequest& request, const DragSessionID& gestureID,
                                     const MachineID& source) {
    sendRecord(requestRecord(request), gestureID, source);
}

DragHandoffRecord DragPayloadHost::requestRecord(const DragRepresentationRequest& request) {
    return {Record::RepresentationRequest{request.sessionID, request.generation, request.requestID,
                                          request.itemID, request.representationID}};
}

void DragPayloadHost::noteOwnRequestFinished(DragProviderRequestID requestID, const DragSessionID& gestureID) {
    auto* s = session(gestureID);
    if (!s)
        return;
    noteDrainActivity(gestureID);
    // A request served on this Mac holds a lease under the local machine's ID; for one sent to
    // another Mac there may be none, and the erase then does nothing.
    const ServedRequestKey key{parts_.localMachineID, requestID};
    cancelDeadline(DeadlineKind::provider(gestureID, key));
    s->leases.erase(key);
    s->finishedOwnRequests.insert(requestID);
    // Only a request that occupied one of the limited slots makes room for the next queued one.
    if (s->outOwnRequests.erase(requestID) > 0)
        sendQueuedOwnRequests(gestureID);
}

void DragPayloadHost::sendQueuedOwnRequests(const DragSessionID& gestureID) {
    // The session is looked up again on each turn, because a send that fails at once can run
    // failure handling that changes or ends it. With a limit of 2 and one request out, one more is
    // sent before the loop stops.
    for (auto* s = session(gestureID); s && s->queuedSource && s->representations &&
                                       s->outOwnRequests.size() < stagedRequestsAtOnce && !s->queuedOwnRequests.empty();
         s = session(gestureID)) {
        // Copied, not referenced, since pop_front destroys the element.
        const DragRepresentationRequest request = s->queuedOwnRequests.front();
        s->queuedOwnRequests.pop_front();
        const MachineID source = *s->queuedSource;
        // One that ended while it waited (the drag cancelled, the link lost) is not asked for.
        if (s->finishedOwnRequests.contains(request.requestID) || s->lostPeers.contains(source) ||
            !s->representations->registry()->startDeadline(request.requestID))
            continue;
        // The slot is taken before the send, so a finish that arrives during the send has an entry
        // to erase and the limit stays correct.
        s->outOwnRequests.insert(request.requestID);
        sendOwnRequest(request, gestureID, source);
    }
}

void DragPayloadHost::reportProviderProgress(const DragSessionID& gestureID, uint64_t delivered, uint64_t total,
                                             uint64_t transferID, const DragPayloadLease& lease) {
    auto* s = session(gestureID);
    // Progress is shown only once the session is terminal, and not for payloads held in memory.
    if (!s || !s->terminal || std::holds_alternative<DragPayloadLease::Memory>(lease.source))
        return;
    noteDrainActivity(gestureID);
    std::string displayName;
    const auto& items = s->manifest.items;
    // Built from the first item's name: "a.txt" alone, or "a.txt and 2 more" for three items. If
    // the first item has no name, the text stays empty even when later ones have one.
    if (!items.empty() && items.front().suggestedName && !items.front().suggestedName->empty()) {
        displayName = *items.front().suggestedName;
        if (items.size() > 1)
            displayName += " and " + std::to_string(items.size() - 1) + " more";
    }
    std::string itemName;
    for (const auto& item : items)
        if (item.itemID == lease.request.itemID)
            itemName = item.suggestedName.value_or("");
    // The progress display gets the name for the whole drag, while the callback gets the name of
    // the one item this lease is for.
    parts_.progress->report(gestureID, transferID, displayName, delivered, total);
    if (onProviderProgress_)
        onProviderProgress_(gestureID, itemName, delivered, total);
}

void DragPayloadHost::peerLost(const MachineID& peer) {
    // The keys are copied because failing requests below can add or remove sessions, which would
    // upset a loop over sessions_ itself. Each key is then looked up afresh.
    std::vector<DragSessionID> keys;
    for (const auto& [key, _] : sessions_)
        keys.push_back(key);
    for (const auto& gestureID : keys) {
        auto* s = session(gestureID);
        if (!s)
            continue;
        // Marked first, so that records the cleanup tries to send to this peer are skipped by
        // sendRecord instead of finding the dead link and coming back here.
        s->lostPeers.insert(peer);
        // Collected before erasing, as removing entries inside a loop over the same container
        // would invalidate its iterator.
        std::vector<ServedRequestKey> lost;
        for (const auto& [key, lease] : s->leases)
            if (lease.peer == peer)
                lost.push_back(key);
        for (const auto& key : lost) {
            cancelDeadline(DeadlineKind::provider(gestureID, key));
            s->leases.erase(key);
        }
        const size_t before = s->parkedRequests.size();
        std::erase_if(s->parkedRequests, [&](const auto& parked) { return parked.second == peer; });
        if (const size_t dropped = before - s->parkedRequests.size())
            trace("dropped " + std::to_string(dropped) + " parked request(s) for " + peer.raw + ": peer lost");
        // Beyond this point only drags whose payload lives on the lost peer are concerned. For the
        // others, losing a requester ends its leases and parked requests and nothing more.
        if (s->manifest.sourceMachineID != peer || !s->representations || !s->representationGeneration)
            continue;
        const uint64_t generation = *s->representationGeneration;
        // A separate list is needed, since failing a request can change the finished set, or end
        // the session, while the loop is running.
        std::vector<DragProviderRequestID> open;
        for (const auto& id : s->openedOwnRequests)
            if (!s->finishedOwnRequests.contains(id))
                open.push_back(id);
        // The open requests fail with the cause; the first failed update already fails the launch.
        for (const auto& id : open)
            failOwnRequest(gestureID, generation, id, DragCancelReason::peerLost);
        // The failures above may have ended the session, so the old pointer is not reused. The
        // launch is failed here only if the session is not terminal yet and still has a proxy.
        s = session(gestureID);
        if (s && !s->terminal && s->proxy)
            ghostLaunchFailed(gestureID, generation, DragCancelReason::peerLost);
    }
}

}  // namespace ferrovel

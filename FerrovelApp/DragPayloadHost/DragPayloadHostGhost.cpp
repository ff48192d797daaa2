// The ghost drag of a drag that arrived on this Mac: launch, preload, activation, its reports and its
// retirement.
#include "FerrovelApp/DragPayloadHost/DragPayloadFailureCode.h"
#include "FerrovelApp/DragPayloadHost/DragPayloadHost.h"

namespace ferrovel {

// Takes an arriving drag from its manifest to a running native drag and down again. launchGhost
// makes the proxy and its representation session, preload opens the requests for the contents, and
// applyUpdate activates the proxy and launches it at the parked entry point once the preload no
// longer waits. Failures on the way go to ghostLaunchFailed, which retires the ghost and chooses
// the report by whether the drag had begun. The proxy and session callbacks hold the host weakly
// and go through onMain, with the gesture ID and mostly the generation, so that late ones can be
// recognised.
void DragPayloadHost::launchGhost(const DragSessionID& gestureID, uint64_t generation, const DragManifest& given,
                                  Point entry, const MachineID& source, const MachineID& from) {
    DragManifest manifest = given;
    // A manifest captured at generation 3 and hosted at 5 is restamped 5 in the copy. preload
    // fails the launch over a request whose generation is not the hosted one, so the two must
    // agree before the proxy is made.
    if (manifest.generation != generation) {
        trace("hosting gen=" + std::to_string(generation) + " over a gen=" + std::to_string(given.generation) +
              " capture — re-minting the manifest so the ghost and its registry agree");
        manifest.generation = generation;
    }
    {
        auto& s = sessionOrNew(gestureID, manifest);
        s.manifest = manifest;
        s.role.insert(Role::host);
        s.hostGeneration = generation;
        // The session may be left from an earlier ghost of the same gesture. A stale ghostBegan
        // would turn a failed launch into the end of a running ghost, and a stale proxyActivated
        // would make applyUpdate return without launching.
        s.ghostBegan = false;
        s.proxyActivated = false;
    }
    RemoteDragProxyFactory::Made made;
    try {
        made = parts_.proxyFactory->makeProxy(
            manifest, source.raw,
            [weak = weak(), gestureID, source](const DragRepresentationRequest& request) {
                if (const auto self = weak.lock())
                    self->onMain([request, gestureID, source](DragPayloadHost& host) {
                        host.relayOwnRequest(request, gestureID, source);
                    });
            });
        // Thrown into the handler below, so a factory that returns only half of the pair ends like
        // one that throws.
        if (!made.proxy || !made.session)
            throw std::invalid_argument("the proxy factory made no ghost");
    } catch (...) {
        trace("proxy.makeProxy failed reason=" + failureCode(std::current_exception()));
        ghostLaunchFailed(gestureID, generation, DragCancelReason::proxyFailed);
        return;
    }
    auto acknowledgement = made.proxy->launchAcknowledgement();
    acknowledgement.policy = DragNativeLaunchAcknowledgementPolicy::nativeLaunch;
    made.proxy->setLaunchAcknowledgement(acknowledgement);
    made.proxy->setOnSessionBegan([weak = weak()](const DragSessionID& id, uint64_t g) {
        if (const auto self = weak.lock())
            self->onMain([id, g](DragPayloadHost& host) { host.ghostSessionBegan(id, g); });
    });
    made.proxy->setOnSessionEnded(
        [weak = weak()](const DragSessionID& id, uint64_t g, DragOperation operation, std::optional<Point> cursor) {
            if (const auto self = weak.lock())
                self->onMain([id, g, operation, cursor](DragPayloadHost& host) {
                    host.ghostSessionEnded(id, g, operation, cursor);
                });
        });
    made.session->setAsyncUpdate([weak = weak(), gestureID, generation](DestinationDragPreloadUpdate update) {
        if (const auto self = weak.lock())
            self->onMain([gestureID, generation, update](DragPayloadHost& host) {
                host.applyUpdate(gestureID, generation, update, DragCancelReason::providerFailed);
            });
    });
    made.session->registry()->setProviderFinishedCallback(
        [weak = weak(), gestureID](DragProviderRequestID requestID, bool) {
            if (const auto self = weak.lock())
                self->onMain([gestureID, requestID](DragPayloadHost& host) {
                    host.noteOwnRequestFinished(requestID, gestureID);
                });
        });
    // The representations of an earlier ghost go first: their callbacks are cleared and their open
    // requests cancelled before the new session takes their place.
    detachRepresentations(gestureID, true);
    auto* s = session(gestureID);
    if (!s)
        return;
    s->proxy = made.proxy;
    s->proxyGeneration = generation;
    s->representations = made.session;
    s->representationGeneration = generation;
    publishGhostHosting();
    try {
        made.proxy->prepare(manifest);
    } catch (...) {
        trace("proxy.prepare failed reason=" + failureCode(std::current_exception()));
        ghostLaunchFailed(gestureID, generation, DragCancelReason::proxyFailed);
        return;
    }
    // The entry point must be parked before preload, which can reach applyUpdate before it
    // returns. Without a parked entry, applyUpdate would activate the proxy and then fail the
    // launch.
    if ((s = session(gestureID)))
        s->pendingSeamEntry = PayloadSession::PendingSeamEntry{entry, from};
    preload(gestureID, generation, manifest, source);
}

// Opens the ghost's requests in three groups: those sent while begin runs, those held back by the
// limit, and those begin returned without having passed them to ask. The first two are recorded
// before the outcomes of the sends are handled; the third follows in the last loop.
void DragPayloadHost::preload(const DragSessionID& gestureID, uint64_t generation, const DragManifest& manifest,
                              const MachineID& source) {
    auto* s = session(gestureID);
    if (!s || !s->representations) {
        ghostLaunchFailed(gestureID, generation, DragCancelReason::proxyFailed);
        return;
    }
    const auto ours = [&](const DragRepresentationRequest& request) {
        return request.sessionID == gestureID && request.generation == generation;
    };
    // Another Mac's payload is asked for as each pull is registered, so the request travels while the
    // staging files are made; what the sends came to is handled once begin is over (a failed send
    // may end the representations begin is working on). This Mac serves its own requests afterwards.
    // No more are out at once than stagedRequestsAtOnce: the others wait their turn, their deadlines
    // held until they are sent.
    std::vector<std::pair<DragRepresentationRequest, DragHandoffSendOutcome>> askedEarly;
    std::vector<DragRepresentationRequest> waiting;
    const auto registry = s->representations->registry();
    DestinationDragRepresentationHandling::Ask ask;
    // ask stays empty when the payload is this Mac's own or the source is already lost, and the
    // requests then all fall to the last loop.
    if (source != parts_.localMachineID && !s->lostPeers.contains(source))
        ask = [&](const DragRepresentationRequest& request) {
            if (!ours(request))
                return;
            // If the limit were 4, six requests would give four sends here and two in waiting. The
            // send result is only stored, to be judged after begin.
            if (askedEarly.size() < stagedRequestsAtOnce) {
                askedEarly.emplace_back(request, parts_.transport->sendResult(requestRecord(request), source));
            } else {
                registry->holdDeadline(request.requestID);
                waiting.push_back(request);
            }
        };
    DestinationDragRepresentationHandling::Began began;
    try {
        began = s->representations->begin(manifest, ask);
    } catch (...) {
        ghostLaunchFailed(gestureID, generation, DragCancelReason::providerFailed);
        return;
    }
    for (const auto& request : began.requests) {
        // A single request for another gesture or generation fails the whole launch. ask skipped
        // such requests, so none of them was sent.
        if (!ours(request)) {
            ghostLaunchFailed(gestureID, generation, DragCancelReason::providerFailed);
            return;
        }
    }
    // All of them are open before any outcome is heard: a link found gone fails every open one. A
    // pull whose staging failed after its request left is finished by the registry too.
    std::set<DragProviderRequestID> asked;
    if (!(s = session(gestureID)))
        return;
    for (const auto& [request, outcome] : askedEarly) {
        s->openedOwnRequests.insert(request.requestID);
        s->outOwnRequests.insert(request.requestID);
        asked.insert(request.requestID);
    }
    for (const auto& request : waiting) {
        s->openedOwnRequests.insert(request.requestID);
        asked.insert(request.requestID);
    }
    for (const auto& [request, outcome] : askedEarly) {
        if (!(s = session(gestureID)))
            return;
        // Once one send found the link gone, the others' outcomes tell nothing more.
        if (!s->lostPeers.contains(source))
            noteSendOutcome(requestRecord(request), source, outcome);
    }
    // A waiting request that begin did not return has no staged pull behind it, so it is left out
    // of the queue and the source is not asked for it.
    std::set<DragProviderRequestID> staged;
    for (const auto& request : began.requests)
        staged.insert(request.requestID);
    for (const auto& request : waiting)
        if (staged.contains(request.requestID))
            s->queuedOwnRequests.push_back(request);
    s->queuedSource = source;
    for (const auto& request : began.requests) {
        if (!(s = session(gestureID)))
            return;
        // Covers the sent and the waiting requests alike, so neither is served or queued a second
        // time.
        if (asked.contains(request.requestID))
            continue;
        s->openedOwnRequests.insert(request.requestID);
        if (source == parts_.localMachineID) {
            serve(request, parts_.localMachineID);
        } else if (!s->lostPeers.contains(source)) {
            registry->holdDeadline(request.requestID);
            s->queuedOwnRequests.push_back(request);
        }
    }
    sendQueuedOwnRequests(gestureID);
    // Applied last, when the requests are on record. If begin already reports the preload as
    // ready, the ghost is activated and launched from here, without an asynchronous update.
    applyUpdate(gestureID, generation, began.update, DragCancelReason::providerFailed);
}

// Acts on the first update that is neither waiting nor failed; later ones stop at proxyActivated.
// Updates for another generation, or after the proxy was retired, are dropped, so an old preload
// cannot fail or launch a newer ghost.
void DragPayloadHost::applyUpdate(const DragSessionID& gestureID, uint64_t generation,
                                  DestinationDragPreloadUpdate update, DragCancelReason reason) {
    auto* s = session(gestureID);
    if (!s || s->representationGeneration != generation || !s->proxy || update == DestinationDragPreloadUpdate::waiting)
        return;
    if (update == DestinationDragPreloadUpdate::failed) {
        ghostLaunchFailed(gestureID, generation, reason);
        return;
    }
    if (s->proxyActivated)
        return;
    // Held locally because activate may lead to the ghost being retired, which clears the
    // session's own pointer. For the same reason the session is looked up again afterwards.
    const auto proxy = s->proxy;
    try {
        proxy->activate(s->manifest);
    } catch (...) {
        trace("proxy.activate failed reason=" + failureCode(std::current_exception()));
        ghostLaunchFailed(gestureID, generation, DragCancelReason::proxyFailed);
        return;
    }
    if (!(s = session(gestureID)))
        return;
    // Set before the launch, so an update that arrives during it does not activate the proxy
    // twice. The parked entry is likewise taken out first and used once.
    s->proxyActivated = true;
    if (const auto entry = s->pendingSeamEntry) {
        s->pendingSeamEntry.reset();
        proxy->launch(entry->point);
        return;
    }
    trace("activated with no seam entry parked — failing the launch");
    ghostLaunchFailed(gestureID, generation, DragCancelReason::proxyFailed);
}

void DragPayloadHost::ghostSessionBegan(const DragSessionID& gestureID, uint64_t generation) {
    auto* s = session(gestureID);
    if (!s)
        return;
    // retireGhost clears hostGeneration, so a begin report that was still on its way when the
    // ghost was retired finds none and stops here.
    if (s->hostGeneration != generation) {
        trace("ghost reported gen=" + std::to_string(generation) + " but this Mac hosts gen=" +
              (s->hostGeneration ? std::to_string(*s->hostGeneration) : std::string("none")) + " — dropped");
        return;
    }
    // From here on a failure is reported as the end of a running ghost and no longer as a failed
    // launch.
    s->ghostBegan = true;
    if (onGhostReady_)
        onGhostReady_(gestureID, generation);
}

void DragPayloadHost::ghostSessionEnded(const DragSessionID& gestureID, uint64_t generation, DragOperation operation,
                                        std::optional<Point> cursor) {
    auto* s = session(gestureID);
    if (!s)
        return;
    trace(std::string("proxy end operation=") + (operation == DragOperation::copy ? "copy" : "none"));
    // Recorded before the reports go out, because noteCrossedDropEnd reads it to tell accepted
    // from abandoned.
    if (operation == DragOperation::copy)
        s->acceptedDrop = true;
    // Unlike a begin, an end with another generation is not dropped: a ghost ending at 4 while 5
    // is hosted is reported as 5. With no hosted generation, the reported number is used.
    const uint64_t g = s->hostGeneration.value_or(generation);
    if (s->ghostBegan) {
        if (g != generation)
            trace("ghost ended at gen=" + std::to_string(generation) + " but this Mac hosts gen=" + std::to_string(g) +
                  " — reporting the hop's own generation so the terminal is not lost");
        if (onGhostEnded_)
            onGhostEnded_(gestureID, g, operation, cursor);
        return;
    }
    trace("ghost ended before AppKit began it — a launch failure, not a terminal");
    ghostLaunchFailed(gestureID, g, DragCancelReason::proxyFailed);
}

// Retires the ghost and reports once, in one of two ways. Before the drag began, the crossed drop
// is closed and the launch is reported as failed. After it began, the owner hears of the payload
// failure and then of an end with no operation.
void DragPayloadHost::ghostLaunchFailed(const DragSessionID& gestureID, uint64_t generation, DragCancelReason reason) {
    auto* s = session(gestureID);
    if (!s)
        return;
    // Read before retireGhost, which clears hostGeneration.
    const uint64_t g = s->hostGeneration.value_or(generation);
    if (s->ghostBegan) {
        trace("payload died after the ghost committed (gen=" + std::to_string(g) + ") — ending it");
        // Retiring also removes the proxy's end callback, so the end reported below is not
        // followed by a second one from the proxy.
        retireGhost(gestureID);
        if (onPayloadFailed_)
            onPayloadFailed_(gestureID, g, reason);
        if (onGhostEnded_)
            onGhostEnded_(gestureID, g, DragOperation::none, std::nullopt);
        return;
    }
    retireGhost(gestureID);
    noteCrossedDropEnd(gestureID);
    if (onGhostLaunchFailed_)
        onGhostLaunchFailed_(gestureID, generation, reason);
}

// Takes the proxy down but keeps the session with its manifest, role and leases. With no proxy it
// does nothing, so a repeated call is harmless.
void DragPayloadHost::retireGhost(const DragSessionID& gestureID) {
    auto* s = session(gestureID);
    if (!s || !s->proxy)
        return;
    const auto proxy = s->proxy;
    const uint64_t generation = s->proxyGeneration.value_or(s->hostGeneration.value_or(0));
    // Callbacks and fields are cleared before end is called: ending the proxy then reports nothing
    // back, and a nested call finds no proxy and returns.
    proxy->setOnSessionBegan(nullptr);
    proxy->setOnSessionEnded(nullptr);
    s->ghostBegan = false;
    s->proxy.reset();
    s->proxyGeneration.reset();
    s->hostGeneration.reset();
    s->pendingSeamEntry.reset();
    try {
        // A throw is swallowed so that the representations are still detached and the hosting
        // state is still published.
        proxy->end(gestureID, generation, false);
    } catch (...) {
    }
    detachRepresentations(gestureID, true);
    publishGhostHosting();
}

void DragPayloadHost::detachRepresentations(const DragSessionID& gestureID, bool cancelOutstanding) {
    auto* s = session(gestureID);
    if (!s)
        return;
    // Moved out before anything is cancelled, so an update already posted to the main queue, or
    // one caused by the cancel, finds no matching generation in applyUpdate.
    const auto representations = std::move(s->representations);
    const auto generation = s->representationGeneration;
    s->representations.reset();
    s->representationGeneration.reset();
    if (!representations)
        return;
    representations->setAsyncUpdate(nullptr);
    representations->registry()->setProviderFinishedCallback(nullptr);
    if (cancelOutstanding && generation)
        representations->cancel(gestureID, *generation);
}

// Reports changes only. With ghosts in two gestures, retiring one leaves hosting true and calls
// nobody; retiring the second reports false.
void DragPayloadHost::publishGhostHosting() {
    bool hosting = false;
    for (const auto& [_, s] : sessions_)
        hosting = hosting || s.proxy != nullptr;
    if (hosting == publishedGhostHosting_)
        return;
    // Stored before the callback, so a nested call compares with the new value and does not report
    // it again.
    publishedGhostHosting_ = hosting;
    if (onLocalGhostHostingChanged_)
        onLocalGhostHostingChanged_(hosting);
}

// Tells the proxy factory how the gesture's crossed drops ended. A gesture this Mac does not host
// is skipped, and one without an accepted drop ends as abandoned.
void DragPayloadHost::noteCrossedDropEnd(const DragSessionID& gestureID) {
    auto* s = session(gestureID);
    if (!s || !s->has(Role::host))
        return;
    const bool accepted = s->acceptedDrop;
    trace(std::string("crossed drops of this gesture end as ") + (accepted ? "accepted" : "abandoned"));
    if (accepted)
        parts_.proxyFactory->noteDropAccepted(gestureID);
    else
        parts_.proxyFactory->noteDropAbandoned(gestureID);
}

}  // namespace ferrovel

// Probing the local drag at the seam and capturing it into the vault.
#include "FerrovelApp/DragPayloadHost/DragPayloadFailureCode.h"
#include "FerrovelApp/DragPayloadHost/DragPayloadHost.h"

namespace ferrovel {
namespace {

// The session ID, generation and source machine must all match. Without the generation test, a
// manifest from an earlier capture of the same gesture would pass for the current one.
bool namesDrag(const DragManifest& manifest, const DragSessionID& gestureID, uint64_t generation,
               const MachineID& source) {
    return manifest.sessionID == gestureID && manifest.generation == generation && manifest.sourceMachineID == source;
}

// Turns a throwing validate() into a yes or no, so a malformed manifest takes the callers'
// ordinary refusal branch instead of unwinding through them.
bool validates(const DragManifest& manifest) {
    try {
        manifest.validate();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Returns nothing when the capture agrees with the probe, else text for the first disagreement.
// Only directFile representations with a declared count are compared, matched by item ID and then
// uti; files that appear only in the stored manifest go unnoticed. For example, item 1 probed at
// 4096 bytes and stored at 5000 gives text ending in "probed=4096 captured=5000".
std::optional<std::string> dragCaptureSizeMismatch(const DragManifest& probed, const DragManifest& stored) {
    for (const auto& item : probed.items) {
        for (const auto& representation : item.representations) {
            if (representation.storage != DragStorageClass::directFile || !representation.declaredByteCount)
                continue;
            const std::string head = "item=" + std::to_string(item.itemID) + " uti=" + representation.uti +
                                     " probed=" + std::to_string(*representation.declaredByteCount) + " captured=";
            const DragRepresentationDescriptor* found = nullptr;
            for (const auto& storedItem : stored.items) {
                if (storedItem.itemID != item.itemID)
                    continue;
                for (const auto& candidate : storedItem.representations) {
                    if (candidate.storage == DragStorageClass::directFile && candidate.uti == representation.uti) {
                        found = &candidate;
                        break;
                    }
                }
                break;
            }
            if (!found)
                return head + "<absent> (the capture no longer carries the file the destination staged for)";
            if (!found->declaredByteCount)
                return head + "<undeclared>";
            if (*found->declaredByteCount != *representation.declaredByteCount)
                return head + std::to_string(*found->declaredByteCount);
        }
    }
    return std::nullopt;
}

// Runs synchronously and asks for a session only once the manifest has passed both checks. Either
// failure cancels the gesture at the seam and then reports sourceCaptureFailed, leaving an
// existing session's manifest as it was.
void DragPayloadHost::probe(const DragSessionID& gestureID) {
    const auto cancelSeam = [&] {
        // An exception from cancel is swallowed because the failure branches still have to reach
        // onProbeFailed_ afterwards.
        try {
            parts_.capture->cancel(gestureID);
        } catch (...) {
        }
    };
    DragManifest manifest;
    try {
        manifest = parts_.capture->probe(gestureID, 1, parts_.localMachineID);
    } catch (...) {
        trace("probe failed category=probe reason=" + failureCode(std::current_exception()));
        cancelSeam();
        if (onProbeFailed_)
            onProbeFailed_(gestureID, DragCancelReason::sourceCaptureFailed);
        return;
    }
    if (!namesDrag(manifest, gestureID, 1, parts_.localMachineID) || !validates(manifest)) {
        trace("probe rejected reason=manifestShape");
        cancelSeam();
        if (onProbeFailed_)
            onProbeFailed_(gestureID, DragCancelReason::sourceCaptureFailed);
        return;
    }
    auto& s = sessionOrNew(gestureID, manifest);
    s.manifest = manifest;
    // The source role with vaultEngaged still false is the state in which serve() parks a request
    // of this generation rather than leasing from the vault.
    s.role.insert(Role::source);
    if (onProbed_)
        onProbed_(gestureID, manifest);
}

// Asynchronous. The work number taken here travels through the callbacks, and captureFinished or
// the currentManifest callback finishes it, so a new return path there has to do the same.
void DragPayloadHost::capture(const DragSessionID& gestureID, uint64_t generation) {
    parts_.capture->setEntryWaitOverride(captureEntryWaitNanos);
    const uint64_t work = beginWork();
    parts_.capture->capture(gestureID, generation, CancellationToken::make(),
                            [weak = weak(), capture = parts_.capture, vault = parts_.vault, main = main_, gestureID,
                             generation, work](DragManifest captured, std::exception_ptr error) {
                                // The host may be gone by now, which is why capture, vault and
                                // main are captured separately from the weak pointer: the cleanup
                                // below runs without it. When the host lives but the session is
                                // gone, captureFinished is still called, since it finishes the
                                // work number.
                                const auto self = weak.lock();
                                if (!error && (!self || !self->session(gestureID))) {
                                    // Nobody wants the capture any more: hand it back.
                                    try {
                                        capture->cancel(gestureID);
                                    } catch (...) {
                                    }
                                    vault->endSession(gestureID, main, [](std::exception_ptr) {});
                                }
                                if (self)
                                    self->captureFinished(gestureID, generation, std::move(captured), error, work);
                                else if (error)
                                    trace("source capture failed reason=" + failureCode(error));
                            });
}

void DragPayloadHost::captureFinished(const DragSessionID& gestureID, uint64_t generation, DragManifest captured,
                                      std::exception_ptr error, uint64_t workID) {
    if (error) {
        finishWork(workID);
        trace("source capture failed reason=" + failureCode(error));
        if (session(gestureID) && onCaptureFailed_)
            onCaptureFailed_(gestureID, DragCancelReason::sourceCaptureFailed);
        return;
    }
    auto* s = session(gestureID);
    if (!s) {
        finishWork(workID);
        return;
    }
    // Set before the identity check: from here on serve() leases new requests from the vault
    // instead of parking them. Requests parked earlier wait for beginServing.
    s->vaultEngaged = true;
    if (!namesDrag(captured, gestureID, generation, parts_.localMachineID)) {
        finishWork(workID);
        trace("capture refused: the manifest names another drag");
        if (onCaptureFailed_)
            onCaptureFailed_(gestureID, DragCancelReason::sourceCaptureFailed);
        return;
    }
    // The vault's own manifest, not the one the capture returned, is what gets compared and
    // published.
    parts_.vault->currentManifest(captured, main_,
                                  [weak = weak(), gestureID, generation, workID](DragManifest stored,
                                                                                std::exception_ptr error) {
                                      if (const auto self = weak.lock()) {
                                          self->finishWork(workID);
                                          self->storedManifestArrived(gestureID, generation, std::move(stored), error);
                                      }
                                  });
}

void DragPayloadHost::storedManifestArrived(const DragSessionID& gestureID, uint64_t generation, DragManifest stored,
                                            std::exception_ptr error) {
    if (error) {
        trace("source capture failed reason=" + failureCode(error));
        if (session(gestureID) && onCaptureFailed_)
            onCaptureFailed_(gestureID, DragCancelReason::sourceCaptureFailed);
        return;
    }
    auto* s = session(gestureID);
    if (!s)
        return;
    if (!namesDrag(stored, gestureID, generation, parts_.localMachineID) || !validates(stored)) {
        if (onCaptureFailed_)
            onCaptureFailed_(gestureID, DragCancelReason::sourceCaptureFailed);
        return;
    }
    // s->manifest still holds what the probe recorded, so this comparison has to come before the
    // assignment below; afterwards stored would be compared with itself.
    if (const auto mismatch = dragCaptureSizeMismatch(s->manifest, stored)) {
        trace("capture refused: the capture does not agree with what the probe promised the destination — " +
              *mismatch + "; its node is already published at the probed length");
        if (onCaptureFailed_)
            onCaptureFailed_(gestureID, DragCancelReason::sourceCaptureFailed);
        return;
    }
    s->manifest = stored;
    s->role.insert(Role::source);
    if (onCaptured_)
        onCaptured_(gestureID, stored);
}

// Adopts the given manifest and replays what serve() parked, in the order it was parked.
void DragPayloadHost::beginServing(const DragSessionID& gestureID, const DragManifest& manifest) {
    auto& s = sessionOrNew(gestureID, manifest);
    // Moved to a local first because serve() can touch parkedRequests while the loop runs. The
    // clear() is there because a moved-from container has no guaranteed contents.
    auto parked = std::move(s.parkedRequests);
    s.parkedRequests.clear();
    s.manifest = manifest;
    s.role.insert(Role::source);
    // Must be set before the loop, or serve() could see a source without a vault and park the same
    // requests again.
    s.vaultEngaged = true;
    for (const auto& [request, peer] : parked)
        serve(request, peer);
}

}  // namespace ferrovel

/*
 * Serves a single file promise by the cheapest route open to it: nothing to do, a staged copy, or
 * a pull through the registry. writePromise claims the one allowed write, wraps the completion in
 * a shared box and picks the route; from then on each route reports its outcome by finishing that
 * box. Routes that must wait do so on the settlement queue or through a registry callback, so the
 * caller's thread is not held. The parts are constant after construction, which leaves the started
 * flag as the only state the mutex guards.
 */
#include "FerrovelApp/RemoteDragProxy/RegistryFilePromiseDelegate.h"

#include <stdexcept>

#include "FerrovelApp/CrossedDrop/DragAtomicFileWriteError.h"
#include "FerrovelApp/CrossedDrop/SystemDragDestinationByteReceiver.h"
#include "FerrovelApp/CrossedDrop/SystemDragPartialFileSink.h"
#include "FerrovelApp/DragPayloadHost/DragFilePlacement.h"
#include "FerrovelApp/RemoteDragProxy/AppKitRemoteDragProxyError.h"
#include "FerrovelApp/RemoteDragProxy/DragLeaseDelivery.h"
#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

namespace {

// Gives an error for the paths that fail without an exception in hand: a stall, an unsuccessful
// settlement, or a delegate that is gone.
std::exception_ptr promiseWriteFailed() {
    return std::make_exception_ptr(DragAtomicFileWriteError(DragAtomicFileWriteError::Kind::writeFailed));
}

}  // namespace

std::shared_ptr<RegistryFilePromiseDelegate> RegistryFilePromiseDelegate::make(Parts parts) {
    // Only the parts used without a test are demanded here. The materialization, staged files,
    // staged URL and source origin may be missing, and each is tested before use.
    if (!parts.registry || !parts.hostAccess || !parts.requestHandler || !parts.files ||
        !parts.processRunner || !parts.clock)
        throw std::invalid_argument(
            "a file promise delegate needs its registry, probe, handler, files, runner and clock");
    // The constructor is private, so std::make_shared cannot reach it. A shared_ptr must own the
    // object before any write, because writePromise calls shared_from_this and weak_from_this.
    return std::shared_ptr<RegistryFilePromiseDelegate>(new RegistryFilePromiseDelegate(std::move(parts)));
}

RegistryFilePromiseDelegate::RegistryFilePromiseDelegate(Parts parts)
    : parts_(std::move(parts)),
      providerQueue_(platform::OperationQueue::make(queueLabel, 1)),
      settlementQueue_(platform::OperationQueue::make(queueLabel, 1)) {}

std::string RegistryFilePromiseDelegate::fileName(const std::string&) const {
    return parts_.filename;
}

bool RegistryFilePromiseDelegate::hasStartedWriting() const {
    std::lock_guard lock(mutex_);
    return writeStarted_;
}

std::optional<std::filesystem::path> RegistryFilePromiseDelegate::advertisableURL() const {
    if (parts_.materialization && parts_.materialization->advertisedURL())
        return parts_.materialization->advertisedURL();
    return parts_.stagedURL;
}

void RegistryFilePromiseDelegate::writePromise(const std::filesystem::path& destination,
                                               FilePromiseWriteCompletion completion) {
    {
        std::unique_lock lock(mutex_);
        // Test and set happen under one lock, so of two simultaneous calls exactly one goes on.
        // The lock is released before the completion runs: a callback that asked hasStartedWriting
        // would otherwise deadlock on this non-recursive mutex.
        if (writeStarted_) {
            lock.unlock();
            if (completion)
                completion(std::make_exception_ptr(
                    AppKitRemoteDragProxyError(AppKitRemoteDragProxyError::Kind::duplicatePromiseWrite)));
            return;
        }
        writeStarted_ = true;
    }
    const FilePromiseIdleTracking* identity = this;
    // The cleanup given to the box takes this delegate out of the lifetime store. It holds the
    // store weakly, so a pending write does not prolong the store's life, and uses the raw pointer
    // only as the key to remove.
    auto box =
        FilePromiseCompletionBox::make(std::move(completion), [store = parts_.lifetimeStore, identity] {
            if (const auto held = store.lock())
                held->remove(identity);
        });

    // This test precedes every route that writes, since placing the file would act on the very
    // item that is still in the folder. The promise is reported as a success, and any staging
    // begun for the drop is abandoned because nothing will read it.
    if (parts_.sourceOrigin && parts_.sourceOrigin->isStillIn(destination.parent_path(), parts_.probes)) {
        DebugTrace::log(
            "drag-proxy",
            "promise write is a no-op \u2014 this item came out of the folder it is being dropped "
            "into and is still there");
        if (parts_.materialization)
            parts_.materialization->abandon();
        box->finish(nullptr);
        return;
    }

    if (parts_.materialization) {
        // The task holds a strong reference to the delegate, which keeps the parts alive through a
        // wait that can last as long as bytes keep arriving.
        settlementQueue_->addOperation(
            [self = shared_from_this(), destination, box] { self->serveFromStaging(destination, box); });
    } else if (const auto staged = stagedCopy()) {
        serveStagedCopy(*staged, destination, box);
    } else {
        // A staged copy still arriving is waited for: asking the source Mac again would be refused while
        // the staged pull holds its lease.
        const std::weak_ptr<RegistryFilePromiseDelegate> weak = weak_from_this();
        const DragRepresentationKey key{parts_.sessionID, parts_.itemID, parts_.representationID};
        // A false return means there is no staged pull to wait for, so the pull starts here.
        // Otherwise the callback decides later. It holds the delegate weakly, but the box
        // strongly, so the completion is answered even if the delegate has gone by then.
        const bool waits = parts_.registry->whenStagedPullEnds(key, [weak, destination, box] {
            if (const auto self = weak.lock())
                self->serveStagedCopyOrPull(destination, box);
            else
                box->finish(promiseWriteFailed());
        });
        if (!waits)
            pull(destination, box);
    }
}

std::optional<std::filesystem::path> RegistryFilePromiseDelegate::stagedCopy() const {
    if (parts_.stagedURL)
        return parts_.stagedURL;
    if (!parts_.stagedFiles)
        return std::nullopt;
    return parts_.stagedFiles->existingStagedFile({parts_.sessionID, parts_.itemID, parts_.representationID});
}

void RegistryFilePromiseDelegate::serveStagedCopyOrPull(const std::filesystem::path& destination,
                                                        const std::shared_ptr<FilePromiseCompletionBox>& box) {
    // The lookup is repeated because the staged pull may have ended either way: a success leaves a
    // file to serve, a failure leaves the source as the only place to get the bytes.
    if (const auto staged = stagedCopy())
        serveStagedCopy(*staged, destination, box);
    else
        pull(destination, box);
}

void RegistryFilePromiseDelegate::serveFromStaging(const std::filesystem::path& destination,
                                                   const std::shared_ptr<FilePromiseCompletionBox>& box) {
    const auto& materialization = parts_.materialization;
    // Blocks this queue's thread until the staging settles or goes stallNanos (30 seconds) without
    // progress. The limit is on silence, not on total time, so a slow transfer that keeps moving
    // is not cut off.
    const DropStallOutcome outcome = materialization->watermark()->awaitSettlement(stallNanos);
    if (outcome.isStalled()) {
        // fail() itself settles the item: the watermark fails, the staged file and the ticket go and
        // the transfer is stopped.
        materialization->fail();
        box->finish(promiseWriteFailed());
        return;
    }
    // The stalled case has returned above, so the outcome holds a Settled value and std::get does
    // not throw. A transfer that settled in any state but complete has no whole file to place.
    if (std::get<DropStallOutcome::Settled>(outcome.value).state != DropTransferState::complete) {
        box->finish(promiseWriteFailed());
        return;
    }
    DragFilePlacementMethod method;
    try {
        DragFilePlacement placement(*parts_.files, parts_.hostAccess);
        method = placement.place(materialization->stagedFile().url, destination,
                                 materialization->canMoveStagedFile());
    } catch (...) {
        box->finish(std::current_exception());
        return;
    }
    DragFilePlacement::traceServed(materialization->name(), method);
    // Marked only after a successful move, when the staged path no longer holds the file. After a
    // clone or copy the staged file is still there and the materialization keeps it.
    if (method == DragFilePlacementMethod::moved)
        materialization->markMovedOut();
    box->finish(nullptr);
}

void RegistryFilePromiseDelegate::serveStagedCopy(const std::filesystem::path& staged,
                                                  const std::filesystem::path& destination,
                                                  const std::shared_ptr<FilePromiseCompletionBox>& box) {
    try {
        DragFilePlacement placement(*parts_.files, parts_.hostAccess);
        // The false forbids a move: the staged file belongs to the drag, not to this promise, and
        // must remain after it is served.
        placement.place(staged, destination, false);
    } catch (...) {
        box->finish(std::current_exception());
        return;
    }
    box->finish(nullptr);
}

// The order matters: build the receiver, register the request, attach the receiver to its ID, and
// only then hand the request to the handler. Bytes are thus not asked for until there is somewhere
// to put them.
void RegistryFilePromiseDelegate::pull(const std::filesystem::path& destination,
                                       const std::shared_ptr<FilePromiseCompletionBox>& box) {
    std::shared_ptr<SystemDragDestinationByteReceiver> receiver;
    try {
        auto sink = SystemDragPartialFileSink::make({parts_.hostAccess,
                                                     destination,
                                                     parts_.expandsArchive,
                                                     nullptr,
                                                     parts_.files,
                                                     parts_.processRunner,
                                                     parts_.clock,
                                                     {},
                                                     {}});
        receiver = SystemDragDestinationByteReceiver::make(std::move(sink), nullptr);
    } catch (...) {
        box->finish(std::current_exception());
        return;
    }
    // The completion owns the receiver, the file calls and the box, so delivery does not depend on
    // this delegate still being alive.
    auto completion = [receiver, files = parts_.files, box](const DragRepresentationProviderResult& result) {
        deliverLease(result, *receiver, *files, [&box](std::exception_ptr error) { box->finish(error); });
    };
    DragRepresentationRequest request;
    try {
        request = parts_.registry->request(parts_.sessionID, parts_.generation, parts_.itemID,
                                           parts_.representationID, std::move(completion));
    } catch (const DragRepresentationProviderError& refused) {
        box->finish(std::make_exception_ptr(refused));
        return;
    }
    // When the receiver cannot be attached, the request is already registered, so it is failed
    // there too rather than left pending, and the handler is not called.
    if (!parts_.registry->attachReceiver(receiver, request.requestID)) {
        const DragRepresentationProviderError io(DragRepresentationProviderError::Kind::io);
        parts_.registry->fail(request.requestID, io);
        box->finish(std::make_exception_ptr(io));
        return;
    }
    parts_.requestHandler(request);
}

}  // namespace ferrovel

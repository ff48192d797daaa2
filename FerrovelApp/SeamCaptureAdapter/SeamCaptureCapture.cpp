// The capture: the panel and the entry signal, the seam-entry run, the check of the dragged files
// before the release, the drop deadline, cancel and the tear-down every ending shares.
#include "FerrovelApp/SeamCaptureAdapter/SeamCaptureAdapter.h"
#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

using Stage = NativeDragGateDiagnosticStage;
using Outcome = NativeDragGateDiagnosticOutcome;
using Category = NativeDragGateDiagnosticCategory;
using Boundary = DragHostAccessProbe::Boundary;
using Kind = AppKitSeamCaptureError::Kind;

namespace {
// Wraps the kind without throwing, for the endings that answer through a completion.
std::exception_ptr failure(Kind kind) {
    return std::make_exception_ptr(AppKitSeamCaptureError(kind));
}
}  // namespace

// The constructor is private, so std::make_shared cannot reach it. Shared ownership is required,
// because capture hands out weak_from_this().
std::shared_ptr<AppKitSeamCaptureAdapter> AppKitSeamCaptureAdapter::make(Parts parts) {
    return std::shared_ptr<AppKitSeamCaptureAdapter>(new AppKitSeamCaptureAdapter(std::move(parts)));
}

AppKitSeamCaptureAdapter::~AppKitSeamCaptureAdapter() {
    // A pending call is not answered once the adapter is gone; what it started stops here.
    if (postDropCapture_)
        postDropCapture_->cancel();
    tearDown();
    // The token can outlive the adapter, so the handler must not stay registered on it.
    if (callToken_)
        callToken_->removeHandler(callTokenHandler_);
}

// Taking the completion is what makes it run once: the first ending gets it, and a later one finds
// it empty. It also drops the token handler, so a cancel after the answer no longer reaches this
// call.
SeamCaptureCompletion AppKitSeamCaptureAdapter::takeContinuation() {
    auto taken = std::move(continuation_);
    // A moved-from std::function is left in an unspecified state, and continuation_ doubles as the
    // flag for a pending capture, so it is emptied explicitly.
    continuation_ = nullptr;
    if (taken && callToken_)
        callToken_->removeHandler(callTokenHandler_);
    callToken_.reset();
    callTokenHandler_ = 0;
    return taken;
}

void AppKitSeamCaptureAdapter::resume(SeamCaptureCompletion continuation, DragManifest manifest,
                                      std::exception_ptr error) {
    // An ending can come with no call pending, such as a cancel that follows a probe alone; then
    // there is nobody to answer.
    if (continuation)
        continuation(std::move(manifest), error);
}

// Checks the request, puts up the panel and the entry signal, then starts the seam-entry run and
// returns; the answer comes later from whichever ending is first. The refusals at the top answer
// before returning.
void AppKitSeamCaptureAdapter::capture(const DragSessionID& sessionID, uint64_t generation,
                                       std::shared_ptr<CancellationToken> cancel, SeamCaptureCompletion completion) {
    if (!probe_)
        return completion({}, failure(Kind::notProbed));
    // The generation must match as well, so a capture asked for an earlier probe of the same
    // session is refused.
    if (probe_->sessionID != sessionID || probe_->generation != generation)
        return completion({}, failure(Kind::sessionMismatch));
    if (continuation_) {
        // The host never asks twice; a second call is refused and the first left to its ending.
        return completion({}, failure(Kind::sessionMismatch));
    }
    try {
        parts_.hostAccess->authorize(Boundary::appKitUI);
    } catch (...) {
        // The probe is kept here, unlike in the later endings, so the same session and generation
        // can be asked again.
        emit(Stage::seam, Outcome::started);
        emit(Stage::seam, Outcome::failed, Category::seamNotCreated);
        tearDown();
        return completion({}, std::current_exception());
    }
    const double width = parts_.panelWidth > 0 ? parts_.panelWidth : squarePanelSide;
    const double height = parts_.panelHeight > 0 ? parts_.panelHeight : squarePanelSide;
    panel_ = parts_.panels->makePanel(width, height, probe_->advertisedTypes);
    panel_->setOwner(weak_from_this());
    heldContent_.reset();

    // The longer promise wait wins over an override: with an override of 300 ms, a drag of plain
    // values waits 300 ms, but one that needs promises still waits 1500 ms.
    uint64_t deadline = entryWaitOverride_.value_or(defaultEntryWaitNanos);
    std::function<bool()> readiness;
    if (probe_->requiresPromiseReadiness) {
        deadline = promiseEntryWaitNanos;
        std::weak_ptr<AppKitSeamCaptureAdapter> weak = weak_from_this();
        // The adapter owns the signal that holds this check, so a strong reference would keep both
        // alive forever. Without a pasteboard or a ghost stamp the answer is not ready.
        readiness = [weak] {
            auto self = weak.lock();
            if (!self || !self->parts_.dragPasteboard || !self->parts_.ghostStamp)
                return false;
            const auto drag = self->parts_.dragPasteboard->read();
            return dragPasteboardHasCapturableContent(drag.board, *self->parts_.ghostStamp);
        };
    }
    // Cleared even when the promise wait was used instead, so it cannot carry over to a later
    // capture.
    entryWaitOverride_.reset();
    auto queues = parts_.directFiles.await.queues;
    entrySignal_ = SystemSeamCaptureEntrySignal::make(queues->mainQueue(), parts_.directFiles.await.clock, deadline,
                                                      std::move(readiness));

    // Stored before the token handler and the run are set up, since both end the capture through
    // it: seamEntryEnded ignores an error when no completion is pending.
    continuation_ = std::move(completion);
    if (cancel) {
        std::weak_ptr<AppKitSeamCaptureAdapter> weak = weak_from_this();
        auto main = queues->mainQueue();
        callToken_ = cancel;
        // May run on any thread, or at once for a token already cancelled.
        callTokenHandler_ = cancel->onCancel([weak, main, sessionID] {
            // Queued even when already on the main queue, so cancelNow runs after capture has
            // returned and callTokenHandler_ and deliveryRun_ are set.
            main->async([weak, sessionID] {
                if (auto self = weak.lock())
                    self->cancelNow(sessionID);
            });
        });
    }
    std::weak_ptr<AppKitSeamCaptureAdapter> weak = weak_from_this();
    deliveryRun_ = runSeamEntry({weak, entrySignal_, parts_.diagnostics, parts_.interlock, parts_.windowServer,
                                 queues->mainQueue(), width, height},
                                [weak](std::exception_ptr error) {
                                    if (auto self = weak.lock())
                                        self->seamEntryEnded(error);
                                });
}

// An error from the run ends the capture. Without one, the drop is still to come, and the deadline
// started here rejects the capture if none arrives within 1.5 seconds.
void AppKitSeamCaptureAdapter::seamEntryEnded(std::exception_ptr error) {
    // An empty deliveryRun_ together with a set dropDeadline_ is how dragDidExit recognises that
    // the release has been made.
    deliveryRun_.reset();
    if (error) {
        if (!continuation_)
            return;
        // State is cleared before the completion runs, so the completion may start a new probe or
        // capture without this ending wiping it.
        tearDown();
        probe_.reset();
        return resume(takeContinuation(), {}, error);
    }
    if (dropDeadline_)
        dropDeadline_->cancel();
    std::weak_ptr<AppKitSeamCaptureAdapter> weak = weak_from_this();
    dropDeadline_ = parts_.directFiles.await.queues->mainQueue()->makeTimer(dropDeadlineNanos, 0, 0, [weak] {
        // A firing may already be queued when the timer is cancelled or the capture answered, so
        // both are checked again here.
        auto self = weak.lock();
        if (!self || !self->dropDeadline_ || self->dropDeadline_->isCancelled() || !self->continuation_)
            return;
        self->rejectDrop();
    });
}

SeamCapturePlacement AppKitSeamCaptureAdapter::seamPlacement() {
    return parts_.cursorLocator->seamPlacement();
}

// Reads the dragged files again and compares them with the probe. Returning lets the release go
// ahead and throwing refuses it; a drag without files has nothing to compare.
void AppKitSeamCaptureAdapter::checkSourceUnchanged() {
    if (!probe_)
        throw AppKitSeamCaptureError(Kind::notProbed);
    if (probe_->fileURLs.empty())
        return;
    parts_.hostAccess->authorize(Boundary::filesystem);
    const auto current = probeDirectFiles(parts_.directFiles, probe_->fileURLs);
    const auto drift = directFileDrift(probe_->directFiles, current);
    if (!drift)
        return;
    // Growth alone is accepted: a file probed at 1000 bytes and now at 1400 passes, while other
    // drift throws.
    if (std::holds_alternative<DragDirectFileDrift::Grew>(drift->change)) {
        DebugTrace::log(nativeDragGateTraceCategory, [&] {
            return "source grew before synthetic-up — " + drift->description() +
                   "; capturing the probed prefix, which is the length the destination staged for";
        });
        return;
    }
    DebugTrace::log(nativeDragGateTraceCategory, [&] {
        return "source changed before synthetic-up — " + drift->description() +
               "; refusing capture while the originating drag is still live";
    });
    throw AppKitSeamCaptureError(Kind::sourceChangedSinceProbe);
}

void AppKitSeamCaptureAdapter::holdDragContent() {
    if (!panel_)
        return;
    try {
        // An empty answer also leaves the earlier copy in place, so a late failed read cannot lose
        // content already held.
        if (auto content = panel_->copyDragContent())
            heldContent_ = std::move(content);
    } catch (...) {
        // The copy made at entry, if any, stays.
    }
}

void AppKitSeamCaptureAdapter::dragDidEnter() {
    if (entrySignal_)
        entrySignal_->markEntered();
}

// Three cases: a drag that never entered is rejected; one that leaves after the release is dropped
// with its held content; one that entered but leaves before the release changes nothing here, and
// the run or the deadline decides.
void AppKitSeamCaptureAdapter::dragDidExit() {
    DebugTrace::log(nativeDragGateTraceCategory, [&] {
        return std::string("drag left the capture panel: entered=") +
               (entrySignal_ && entrySignal_->entered() ? "yes" : "no") + " released=" +
               (dropDeadline_ && !deliveryRun_ ? "yes" : "no") + " held=" + (heldContent_ ? "yes" : "no");
    });
    if (!entrySignal_ || !entrySignal_->entered())
        return rejectDrop();
    // The release was posted and the drag ended without a drop (X11 ends it by the tagged Escape):
    // what it carried was held just before, and is the drop.
    if (dropDeadline_ && !deliveryRun_ && heldContent_ && continuation_) {
        // acceptDrop takes a reference, so the content is moved to a local that survives tearDown
        // resetting heldContent_.
        const auto content = std::move(*heldContent_);
        heldContent_.reset();
        acceptDrop(content);
    }
}

// Also stops a store already under way, by cancelling its token, and forgets the probe, so another
// capture needs a new probe first.
void AppKitSeamCaptureAdapter::rejectDrop() {
    emit(Stage::drop, Outcome::started);
    emit(Stage::drop, Outcome::failed, Category::sourceDropNotAccepted);
    tearDown();
    if (postDropCapture_)
        postDropCapture_->cancel();
    postDropCapture_.reset();
    postDropSessionID_.reset();
    auto continuation = takeContinuation();
    probe_.reset();
    resume(std::move(continuation), {}, failure(Kind::dropRejected));
}

void AppKitSeamCaptureAdapter::cancel(const DragSessionID& sessionID) {
    // An empty postDropSessionID_ never equals a session. An unrelated cancel returns before the
    // access check and so cannot throw.
    const bool concerned = (probe_ && probe_->sessionID == sessionID) || postDropSessionID_ == sessionID || panel_;
    if (!concerned)
        return;
    parts_.hostAccess->authorize(Boundary::appKitUI);
    cancelNow(sessionID);
}

void AppKitSeamCaptureAdapter::cancelNow(const DragSessionID& sessionID) {
    // Checked again because the token's handler comes here directly and later, when the capture
    // may already have ended.
    const bool concerned = (probe_ && probe_->sessionID == sessionID) || postDropSessionID_ == sessionID || panel_;
    if (!concerned)
        return;
    tearDown();
    if (postDropCapture_)
        postDropCapture_->cancel();
    postDropCapture_.reset();
    postDropSessionID_.reset();
    auto continuation = takeContinuation();
    probe_.reset();
    resume(std::move(continuation), {}, failure(Kind::cancelled));
}

// Leaves the probe, the completion and the store after the drop to the caller, since the endings
// treat them differently. Each member is tested first, so calling it twice or with nothing started
// does no harm.
void AppKitSeamCaptureAdapter::tearDown() {
    if (deliveryRun_)
        deliveryRun_->cancel();
    deliveryRun_.reset();
    if (dropDeadline_)
        dropDeadline_->cancel();
    dropDeadline_.reset();
    entrySignal_.reset();
    heldContent_.reset();
    if (panel_) {
        panel_->orderOut();
        // The owner is cleared before the reference is dropped, so a panel still held elsewhere no
        // longer has this adapter to report to.
        panel_->clearOwner();
    }
    panel_.reset();
}

}  // namespace ferrovel

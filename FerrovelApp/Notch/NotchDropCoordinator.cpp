/*
 * Drives the notch panel for drops in both directions: drag reports, panel callbacks, transfer
 * events and rows of arriving items become calls on one reducer, whose state is then drawn.
 * Handlers change the reducer and call publish(), which compares the result with what was last
 * drawn and renders, hides or does nothing. An outgoing drop runs through handleDragActivity,
 * reveal, drop, prepare, prepared and send, and finishes in settleCheck. Delayed work cannot be
 * called off; it carries a generation, key or serial that ties it to what it was started for.
 * Objects come from make(), because the callbacks need a weak pointer to an object already owned.
 */
#include "FerrovelApp/Notch/NotchDropCoordinator.h"

#include <algorithm>
#include <utility>

#include "FerrovelApp/CrossedDropProgress/CrossedDropProgressCenter.h"
#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

namespace {

constexpr const char* traceCategory = "notch";

// The message is a callable, so building its text is left to DebugTrace::log. Several callers
// capture locals by reference, so it must not be kept beyond this call.
void trace(const std::function<std::string()>& message) {
    DebugTrace::log(traceCategory, message);
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

const char* approachText(NotchApproach approach) {
    switch (approach) {
        case NotchApproach::away:
            return "away";
        case NotchApproach::armed:
            return "armed";
        case NotchApproach::reaching:
            return "reaching";
    }
    // Reached for a value outside the named ones; it also gives the function a result on all
    // paths.
    return "armed";
}

// False for an empty list, so showRows treats landed rows that are empty as settled.
bool anyStreaming(const std::vector<CrossedDropProgress>& rows) {
    return std::any_of(rows.begin(), rows.end(),
                       [](const CrossedDropProgress& row) { return row.state == DropTransferState::streaming; });
}

// Finished outcomes count as past choosing too, so a drag that moves while one is on screen does
// not replace it.
bool isPastChoosing(NotchDropPhase phase) {
    return phase != NotchDropPhase::hidden && phase != NotchDropPhase::inviting &&
           phase != NotchDropPhase::choosing;
}

// A rectangle with its edges moved in (positive) or out (negative), never below zero in size.
Rect adjusted(const Rect& rect, double left, double right, double bottom, double top) {
    // The clamp stops a large trim from turning the size negative: 30 wide with 20 off both sides
    // gives 0, not -10. Negative values grow it: 100 wide with -20 on both sides gives 140,
    // starting 20 further left.
    const double width = std::max(0.0, rect.width - left - right);
    const double height = std::max(0.0, rect.height - bottom - top);
    return Rect{rect.minX() + left, rect.minY() + bottom, width, height};
}

}  // namespace

// Gives counts, image types and the text's size, not the text itself or any file name. Two files
// and nothing else read "files=2 promises=0 images=[] urls=0 text=none"; five bytes of text end in
// "text=5B".
std::string notchInventoryDescription(const DropInventory& inventory) {
    std::string text = "files=" + std::to_string(inventory.fileURLCount) +
                       " promises=" + std::to_string(inventory.promiseCount) + " images=[";
    for (size_t i = 0; i < inventory.imageTypes.size(); ++i)
        text += (i ? "," : "") + inventory.imageTypes[i];
    text += "] urls=" + std::to_string(inventory.explicitURLStrings.size()) + " text=";
    text += inventory.plainText ? std::to_string(inventory.plainText->size()) + "B" : "none";
    return text;
}

// Two steps are needed: weak_from_this() yields an empty pointer until a shared_ptr owns the
// object, so install() cannot run from the constructor.
std::shared_ptr<NotchDropCoordinator> NotchDropCoordinator::make(Parts parts) {
    std::shared_ptr<NotchDropCoordinator> coordinator(new NotchDropCoordinator(std::move(parts)));
    coordinator->install();
    return coordinator;
}

NotchDropCoordinator::NotchDropCoordinator(Parts parts)
    : crossedDrops_(std::move(parts.crossedDrops)),
      dependencies_(std::move(parts.dependencies)),
      monitor_(std::move(parts.monitor)),
      panel_(std::move(parts.panel)),
      materializer_(std::move(parts.materializer)) {}

NotchDropCoordinator::~NotchDropCoordinator() {
    // Released on the main queue, the one queue the coordinator lives on.
    if (monitor_)
        monitor_->stop();
    // The prepared drop is owned here until its sends settle, so its clean-up falls to the
    // destructor if the coordinator goes first.
    if (prepared_)
        prepared_->cleanUp();
}

// The callbacks hold weak pointers. A strong one stored in the monitor or panel, which the
// coordinator itself holds, could keep it alive for good; with a weak one, an event that comes
// after its end does nothing.
void NotchDropCoordinator::install() {
    const std::weak_ptr<NotchDropCoordinator> weak = weak_from_this();
    monitor_->setOnEvent([weak](const DragActivityReport& report) {
        if (auto self = weak.lock())
            self->handleDragActivity(report);
    });
    panel_->setDestinationDelegate(weak);
    panel_->setOnCancel([weak] {
        if (auto self = weak.lock())
            self->cancel();
    });
    if (crossedDrops_) {
        crossedDrops_->onSnapshot = [weak](const std::vector<CrossedDropProgress>& rows) {
            if (auto self = weak.lock())
                self->showCrossedDropRows(rows);
        };
        crossedDrops_->onEnded = [weak](const CrossedDropEnd& end) {
            if (auto self = weak.lock())
                self->crossedDropEnded(end);
        };
        crossedDrops_->onDropLanded = [weak] {
            if (auto self = weak.lock())
                self->crossedDropLanded();
        };
        crossedDrops_->onGhostLeftWithoutLanding = [weak] {
            if (auto self = weak.lock())
                self->ghostLeftWithoutLanding();
        };
    }
}

// Returns no handle, so a caller cannot take the action back. The action has to find out for
// itself, when it runs, whether it still applies.
void NotchDropCoordinator::after(double seconds, std::function<void(NotchDropCoordinator&)> action) {
    const std::weak_ptr<NotchDropCoordinator> weak = weak_from_this();
    dependencies_.schedule(seconds, [weak, action = std::move(action)] {
        if (auto self = weak.lock())
            action(*self);
    });
}

// Seconds an outcome stays up. Plain success goes soonest; a partial result, failure or notice,
// which has more to read, stays longest.
double NotchDropCoordinator::dismissDelay(NotchDropPhase phase) {
    switch (phase) {
        case NotchDropPhase::delivered:
        case NotchDropPhase::received:
            return 1.6;
        case NotchDropPhase::partiallyDelivered:
        case NotchDropPhase::failed:
        case NotchDropPhase::notice:
            return 4.0;
        default:
            return 3.0;
    }
}

// ---- Enabling --------------------------------------------------------------------------------------

void NotchDropCoordinator::setEnabled(bool enabled) {
    // Set before cancel() runs below. With enabled_ false, cancel() passes over its receiving
    // branch, so disabling cancels outgoing sends but does not ask an incoming drop's source to
    // stop.
    enabled_ = enabled;
    trace([enabled] { return std::string("setEnabled(") + boolText(enabled) + ") — drag tracing active"; });
    if (enabled) {
        monitor_->start();
        return;
    }
    monitor_->stop();
    dropWait_.reset();
    terminalDismissScheduled_ = false;
    heldCrossedDropOutcome_.reset();
    crossedDropHoldActive_ = false;
    // Must come before bulkKeys_ is cleared, since cancel() uses that set to find the transfers to
    // stop.
    cancel();
    receivingClipboardPull_ = false;
    crossedDropGestures_.clear();
    cleanUpPrepared();
    bulkKeys_.clear();
    activeDragGeneration_.reset();
    activeRoute_.reset();
    retriedGenerations_.clear();
    lastProbedGeneration_.reset();
    reducer_.reset();
    // With this false, the publish() at the end does not hide the panel a second time, yet still
    // reports the reset state to onStateChanged.
    panelShown_ = false;
    lastPublishedState_.reset();
    lastPublishedScreen_.reset();
    lastPublishedApproach_.reset();
    panel_->hide();
    publish();
}

// Empties prepared_ before cleaning up, so a call that comes back here meanwhile finds nothing to
// clean twice. Does nothing when no drop is held.
void NotchDropCoordinator::cleanUpPrepared() {
    if (!prepared_)
        return;
    const PreparedDrop drop = std::move(*prepared_);
    prepared_.reset();
    drop.cleanUp();
}

// ---- Drag activity and reveal ----------------------------------------------------------------------

void NotchDropCoordinator::handleDragActivity(const DragActivityReport& report) {
    if (!enabled_)
        return;
    const double primaryHeight = dependencies_.primaryScreenHeight ? dependencies_.primaryScreenHeight() : 0;
    // Flips y against the primary screen's height: at a height of 900, a report at y 10 becomes
    // 890. The panel's frames and the screen lookup are then compared in the same bottom-up
    // coordinates.
    const Point at{report.location.x, primaryHeight - report.location.y};
    if (report.kind == DragActivityEvent::ended) {
        // Clearing the generation also disarms a pending classification retry, which compares
        // itself with it.
        activeDragGeneration_.reset();
        activeRoute_.reset();
        retriedGenerations_.clear();
        // Released over a tile: the drop that follows may be read after this report. The chooser
        // stays until it is, so the panel does not hide and come back as the drop opens it again.
        if (awaitsDropAfterEnd(at)) {
            holdChooserForDrop(report.generation);
            return;
        }
        endGesture();
        return;
    }
    // The drag goes on (or a new one began): its reports own the chooser again.
    dropWait_.reset();
    if (isPastChoosing(reducer_.state().phase))
        return;
    const uint64_t generation = report.generation;
    activeDragGeneration_ = generation;
    // Once a drag has a route, further reports just move the pointer: the pasteboard is not read
    // again, though reveal() still asks for the peers anew.
    if (lastProbedGeneration_ == generation && activeRoute_) {
        reveal(*activeRoute_, at);
        return;
    }
    lastProbedGeneration_ = generation;
    const std::shared_ptr<DropPasteboardReading> reader = dependencies_.makePasteboardReader(nullptr);
    const DropInventory inventory = reader ? reader->inventory() : DropInventory{};
    const std::optional<DropRoute> route = DropRoute::from(inventory);
    if (!route) {
        trace([&] {
            return "classify NIL gen=" + std::to_string(generation) + " inv=" + notchInventoryDescription(inventory);
        });
        // insert() reports true the first time a generation is seen, so a drag gets one delayed
        // retry and an unreadable pasteboard does not queue them without end.
        if (retriedGenerations_.insert(generation).second) {
            after(classificationRetryDelay, [generation, report](NotchDropCoordinator& self) {
                // The drag has ended or another has taken its place, so the old report no longer
                // counts.
                if (self.activeDragGeneration_ != generation)
                    return;
                // Forgetting the probe makes the retry read the pasteboard instead of reusing a
                // route.
                self.lastProbedGeneration_.reset();
                self.handleDragActivity(report);
            });
        }
        // Hides the panel directly and leaves the reducer alone. Because panelShown_ is false, the
        // next publish() of a visible phase draws again even if the state is the same.
        panel_->hide();
        panelShown_ = false;
        lastPublishedState_.reset();
        lastPublishedScreen_.reset();
        lastPublishedApproach_.reset();
        return;
    }
    trace([&] { return "classify route=" + route->description() + " gen=" + std::to_string(generation); });
    activeRoute_ = route;
    reveal(*route, at);
}

// Resets just the two phases that depend on a live drag. A drop that has already moved on to
// preparing or later is left to run.
void NotchDropCoordinator::endGesture() {
    dropWait_.reset();
    pointerApproach_ = NotchApproach::armed;
    const NotchDropPhase phase = reducer_.state().phase;
    if (phase == NotchDropPhase::inviting || phase == NotchDropPhase::choosing)
        reducer_.reset();
    publish();
}

// True when the release looks like a drop on a tile: the chooser is up on a known screen, a tile
// is hovered, and the release point is still within reach of the panel.
bool NotchDropCoordinator::awaitsDropAfterEnd(Point at) const {
    const NotchDropViewState& state = reducer_.state();
    if (state.phase != NotchDropPhase::choosing || !state.hoveredTarget || !panelShown_ || !lastScreen_)
        return false;
    return approach(state, at) == NotchApproach::reaching;
}

void NotchDropCoordinator::holdChooserForDrop(uint64_t dragGeneration) {
    trace([dragGeneration] {
        return "gesture ended over a tile gen=" + std::to_string(dragGeneration) +
               " — holding the chooser for its drop";
    });
    // A new drag report, a drop, endGesture() or disabling clears dropWait_, and a later hold
    // takes a new serial. The timer of wait 3 therefore does nothing if dropWait_ is empty or
    // already 4.
    const uint64_t wait = ++dropWaitSerial_;
    dropWait_ = wait;
    after(gestureEndDropWait, [wait, dragGeneration](NotchDropCoordinator& self) {
        if (self.dropWait_ != wait)
            return;
        trace([dragGeneration] {
            return "no drop read after gesture gen=" + std::to_string(dragGeneration) + " ended over a tile";
        });
        self.endGesture();
    });
}

// Asked anew at each reveal and again at the drop, so drop() judges by the peers reported at that
// moment, not by those the chooser last drew.
std::vector<NotchPeer> NotchDropCoordinator::eligiblePeers(const DropRoute& route) const {
    const bool requiresBulk = route.requiresBulk();
    return NotchPeerAvailability::eligiblePeers(dependencies_.peerAvailability(requiresBulk), requiresBulk);
}

void NotchDropCoordinator::reveal(const DropRoute& route, Point at) {
    const std::vector<NotchPeer> peers = eligiblePeers(route);
    if (peers.empty()) {
        const bool requiresBulk = route.requiresBulk();
        trace([requiresBulk] {
            return std::string("reveal SKIP — 0 eligible peers (requiresBulk=") + boolText(requiresBulk) + ")";
        });
        // With nobody to send to, a panel that is already inviting or choosing has to close.
        if (reducer_.state().phase != NotchDropPhase::hidden)
            reducer_.reset();
        publish();
        return;
    }
    // Has to be set before approach() is called, which measures against this screen and answers
    // armed without one.
    lastScreen_ = dependencies_.screenAtPoint(at);
    // What the reveal will make of the state, for the approach geometry.
    NotchDropReducer next = reducer_;
    // Tried on a copy, because the layout depends on the state the reveal leads to. The real
    // reducer stays untouched until the approach is known.
    next.reveal(route, peers);
    NotchApproach approach = NotchApproach::reaching;
    // A hovered tile counts as reaching without any geometry, so the chooser stays open while the
    // pointer is on it.
    if (!reducer_.state().hoveredTarget)
        approach = this->approach(next.state(), at);
    // Traced on a change of approach alone; otherwise each movement of the drag would add a line.
    if (approach != pointerApproach_) {
        const size_t count = peers.size();
        const std::string phase = notchDropPhaseTitleKey(reducer_.state().phase);
        trace([&] {
            return "reveal peers=" + std::to_string(count) + " phase=" + phase + " " + approachText(approach);
        });
    }
    pointerApproach_ = approach;
    terminalDismissScheduled_ = false;
    reducer_.reveal(route, peers);
    // The reducer learns just reaching or not, so away and armed look the same to it. The finer
    // value reaches the panel through pointerApproach_ in publish().
    reducer_.setApproach(approach == NotchApproach::reaching);
    publish();
}

// Tests two zones in order. Outside the envelope is away, even where the wider reach would extend
// past it; inside it, the panel's frame plus margins decides between reaching and armed.
NotchApproach NotchDropCoordinator::approach(const NotchDropViewState& next, Point at) const {
    if (!lastScreen_)
        return NotchApproach::armed;
    const NotchLayout layout = panel_->layout(next, lastScreen_->snapshot);
    Rect zone = layout.envelopeFrame;
    // Applies just while the panel is hidden. With a positive trim the pointer must come further
    // in to open the panel than to keep it open, so it does not flicker at the edge. The top edge
    // is not moved.
    if (!panelShown_)
        zone = adjusted(zone, approachTrim, approachTrim, approachTrim, 0);
    if (!zone.contains(at))
        return NotchApproach::away;
    // Negative margins grow the frame at the sides and bottom; the top stays where it is.
    const Rect reach = adjusted(layout.panelFrame, -reachSideMargin, -reachSideMargin, -reachBottomMargin, 0);
    return reach.contains(at) ? NotchApproach::reaching : NotchApproach::armed;
}

// ---- The drag destination ----------------------------------------------------------------------------

std::shared_ptr<DropPasteboardReading> NotchDropCoordinator::pasteboardReader(const QMimeData* data) {
    return dependencies_.makePasteboardReader(data);
}

std::optional<NotchTarget> NotchDropCoordinator::target(Point at) {
    return panel_->hitMap().target(at);
}

void NotchDropCoordinator::hover(const std::optional<NotchTarget>& target) {
    reducer_.hover(target);
    publish();
}

// Closes the chooser's hover but not the panel, whose fate is left to the drag reports. The hover
// must go, since reveal() takes a hovered tile as reaching. The phase check keeps a leave that
// comes after the drop from touching its state.
void NotchDropCoordinator::leaveChooser() {
    if (reducer_.state().phase != NotchDropPhase::choosing)
        return;
    reducer_.hover(std::nullopt);
    reducer_.setApproach(false);
    publish();
}

bool NotchDropCoordinator::drop(const DropRoute& route, const NotchTarget& target,
                                std::shared_ptr<DropPasteboardReading> reader) {
    // The drop a gesture's end was held for: that end's approach now applies.
    if (dropWait_) {
        dropWait_.reset();
        pointerApproach_ = NotchApproach::armed;
    }
    const NotchDropPhase phase = reducer_.state().phase;
    // The flag belongs to the outcome being replaced. Left set, it would make
    // scheduleTerminalDismiss() skip the timer for this drop's own outcome.
    if (isTerminal(phase))
        terminalDismissScheduled_ = false;
    const std::vector<NotchPeer> peers = eligiblePeers(route);
    const NotchDropReducer::DropDecision decision = reducer_.drop(target, route, peers);
    if (!decision.taken) {
        // Uses the phase read before the reducer ran. These refusals draw nothing, as the panel
        // stays with the work in progress; other refusals go on to publish().
        if (phase == NotchDropPhase::preparing || phase == NotchDropPhase::sending) {
            const std::string title = notchDropPhaseTitleKey(phase);
            trace([&] { return "drop REJECTED — " + title + " already owns the panel"; });
            return false;
        }
        if (phase == NotchDropPhase::receiving) {
            trace([] { return std::string("drop REJECTED — a crossed drop is arriving"); });
            return false;
        }
        publish();
        return false;
    }
    // Read after the reducer took the drop, so it names this drop; prepared() compares it to
    // recognise a result that comes too late.
    const uint64_t generation = reducer_.state().generation;
    // Published before preparing starts, so the new phase is shown first even if the materializer
    // answers at once.
    publish();
    prepare(route, std::move(reader), generation, decision.acceptedPeerIDs);
    return true;
}

// ---- Preparing and sending --------------------------------------------------------------------------

void NotchDropCoordinator::prepare(const DropRoute& route, std::shared_ptr<DropPasteboardReading> reader,
                                   uint64_t generation, std::vector<std::string> peerIDs) {
    trace([&] { return tracePrepareRoute(route); });
    const std::weak_ptr<NotchDropCoordinator> weak = weak_from_this();
    materializer_->prepare(route, std::move(reader),
                           [weak, route, generation, peerIDs = std::move(peerIDs)](DropPreparationResult result) {
                               auto self = weak.lock();
                               // Nobody is left to own the result, so what was prepared has to be
                               // cleaned up right here.
                               if (!self) {
                                   if (result.ok() && result.drop)
                                       result.drop->cleanUp();
                                   return;
                               }
                               self->prepared(std::move(result), route, generation, peerIDs);
                           });
}

void NotchDropCoordinator::prepared(DropPreparationResult result, const DropRoute& route, uint64_t generation,
                                    const std::vector<std::string>& peerIDs) {
    if (!result.ok() || !result.drop) {
        const std::exception_ptr error = result.error;
        trace([&] { return tracePrepareFailed(route, error); });
        reducer_.failPreparation();
        publish();
        // Taken after the failure is recorded, so the later dismissal refers to this failure and
        // not to whatever the panel shows by then.
        const uint64_t current = reducer_.state().generation;
        after(preparationFailureDismissDelay, [current](NotchDropCoordinator& self) {
            const uint64_t before = self.reducer_.state().generation;
            self.reducer_.dismissFailure(current);
            // A changed generation is the sign that the dismissal took effect; without it there is
            // nothing new to draw.
            if (self.reducer_.state().generation != before)
                self.publish();
        });
        return;
    }
    PreparedDrop drop = std::move(*result.drop);
    trace([&] {
        if (drop.payload.kind == PreparedDropPayload::Kind::control)
            return tracePreparedControl(drop.payload.controlKind, drop.payload.data.size());
        return tracePreparedBulk(drop.payload.urls, drop.stagingDirectory);
    });
    // The panel was reset or took another drop while this one was being prepared. It does not
    // reach prepared_, so it is cleaned up on the spot.
    if (reducer_.state().generation != generation) {
        drop.cleanUp();
        return;
    }
    // An earlier drop still held is cleaned up first; the assignment alone would lose it without
    // running its clean-up.
    cleanUpPrepared();
    prepared_ = std::move(drop);
    send(peerIDs);
}

// Requires prepared_ to be set. Payload and peers are copied, so the loop does not depend on state
// that the calls inside it may change.
void NotchDropCoordinator::send(const std::vector<std::string>& peerIDs) {
    const PreparedDropPayload payload = prepared_->payload;
    const std::vector<NotchPeer> peers = reducer_.state().peers;
    for (const std::string& id : peerIDs) {
        // The id stands in as the name when the peer is no longer listed.
        std::string name = id;
        for (const NotchPeer& peer : peers)
            if (peer.id == id)
                name = peer.name;
        if (payload.kind == PreparedDropPayload::Kind::control) {
            if (const auto key = dependencies_.sendControl(payload.controlKind, payload.data, id)) {
                // A control send has no progress to follow, so its child starts with a total of 0
                // and goes straight to waiting for the receipt, under a timeout.
                reducer_.beginChild(*key, 0);
                reducer_.awaitReceipt(*key);
                scheduleReceiptTimeout(*key);
                continue;
            }
        } else if (const auto handle = dependencies_.sendBulk(payload.urls, id)) {
            reducer_.beginChild(handle->key, handle->bytesTotal);
            // The child and its key are recorded before beginTransfer(), because progress and end
            // events for keys not in bulkKeys_ are ignored.
            bulkKeys_.insert(handle->key);
            dependencies_.beginTransfer(*handle, name);
            continue;
        }
        const PeerOperationKey unavailable{id, 0};
        reducer_.beginChild(unavailable, 0);
        reducer_.failChild(unavailable, "Unavailable");
    }
    publish();
    // If all sends failed at once, no later event would come to settle the drop.
    settleCheck();
}

// The timer also fires when the receipt has come in time; what expiry means for that key by then
// is left to the reducer.
void NotchDropCoordinator::scheduleReceiptTimeout(const PeerOperationKey& key) {
    after(receiptTimeout, [key](NotchDropCoordinator& self) {
        self.reducer_.expireReceipt(key);
        self.publish();
        self.settleCheck();
    });
}

void NotchDropCoordinator::bulkTransferEnded(const PeerOperationKey& key, const BulkSendTerminal& terminal) {
    // Passes over transfers that are not part of the current drop, and late events after
    // settleCheck() has cleared the set.
    if (!bulkKeys_.count(key))
        return;
    const auto& children = reducer_.state().children;
    const auto child = children.find(key);
    const bool alreadyCanceled =
        child != children.end() && child->second.kind == NotchChildState::Kind::canceled;
    switch (terminal.kind) {
        case BulkSendTerminal::Kind::canceled:
            // A cancel made through the panel has already marked the child, so nothing more is
            // needed. Any other cancel falls through and is handled like a finished send: the
            // receipt or its timeout decides.
            if (alreadyCanceled)
                break;
            [[fallthrough]];
        case BulkSendTerminal::Kind::sent:
            reducer_.awaitReceipt(key);
            scheduleReceiptTimeout(key);
            break;
        case BulkSendTerminal::Kind::failed:
            reducer_.failChild(key, terminal.reason);
            break;
    }
    publish();
    settleCheck();
}

void NotchDropCoordinator::bulkTransferProgressed(const PeerOperationKey& key, uint64_t done, uint64_t total) {
    if (!bulkKeys_.count(key))
        return;
    reducer_.recordProgress(key, done, total);
    publish();
}

void NotchDropCoordinator::receiptReceived(const PeerOperationKey& key, WireNotchDropReceipt receipt) {
    // Not filtered by bulkKeys_, because control sends wait for receipts too and are not in that
    // set.
    reducer_.applyReceipt(receipt, key);
    publish();
    settleCheck();
}

void NotchDropCoordinator::peerDisconnected(const std::string& machineID) {
    reducer_.peerDisconnected(machineID);
    publish();
    settleCheck();
}

void NotchDropCoordinator::settleCheck() {
    if (!reducer_.state().isSettled())
        return;
    // Files staged for the drop are kept until the whole drop settles, since a send to another Mac
    // may still need them.
    cleanUpPrepared();
    bulkKeys_.clear();
    scheduleTerminalDismiss();
}

void NotchDropCoordinator::scheduleTerminalDismiss() {
    if (terminalDismissScheduled_ || !isTerminal(reducer_.state().phase))
        return;
    // Keeps repeated settle checks from stacking timers. Code that replaces an outcome clears the
    // flag first, so that the new one gets its full time.
    terminalDismissScheduled_ = true;
    const uint64_t generation = reducer_.state().generation;
    after(dismissDelay(reducer_.state().phase), [generation](NotchDropCoordinator& self) {
        // The generation lets the reducer turn down a timer set for an earlier outcome.
        const bool reset = self.reducer_.dismiss(generation);
        self.terminalDismissScheduled_ = false;
        if (reset)
            self.publish();
    });
}

// Handles three cases: an incoming drop or clipboard pull is stopped at its origin, a preparation
// without sends is reset, and otherwise the running sends are cancelled.
void NotchDropCoordinator::cancel() {
    const NotchDropPhase phase = reducer_.state().phase;
    if (enabled_ && phase == NotchDropPhase::receiving) {
        reducer_.cancelIncoming();
        if (receivingClipboardPull_) {
            receivingClipboardPull_ = false;
            if (onCancelClipboardPulls)
                onCancelClipboardPulls();
        } else if (crossedDrops_) {
            // The user's cancel is noted before the source is stopped, so any end that the stop
            // brings about finds the note in place.
            crossedDrops_->noteCancelledByUser();
            crossedDrops_->cancelSource();
            crossedDrops_->refresh();
        }
        publish();
        scheduleTerminalDismiss();
        return;
    }
    if (phase == NotchDropPhase::preparing && reducer_.state().children.empty()) {
        // The materializer is not stopped; its late result meets the generation check in
        // prepared().
        reducer_.reset();
        publish();
        return;
    }
    std::vector<PeerOperationKey> toCancel;
    // Keys are gathered before cancelChildren(), while the children still count as live. Control
    // sends are left out, as they have no transfer to stop.
    for (const auto& [key, child] : reducer_.state().children)
        if (child.isLive() && bulkKeys_.count(key))
            toCancel.push_back(key);
    // Children are marked before the transfers are stopped, so bulkTransferEnded() finds them
    // canceled and does not start waiting for a receipt.
    reducer_.cancelChildren();
    for (const PeerOperationKey& key : toCancel)
        dependencies_.cancelBulk(key);
    publish();
    settleCheck();
}

// ---- Incoming rows and notices ------------------------------------------------------------------------

void NotchDropCoordinator::crossedDropsBegan(const std::string& fromName, const DragSessionID& gesture) {
    if (!enabled_)
        return;
    trace([&] { return "crossed drops began — a ghost arrived from " + fromName; });
    // Remembered so that crossedDropEnded() can tell this drag's end from another's.
    crossedDropGestures_.insert(gesture);
    if (!crossedDrops_)
        return;
    crossedDrops_->noteArrived();
    // Read after noteArrived(), so the gate takes the arrival into account. Rows wait unless the
    // drop has landed or the ghost is on this Mac.
    const CrossedDropReleaseGate gate = crossedDrops_->release();
    if (!gate.landed && !gate.hostsLocalGhost)
        return;
    if (!crossedDrops_->published().empty()) {
        receivingClipboardPull_ = false;
        showRows(crossedDrops_->published(), false, gate.landed);
    }
}

void NotchDropCoordinator::showCrossedDropRows(const std::vector<CrossedDropProgress>& rows) {
    if (!enabled_ || !crossedDrops_)
        return;
    const CrossedDropReleaseGate gate = crossedDrops_->release();
    // Rows show once the drop has landed or while its ghost is here. If the panel is already
    // receiving, updates go through regardless, so the rows do not freeze.
    if (gate.landed || (gate.arrived && gate.hostsLocalGhost) ||
        reducer_.state().phase == NotchDropPhase::receiving) {
        receivingClipboardPull_ = false;
        showRows(rows, false, gate.landed);
    }
}

void NotchDropCoordinator::crossedDropLanded() {
    if (!enabled_ || !crossedDrops_)
        return;
    const std::vector<CrossedDropProgress> rows = crossedDrops_->published();
    if (rows.empty())
        return;
    trace([&] {
        return "drop landed with " + std::to_string(rows.size()) + " " + (rows.size() == 1 ? "file" : "files") +
               " " + (anyStreaming(rows) ? "still arriving" : "already settled") +
               " — showing the readout now, not when the transfer started";
    });
    receivingClipboardPull_ = false;
    showRows(rows, true, true);
}

void NotchDropCoordinator::ghostLeftWithoutLanding() {
    if (!enabled_)
        return;
    if (reducer_.state().phase != NotchDropPhase::receiving)
        return;
    // After a landing the transfer goes on without the ghost, so its rows must stay.
    if (crossedDrops_ && crossedDrops_->release().landed)
        return;
    trace([] { return std::string("the ghost left without a drop — retracting the rows it opened"); });
    terminalDismissScheduled_ = false;
    // Also drops a held outcome, which would otherwise be waiting for holdExpired() with nothing
    // left to belong to.
    heldCrossedDropOutcome_.reset();
    reducer_.reset();
    publish();
}

void NotchDropCoordinator::crossedDropEnded(const CrossedDropEnd& end) {
    if (!enabled_)
        return;
    const NotchDropPhase phase = reducer_.state().phase;
    // Ignored just when all of this holds: the end names a gesture, some gestures are on record,
    // this one is not among them, and rows are up. An end without a gesture is let through.
    if (end.gestureID && !crossedDropGestures_.empty() && !crossedDropGestures_.count(*end.gestureID) &&
        phase == NotchDropPhase::receiving) {
        trace([] { return std::string("notice for another drag ignored while rows are up"); });
        return;
    }
    refreshScreen();
    // Rows that have just appeared stay for the hold time, so this outcome waits for
    // holdExpired(). A notice does not wait.
    if (crossedDropHoldActive_ && phase == NotchDropPhase::receiving &&
        end.reason.kind != CrossedDropEnd::Reason::Kind::notice) {
        heldCrossedDropOutcome_ = end;
        return;
    }
    reducer_.showCrossedDropEnd(end);
    publish();
    terminalDismissScheduled_ = false;
    scheduleTerminalDismiss();
}

void NotchDropCoordinator::dismissNotice() {
    if (!enabled_ || reducer_.state().phase != NotchDropPhase::notice)
        return;
    terminalDismissScheduled_ = false;
    reducer_.reset();
    publish();
}

void NotchDropCoordinator::refreshScreen() {
    const NotchDropPhase phase = reducer_.state().phase;
    const bool busyWithPanel = phase == NotchDropPhase::inviting || phase == NotchDropPhase::choosing ||
                               phase == NotchDropPhase::preparing || phase == NotchDropPhase::sending ||
                               phase == NotchDropPhase::receiving;
    // While the panel is in use it keeps its screen, so it does not jump to another mid-way.
    if (busyWithPanel || !dependencies_.crossedDropScreen)
        return;
    if (auto screen = dependencies_.crossedDropScreen())
        lastScreen_ = std::move(screen);
}

void NotchDropCoordinator::showRows(const std::vector<CrossedDropProgress>& rows, bool force, bool landed) {
    refreshScreen();
    const NotchDropPhase before = reducer_.state().phase;
    // Landed rows with nothing streaming are an outcome. Finished rows whose drop has not landed
    // take the live path below instead, with no dismissal.
    if (!anyStreaming(rows) && landed) {
        if (crossedDropHoldActive_ && before == NotchDropPhase::receiving) {
            // Arrived within the hold, as with a small file that finishes right after its row
            // appears. Kept for holdExpired(), and replaced if a newer outcome comes.
            heldCrossedDropOutcome_ = HeldRows{rows};
            return;
        }
        if (before != NotchDropPhase::receiving)
            terminalDismissScheduled_ = false;
        reducer_.applyIncomingRows(rows, force, landed);
        publish();
        scheduleTerminalDismiss();
        return;
    }
    // Live rows overrule an outcome held earlier, which is out of date by now.
    heldCrossedDropOutcome_.reset();
    if (before != NotchDropPhase::receiving)
        terminalDismissScheduled_ = false;
    reducer_.applyIncomingRows(rows, force, landed);
    // The hold starts on entering the receiving phase; later updates do not extend it. The
    // generation is read after the rows are applied, so it is that of this showing.
    if (before != NotchDropPhase::receiving && reducer_.state().phase == NotchDropPhase::receiving) {
        crossedDropHoldActive_ = true;
        const uint64_t generation = reducer_.state().generation;
        after(crossedDropHoldDuration, [generation](NotchDropCoordinator& self) { self.holdExpired(generation); });
    }
    publish();
}

void NotchDropCoordinator::holdExpired(uint64_t generation) {
    // Cleared even when nothing is held, so that later outcomes are shown without delay.
    crossedDropHoldActive_ = false;
    if (!heldCrossedDropOutcome_)
        return;
    const HeldCrossedDropOutcome held = std::move(*heldCrossedDropOutcome_);
    heldCrossedDropOutcome_.reset();
    // The panel has moved on to something else since the hold began, so the held outcome is
    // discarded.
    if (reducer_.state().generation != generation)
        return;
    if (const auto* end = std::get_if<CrossedDropEnd>(&held)) {
        reducer_.showCrossedDropEnd(*end);
        terminalDismissScheduled_ = false;
    } else {
        if (reducer_.state().phase != NotchDropPhase::receiving)
            terminalDismissScheduled_ = false;
        // Landed is true here because showRows() holds rows back just for landed drops.
        reducer_.applyIncomingRows(std::get<HeldRows>(held).rows, false, true);
    }
    publish();
    scheduleTerminalDismiss();
}

void NotchDropCoordinator::showClipboardPullRows(const std::vector<CrossedDropProgress>& rows) {
    if (!enabled_ || rows.empty())
        return;
    const NotchDropPhase phase = reducer_.state().phase;
    // A clipboard pull gives way to other work: it may use a hidden panel, replace a finished
    // outcome or update its own rows.
    const bool mayShow = phase == NotchDropPhase::hidden || isTerminal(phase) ||
                         (phase == NotchDropPhase::receiving && receivingClipboardPull_);
    if (!mayShow)
        return;
    // A crossed drop still streaming goes first, even when its rows are not on the panel yet.
    if (crossedDrops_ && anyStreaming(crossedDrops_->published()))
        return;
    // A pull with nothing streaming is accepted as the end of rows already shown. One first seen
    // when finished shows nothing.
    if (anyStreaming(rows)) {
        receivingClipboardPull_ = true;
    } else if (phase == NotchDropPhase::receiving && receivingClipboardPull_) {
        receivingClipboardPull_ = false;
    } else {
        return;
    }
    crossedDropGestures_.clear();
    showRows(rows, true, true);
}

// ---- Publishing -------------------------------------------------------------------------------------

void NotchDropCoordinator::publish() {
    const NotchDropPhase phase = reducer_.state().phase;
    // Relies on the order of NotchDropPhase: moving an enumerator across sending changes which
    // phases clear the gestures.
    if (phase <= NotchDropPhase::sending) {
        bool keep = false;
        if (crossedDrops_) {
            const CrossedDropReleaseGate gate = crossedDrops_->release();
            // A ghost that is here but has not landed still has its end to come, which
            // crossedDropEnded() matches against these gestures.
            keep = gate.arrived && !gate.landed && gate.hostsLocalGhost;
        }
        if (!keep)
            crossedDropGestures_.clear();
    }
    // state_ is the copy last handed out, so the listener hears of real changes alone, and before
    // the panel is drawn.
    if (!(reducer_.state() == state_)) {
        state_ = reducer_.state();
        if (onStateChanged)
            onStateChanged(state_);
    }
    if (!enabled_ || phase == NotchDropPhase::hidden) {
        if (panelShown_) {
            panelShown_ = false;
            lastPublishedState_.reset();
            lastPublishedScreen_.reset();
            lastPublishedApproach_.reset();
            panel_->hide();
        }
        return;
    }
    // Screen and approach are compared as well, because either can change while the state stays
    // equal.
    if (panelShown_ && lastPublishedState_ == state_ && lastPublishedScreen_ == lastScreen_ &&
        lastPublishedApproach_ == pointerApproach_)
        return;
    panelShown_ = true;
    // Recorded before render(), so a publish() made from inside it with nothing changed does not
    // draw again.
    lastPublishedState_ = state_;
    lastPublishedScreen_ = lastScreen_;
    lastPublishedApproach_ = pointerApproach_;
    panel_->render(state_, lastScreen_, pointerApproach_);
}

}  // namespace ferrovel

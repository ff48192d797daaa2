/*
 * Puts one drag stack together from its parts, takes it apart again, and passes outside events to
 * it while it stands. Escape, seam offers, lost control and mouse-up go to the current gesture
 * owner, while drag activity goes out over the installed transport. install runs teardown first,
 * so at most one installation exists, and teardown moves the installation out of its member before
 * winding it down. Callbacks that need the stack hold it weakly and do nothing, or give an empty
 * or fallback answer, once it is gone. The seam functions turn the mesh layout into the edge and
 * point where a crossing is shown.
 */
#include "FerrovelApp/Model/DragStack.h"

#include <algorithm>
#include <exception>

#include "FerrovelApp/Model/OfflineWakeOverlayEdge.h"
#include "FerrovelApp/WakeCoordinator/OfflineWakeSeam.h"
#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

namespace {

// The result points into `layout` and is good only as long as that layout lives. Null means the
// machine or the display is not in it.
const Display* displayOf(const LayoutPlacement& layout, const MachineID& machine, const DisplayID& id) {
    const auto it = layout.machines.find(machine);
    if (it == layout.machines.end())
        return nullptr;
    const auto& displays = it->second.displays;
    const auto found = std::find_if(displays.begin(), displays.end(), [&](const Display& d) { return d.id == id; });
    return found == displays.end() ? nullptr : &*found;
}

}  // namespace

std::shared_ptr<DragStack> DragStack::make(Parts parts) {
    // teardown and dropGestures use the gate without a null check, so one must exist from the
    // start.
    if (!parts.tapGate)
        parts.tapGate = std::make_shared<DragGestureTapGate>();
    // The stack has to be owned by a shared_ptr before wiring or install runs, because both take
    // weak_from_this and an empty one would leave every callback dead.
    return std::shared_ptr<DragStack>(new DragStack(std::move(parts)));
}

DragStack::~DragStack() = default;

const std::shared_ptr<DragGestureOwner>& DragStack::owner() const {
    // The function returns a reference, so the empty case needs a null pointer that outlives the
    // call. The other reference is into installation_, so a caller that may outlast a teardown has
    // to copy it.
    static const std::shared_ptr<DragGestureOwner> none;
    return installation_ ? installation_->owner : none;
}

// MARK: - Installation

DragStackWiring DragStack::wiring() {
    // The wiring goes to components that the stack itself stores; a strong capture could keep the
    // stack alive through its own members.
    const std::weak_ptr<DragStack> weak = weak_from_this();
    DragStackWiring wiring;
    wiring.relayGhostDragActivity = [weak](const std::string& peer, const GhostDragActivityToken& token, bool live) {
        if (const auto stack = weak.lock())
            stack->relayGhostDragActivity(peer, token, live);
    };
    NotchDragGestureFeedbackPresenter::Callbacks& feedback = wiring.feedback;
    // The overlay is looked up on each call. The lock on the stack ends with the return, so it
    // does not keep the raw pointer's target alive.
    feedback.overlay = [weak]() -> DragSeamGlowing* {
        const auto stack = weak.lock();
        return stack && stack->parts_.overlay ? stack->parts_.overlay() : nullptr;
    };
    feedback.notch = [weak]() -> NotchCrossedDropNoticing* {
        const auto stack = weak.lock();
        return stack && stack->parts_.notch ? stack->parts_.notch() : nullptr;
    };
    // Captured by value, so this one still answers after the stack is gone.
    feedback.localMachineID = [local = parts_.localMachineID] { return local; };
    feedback.seamFor = [weak](const MachineID& from, const MachineID& to) -> std::optional<Seam> {
        const auto stack = weak.lock();
        return stack ? stack->seamFor(from, to) : std::nullopt;
    };
    feedback.relayGlow = [weak](const MachineID& host, OverlayEdge edge, Point point, bool on) {
        const auto stack = weak.lock();
        if (!stack || !stack->parts_.sendReturnGlow)
            return;
        // Switching off carries no place: left and (0, 0) are sent as fillers, whatever edge and
        // point came in.
        if (on)
            stack->parts_.sendReturnGlow(host, true, edge, point);
        else
            stack->parts_.sendReturnGlow(host, false, OverlayEdge::left, Point{0, 0});
    };
    feedback.remoteController = [weak](const DragSessionID& gestureID) -> std::optional<std::string> {
        const auto stack = weak.lock();
        const auto owner = stack ? stack->currentOwner() : nullptr;
        return owner ? owner->remoteControllerName(gestureID) : std::nullopt;
    };
    feedback.postNotification = [weak](const std::string& sentence, std::optional<DragSessionID> gestureID) {
        const auto stack = weak.lock();
        if (stack && stack->parts_.notifyDragNotice)
            stack->parts_.notifyDragNotice(sentence, noticeKey(gestureID));
    };
    feedback.schedule = [weak](double seconds, std::function<void()> work) {
        const auto stack = weak.lock();
        if (stack && stack->parts_.schedule)
            stack->parts_.schedule(seconds, std::move(work));
    };
    return wiring;
}

// If there is no builder, or it throws a std::exception, the stack stays as teardown left it:
// boxes empty, gate closed, nothing installed.
void DragStack::install() {
    teardown();
    if (!parts_.build)
        return;
    DragStackComponents components;
    try {
        components = parts_.build(wiring());
    } catch (const std::exception& error) {
        DebugTrace::log(traceCategory, std::string("drag stack not installed: ") + error.what());
        return;
    }
    const std::weak_ptr<DragStack> weak = weak_from_this();
    const std::function<std::string(const MachineID&)> peerName = [weak](const MachineID& machine) {
        const auto stack = weak.lock();
        return stack && stack->parts_.peerName ? stack->parts_.peerName(machine) : machine.raw;
    };
    std::shared_ptr<DragGestureOwner> owner = DragGestureOwner::make(
        {parts_.localMachineID, components.ids, components.transport, components.payload, components.seams,
         components.input, components.control, components.scheduler, parts_.tapGate, components.feedback, peerName,
         parts_.mainQueue});
    if (components.attachTransport)
        components.attachTransport();

    // `components` is moved from here on, so later steps must go through
    // installation_->components.
    installation_ = Installation{std::move(components), owner};
    // The boxes last, once every part is complete.
    inputBox_.set(installation_->components.input);
    ownerBox_.set(owner);

    if (parts_.setSinkDragCallbacks && parts_.hasSink && parts_.hasSink()) {
        // The mouse-up arrives on the tap thread: a main-queue task reads the box then.
        auto mouseUp = [weak, main = parts_.mainQueue] {
            main->async([weak] {
                if (const auto stack = weak.lock())
                    stack->feedPhysicalMouseUp();
            });
        };
        auto lost = [weak, main = parts_.mainQueue](const std::string& peer) {
            // The peer is copied into the work because the reference may not outlast the call. On
            // the main queue the work runs at once, so the loss is handled before the caller goes
            // on.
            auto work = [weak, peer] {
                if (const auto stack = weak.lock())
                    stack->controlLost(MachineID(peer));
            };
            if (main->isCurrent())
                work();
            else
                main->async(std::move(work));
        };
        parts_.setSinkDragCallbacks(std::move(mouseUp), std::move(lost));
    }
    if (installation_->components.setOnLocalGhostHostingChanged)
        installation_->components.setOnLocalGhostHostingChanged([weak](bool hosting) {
            const auto stack = weak.lock();
            if (stack && stack->parts_.setHostsLocalGhost)
                stack->parts_.setHostsLocalGhost(hosting);
        });
    if (const auto& monitor = installation_->components.monitor) {
        // The handler is set before start, so that an event reported during start is not missed.
        monitor->setOnEvent([weak](const DragActivityReport& event) {
            if (const auto stack = weak.lock())
                stack->publishDragActivity(event, true);
        });
        monitor->start();
    }
}

// May run with nothing installed. Sink callbacks and boxes are cleared first, so no new input gets
// in while the rest comes down; a mouse-up task already queued then finds no owner.
void DragStack::teardown() {
    if (parts_.setSinkDragCallbacks && parts_.hasSink && parts_.hasSink())
        parts_.setSinkDragCallbacks(nullptr, nullptr);
    ownerBox_.set(nullptr);
    inputBox_.set(nullptr);
    if (!installation_) {
        parts_.tapGate->setBits(DragGestureTapState::closed());
        return;
    }
    // Taken out first, so that nothing the teardown sets off finds a half-dropped stack.
    Installation installation = std::move(*installation_);
    installation_.reset();
    if (const auto& monitor = installation.components.monitor) {
        // Cleared before stop, so an event set off by stopping is not published.
        monitor->setOnEvent(nullptr);
        monitor->stop();
    }
    if (const std::shared_ptr<DragGestureOwner> owner = installation.owner) {
        // The reducer ends a live drag the ordinary way first.
        owner->submit(DragGestureInput::Escape{}, false);
        dropGestures(*owner, installation.components.input.get());
        owner->retireAllGestures();
    }
    // The stack's last reference to the owner goes before the transport it was built on is
    // detached; the local copy above ended with its block.
    installation.owner.reset();
    if (installation.components.detachTransport)
        installation.components.detachTransport();
    // Comes after the gestures are wound down, so deadlines set during that are cancelled too.
    if (installation.components.scheduler)
        installation.components.scheduler->cancelAll();
    installation = {};
    parts_.tapGate->setBits(DragGestureTapState::closed());
}

// An installed stack goes only when the setting is off; losing the manager or sink alone leaves it
// standing. After a failed install, the next call with all conditions met tries again.
void DragStack::applySetting(bool settingOn, bool managerAndSinkPresent) {
    if (installation_ && !settingOn)
        teardown();
    else if (!installation_ && settingOn && managerAndSinkPresent)
        install();
}

// MARK: - Hooks

void DragStack::escape() {
    if (const auto owner = currentOwner())
        owner->submit(DragGestureInput::Escape{}, false);
}

void DragStack::offerSeam(const EdgeCrossingEngine::DragSeamCandidate& candidate) {
    if (const auto owner = currentOwner())
        owner->offerSeam(candidate);
}

void DragStack::controlLost(const MachineID& peer) {
    if (const auto owner = currentOwner())
        owner->submit(DragGestureInput::ControlLost{peer}, false);
}

void DragStack::feedPhysicalMouseUp() {
    if (const auto owner = currentOwner())
        owner->submit(DragGestureInput::PhysicalMouseUp{}, false);
}

// Ends the gestures but keeps the installation, unlike teardown, which runs the same steps on its
// way down.
void DragStack::dropLiveGestures() {
    if (installation_ && installation_->owner)
        dropGestures(*installation_->owner, installation_->components.input.get());
}

void DragStack::dropGestures(DragGestureOwner& owner, DragInputAuthorityRouting* input) {
    // The reducer keeps its gestures in ascending ID order; the list is taken before any turn changes it.
    std::vector<std::pair<DragSessionID, MachineID>> gestures;
    for (const auto& [id, node] : owner.reducer().nodes()) {
        const DragGestureRecord& record = node.record;
        // The peer is whichever side is not this Mac. With A local, controller A and host B give
        // B, and so do controller B and host A.
        gestures.emplace_back(id, record.controller == parts_.localMachineID ? record.host : record.controller);
    }
    // Gestures that share a peer submit LinkLost for it once each, while Forget and DrainFinished
    // name the single gesture.
    for (const auto& [id, peer] : gestures) {
        owner.submit(DragGestureInput::LinkLost{peer}, false);
        owner.perform({DragGestureEffect::Forget{id}});
        owner.submit(DragGestureInput::DrainFinished{id}, false);
    }
    if (input)
        input->abandonCommittedDrag();
    parts_.tapGate->setBits(DragGestureTapState::closed());
}

// False means that no owner was installed; true does not say that there was a gesture to retire.
bool DragStack::retireAllGestures() {
    const auto owner = installation_ ? installation_->owner : nullptr;
    if (!owner)
        return false;
    owner->retireAllGestures();
    return true;
}

// True means the request reached the payload host, not that something was being served.
bool DragStack::cancelServing(const DragSessionID& gestureID) {
    if (!installation_ || !installation_->components.payload)
        return false;
    installation_->components.payload->cancelServing(gestureID);
    return true;
}

void DragStack::retireLocalGhostDragPasteboard() {
    retireAllGestures();
    // The gestures are retired in a unit test host too, but the drag pasteboard is left alone
    // there.
    if (parts_.unitTestHost || !parts_.ghostStamp || !parts_.dragPasteboard)
        return;
    if (parts_.ghostStamp->retire(*parts_.dragPasteboard))
        DebugTrace::log("drag-proxy", "retired our ghost's items off the drag pasteboard for quit");
}

// MARK: - Activity

void DragStack::publishDragActivity(const DragActivityReport& event, bool fromMonitor) {
    const std::optional<std::string> peer = parts_.activePeer ? parts_.activePeer() : std::nullopt;
    NativeDragActivityRouting::Publisher& publisher = transferableDragNotices_;
    if (event.kind == DragActivityEvent::ended) {
        // An end counts only for the live generation: if 6 is live, a late end of 5 stops here and
        // 6 stays live.
        if (publisher.liveGeneration != event.generation)
            return;
        publisher.liveGeneration.reset();
        if (fromMonitor && parts_.noteTransferableDrag)
            parts_.noteTransferableDrag(event.generation, event.kind);
    } else if (fromMonitor) {
        // A monitor event takes over as the live generation, whatever was live before. Other
        // events pass only if they match it.
        publisher.liveGeneration = event.generation;
        if (parts_.noteTransferableDrag)
            parts_.noteTransferableDrag(event.generation, event.kind);
    } else if (publisher.liveGeneration != event.generation) {
        return;
    }
    // Kept because notice() may move lastSent on before anything has been sent.
    const std::optional<NativeDragActivityRouting::TransferableDragNotice> before = publisher.lastSent;
    const auto notice = publisher.notice(peer, event);
    if (!notice)
        return;
    // The copy keeps the transport alive through the send, even if the installation is dropped
    // meanwhile.
    const std::shared_ptr<DragHandoffTransporting> transport =
        installation_ ? installation_->components.transport : nullptr;
    bool sent = false;
    if (!transport) {
        DebugTrace::log(traceCategory, "drag activity not sent: no transport (a rewire is in flight)");
    } else {
        const DragHandoffSendOutcome outcome = transport->sendGesture(
            DragGestureMessage{DragGestureMessage::DragActivity{notice->live, notice->generation}},
            MachineID(notice->peer));
        sent = outcome.didSend();
        if (!sent)
            DebugTrace::log(traceCategory,
                            "drag activity not sent: " + describe(outcome) + "; retrying on the next sample");
    }
    // Covers both a missing transport and a failed send. Left advanced, lastSent would claim a
    // notice that never went out.
    if (!sent)
        publisher.lastSent = before;
}

void DragStack::relayGhostDragActivity(const std::string& peerMachineID, const GhostDragActivityToken& token,
                                       bool live) {
    if (const auto event = ghostDragActivity_.transition(token, live)) {
        if (parts_.setNativeDragProxyLive)
            parts_.setNativeDragProxyLive(live, peerMachineID);
        publishDragActivity(*event, true);
        return;
    }
    // A repeated live report is published again as a non-monitor event: it can resend an unsent
    // notice but cannot take over the live generation.
    if (!live)
        return;
    if (const auto event = ghostDragActivity_.liveGenerationFor(token))
        publishDragActivity(*event, false);
}

// MARK: - Seam

std::optional<DragStack::Seam> DragStack::seamFor(const MachineID& from, const MachineID& to) const {
    const auto layout = parts_.liveMeshPlacement ? parts_.liveMeshPlacement() : std::nullopt;
    if (!layout)
        return std::nullopt;
    std::optional<Point> pointer;
    // The pointer is read on this Mac, so it says nothing about a seam on another machine.
    if (to == parts_.localMachineID && parts_.pointerLocation)
        pointer = parts_.pointerLocation();
    return feedbackSeam(*layout, from, to, parts_.localMachineID, pointer);
}

std::optional<DragStack::Seam> DragStack::feedbackSeam(const LayoutPlacement& layout, const MachineID& from,
                                                       const MachineID& to, const MachineID& localMachineID,
                                                       std::optional<Point> pointer) {
    if (from == to)
        return std::nullopt;
    // `to` is passed as the local side, so each seam's localDisplayID names a display of `to`, not
    // of this Mac.
    const std::vector<OfflineWakeSeam> seams = OfflineWakeSeam::derive(layout, to, from, {});
    if (seams.empty())
        return std::nullopt;
    // The first seam is the default. If `to` is this Mac and touches `from` on two displays, the
    // seam on the display holding the pointer wins.
    const OfflineWakeSeam* chosen = &seams.front();
    if (to == localMachineID && pointer) {
        for (const OfflineWakeSeam& seam : seams) {
            const Display* display = displayOf(layout, to, seam.localDisplayID);
            if (display && display->frame.contains(*pointer)) {
                chosen = &seam;
                break;
            }
        }
    }
    const Display* display = displayOf(layout, to, chosen->localDisplayID);
    if (!display)
        return std::nullopt;
    const Rect& frame = display->frame;
    // The cross axis is y for left and right edges, x for top and bottom. On a frame from (0, 0)
    // to (1440, 900), a seam spanning 200 to 600 has its middle at 400: a right edge gives (1439,
    // 400), a bottom edge (400, 899). The 1 taken off keeps the point inside the display.
    const double middle = (chosen->crossAxisMin + chosen->crossAxisMax) / 2;
    Point point;
    switch (chosen->edge) {
        case OfflineWakeEdge::left:
            point = {frame.minX(), middle};
            break;
        case OfflineWakeEdge::right:
            point = {frame.maxX() - 1, middle};
            break;
        case OfflineWakeEdge::top:
            point = {middle, frame.minY()};
            break;
        case OfflineWakeEdge::bottom:
            point = {middle, frame.maxY() - 1};
            break;
    }
    return Seam{overlayEdge(chosen->edge), point};
}

// Notices of one gesture share a key, and those without a gesture share "drag". The hyphen keeps
// halves apart: 1 and 23 give "1-23", 12 and 3 give "12-3".
std::string DragStack::noticeKey(const std::optional<DragSessionID>& gestureID) {
    if (!gestureID)
        return "drag";
    return std::to_string(gestureID->high) + "-" + std::to_string(gestureID->low);
}

}  // namespace ferrovel

#include "FerrovelApp/PointerSharing/RemoteControlSink.h"

#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelInput/SystemDefinedKeyClassifier.h"
#include "platform/CoreGraphics/HostTime.h"

namespace ferrovel {

using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;
namespace InputEventFlags = platform::InputEventFlags;

// The virtual key that presses or releases a modifier flag; none for a flag without one.
std::optional<uint16_t> RemoteControlSink::modifierVirtualKey(uint64_t flag) {
    switch (flag) {
        case 0x10000:
            return 57;  // caps lock
        case InputEventFlags::shift:
            return 56;
        case InputEventFlags::control:
            return 59;
        case InputEventFlags::alternate:
            return 58;
        case InputEventFlags::command:
            return 55;
        case InputEventFlags::secondaryFn:
            return 63;
        default:
            return std::nullopt;
    }
}

InputEvent RemoteControlSink::keyEvent(uint16_t keycode, bool down) {
    InputEvent event(down ? InputEventType::keyDown : InputEventType::keyUp);
    event.setIntegerField(InputEventField::keyboardKeycode, keycode);
    return event;
}

namespace {

std::optional<Point> unionCentreOf(const DisplayUnion& bounds) {
    if (bounds.rects.empty())
        return std::nullopt;
    Rect box = bounds.rects.front();
    for (const auto& rect : bounds.rects)
        box = box.unionWith(rect);
    return Point{box.minX() + box.width / 2, box.minY() + box.height / 2};
}

}  // namespace

void RemoteControlSink::setActiveTarget(const std::optional<std::string>& peer,
                                        std::optional<ExitReason> reason, std::optional<Point> point,
                                        uint64_t generation) {
    const bool accepted = activeGeneration_.with([&](uint64_t& stored) {
        if (generation <= stored)
            return false;
        stored = generation;
        return true;
    });
    if (!accepted || !peer)
        return;
    if (*peer != selfMachineID_) {
        beginDriving(*peer, false);
        log_.notice("setActiveTarget peer — capturing + routing local input");
        return;
    }

    // Control that comes home without the user crossing (the peer was lost, hung or went to sleep)
    // finds keys and buttons held for that peer: they are kept from this desktop until let go, not
    // pressed here, so a held key does not go on repeating into the focused window. A drag in flight
    // keeps its button, which the drag's own ending lets go.
    const bool keepHeld = reason && !isUsersOwnReturn(*reason) && !dragAuthority_.get();
    if (const auto left = activePeer_.get())
        reconcileHeldInputs(SwallowDirection::exitRemote, *left, false,
                            keepHeld ? std::optional(SyntheticInput::Destination::remote) : std::nullopt);
    dragAuthority_.set(std::nullopt);
    if (keepHeld)
        events_->keepHeldInputUntilReleased();
    stopSwallowing();
    activePeer_.set(std::nullopt);
    events_->setCursorAssociated(true);
    const bool wasDecoupled = decoupled_.get();
    disarmParkTimer();
    std::optional<Point> warpedTo;
    if (wasDecoupled) {
        ReturnWarp warp = ReturnWarp::unionCentre();
        if (reason == ExitReason::controlLost)
            warp = parkedPoint_.get() ? ReturnWarp::parked() : ReturnWarp::unionCentre();
        else if (reason == ExitReason::geometricReturn && point)
            warp = ReturnWarp::toPoint(*point);
        warpedTo = warpTarget(warp);
        if (warpedTo)
            events_->warpCursor({warpedTo->x, warpedTo->y});
    }
    parkedPoint_.set(std::nullopt);
    decoupled_.set(false);
    log_.notice("setActiveTarget home — local input restored, cursor recoupled");
    if (warpedTo)
        if (auto handler = onControlReturnedHome_.get())
            (*handler)(*warpedTo);
}

void RemoteControlSink::beginDriving(const std::string& peer, bool keepPrimaryButton) {
    if (const auto controller = beingControlled_.get())
        log_.error(
            "A2 VIOLATED — began driving {} while {} is still driving this Mac; the park timer will fight "
            "the "
            "injected motion",
            peer, *controller);
    const auto previous = activePeer_.exchange(peer);
    if (!previous || *previous == selfMachineID_)
        reconcileHeldInputs(SwallowDirection::enterRemote, peer, keepPrimaryButton);
    else if (*previous != peer)
        // Straight from another driven Mac, which its release lets go of what it held: the new one
        // gets what the user holds, and this desktop, which let it go at the first crossing, nothing.
        reconcileHeldInputs(SwallowDirection::enterRemote, peer, keepPrimaryButton, SyntheticInput::Destination::remote);
    // Named before the tap swallows anything for it.
    swallowingFor_.set(peer);
    capture_->setSwallow(true);
    swallowActive_.set(true);
    events_->setCursorAssociated(false);
    decoupled_.set(true);
    parkedPoint_.with([&](std::optional<Point>& parked) { parked = cursorLocation(); });
    armParkTimer();
}

void RemoteControlSink::stopSwallowing() {
    capture_->setSwallow(false);
    swallowActive_.set(false);
}

HeldInputSet RemoteControlSink::liveHeldSnapshot() const {
    HeldInputSet held;
    const uint64_t flags = events_->currentFlags();
    for (const uint64_t flag : {InputEventFlags::shift, InputEventFlags::control, InputEventFlags::alternate,
                                InputEventFlags::command, InputEventFlags::secondaryFn})
        if ((flags & flag) != 0)
            held.insert(HeldInput::modifier(flag));
    for (uint8_t button = 0; button < 3; ++button)
        if (events_->buttonIsDown(button))
            held.insert(HeldInput::button(button));
    for (const auto& key : capture_->trackedSystemKeys())
        held.insert(key);
    return held;
}

void RemoteControlSink::reconcileHeldInputs(SwallowDirection direction, const std::string& peer,
                                            bool keepPrimaryButton,
                                            std::optional<SyntheticInput::Destination> only) {
    HeldInputSet held;
    if (auto provider = heldSnapshotProvider_.get())
        held = (*provider)();
    else
        held = liveHeldSnapshot();
    if (!forwardPowerSystemKeys())
        std::erase_if(held, [](const HeldInput& input) {
            const auto* key = std::get_if<HeldInput::SystemDefined>(&input.value);
            return key && SystemDefinedKeyClassifier::isPowerAdjacent(key->key);
        });
    if (keepPrimaryButton)
        held.erase(HeldInput::button(0));
    for (const auto& input : HeldReconciler::swallowBoundaryPlan(held, direction))
        if (!only || input.destination == *only)
            emitSynthetic(input, peer);
}

void RemoteControlSink::emitSynthetic(const SyntheticInput& input, const std::string& peer) {
    if (auto emitter = reconcileEmitter_.get()) {
        (*emitter)(input, peer);
        return;
    }
    const bool down = input.kind == SyntheticInput::Kind::down;
    const Point at = cursorLocation();
    std::optional<InputEvent> event;
    switch (input.item.kind()) {
        case HeldInput::Kind::button: {
            const uint8_t n = std::get<HeldInput::Button>(input.item.value).number;
            const auto type = n == 0 ? (down ? InputEventType::leftMouseDown : InputEventType::leftMouseUp)
                              : n == 1
                                  ? (down ? InputEventType::rightMouseDown : InputEventType::rightMouseUp)
                                  : (down ? InputEventType::otherMouseDown : InputEventType::otherMouseUp);
            event = InputEvent::makeMouseEvent(type, {at.x, at.y}, n);
            break;
        }
        case HeldInput::Kind::modifier:
            if (auto keycode = modifierVirtualKey(std::get<HeldInput::Modifier>(input.item.value).mask))
                event = keyEvent(*keycode, down);
            break;
        case HeldInput::Kind::systemDefined:
            event = SystemDefinedKeyClassifier::canonicalEvent(
                std::get<HeldInput::SystemDefined>(input.item.value).key, down);
            break;
        case HeldInput::Kind::key:
            event = keyEvent(std::get<HeldInput::Key>(input.item.value).keycode, down);
            break;
    }
    if (!event)
        return;
    if (input.destination == SyntheticInput::Destination::local) {
        postTagged(std::move(*event));
        return;
    }
    Bytes bytes;
    try {
        bytes = EventCodec::encode(*event);
    } catch (const std::exception&) {
        return;
    }
    routeToManager(peer, bytes, true);
}

void RemoteControlSink::postTagged(InputEvent event) {
    if (InputEvent::isMouseType(event.type())) {
        const auto at = event.location();
        const Point clamped = boundsBox_.get().clamping(Point{at.x, at.y});
        event.setLocation({clamped.x, clamped.y});
    }
    InputInjector::tag(event);
    event.setTimestamp(platform::hostTicksNow());
    poster_->post(event);
}

std::optional<Point> RemoteControlSink::warpTarget(const ReturnWarp& warp) const {
    switch (warp.kind) {
        case ReturnWarp::Kind::point:
            return warp.at;
        case ReturnWarp::Kind::unionCentre:
            return unionCentreOf(boundsBox_.get());
        case ReturnWarp::Kind::parked:
            return parkedPoint_.get();
    }
    return std::nullopt;
}

void RemoteControlSink::armParkTimer() {
    std::weak_ptr<RemoteControlSink> weak = weak_from_this();
    auto timer = parkQueue_->makeTimer(parkIntervalNanos, parkIntervalNanos, parkLeewayNanos, [weak] {
        if (auto self = weak.lock())
            self->parkTick();
    });
    if (auto old = parkTimer_.exchange(std::move(timer)))
        old->cancel();
}

void RemoteControlSink::disarmParkTimer() {
    if (auto timer = parkTimer_.exchange(nullptr))
        timer->cancel();
}

void RemoteControlSink::parkTick() {
    if (const auto parked = parkedPoint_.get())
        events_->warpCursor({parked->x, parked->y});
}

bool RemoteControlSink::isUsersOwnReturn(ExitReason reason) {
    switch (reason) {
        case ExitReason::geometricReturn:
        case ExitReason::hotkey:
        case ExitReason::handoff:
            return true;
        case ExitReason::channelLost:
        case ExitReason::controlLost:
        case ExitReason::suspend:
            return false;
    }
    return true;
}

bool RemoteControlSink::returnHome(bool keepPrimaryButton, ReturnWarp warp, bool clearDragAuthority) {
    return comeHome(keepPrimaryButton, warp, clearDragAuthority, false);
}

bool RemoteControlSink::comeHome(bool keepPrimaryButton, ReturnWarp warp, bool clearDragAuthority, bool keepHeld) {
    const auto peer = activePeer_.get();
    const bool swallowing = swallowActive_.get();
    const bool wasDecoupled = decoupled_.get();
    const bool hadToken = clearDragAuthority ? dragAuthority_.exchange(std::nullopt).has_value()
                                             : dragAuthority_.get().has_value();
    if (peer)
        reconcileHeldInputs(SwallowDirection::exitRemote, *peer, keepPrimaryButton,
                            keepHeld ? std::optional(SyntheticInput::Destination::remote) : std::nullopt);
    else if (!hadToken && !swallowing && !wasDecoupled)
        return false;
    if (keepHeld)
        events_->keepHeldInputUntilReleased();
    stopSwallowing();
    activePeer_.set(std::nullopt);
    events_->setCursorAssociated(true);
    disarmParkTimer();
    if (wasDecoupled)
        if (const auto target = warpTarget(warp))
            events_->warpCursor({target->x, target->y});
    parkedPoint_.set(std::nullopt);
    decoupled_.set(false);
    return true;
}

void RemoteControlSink::forceRecoupleHome() {
    // Whatever ends control here ends it without the user crossing: what is held for the peer
    // driven stays off this desktop until let go, as when a peer is lost, unless a drag keeps its
    // button. A swallow latched with no peer (the watchdog's) holds nothing for anyone.
    const bool returned = dragAuthority_.get()
                              ? comeHome(true, ReturnWarp::parked(), true, false)
                              : comeHome(false, ReturnWarp::unionCentre(), true, activePeer_.get().has_value());
    if (returned)
        log_.notice(
            "forceRecoupleHome — controller teardown (pause/suspend); local input restored, cursor "
            "recoupled");
}

}  // namespace ferrovel

/*
 * Carries out on this Mac what a peer sends: input bytes are decoded, given a point and injected,
 * and control messages become state changes and callbacks. Motion, clicks and keys are placed
 * through one shared anchor, which setBeingControlled seeds with the entry point and
 * clearBeingControlled empties. injectRemote returns what an event pressed or released, and
 * applyReleases builds the events that let go of such items. beingControlled_ names the current
 * controller, and the glow, jump-switcher and pointer-lock calls compare their sender with it.
 */
#include "FerrovelApp/PointerSharing/RemoteControlSink.h"

#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelInput/SystemDefinedKeyClassifier.h"

namespace ferrovel {

using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;
namespace InputEventFlags = platform::InputEventFlags;

namespace {

// The number of the mouse event a press began, carried by its drags.
constexpr uint32_t mouseEventNumberField = 0;

// The modifier a flags-changed event's key code stands for; 0 for caps lock and every other key.
uint32_t modifierOfKeycode(int64_t keycode) {
    // Two key codes share one flag for four of the modifiers: 54 and 55 both give command. What is
    // held is therefore tracked per modifier, not per physical key.
    switch (keycode) {
        case 54:
        case 55:
            return InputEventFlags::command;
        case 56:
        case 60:
            return InputEventFlags::shift;
        case 58:
        case 61:
            return InputEventFlags::alternate;
        case 59:
        case 62:
            return InputEventFlags::control;
        case 63:
            return InputEventFlags::secondaryFn;
        default:
            return 0;
    }
}

bool isMotion(InputEventType type) {
    return type == InputEventType::mouseMoved || type == InputEventType::leftMouseDragged ||
           type == InputEventType::rightMouseDragged || type == InputEventType::otherMouseDragged;
}

bool isButtonDown(InputEventType type) {
    return type == InputEventType::leftMouseDown || type == InputEventType::rightMouseDown ||
           type == InputEventType::otherMouseDown;
}

bool isButtonUp(InputEventType type) {
    return type == InputEventType::leftMouseUp || type == InputEventType::rightMouseUp ||
           type == InputEventType::otherMouseUp;
}

}  // namespace

std::optional<HeldTransition> RemoteControlSink::heldTransition(const InputEvent& event) {
    const auto type = event.type();
    // Only the low eight bits are kept, so button 2 stays 2 and 256 would become 0.
    const auto button = static_cast<uint8_t>(event.integerField(InputEventField::mouseButtonNumber) & 0xFF);
    const int64_t keycode = event.integerField(InputEventField::keyboardKeycode);
    if (isButtonDown(type))
        return HeldTransition::down(HeldItem::button(button));
    if (isButtonUp(type))
        return HeldTransition::up(HeldItem::button(button));
    switch (type) {
        case InputEventType::keyDown:
            return HeldTransition::down(HeldItem::key(static_cast<uint16_t>(keycode)));
        case InputEventType::keyUp:
            return HeldTransition::up(HeldItem::key(static_cast<uint16_t>(keycode)));
        case InputEventType::flagsChanged: {
            // A flags-changed event has no direction of its own. The key code tells which modifier
            // it concerns, and that modifier's bit in the event's flags tells down from up: code
            // 56 with the shift bit set is a press, without it a release.
            const uint32_t flag = modifierOfKeycode(keycode);
            if (flag == 0)
                return std::nullopt;
            const auto item = HeldItem::modifier(flag);
            return (event.flags() & flag) != 0 ? HeldTransition::down(item) : HeldTransition::up(item);
        }
        // Only the ends of a scroll gesture matter here: phase 1 opens it, 4 and 8 both close it,
        // and another value, such as 2, changes nothing that is held.
        case InputEventType::scrollWheel: {
            const int64_t phase = event.integerField(InputEventField::scrollWheelScrollPhase);
            if (phase == 1)
                return HeldTransition::scrollBegan();
            if (phase == 4 || phase == 8)
                return HeldTransition::scrollEnded();
            return std::nullopt;
        }
        case InputEventType::systemDefined: {
            const auto cls = SystemDefinedKeyClassifier::classify(event);
            // A system-defined event without a held key has no release to wait for, so it reports
            // no transition.
            const auto* key = cls.heldKey();
            if (!key)
                return std::nullopt;
            const auto item = HeldItem::systemDefined(*key);
            return cls.isDown() ? HeldTransition::down(item) : HeldTransition::up(item);
        }
        default:
            return std::nullopt;
    }
}

// Nothing is applied here: the effect goes to the observer, and without one it is dropped.
void RemoteControlSink::apply(const ControlEffect& effect, const std::string& peer) {
    if (auto observer = onEffectObserver_.get())
        (*observer)(effect, peer);
}

std::optional<HeldTransition> RemoteControlSink::injectReliable(ByteView event) {
    // The zeros stand in for the motion epoch and totals, which only motion and button events
    // read; a key, scroll or system-defined event is injected the same with or without them.
    return injectRemote(event, 0, 0, 0);
}

std::optional<HeldTransition> RemoteControlSink::injectRemote(ByteView bytes, uint32_t motionEpoch,
                                                              int64_t cumulativeDX, int64_t cumulativeDY) {
    InputEvent event;
    try {
        event = EventCodec::decode(bytes);
    } catch (const std::exception&) {
        // The limiter keeps a run of undecodable events from flooding the log. When it lets a line
        // out, it also gives the number printed as left out since the last one.
        const auto suppressed = decodeFailureLog_.with(
            [&](platform::LogLineRateLimiter& limiter) { return limiter.take(uptimeNanos()); });
        if (suppressed)
            log_.error(
                "injectRemote: decode failed — dropping without reporting a held transition ({} more since "
                "the last line)",
                *suppressed);
        return std::nullopt;
    }
    // Transition and type are read first because the event is later moved into the injector or
    // changed.
    const auto transition = heldTransition(event);
    const auto type = event.type();
    const DisplayUnion bounds = boundsBox_.get();

    // System-defined events skip the anchor, so a media key neither seeds nor moves it.
    if (type == InputEventType::systemDefined) {
        event.setLocation({0, 0});
        injector_->inject(std::move(event), bounds);
        return transition;
    }
    // Scrolls skip the anchor too and keep the location they were decoded with. With a smoother
    // present the event goes to it in place of the injector.
    if (type == InputEventType::scrollWheel) {
        if (scrollSmoother_)
            scrollSmoother_->ingest(event);
        else
            injector_->inject(std::move(event), bounds);
        return transition;
    }

    // An unseeded anchor starts where the cursor is now.
    auto seed = [&] { return cursorLocation(); };
    MotionAnchor::Resolved placed;
    const bool motion = isMotion(type);
    // The anchor is resolved under its lock, so each event's epoch and totals are taken as one
    // step. Motion and button events both bring totals, which lets a click be placed with the
    // movement sent up to it; other events, such as keys, take the held point with zero deltas.
    anchor_.with([&](MotionAnchor& anchor) {
        if (motion)
            placed = anchor.resolveCumulative(motionEpoch, cumulativeDX, cumulativeDY, bounds, seed);
        else if (isButtonDown(type) || isButtonUp(type))
            placed = anchor.clickFence(motionEpoch, cumulativeDX, cumulativeDY, bounds, seed);
        else
            placed = {anchor.hold(bounds, seed), 0, 0};
        return 0;
    });

    const int64_t button = event.integerField(InputEventField::mouseButtonNumber);
    // Drags must carry the number of the press they belong to. A press of button 0 with number 7
    // stores 7 under 0, and later drags of button 0 are rewritten to 7 until its next press. A
    // drag whose button has no stored press keeps the number it came with.
    if (isButtonDown(type)) {
        const int64_t number = event.integerField(mouseEventNumberField);
        pressNumbers_.with([&](std::map<int64_t, int64_t>& numbers) { return numbers[button] = number; });
    } else if (motion && type != InputEventType::mouseMoved) {
        const auto number =
            pressNumbers_.with([&](std::map<int64_t, int64_t>& numbers) -> std::optional<int64_t> {
                const auto it = numbers.find(button);
                if (it == numbers.end())
                    return std::nullopt;
                return it->second;
            });
        if (number)
            event.setIntegerField(mouseEventNumberField, *number);
    }

    // The anchor was given these totals above, so motion withheld here is still counted in it.
    // Button and key events are not held back by a capture.
    if (motion) {
        // Motion must not drag away what a seam capture holds.
        if (captureInterlock_->activeCount() > 0)
            return transition;
        // Deltas are set only on motion, from the anchor's result, so that they agree with the
        // location set below.
        event.setIntegerField(InputEventField::mouseDeltaX, placed.dx);
        event.setIntegerField(InputEventField::mouseDeltaY, placed.dy);
    }
    event.setLocation({placed.point.x, placed.point.y});
    injector_->inject(std::move(event), bounds);
    return transition;
}

void RemoteControlSink::scrollSmootherReset() {
    if (scrollSmoother_)
        scrollSmoother_->reset();
}

// Lets go of held items by posting one event per action, in the order given. The smoother is reset
// first, ahead of the posted scroll end, and the cursor is read once so that button releases and
// the scroll end share one point.
void RemoteControlSink::applyReleases(const std::vector<ReleaseAction>& releases) {
    scrollSmootherReset();
    const Point at = cursorLocation();
    for (const auto& action : releases) {
        std::optional<InputEvent> event;
        switch (action.kind()) {
            case ReleaseAction::Kind::keyUp:
                event = keyEvent(std::get<ReleaseAction::KeyUp>(action.value).keyCode, false);
                break;
            case ReleaseAction::Kind::buttonUp: {
                const uint8_t n = std::get<ReleaseAction::ButtonUp>(action.value).number;
                // Button 0 is left, 1 is right, and 2 or higher goes out as an other-button
                // release that still carries its number.
                const auto type = n == 0   ? InputEventType::leftMouseUp
                                  : n == 1 ? InputEventType::rightMouseUp
                                           : InputEventType::otherMouseUp;
                event = InputEvent::makeMouseEvent(type, {at.x, at.y}, n);
                break;
            }
            case ReleaseAction::Kind::clearModifier:
                // A modifier that maps to no virtual key leaves the event empty, and the check
                // after the switch then posts nothing.
                if (auto keycode =
                        modifierVirtualKey(std::get<ReleaseAction::ClearModifier>(action.value).flags))
                    event = keyEvent(*keycode, false);
                break;
            case ReleaseAction::Kind::systemDefinedKeyUp:
                event = SystemDefinedKeyClassifier::canonicalEvent(
                    std::get<ReleaseAction::SystemDefinedKeyUp>(action.value).key, false);
                break;
            case ReleaseAction::Kind::scrollPhaseEnd: {
                // Line units, one wheel, no movement: only the phases end.
                InputEvent end(InputEventType::scrollWheel);
                end.setLocation({at.x, at.y});
                end.setIntegerField(InputEventField::scrollWheelDeltaAxis1, 0);
                end.setIntegerField(InputEventField::scrollWheelIsContinuous, 0);
                // Phase 4 is one of the two values heldTransition reads as the end of a scroll.
                end.setIntegerField(InputEventField::scrollWheelScrollPhase, 4);
                end.setIntegerField(InputEventField::scrollWheelMomentumPhase, 3);
                event = std::move(end);
                break;
            }
        }
        if (event)
            postTagged(std::move(*event));
    }
}

// Makes the peer the controller and puts cursor and anchor on the same clamped point, so its first
// motion continues from where the cursor is seen. A different previous controller is replaced with
// a log line only; the callbacks of clearBeingControlled do not run for it.
void RemoteControlSink::setBeingControlled(const std::string& peer, Point entry) {
    const auto previous = beingControlled_.exchange(peer);
    if (previous && *previous != peer)
        log_.notice("being-controlled replaced without a clear: {} → {}", *previous, peer);
    // This conflict is only logged, and the takeover goes on. Having this Mac's own ID as the
    // active peer does not count as driving another.
    if (const auto driving = activePeer_.get(); driving && *driving != selfMachineID_)
        log_.error(
            "A2 VIOLATED — became {}'s grantee while still driving {}; the park timer will fight the "
            "injected "
            "motion",
            peer, *driving);
    injector_->noteRemoteUserActivity();
    const Point clamped = boundsBox_.get().clamping(entry);
    events_->warpCursor({clamped.x, clamped.y});
    // A fresh anchor is assigned before seeding, so no epoch or totals from an earlier controller
    // carry over.
    anchor_.with([&](MotionAnchor& anchor) {
        anchor = MotionAnchor{};
        anchor.seed(clamped);
        return 0;
    });
    if (auto handler = onGrantorStateChanged_.get())
        (*handler)();
    if (auto handler = onControlArrived_.get())
        (*handler)(peer, clamped);
}

void RemoteControlSink::clearBeingControlled(const std::string& peer) {
    // Comparing and resetting under one lock makes a late clear harmless: if B has replaced A, a
    // clear for A finds B and changes nothing. A repeated clear finds no controller and also stops
    // here, so the callbacks run once per loss.
    const bool cleared = beingControlled_.with([&](std::optional<std::string>& controller) {
        if (controller != peer)
            return false;
        controller.reset();
        return true;
    });
    if (!cleared)
        return;
    scrollSmootherReset();
    anchor_.set(MotionAnchor{});
    // The glow handler is called directly because setReturnGlow would drop the call: the peer is
    // no longer the controller by now.
    if (auto handler = onReturnGlow_.get())
        (*handler)(false, 0, Point{0, 0}, peer);
    if (auto handler = onGrantorControlLost_.get())
        (*handler)(peer);
    if (auto handler = onGrantorStateChanged_.get())
        (*handler)();
}

void RemoteControlSink::controllerExited(ExitReason reason, const std::string& peer) {
    // The exit is passed on whichever peer it names, without comparing it with the current
    // controller.
    if (auto handler = onControllerExit_.get())
        (*handler)(reason, peer);
}

std::optional<Point> RemoteControlSink::heldControlResumeEntry(const std::string& peer) {
    if (auto handler = onHeldControlResumeEntry_.get())
        return (*handler)(peer);
    return std::nullopt;
}

void RemoteControlSink::setReturnGlow(bool active, uint8_t edge, Point seam, const std::string& peer) {
    // A glow request from a peer that is not, or no longer, the controller is ignored.
    if (beingControlled_.get() != peer)
        return;
    if (auto handler = onReturnGlow_.get())
        (*handler)(active, edge, seam, peer);
}

void RemoteControlSink::showRemoteJumpSwitcher(const std::string& hotkeyDisplay, const std::string& from) {
    if (beingControlled_.get() != from)
        return;
    if (auto handler = onRemoteJumpSwitcherToggle_.get())
        (*handler)(hotkeyDisplay, from);
}

void RemoteControlSink::jumpSwitcherSelected(const std::string& targetMachineID, const std::string& from) {
    // The selection comes back from the Mac this Mac drives.
    if (activePeer_.get() != from)
        return;
    if (auto handler = onJumpSwitcherSelection_.get())
        (*handler)(targetMachineID, from);
}

void RemoteControlSink::setPointerLockHeld(bool held, const std::string& by) {
    const bool isController = beingControlled_.get() == by;
    // Only the controller may take the lock, but a release goes through from any peer. One that
    // arrives after control was cleared still reaches the handler, with isController false.
    if (held && !isController)
        return;
    if (auto handler = onPointerLockHeld_.get())
        (*handler)(held, by, isController);
}

void RemoteControlSink::wakeLocalDisplay() {
    // The wake intent is declared before the activity handler runs.
    injector_->declareRemoteWakeIntent();
    if (auto handler = onHumanActivity_.get())
        (*handler)(uptimeNanos());
    log_.notice(
        "wakeLocalDisplay — remote claim while suspended; declaring user activity to power the panel");
}

void RemoteControlSink::lockLocalScreen() {
    if (auto handler = onLockLocalScreen_.get()) {
        (*handler)();
        return;
    }
    log_.notice("lockLocalScreen — no locker wired; ignoring");
}

void RemoteControlSink::sleepLocalMac() {
    if (auto handler = onSleepLocalMac_.get()) {
        // Logged before the handler is called, so the line is written ahead of the sleep.
        log_.notice("sleepLocalMac — a peer's Sleep Sync request was admitted; sleeping");
        (*handler)();
        return;
    }
    log_.notice("sleepLocalMac — no sleeper wired; ignoring");
}

}  // namespace ferrovel

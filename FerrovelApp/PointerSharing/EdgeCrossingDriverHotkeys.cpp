// The Return, Jump and Lock hotkeys seen on key-down, their bindings and the edge numbers of the
// push-through threshold.
#include "FerrovelApp/PointerSharing/EdgeCrossingDriver.h"
#include "FerrovelApp/PointerSharing/HotkeyKeyCodeTable.h"
#include "FerrovelApp/Settings/HotkeyWords.h"

namespace ferrovel {

using platform::InputEvent;
using platform::InputEventField;

namespace {

uint64_t eventFlags(HotkeyCombo::Modifiers modifiers) {
    using M = HotkeyCombo::Modifiers;
    uint64_t flags = 0;
    if (modifiers.contains(M::shift))
        flags |= platform::InputEventFlags::shift;
    if (modifiers.contains(M::control))
        flags |= platform::InputEventFlags::control;
    if (modifiers.contains(M::option))
        flags |= platform::InputEventFlags::alternate;
    // The keyboards here report no function modifier (a PC keyboard's Fn key never reaches the
    // system), so a hotkey's function modifier is the Super key, which key events carry as command.
    if (modifiers.contains(M::command) || modifiers.contains(M::function))
        flags |= platform::InputEventFlags::command;
    return flags;
}

}  // namespace

std::optional<EdgeCrossingDriver::HotkeyBinding> EdgeCrossingDriver::hotkeyBinding(const HotkeyCombo& combo) {
    auto key = hotkeyKeyCodeTable().find(combo.key);
    if (key == hotkeyKeyCodeTable().end())
        return std::nullopt;
    return HotkeyBinding{key->second, eventFlags(combo.modifiers), HotkeyWords::text(combo)};
}

EdgeCrossingDriver::ReturnHotkey EdgeCrossingDriver::fallbackReturnHotkey() {
    const auto combo = HotkeyCombo::defaultReturnPanic();
    return {42, eventFlags(combo.modifiers), HotkeyWords::text(combo)};
}

EdgeCrossingDriver::JumpHotkey EdgeCrossingDriver::fallbackJumpHotkey() {
    const auto combo = HotkeyCombo::defaultJump();
    return {38, eventFlags(combo.modifiers), HotkeyWords::text(combo)};
}

EdgeCrossingDriver::LockHotkey EdgeCrossingDriver::fallbackLockHotkey() {
    const auto combo = HotkeyCombo::defaultLock();
    return {37, eventFlags(combo.modifiers), HotkeyWords::text(combo)};
}

uint64_t EdgeCrossingDriver::edgeGateDwellNanos(double threshold) {
    return threshold > 0 && threshold <= 1 ? static_cast<uint64_t>(threshold * 1e9 + 0.5) : 0;
}

EdgeCrossingDriver::EdgeDistances EdgeCrossingDriver::edgeDistances(bool frictionEnabled, double threshold) {
    if (!frictionEnabled)
        return {0, 6, 15};
    if (threshold == 0)
        return {0, 8, 20};
    const uint64_t dwell = edgeGateDwellNanos(threshold);
    return threshold < 0.2 ? EdgeDistances{dwell, 12, 30} : EdgeDistances{dwell, 20, 50};
}

void EdgeCrossingDriver::reserveHotkeys(const ReturnHotkey& r, const JumpHotkey& j, const LockHotkey& l) {
    if (!reserveKeyCombos_)
        return;
    // Reservations replace each other: keep them in the order the hotkeys changed.
    std::lock_guard lock(reserveLock_);
    reserveKeyCombos_(
        {{r.keycode, r.requiredFlags}, {j.keycode, j.requiredFlags}, {l.keycode, l.requiredFlags}});
}

CaptureVerdict EdgeCrossingDriver::handleKeyDown(const InputEvent& event) {
    const auto keycode = static_cast<uint16_t>(event.integerField(InputEventField::keyboardKeycode));
    const uint64_t flags = event.flags();
    bool matched = false;
    const Plan plan =
        planUnderLock([&](State& state) { return state.returnHotkeyPlan(keycode, flags, matched); });
    if (matched) {
        apply(plan);
        if (onPanicHotkey_)
            onPanicHotkey_();
        if (auto observer = offlineWakeObserverBox_.get(); observer && observer->onPanic)
            observer->onPanic();
        return plan.consumed ? CaptureVerdict::consume : CaptureVerdict::pass;
    }
    bool jump, lock;
    {
        std::lock_guard guard(lock_);
        jump = state_.jumpHotkey.matches(keycode, flags);
        lock = !jump && state_.lockHotkey.matches(keycode, flags);
    }
    if (!jump && !lock)
        return CaptureVerdict::pass;
    if (event.integerField(InputEventField::keyboardAutorepeat) != 0)
        return CaptureVerdict::consume;
    if (jump) {
        if (onJumpHotkey_)
            onJumpHotkey_();
        return CaptureVerdict::consume;
    }
    bool locked = false;
    const auto glowPeer = withState([&](State& state) {
        locked = !state.pointerLockedToScreen;
        return state.setPointerLock(locked);
    });
    if (glowPeer && sendReturnGlow_)
        sendReturnGlow_(*glowPeer, std::nullopt);
    if (onPointerLockChanged_)
        onPointerLockChanged_(locked);
    return CaptureVerdict::consume;
}

EdgeCrossingDriver::Plan EdgeCrossingDriver::State::returnHotkeyPlan(uint16_t keycode, uint64_t flags,
                                                                     bool& matched) {
    matched = hotkey.matches(keycode, flags);
    if (!matched || !engine)
        return {};
    const auto actions = engine->returnNow();
    if (actions.empty())
        return {};
    Plan result = plan(actions, std::nullopt, std::nullopt);
    result.consumed = true;
    return result;
}

}  // namespace ferrovel

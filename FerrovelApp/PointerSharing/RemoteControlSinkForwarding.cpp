#include "FerrovelApp/PointerSharing/RemoteControlSink.h"

#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelInput/Permissions.h"

namespace ferrovel {

using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;
using platform::rawValue;

bool RemoteControlSink::willSend(uint32_t type) const {
    if (activePeer_.get())
        return true;
    // A drag's release must reach the drag stack even while this Mac drives nobody.
    return type == rawValue(InputEventType::leftMouseUp) && dragTapGate_->bits().gestureLive;
}

void RemoteControlSink::forward(const CapturedEvent& captured) {
    if (captured.type == rawValue(InputEventType::leftMouseUp)) {
        const bool hasToken = dragAuthority_.get().has_value();
        if (hasToken || dragTapGate_->bits().gestureLive) {
            if (auto handler = onDragPhysicalMouseUp_.get())
                (*handler)();
            // With a committed boundary the drag authority routes the one release itself.
            if (hasToken)
                return;
        }
    }
    // The tap decided, when it saw the event, whether this desktop or a peer gets it; by the time the
    // worker drains it driving may have begun or ended. What the tap let through is this desktop's
    // alone, and what it swallowed goes to the peer it was swallowed for, also once control is home.
    if (!captured.swallowed)
        return;
    auto peer = activePeer_.get();
    if (!peer)
        peer = swallowingFor_.get();
    if (!peer)
        return;
    if (!passesSecureInput(captured, *peer))
        return;
    if (captured.type == rawValue(InputEventType::systemDefined)) {
        const auto kind =
            captured.systemKeyClass ? captured.systemKeyClass->kind() : SystemKeyClass::Kind::malformed;
        switch (kind) {
            case SystemKeyClass::Kind::safeMedia:
                break;
            case SystemKeyClass::Kind::powerAdjacent:
                if (!forwardPowerSystemKeys())
                    return;
                break;
            default:
                return;
        }
    }
    if (auto override = routeOutgoingOverride_.get()) {
        (*override)(*peer, captured.encoded, captured.mustDeliver);
        return;
    }
    routeToManager(*peer, captured.encoded, captured.mustDeliver);
}

// While secure keyboard entry is on nothing new is typed on the peer, but what was already pressed
// there is still released. Every key event that passes is noted in the ledger.
bool RemoteControlSink::passesSecureInput(const CapturedEvent& captured, const std::string& peer) {
    const uint32_t type = captured.type;
    const bool keyEvent = type == rawValue(InputEventType::keyDown) ||
                          type == rawValue(InputEventType::keyUp) ||
                          type == rawValue(InputEventType::flagsChanged);
    const bool systemDefined = type == rawValue(InputEventType::systemDefined);
    if (!keyEvent && !systemDefined)
        return true;
    const bool secure = secureInputActive();
    if (systemDefined)
        return !secure;
    if (secure && type == rawValue(InputEventType::keyDown))
        return false;
    InputEvent event;
    try {
        event = EventCodec::decode(captured.encoded);
    } catch (const std::exception&) {
        return !secure;
    }
    const int64_t keycode = event.integerField(InputEventField::keyboardKeycode);
    const uint64_t flags = event.flags();
    return routedKeyboard_.with([&](SecureInputReleaseLedger& ledger) {
        ledger.adopt(peer);
        if (secure) {
            if (type == rawValue(InputEventType::keyUp) && !ledger.passesKeyUp(keycode))
                return false;
            if (type == rawValue(InputEventType::flagsChanged) && !ledger.passesFlags(flags))
                return false;
        }
        if (type == rawValue(InputEventType::keyDown))
            ledger.noteKeyDown(keycode);
        else if (type == rawValue(InputEventType::keyUp))
            ledger.noteKeyUp(keycode);
        else
            ledger.noteFlags(flags);
        return true;
    });
}

void RemoteControlSink::localInput(const InputEvent& event) {
    const bool intent = ReclaimTrigger::isLocalIntent(event, reclaimMoveThreshold);
    if (intent)
        localActivitySource_.report(uptimeNanos());
    if (jumpSwitcherOpen_.get())
        return;
    const auto controller = beingControlled_.get();
    if (!controller || !intent)
        return;
    const bool reclaimed = beingControlled_.with([&](std::optional<std::string>& current) {
        if (current != controller)
            return false;
        current.reset();
        return true;
    });
    if (!reclaimed)
        return;
    log_.notice("local input while being driven — reclaiming control");
    if (auto manager = manager_.get().lock())
        manager->localInputReclaim(*controller);
}

}  // namespace ferrovel

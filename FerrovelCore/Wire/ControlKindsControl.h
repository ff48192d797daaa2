#pragma once
#include <cstdint>
#include <string>

#include "FerrovelCore/Wire/ControlKind.h"

// Payloads of the kinds with which one Mac takes and gives back control of another, and asks a peer
// to wake, lock or sleep.
namespace ferrovel::control {

// The sender takes control; the pointer enters at (entryX, entryY).
struct ControlClaim {
    int32_t entryX = 0;
    int32_t entryY = 0;
    FERROVEL_CONTROL_KIND(ControlClaim, controlClaim);
};

struct ControlRelease {
    FERROVEL_CONTROL_KIND(ControlRelease, controlRelease);
};

// The return-glow hint: on or off, an edge code 0 to 3 and the seam point.
struct EdgeApproachHint {
    bool active = false;
    uint8_t edge = 0;
    int32_t seamX = 0;
    int32_t seamY = 0;
    FERROVEL_CONTROL_KIND(EdgeApproachHint, edgeApproachHint);
};

struct PeerWillSleep {
    FERROVEL_CONTROL_KIND(PeerWillSleep, peerWillSleep);
};

// Show or hide the jump-to-Mac switcher, with the text describing its hotkey (at most 64 bytes).
struct JumpSwitcherToggle {
    std::string hotkeyDisplay;
    FERROVEL_CONTROL_KIND(JumpSwitcherToggle, jumpSwitcherToggle);
};

struct WakeDisplay {
    FERROVEL_CONTROL_KIND(WakeDisplay, wakeDisplay);
};

// The machine ID chosen in the remote switcher: 1 to 128 bytes of machine-ID characters.
struct JumpSwitcherSelection {
    std::string targetMachineID;
    FERROVEL_CONTROL_KIND(JumpSwitcherSelection, jumpSwitcherSelection);
};

struct LockScreen {
    FERROVEL_CONTROL_KIND(LockScreen, lockScreen);
};

struct PointerLockState {
    bool locked = false;
    FERROVEL_CONTROL_KIND(PointerLockState, pointerLockState);
};

struct SleepNow {
    FERROVEL_CONTROL_KIND(SleepNow, sleepNow);
};

}  // namespace ferrovel::control

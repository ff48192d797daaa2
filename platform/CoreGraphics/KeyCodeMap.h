#pragma once
// The portable input vocabulary and Linux input, both ways. The wire carries events in the form a Mac
// reads them (event types, virtual key codes, flag bits, button numbers, scroll fields); every Linux
// backend turns kernel key codes (evdev), X button numbers and modifier state into that form when it
// captures, and back when it injects. Keys are matched by position on the keyboard, not by symbol, so
// a layout setting on either side keeps working.
//
// Linux codes are plain integers here: no kernel or X header is needed to use this.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "platform/CoreGraphics/InputEvent.h"

namespace ferrovel::platform {

// One physical key: its virtual key code and its kernel (evdev) key code.
struct KeyRow {
    uint16_t virtualKey;
    uint16_t evdev;
};

// Flag bits of the portable form beyond the five modifiers of InputEventFlags.
namespace KeyFlags {
inline constexpr uint64_t alphaShift = 0x10000;  // caps lock is on
inline constexpr uint64_t numericPad = 0x200000;
inline constexpr uint64_t nonCoalesced = 0x100;
// Which side's modifier is held, as a Mac reports it.
inline constexpr uint64_t deviceLeftControl = 0x1;
inline constexpr uint64_t deviceLeftShift = 0x2;
inline constexpr uint64_t deviceRightShift = 0x4;
inline constexpr uint64_t deviceLeftCommand = 0x8;
inline constexpr uint64_t deviceRightCommand = 0x10;
inline constexpr uint64_t deviceLeftOption = 0x20;
inline constexpr uint64_t deviceRightOption = 0x40;
inline constexpr uint64_t deviceRightControl = 0x2000;
// The modifier bits a hotkey compares: shift, control, option, command and function.
inline constexpr uint64_t hotkeyMask = InputEventFlags::shift | InputEventFlags::control |
                                       InputEventFlags::alternate | InputEventFlags::command |
                                       InputEventFlags::secondaryFn;
}  // namespace KeyFlags

// Virtual key codes the rules below name.
namespace VirtualKey {
inline constexpr uint16_t rightCommand = 54;
inline constexpr uint16_t command = 55;
inline constexpr uint16_t shift = 56;
inline constexpr uint16_t capsLock = 57;
inline constexpr uint16_t option = 58;
inline constexpr uint16_t control = 59;
inline constexpr uint16_t rightShift = 60;
inline constexpr uint16_t rightOption = 61;
inline constexpr uint16_t rightControl = 62;
inline constexpr uint16_t function = 63;
}  // namespace VirtualKey

// One key press or release to inject, by virtual key code.
struct KeyPress {
    uint16_t virtualKey = 0;
    bool down = false;
    bool operator==(const KeyPress&) const = default;
};

struct KeyCodeMap {
    // Every physical key the table knows, one row each.
    static std::span<const KeyRow> rows();
    // None for keys without a counterpart on the other side.
    static std::optional<uint16_t> evdevForVirtualKey(uint16_t virtualKey);
    static std::optional<uint16_t> virtualKeyForEvdev(uint16_t evdev);

    // X key codes are evdev + 8 within 8..255 when the keymap's key codes are evdev-based; a caller
    // with another keymap maps by keysym instead.
    static std::optional<uint8_t> xKeycodeForEvdev(uint16_t evdev);
    static std::optional<uint16_t> evdevForXKeycode(uint8_t xKeycode);

    // The one flag bit a modifier key sets; none for caps lock and every other key.
    static std::optional<uint64_t> modifierFlag(uint16_t virtualKey);
    // The flags of an event while these keys are held: the modifiers with their device bits, caps
    // lock's alpha-shift when locked, and the non-coalesced bit.
    static uint64_t flagsForHeldKeys(const std::set<uint16_t>& heldVirtualKeys, bool capsLockOn);
    // The bits a Mac adds to a key event of this key: numeric-pad for the keypad and arrows, function
    // for arrows, F-keys and navigation keys.
    static uint64_t keyEventFlags(uint16_t virtualKey);

    // The presses one key event stands for when injected: key down and key up one each; a
    // flags-changed event of caps lock a press and a release; of another modifier one press, down
    // exactly when the key's flag bit is set in the event's flags; anything else none.
    static std::vector<KeyPress> keyPresses(const InputEvent& event);
    // The presses and releases that bring the held modifiers in line with an event's flags: a
    // modifier whose flag is set and none of whose keys is held is pressed (the side the device bits
    // name, else the left); one whose flag is clear has its held keys released; caps lock is tapped
    // when the lock state differs.
    static std::vector<KeyPress> alignModifiers(const std::set<uint16_t>& heldVirtualKeys, bool capsLockOn,
                                                uint64_t targetFlags);
    // A flags-changed event for a modifier key that went down or up, carrying the key and the flags
    // after the change.
    static InputEvent flagsChangedEvent(uint16_t virtualKey, uint64_t newFlags);

    // Buttons: X 1/3/2/8/9 are buttons 0/1/2/3/4 of the portable form; X 4 to 7 are scroll.
    static std::optional<uint32_t> buttonForXButton(uint32_t xButton);
    static std::optional<uint32_t> xButtonForButton(uint32_t button);
    static bool isXScrollButton(uint32_t xButton);
    // Down/up types 1/2 for button 0, 3/4 for button 1, 25/26 for the others; dragged 6, 7, 27.
    static InputEventType buttonEventType(uint32_t button, bool down);
    static InputEventType draggedEventType(uint32_t button);

    // Media, brightness, illumination, power and eject keys travel as system-defined key events
    // (subtype 8, key type in data1 bits 16-31, state 0x0A down / 0x0B up).
    static std::optional<uint16_t> systemKeyTypeForEvdev(uint16_t evdev);
    static std::optional<uint16_t> evdevForSystemKeyType(uint16_t keyType);
    static InputEvent systemDefinedKeyEvent(uint16_t keyType, bool down);
    // The key type and direction of a system-defined key event; none for anything else.
    struct SystemKey {
        uint16_t keyType = 0;
        bool down = false;
        bool operator==(const SystemKey&) const = default;
    };
    static std::optional<SystemKey> systemKey(const InputEvent& event);

    // A scroll event from Linux. Discrete sources give whole wheel clicks (positive: up / left);
    // smooth ones give points and are marked continuous. Vertical goes to axis 1, horizontal to axis 2.
    static InputEvent scrollEvent(double vertical, double horizontal, bool smooth, double lineHeight);
};

// Turns the scroll events of the portable form into wheel clicks: line deltas directly, point deltas
// (continuous sources) one click per line height, keeping the remainder until the direction changes.
// One event gives at most maxClicksPerEvent clicks each way: the deltas come from a peer, and every
// click is a press and release sent to the focused window.
class ScrollClickAccumulator {
public:
    static constexpr int64_t maxClicksPerEvent = 32;

    struct Clicks {
        int64_t vertical = 0;    // positive: up (X button 4), negative: down (5)
        int64_t horizontal = 0;  // positive: left (X button 6), negative: right (7)
        bool operator==(const Clicks&) const = default;
    };

    explicit ScrollClickAccumulator(double lineHeight) : lineHeight_(lineHeight > 0 ? lineHeight : 10) {}
    Clicks add(const InputEvent& scroll);
    double verticalRemainder() const { return vertical_; }
    double horizontalRemainder() const { return horizontal_; }

private:
    int64_t take(double& remainder, double delta);

    double lineHeight_;
    double vertical_ = 0;
    double horizontal_ = 0;
};

}  // namespace ferrovel::platform

#include "platform/CoreGraphics/KeyCodeMap.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace ferrovel::platform {

namespace {

// One row per physical key, matched by position: ANSI rows, then the ISO and JIS extras, modifiers,
// the keypad, function and navigation keys. Apple and PC keyboards differ in a few places by
// convention: Help sits where Insert is, keypad Clear where NumLock is, F13 to F15 where PrintScreen,
// ScrollLock and Pause are.
constexpr KeyRow kRows[] = {
    // Letters.
    {0, 30},   // A
    {1, 31},   // S
    {2, 32},   // D
    {3, 33},   // F
    {4, 35},   // H
    {5, 34},   // G
    {6, 44},   // Z
    {7, 45},   // X
    {8, 46},   // C
    {9, 47},   // V
    {11, 48},  // B
    {12, 16},  // Q
    {13, 17},  // W
    {14, 18},  // E
    {15, 19},  // R
    {16, 21},  // Y
    {17, 20},  // T
    {31, 24},  // O
    {32, 22},  // U
    {34, 23},  // I
    {35, 25},  // P
    {37, 38},  // L
    {38, 36},  // J
    {40, 37},  // K
    {45, 49},  // N
    {46, 50},  // M
    // Digits.
    {18, 2},   // 1
    {19, 3},   // 2
    {20, 4},   // 3
    {21, 5},   // 4
    {23, 6},   // 5
    {22, 7},   // 6
    {26, 8},   // 7
    {28, 9},   // 8
    {25, 10},  // 9
    {29, 11},  // 0
    // Punctuation.
    {27, 12},  // minus
    {24, 13},  // equal
    {33, 26},  // left bracket
    {30, 27},  // right bracket
    {41, 39},  // semicolon
    {39, 40},  // quote
    {50, 41},  // grave
    {42, 43},  // backslash
    {43, 51},  // comma
    {47, 52},  // period
    {44, 53},  // slash
    // ISO and JIS extras.
    {10, 86},   // ISO section: the 102nd key
    {93, 124},  // JIS yen
    {94, 89},   // JIS underscore (ro)
    {102, 94},  // JIS eisu: muhenkan
    {104, 93},  // JIS kana: katakana/hiragana
    {95, 95},   // JIS keypad comma
    // Editing and whitespace.
    {36, 28},   // return
    {48, 15},   // tab
    {49, 57},   // space
    {51, 14},   // delete (backspace)
    {53, 1},    // escape
    {117, 111}, // forward delete
    {110, 127}, // contextual menu: compose
    // Modifiers: Command is Super, Option is Alt.
    {55, 125},  // command
    {54, 126},  // right command
    {56, 42},   // shift
    {60, 54},   // right shift
    {57, 58},   // caps lock
    {58, 56},   // option
    {61, 100},  // right option
    {59, 29},   // control
    {62, 97},   // right control
    {63, 464},  // function
    // Keypad.
    {65, 83},   // decimal
    {67, 55},   // multiply
    {69, 78},   // plus
    {71, 69},   // clear: num lock
    {75, 98},   // divide
    {76, 96},   // enter
    {78, 74},   // minus
    {81, 117},  // equals
    {82, 82},   // 0
    {83, 79},   // 1
    {84, 80},   // 2
    {85, 81},   // 3
    {86, 75},   // 4
    {87, 76},   // 5
    {88, 77},   // 6
    {89, 71},   // 7
    {91, 72},   // 8
    {92, 73},   // 9
    // Function keys.
    {122, 59},  // F1
    {120, 60},  // F2
    {99, 61},   // F3
    {118, 62},  // F4
    {96, 63},   // F5
    {97, 64},   // F6
    {98, 65},   // F7
    {100, 66},  // F8
    {101, 67},  // F9
    {109, 68},  // F10
    {103, 87},  // F11
    {111, 88},  // F12
    {105, 99},  // F13: print screen
    {107, 70},  // F14: scroll lock
    {113, 119}, // F15: pause
    {106, 186}, // F16
    {64, 187},  // F17
    {79, 188},  // F18
    {80, 189},  // F19
    {90, 190},  // F20
    // Navigation.
    {114, 110}, // help: insert
    {115, 102}, // home
    {116, 104}, // page up
    {119, 107}, // end
    {121, 109}, // page down
    {123, 105}, // left arrow
    {124, 106}, // right arrow
    {125, 108}, // down arrow
    {126, 103}, // up arrow
};

// System-defined key types and the kernel's media keys.
struct SystemKeyRow {
    uint16_t keyType;
    uint16_t evdev;
};
constexpr SystemKeyRow kSystemKeys[] = {
    {0, 115},   // sound up: volume up
    {1, 114},   // sound down: volume down
    {2, 225},   // brightness up
    {3, 224},   // brightness down
    {6, 116},   // power
    {7, 113},   // mute
    {14, 161},  // eject
    {16, 164},  // play: play/pause
    {17, 163},  // next song
    {18, 165},  // previous song
    {19, 208},  // fast forward
    {20, 168},  // rewind
    {21, 230},  // keyboard illumination up
    {22, 229},  // keyboard illumination down
    {23, 228},  // keyboard illumination toggle
};

constexpr int32_t kSystemDefinedKeySubtype = 8;
constexpr int64_t kKeyDownState = 0x0A;
constexpr int64_t kKeyUpState = 0x0B;

bool isArrow(uint16_t v) { return v >= 123 && v <= 126; }
bool isKeypad(uint16_t v) {
    return v == 65 || v == 67 || v == 69 || v == 71 || v == 75 || v == 76 || v == 78 || (v >= 81 && v <= 89) ||
           v == 91 || v == 92;
}
bool isFunctionOrNavigation(uint16_t v) {
    switch (v) {
        case 122: case 120: case 99: case 118: case 96: case 97: case 98: case 100: case 101: case 109:
        case 103: case 111: case 105: case 107: case 113: case 106: case 64: case 79: case 80: case 90:
        case 114: case 115: case 116: case 117: case 119: case 121:
            return true;
        default:
            return false;
    }
}

// The left and right keys of each modifier with their flag and device bits.
struct ModifierKeys {
    uint64_t flag;
    uint16_t left;
    uint64_t leftBit;
    uint16_t right;
    uint64_t rightBit;
};
constexpr std::array<ModifierKeys, 4> kModifiers{{
    {InputEventFlags::shift, VirtualKey::shift, KeyFlags::deviceLeftShift, VirtualKey::rightShift,
     KeyFlags::deviceRightShift},
    {InputEventFlags::control, VirtualKey::control, KeyFlags::deviceLeftControl, VirtualKey::rightControl,
     KeyFlags::deviceRightControl},
    {InputEventFlags::alternate, VirtualKey::option, KeyFlags::deviceLeftOption, VirtualKey::rightOption,
     KeyFlags::deviceRightOption},
    {InputEventFlags::command, VirtualKey::command, KeyFlags::deviceLeftCommand, VirtualKey::rightCommand,
     KeyFlags::deviceRightCommand},
}};

}  // namespace

std::span<const KeyRow> KeyCodeMap::rows() { return kRows; }

std::optional<uint16_t> KeyCodeMap::evdevForVirtualKey(uint16_t virtualKey) {
    for (const auto& row : kRows) {
        if (row.virtualKey == virtualKey) return row.evdev;
    }
    return std::nullopt;
}

std::optional<uint16_t> KeyCodeMap::virtualKeyForEvdev(uint16_t evdev) {
    for (const auto& row : kRows) {
        if (row.evdev == evdev) return row.virtualKey;
    }
    return std::nullopt;
}

std::optional<uint8_t> KeyCodeMap::xKeycodeForEvdev(uint16_t evdev) {
    if (evdev > 255 - 8) return std::nullopt;
    return static_cast<uint8_t>(evdev + 8);
}

std::optional<uint16_t> KeyCodeMap::evdevForXKeycode(uint8_t xKeycode) {
    if (xKeycode < 8) return std::nullopt;
    return static_cast<uint16_t>(xKeycode - 8);
}

std::optional<uint64_t> KeyCodeMap::modifierFlag(uint16_t virtualKey) {
    switch (virtualKey) {
        case VirtualKey::rightCommand:
        case VirtualKey::command: return InputEventFlags::command;
        case VirtualKey::shift:
        case VirtualKey::rightShift: return InputEventFlags::shift;
        case VirtualKey::option:
        case VirtualKey::rightOption: return InputEventFlags::alternate;
        case VirtualKey::control:
        case VirtualKey::rightControl: return InputEventFlags::control;
        case VirtualKey::function: return InputEventFlags::secondaryFn;
        default: return std::nullopt;
    }
}

uint64_t KeyCodeMap::flagsForHeldKeys(const std::set<uint16_t>& held, bool capsLockOn) {
    uint64_t flags = KeyFlags::nonCoalesced;
    for (const auto& m : kModifiers) {
        if (held.count(m.left)) flags |= m.flag | m.leftBit;
        if (held.count(m.right)) flags |= m.flag | m.rightBit;
    }
    if (held.count(VirtualKey::function)) flags |= InputEventFlags::secondaryFn;
    if (capsLockOn) flags |= KeyFlags::alphaShift;
    return flags;
}

uint64_t KeyCodeMap::keyEventFlags(uint16_t virtualKey) {
    if (isArrow(virtualKey)) return KeyFlags::numericPad | InputEventFlags::secondaryFn;
    if (isKeypad(virtualKey)) return KeyFlags::numericPad;
    if (isFunctionOrNavigation(virtualKey)) return InputEventFlags::secondaryFn;
    return 0;
}

std::vector<KeyPress> KeyCodeMap::keyPresses(const InputEvent& event) {
    const auto code = static_cast<uint16_t>(event.integerField(InputEventField::keyboardKeycode));
    switch (event.type()) {
        case InputEventType::keyDown: return {{code, true}};
        case InputEventType::keyUp: return {{code, false}};
        case InputEventType::flagsChanged: {
            if (code == VirtualKey::capsLock) return {{code, true}, {code, false}};
            auto flag = modifierFlag(code);
            if (!flag) return {};
            return {{code, (event.flags() & *flag) == *flag}};
        }
        default: return {};
    }
}

std::vector<KeyPress> KeyCodeMap::alignModifiers(const std::set<uint16_t>& held, bool capsLockOn,
                                                 uint64_t targetFlags) {
    std::vector<KeyPress> presses;
    for (const auto& m : kModifiers) {
        const bool leftHeld = held.count(m.left) != 0;
        const bool rightHeld = held.count(m.right) != 0;
        if (targetFlags & m.flag) {
            if (leftHeld || rightHeld) continue;
            const bool wantsRight = (targetFlags & m.rightBit) && !(targetFlags & m.leftBit);
            presses.push_back({wantsRight ? m.right : m.left, true});
        } else {
            if (leftHeld) presses.push_back({m.left, false});
            if (rightHeld) presses.push_back({m.right, false});
        }
    }
    const bool fnHeld = held.count(VirtualKey::function) != 0;
    if ((targetFlags & InputEventFlags::secondaryFn) == 0 && fnHeld) presses.push_back({VirtualKey::function, false});
    const bool wantsCaps = (targetFlags & KeyFlags::alphaShift) != 0;
    if (wantsCaps != capsLockOn) {
        presses.push_back({VirtualKey::capsLock, true});
        presses.push_back({VirtualKey::capsLock, false});
    }
    return presses;
}

InputEvent KeyCodeMap::flagsChangedEvent(uint16_t virtualKey, uint64_t newFlags) {
    InputEvent event(InputEventType::flagsChanged);
    event.setIntegerField(InputEventField::keyboardKeycode, virtualKey);
    event.setFlags(newFlags);
    return event;
}

std::optional<uint32_t> KeyCodeMap::buttonForXButton(uint32_t xButton) {
    switch (xButton) {
        case 1: return 0;
        case 3: return 1;
        case 2: return 2;
        case 8: return 3;
        case 9: return 4;
        default: return std::nullopt;
    }
}

std::optional<uint32_t> KeyCodeMap::xButtonForButton(uint32_t button) {
    switch (button) {
        case 0: return 1;
        case 1: return 3;
        case 2: return 2;
        case 3: return 8;
        case 4: return 9;
        default: return std::nullopt;
    }
}

bool KeyCodeMap::isXScrollButton(uint32_t xButton) { return xButton >= 4 && xButton <= 7; }

InputEventType KeyCodeMap::buttonEventType(uint32_t button, bool down) {
    if (button == 0) return down ? InputEventType::leftMouseDown : InputEventType::leftMouseUp;
    if (button == 1) return down ? InputEventType::rightMouseDown : InputEventType::rightMouseUp;
    return down ? InputEventType::otherMouseDown : InputEventType::otherMouseUp;
}

InputEventType KeyCodeMap::draggedEventType(uint32_t button) {
    if (button == 0) return InputEventType::leftMouseDragged;
    if (button == 1) return InputEventType::rightMouseDragged;
    return InputEventType::otherMouseDragged;
}

std::optional<uint16_t> KeyCodeMap::systemKeyTypeForEvdev(uint16_t evdev) {
    for (const auto& row : kSystemKeys) {
        if (row.evdev == evdev) return row.keyType;
    }
    return std::nullopt;
}

std::optional<uint16_t> KeyCodeMap::evdevForSystemKeyType(uint16_t keyType) {
    for (const auto& row : kSystemKeys) {
        if (row.keyType == keyType) return row.evdev;
    }
    return std::nullopt;
}

InputEvent KeyCodeMap::systemDefinedKeyEvent(uint16_t keyType, bool down) {
    const int64_t state = down ? kKeyDownState : kKeyUpState;
    InputEvent event(InputEventType::systemDefined);
    event.setFlags(static_cast<uint64_t>(state) << 8);
    event.setIntegerField(InputEventField::systemDefinedSubtype, kSystemDefinedKeySubtype);
    event.setIntegerField(InputEventField::systemDefinedData1, int64_t{keyType} << 16 | state << 8);
    event.setIntegerField(InputEventField::systemDefinedData2, -1);
    return event;
}

std::optional<KeyCodeMap::SystemKey> KeyCodeMap::systemKey(const InputEvent& event) {
    if (event.type() != InputEventType::systemDefined) return std::nullopt;
    if (event.integerField(InputEventField::systemDefinedSubtype) != kSystemDefinedKeySubtype) return std::nullopt;
    const auto data1 = static_cast<uint32_t>(event.integerField(InputEventField::systemDefinedData1));
    const int64_t state = data1 >> 8 & 0xFF;
    if (state != kKeyDownState && state != kKeyUpState) return std::nullopt;
    return SystemKey{static_cast<uint16_t>(data1 >> 16), state == kKeyDownState};
}

InputEvent KeyCodeMap::scrollEvent(double vertical, double horizontal, bool smooth, double lineHeight) {
    if (!(lineHeight > 0)) lineHeight = 10;
    InputEvent event(InputEventType::scrollWheel);
    if (smooth) {
        event.setIntegerField(InputEventField::scrollWheelDeltaAxis1, static_cast<int64_t>(vertical / lineHeight));
        event.setIntegerField(InputEventField::scrollWheelDeltaAxis2, static_cast<int64_t>(horizontal / lineHeight));
        event.setDoubleField(InputEventField::scrollWheelPointDeltaAxis1, vertical);
        event.setDoubleField(InputEventField::scrollWheelPointDeltaAxis2, horizontal);
        event.setIntegerField(InputEventField::scrollWheelIsContinuous, 1);
    } else {
        event.setIntegerField(InputEventField::scrollWheelDeltaAxis1, static_cast<int64_t>(std::trunc(vertical)));
        event.setIntegerField(InputEventField::scrollWheelDeltaAxis2, static_cast<int64_t>(std::trunc(horizontal)));
        event.setDoubleField(InputEventField::scrollWheelPointDeltaAxis1, std::trunc(vertical) * lineHeight);
        event.setDoubleField(InputEventField::scrollWheelPointDeltaAxis2, std::trunc(horizontal) * lineHeight);
        event.setIntegerField(InputEventField::scrollWheelIsContinuous, 0);
    }
    return event;
}

int64_t ScrollClickAccumulator::take(double& remainder, double delta) {
    if (!std::isfinite(delta) || delta == 0) return 0;
    // A change of direction starts over: the leftover of the old direction would cancel real input.
    if ((remainder > 0 && delta < 0) || (remainder < 0 && delta > 0)) remainder = 0;
    remainder += delta;
    const double clicks = std::trunc(remainder / lineHeight_);
    const double limit = static_cast<double>(maxClicksPerEvent);
    // Saturated before the cast (a double out of int64_t's range does not convert); what lies beyond
    // the limit is dropped rather than paid out over later events.
    if (!(std::fabs(clicks) <= limit)) {
        remainder = 0;
        return clicks > 0 ? maxClicksPerEvent : -maxClicksPerEvent;
    }
    remainder -= clicks * lineHeight_;
    return static_cast<int64_t>(clicks);
}

ScrollClickAccumulator::Clicks ScrollClickAccumulator::add(const InputEvent& scroll) {
    if (scroll.type() != InputEventType::scrollWheel) return {};
    if (scroll.integerField(InputEventField::scrollWheelIsContinuous) != 0) {
        return {take(vertical_, scroll.doubleField(InputEventField::scrollWheelPointDeltaAxis1)),
                take(horizontal_, scroll.doubleField(InputEventField::scrollWheelPointDeltaAxis2))};
    }
    auto clamped = [](int64_t lines) { return std::clamp(lines, -maxClicksPerEvent, maxClicksPerEvent); };
    return {clamped(scroll.integerField(InputEventField::scrollWheelDeltaAxis1)),
            clamped(scroll.integerField(InputEventField::scrollWheelDeltaAxis2))};
}

}  // namespace ferrovel::platform

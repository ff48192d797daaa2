/*
 * Checks the key tables and the conversions built on them. A virtual key maps to an evdev code,
 * which maps to an X keycode, and a keymap compiled by libxkbcommon confirms that the chain ends
 * at the expected symbol. The later tests cover the way from keys and buttons to events and back:
 * modifier flags, presses read out of events, media keys and scrolling. The KeyCodeMap calls are
 * static lookups; the scroll accumulator is the one object here that carries state from event to
 * event.
 */
#include <gtest/gtest.h>

#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "platform/CoreGraphics/KeyCodeMap.h"

namespace ferrovel::platform {
namespace {

// The two lookups can undo each other only while the table is one-to-one. A repeated virtual key
// or evdev code would leave one of its rows unreachable, so duplicates are reported before the
// lookups are compared.
TEST(KeyCodeMap, EveryRowRoundTripsBothWays) {
    std::set<uint16_t> virtualKeys;
    std::set<uint16_t> evdevCodes;
    for (const auto& row : KeyCodeMap::rows()) {
        SCOPED_TRACE(row.virtualKey);
        EXPECT_TRUE(virtualKeys.insert(row.virtualKey).second) << "virtual key listed twice";
        EXPECT_TRUE(evdevCodes.insert(row.evdev).second) << "evdev code listed twice: " << row.evdev;
        EXPECT_EQ(KeyCodeMap::evdevForVirtualKey(row.virtualKey), row.evdev);
        EXPECT_EQ(KeyCodeMap::virtualKeyForEvdev(row.evdev), row.virtualKey);
    }
    // A lower bound, so that rows can be added freely while a large loss from the table still
    // fails.
    EXPECT_GE(virtualKeys.size(), 110u);
    // Keys without a counterpart.
    EXPECT_EQ(KeyCodeMap::evdevForVirtualKey(72), std::nullopt);   // volume up travels as a system key
    EXPECT_EQ(KeyCodeMap::evdevForVirtualKey(300), std::nullopt);
    EXPECT_EQ(KeyCodeMap::virtualKeyForEvdev(183), std::nullopt);  // F13 sits on print screen
}

// Covers keys whose names differ between the two kinds of keyboard, where a wrong pairing is easy
// to miss. One direction is enough, as the row test above already ties both together.
TEST(KeyCodeMap, ConventionalPairsAndXKeycodes) {
    struct Case { const char* what; uint16_t virtualKey; uint16_t evdev; };
    const Case cases[] = {
        {"help is insert", 114, 110},       {"keypad clear is num lock", 71, 69},
        {"F13 is print screen", 105, 99},   {"F14 is scroll lock", 107, 70},
        {"F15 is pause", 113, 119},         {"ISO section is the 102nd key", 10, 86},
        {"JIS yen", 93, 124},               {"JIS ro", 94, 89},
        {"JIS eisu is muhenkan", 102, 94},  {"JIS kana is katakana/hiragana", 104, 93},
        {"command is left super", 55, 125}, {"right command is right super", 54, 126},
        {"option is left alt", 58, 56},     {"right option is right alt", 61, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(KeyCodeMap::evdevForVirtualKey(c.virtualKey), c.evdev);
    }
    // An X keycode is the evdev code plus 8, so 30 gives 38. The largest keycode is 255, reached
    // from 247; 248 would need 256 and gives nothing.
    EXPECT_EQ(KeyCodeMap::xKeycodeForEvdev(30), 38);
    EXPECT_EQ(KeyCodeMap::xKeycodeForEvdev(247), 255);
    EXPECT_EQ(KeyCodeMap::xKeycodeForEvdev(248), std::nullopt);
    EXPECT_EQ(KeyCodeMap::xKeycodeForEvdev(464), std::nullopt);  // a real Fn key has no X keycode
    EXPECT_EQ(KeyCodeMap::evdevForXKeycode(38), 30);
    // Keycodes below 8 have no evdev code, as taking off the offset would go below zero.
    EXPECT_EQ(KeyCodeMap::evdevForXKeycode(7), std::nullopt);
}

// The packaged evdev rules, pc105 model and US layout, compiled offline by libxkbcommon, say which
// symbol each of our positional rows produces; the expectations are the US legends of the keys.
TEST(KeyCodeMap, ThePackagedUSKeymapAgreesOnEveryCharacterKey) {
    // The flag makes libxkbcommon ignore the XKB_DEFAULT variables of the environment, so the
    // user's own layout settings cannot change the result. The smart pointers release state,
    // keymap and context in that order.
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(
        xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES), xkb_context_unref);
    ASSERT_TRUE(context);
    xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
        xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS), xkb_keymap_unref);
    ASSERT_TRUE(keymap) << "the xkb-data package's keymap did not compile";
    // A fresh state has no modifier down and no lock on, which is why the letters below are
    // expected in lower case.
    std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(xkb_state_new(keymap.get()), xkb_state_unref);

    // Keyed by virtual key, with the keysym name as the value, so punctuation appears as a word.
    // Key 10, for example, goes to evdev 86, then to X keycode 94, and must come out as "less".
    const std::map<uint16_t, std::string> usLegends{
        {0, "a"}, {1, "s"}, {2, "d"}, {3, "f"}, {4, "h"}, {5, "g"}, {6, "z"}, {7, "x"}, {8, "c"}, {9, "v"},
        {11, "b"}, {12, "q"}, {13, "w"}, {14, "e"}, {15, "r"}, {16, "y"}, {17, "t"}, {31, "o"}, {32, "u"},
        {34, "i"}, {35, "p"}, {37, "l"}, {38, "j"}, {40, "k"}, {45, "n"}, {46, "m"},
        {18, "1"}, {19, "2"}, {20, "3"}, {21, "4"}, {23, "5"}, {22, "6"}, {26, "7"}, {28, "8"}, {25, "9"},
        {29, "0"}, {27, "minus"}, {24, "equal"}, {33, "bracketleft"}, {30, "bracketright"},
        {41, "semicolon"}, {39, "apostrophe"}, {50, "grave"}, {42, "backslash"}, {43, "comma"},
        {47, "period"}, {44, "slash"}, {10, "less"}, {49, "space"}, {36, "Return"}, {48, "Tab"},
        {53, "Escape"}, {51, "BackSpace"}, {117, "Delete"}, {114, "Insert"}, {126, "Up"}, {122, "F1"},
        {55, "Super_L"}, {58, "Alt_L"}, {56, "Shift_L"}, {59, "Control_L"}, {57, "Caps_Lock"},
    };
    for (const auto& [virtualKey, legend] : usLegends) {
        SCOPED_TRACE(legend);
        auto evdev = KeyCodeMap::evdevForVirtualKey(virtualKey);
        // Must be an ASSERT, because the value is dereferenced right after.
        ASSERT_TRUE(evdev);
        auto xKeycode = KeyCodeMap::xKeycodeForEvdev(*evdev);
        ASSERT_TRUE(xKeycode);
        // Yields no symbol when the key has none or several at this level; the name then differs
        // from the legend and the check fails.
        const xkb_keysym_t sym = xkb_state_key_get_one_sym(state.get(), *xKeycode);
        char name[64] = {};
        xkb_keysym_get_name(sym, name, sizeof name);
        EXPECT_EQ(std::string(name), legend);
    }
}

TEST(KeyCodeMap, FlagsFromHeldKeysAndKeyKinds) {
    namespace E = InputEventFlags;
    namespace K = KeyFlags;
    // A held modifier adds a general bit and a bit for its side: left shift and right option give
    // shift, alternate, deviceLeftShift and deviceRightOption. The nonCoalesced bit is there even
    // when no key is held.
    EXPECT_EQ(KeyCodeMap::flagsForHeldKeys({VirtualKey::shift, VirtualKey::rightOption}, false),
              E::shift | E::alternate | K::deviceLeftShift | K::deviceRightOption | K::nonCoalesced);
    // Caps lock is passed as a separate state because it toggles: it can be on with no key down.
    EXPECT_EQ(KeyCodeMap::flagsForHeldKeys({}, true), K::alphaShift | K::nonCoalesced);
    // The function key adds secondaryFn alone, with no bit for a side.
    EXPECT_EQ(KeyCodeMap::flagsForHeldKeys({VirtualKey::rightControl, VirtualKey::command, VirtualKey::function}, false),
              E::control | E::command | E::secondaryFn | K::deviceRightControl | K::deviceLeftCommand | K::nonCoalesced);
    // These flags come from the kind of key, not from held modifiers: arrows carry both bits,
    // keypad digits one, function and navigation keys the other, letters none.
    EXPECT_EQ(KeyCodeMap::keyEventFlags(126), K::numericPad | E::secondaryFn);  // up arrow
    EXPECT_EQ(KeyCodeMap::keyEventFlags(83), K::numericPad);                    // keypad 1
    EXPECT_EQ(KeyCodeMap::keyEventFlags(122), E::secondaryFn);                  // F1
    EXPECT_EQ(KeyCodeMap::keyEventFlags(115), E::secondaryFn);                  // home
    EXPECT_EQ(KeyCodeMap::keyEventFlags(0), 0u);
    // Caps lock, the keypad bit and the left or right bits stay out of the mask, so they play no
    // part in a comparison made through it.
    EXPECT_EQ(K::hotkeyMask, E::shift | E::control | E::alternate | E::command | E::secondaryFn);
}

// A flagsChanged event names a key but not its direction, which is read from the flags: key 60
// with the shift bit set is a press, and without it a release. Caps lock toggles, so one event
// becomes a press and a release. Keys that are not modifiers, and events of other types, give an
// empty list.
TEST(KeyCodeMap, KeyPressesOfKeyAndFlagsChangedEvents) {
    auto event = [](InputEventType type, uint16_t code, uint64_t flags) {
        InputEvent e(type);
        e.setIntegerField(InputEventField::keyboardKeycode, code);
        e.setFlags(flags);
        return e;
    };
    struct Case { const char* what; InputEvent event; std::vector<KeyPress> presses; };
    const Case cases[] = {
        {"key down", event(InputEventType::keyDown, 0, 0), {{0, true}}},
        {"key up", event(InputEventType::keyUp, 0, 0), {{0, false}}},
        {"right shift while shift is held", event(InputEventType::flagsChanged, 60, InputEventFlags::shift),
         {{60, true}}},
        {"right shift released", event(InputEventType::flagsChanged, 60, 0), {{60, false}}},
        {"caps lock is a press and a release", event(InputEventType::flagsChanged, 57, 0), {{57, true}, {57, false}}},
        {"not a modifier", event(InputEventType::flagsChanged, 0, InputEventFlags::shift), {}},
        {"a mouse event", event(InputEventType::mouseMoved, 0, 0), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(KeyCodeMap::keyPresses(c.event), c.presses);
    }
    auto changed = KeyCodeMap::flagsChangedEvent(60, InputEventFlags::shift | KeyFlags::deviceRightShift);
    EXPECT_EQ(changed.type(), InputEventType::flagsChanged);
    EXPECT_EQ(changed.integerField(InputEventField::keyboardKeycode), 60);
}

// Works out the key presses that bring the held modifiers and the caps lock state into line with
// an event's flags. A missing modifier is pressed on the left unless a device bit names the right
// key; a modifier absent from the flags is released on both sides. The lists are compared in
// order, so the order of the presses is part of the contract.
TEST(KeyCodeMap, AligningHeldModifiersWithAnEventsFlags) {
    namespace E = InputEventFlags;
    struct Case { const char* what; std::set<uint16_t> held; bool caps; uint64_t target; std::vector<KeyPress> presses; };
    // In the first case the target has no device bit, and the held left shift already satisfies
    // it. The caps lock cases compare the current state with the alphaShift bit and tap the key
    // when the two differ.
    const Case cases[] = {
        {"nothing to do", {VirtualKey::shift}, false, E::shift, {}},
        {"press the left key", {}, false, E::command, {{VirtualKey::command, true}}},
        {"the device bit names the right key", {}, false, E::alternate | KeyFlags::deviceRightOption,
         {{VirtualKey::rightOption, true}}},
        {"release both held keys", {VirtualKey::shift, VirtualKey::rightShift}, false, 0,
         {{VirtualKey::shift, false}, {VirtualKey::rightShift, false}}},
        {"caps lock tapped on", {}, false, KeyFlags::alphaShift, {{57, true}, {57, false}}},
        {"caps lock tapped off", {}, true, 0, {{57, true}, {57, false}}},
        {"function released", {VirtualKey::function}, false, 0, {{VirtualKey::function, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(KeyCodeMap::alignModifiers(c.held, c.caps, c.target), c.presses);
    }
}

TEST(KeyCodeMap, ButtonsAndTheirEventTypes) {
    // X counts the middle button as 2 and the right as 3, while events number the right 1 and the
    // middle 2, so these two swap. X buttons 8 and 9 close up to 3 and 4, because 4 to 7 stand for
    // scrolling.
    const std::pair<uint32_t, uint32_t> pairs[] = {{1, 0}, {3, 1}, {2, 2}, {8, 3}, {9, 4}};
    for (auto [x, button] : pairs) {
        EXPECT_EQ(KeyCodeMap::buttonForXButton(x), button);
        EXPECT_EQ(KeyCodeMap::xButtonForButton(button), x);
    }
    for (uint32_t x : {4u, 5u, 6u, 7u}) {
        EXPECT_TRUE(KeyCodeMap::isXScrollButton(x));
        EXPECT_EQ(KeyCodeMap::buttonForXButton(x), std::nullopt);
    }
    EXPECT_EQ(KeyCodeMap::xButtonForButton(5), std::nullopt);
    EXPECT_EQ(rawValue(KeyCodeMap::buttonEventType(0, true)), 1u);
    EXPECT_EQ(rawValue(KeyCodeMap::buttonEventType(1, false)), 4u);
    // Left and right have event types of their own; buttons from 2 up share one set, so button 3
    // going down gives 25 and button 2 going up gives 26. The event's button number has to tell
    // them apart.
    EXPECT_EQ(rawValue(KeyCodeMap::buttonEventType(3, true)), 25u);
    EXPECT_EQ(rawValue(KeyCodeMap::buttonEventType(2, false)), 26u);
    EXPECT_EQ(rawValue(KeyCodeMap::draggedEventType(0)), 6u);
    EXPECT_EQ(rawValue(KeyCodeMap::draggedEventType(1)), 7u);
    EXPECT_EQ(rawValue(KeyCodeMap::draggedEventType(4)), 27u);
}

TEST(KeyCodeMap, MediaKeysTravelAsSystemDefinedKeys) {
    for (uint16_t keyType : {0, 1, 2, 3, 6, 7, 14, 16, 17, 18, 19, 20, 21, 22, 23}) {
        SCOPED_TRACE(keyType);
        auto evdev = KeyCodeMap::evdevForSystemKeyType(keyType);
        ASSERT_TRUE(evdev);
        EXPECT_EQ(KeyCodeMap::systemKeyTypeForEvdev(*evdev), keyType);
        // Media keys must stay out of the virtual key table, or one evdev code could be sent both
        // as an ordinary key and as a system key.
        EXPECT_EQ(KeyCodeMap::virtualKeyForEvdev(*evdev), std::nullopt);
        for (bool down : {true, false}) {
            auto event = KeyCodeMap::systemDefinedKeyEvent(keyType, down);
            EXPECT_EQ(event.flags(), down ? 0xA00u : 0xB00u);
            // The key type sits above the low 16 bits and the state below: type 16 going down is
            // 0x100000 | 0x0A00 = 0x100A00. The event's flags repeat the state part.
            EXPECT_EQ(event.integerField(InputEventField::systemDefinedData1), keyType << 16 | (down ? 0x0A00 : 0x0B00));
            EXPECT_EQ(KeyCodeMap::systemKey(event), (KeyCodeMap::SystemKey{keyType, down}));
        }
    }
    EXPECT_EQ(KeyCodeMap::evdevForSystemKeyType(0), 115u);  // volume up
    EXPECT_EQ(KeyCodeMap::evdevForSystemKeyType(6), 116u);  // power
    EXPECT_EQ(KeyCodeMap::evdevForSystemKeyType(4), std::nullopt);
    InputEvent other(InputEventType::systemDefined);
    // The event type alone does not make a media key; with this subtype the event must be passed
    // over.
    other.setIntegerField(InputEventField::systemDefinedSubtype, 7);
    EXPECT_EQ(KeyCodeMap::systemKey(other), std::nullopt);
}

TEST(KeyCodeMap, ScrollBothWays) {
    // Ten points make one click. Three events of 4 add up to 12, which pays out one click and
    // keeps 2 for the next event.
    ScrollClickAccumulator clicks(10);
    auto points = [](double vertical, double horizontal) { return KeyCodeMap::scrollEvent(vertical, horizontal, true, 10); };
    EXPECT_EQ(clicks.add(points(4, 0)), (ScrollClickAccumulator::Clicks{0, 0}));
    EXPECT_EQ(clicks.add(points(4, 0)), (ScrollClickAccumulator::Clicks{0, 0}));
    EXPECT_EQ(clicks.add(points(4, 0)), (ScrollClickAccumulator::Clicks{1, 0}));
    EXPECT_DOUBLE_EQ(clicks.verticalRemainder(), 2);
    EXPECT_EQ(clicks.add(points(-9, 0)), (ScrollClickAccumulator::Clicks{0, 0}));  // the sign change drops 2
    EXPECT_DOUBLE_EQ(clicks.verticalRemainder(), -9);
    // Vertical: -9 and -25 make -34, so three clicks back, with -4 kept. Horizontal has its own
    // remainder, and 31 gives three.
    EXPECT_EQ(clicks.add(points(-25, 31)), (ScrollClickAccumulator::Clicks{-3, 3}));

    // A discrete event is given in lines and also carries points, here -2 * 10 = -20. The
    // accumulator takes its clicks straight from the lines.
    auto discrete = KeyCodeMap::scrollEvent(-2, 1, false, 10);
    EXPECT_EQ(discrete.integerField(InputEventField::scrollWheelDeltaAxis1), -2);
    EXPECT_EQ(discrete.integerField(InputEventField::scrollWheelDeltaAxis2), 1);
    EXPECT_DOUBLE_EQ(discrete.doubleField(InputEventField::scrollWheelPointDeltaAxis1), -20);
    EXPECT_EQ(discrete.integerField(InputEventField::scrollWheelIsContinuous), 0);
    EXPECT_EQ(clicks.add(discrete), (ScrollClickAccumulator::Clicks{-2, 1}));
    auto smooth = points(15, 0);
    EXPECT_EQ(smooth.integerField(InputEventField::scrollWheelIsContinuous), 1);
    // The line count of a continuous event is cut toward zero: 15 points at ten per line give 1.
    EXPECT_EQ(smooth.integerField(InputEventField::scrollWheelDeltaAxis1), 1);
    EXPECT_EQ(ScrollClickAccumulator(10).add(InputEvent(InputEventType::keyDown)), (ScrollClickAccumulator::Clicks{}));
}

// Deltas a peer could put in a scroll frame: each gives at most the clamp, with no undefined
// conversion on the way (run under the undefined-behaviour sanitizer).
TEST(ScrollClicksFuzz, HostileDeltasGiveAtMostTheClampEachWay) {
    constexpr int64_t cap = ScrollClickAccumulator::maxClicksPerEvent;
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // The continuous flag decides which pair counts: points when set, lines otherwise. The unused
    // pair stays zero in the table.
    struct Case {
        const char* what;
        bool continuous;
        int64_t lines1, lines2;
        double points1, points2;
        ScrollClickAccumulator::Clicks expected;
    };
    // The values lie on both sides of the integer limits: 9.3e18 is just above 2^63, about
    // 9.22e18, and converting such a double to int64_t would be undefined. Infinity and NaN count
    // as no movement, not as a very large one.
    const Case cases[] = {
        {"2^31 lines", false, int64_t{1} << 31, -(int64_t{1} << 31), 0, 0, {cap, -cap}},
        {"INT64_MAX lines", false, INT64_MAX, 3, 0, 0, {cap, 3}},
        {"INT64_MIN lines", false, INT64_MIN, INT64_MIN, 0, 0, {-cap, -cap}},
        {"the clamp itself", false, cap, -cap, 0, 0, {cap, -cap}},
        {"1e300 points", true, 0, 0, 1e300, -1e300, {cap, -cap}},
        {"the largest double",
         true,
         0,
         0,
         std::numeric_limits<double>::max(),
         -std::numeric_limits<double>::max(),
         {cap, -cap}},
        {"2^63 points", true, 0, 0, 9.3e18, 0, {cap, 0}},
        {"infinities and NaN", true, 0, 0, inf, nan, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new accumulator per case keeps a remainder from leaking into the next one.
        ScrollClickAccumulator clicks(10);
        InputEvent event(InputEventType::scrollWheel);
        // The fields are set by hand, since scrollEvent derives lines and points from the same
        // deltas and could not produce these combinations.
        event.setIntegerField(InputEventField::scrollWheelIsContinuous, c.continuous ? 1 : 0);
        event.setIntegerField(InputEventField::scrollWheelDeltaAxis1, c.lines1);
        event.setIntegerField(InputEventField::scrollWheelDeltaAxis2, c.lines2);
        event.setDoubleField(InputEventField::scrollWheelPointDeltaAxis1, c.points1);
        event.setDoubleField(InputEventField::scrollWheelPointDeltaAxis2, c.points2);
        EXPECT_EQ(clicks.add(event), c.expected);
        // What lay beyond the clamp is not paid out later: an ordinary event after it gives its own.
        EXPECT_EQ(clicks.add(KeyCodeMap::scrollEvent(c.continuous ? 25 : 2, 0, c.continuous, 10)),
                  (ScrollClickAccumulator::Clicks{2, 0}));
    }
}

}  // namespace
}  // namespace ferrovel::platform

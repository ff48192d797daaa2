/*
 * Runs the X11 event system against private Xvfb servers and checks what taps, other X clients and
 * the server itself observe. A fixture holds a server, the event system opened on it and a
 * separate hardware connection that plays input; the same fixture backs the harness through which
 * the shared typed suite runs. The usual path is to change a grab or a reservation, flush it with
 * a sync, play input, and then wait on the tap's recorder. That order matters because events come
 * back on another thread, so a count read without a wait proves little. Further tests hold a grab
 * from another client, stop the server or fork a program, to see what is refused, reported or left
 * behind.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <fstream>
#include <iostream>
#include <future>
#include <utility>
#include <xcb/randr.h>
#include <xcb/xtest.h>

#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/Log/Logger.h"
#include "platform/CoreGraphics/X11/tests/X11Hardware.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/CoreGraphics/X11/tests/XvfbRandr.h"
#include "platform/tests/EventSystemBehaviour.h"
#include "testsupport/Wait.h"

using namespace ferrovel::platform;
using ferrovel::x11test::AppWindow;
using ferrovel::x11test::X11Hardware;
using ferrovel::x11test::XvfbDisplay;
using eventsystemtest::keyEvent;
using eventsystemtest::keyMask;
using eventsystemtest::RecordingTap;

namespace {

// Large enough for every arrangement the tests define: Xvfb only shrinks below its first size.
constexpr const char* serverSize = "3840x2160x24";

// One Xvfb server with the event system on it and the hardware to play it.
struct X11Fixture {
    // Declared first and so destroyed last: the hardware connection and the event system are torn
    // down while the server they talk to is still there. It is optional because the fixture is
    // built empty and filled once the start has succeeded.
    std::optional<XvfbDisplay> server;
    std::shared_ptr<X11EventSystem> system;
    std::unique_ptr<X11Hardware> hardware;

    // Null stands both for a missing Xvfb and for a step that failed. A caller that has to tell
    // the two apart asks XvfbDisplay::available() first, as SetUp does.
    static std::unique_ptr<X11Fixture> make() {
        if (!XvfbDisplay::available())
            return nullptr;
        auto f = std::make_unique<X11Fixture>();
        auto server = XvfbDisplay::start(serverSize);
        if (!server)
            return nullptr;
        f->server.emplace(std::move(*server));
        f->hardware = std::make_unique<X11Hardware>(f->server->name());
        std::string failure;
        f->system = X11EventSystem::open({f->server->name(), nullptr}, &failure);
        // Both clients are judged together, after both have been tried. On a null return the
        // unique_ptr takes down whatever had come up by then.
        if (!f->system || !f->hardware->ready())
            return nullptr;
        return f;
    }

    // The system's pending grab changes are in before the hardware plays.
    void settle() { ASSERT_TRUE(system->sync()); }

    // Plays one event as physical input. Key presses, key releases and moves reach the hardware;
    // for other types just the sync and the round trip happen, so tests that need a button call
    // the hardware directly.
    void play(const InputEvent& event) {
        // Without this flush the server could route the input by the grabs that held before the
        // test's last change. Unlike settle(), it does not assert the result.
        system->sync();
        const auto type = event.type();
        if (type == InputEventType::keyDown || type == InputEventType::keyUp) {
            // The modifiers go first so that the key arrives with them held. Nothing in play()
            // lets them go afterwards: the next key event aligns them anew, or the test does so
            // with alignModifiers(0).
            hardware->alignModifiers(event.flags());
            hardware->key(static_cast<uint16_t>(event.integerField(InputEventField::keyboardKeycode)),
                          type == InputEventType::keyDown);
        } else if (type == InputEventType::mouseMoved) {
            // The deltas are played and the event's location is ignored, so where the pointer ends
            // up depends on where it was.
            hardware->moveBy(static_cast<int32_t>(event.integerField(InputEventField::mouseDeltaX)),
                             static_cast<int32_t>(event.integerField(InputEventField::mouseDeltaY)));
        }
        // Taps get their events on another thread, so the return of this round trip says nothing
        // about them; callers still wait on the tap's recorder.
        hardware->roundTrip();
    }

    // Replaces the monitors with user-defined ones named by the atom whose number is the wanted ID,
    // then resizes, which is what makes the server announce a change.
    void setDisplays(const std::vector<EventSystem::DisplayInfo>& displays,
                     std::optional<size_t> primary = std::nullopt) {
        // Of a DisplayInfo just the ID, the origin and the size are used here. Origins have to fit
        // in int16 and sizes in uint16, the types they are cast to.
        std::vector<ferrovel::x11test::MonitorSpec> monitors;
        for (const auto& d : displays)
            monitors.push_back({d.id, static_cast<int16_t>(d.x), static_cast<int16_t>(d.y),
                                static_cast<uint16_t>(d.width), static_cast<uint16_t>(d.height)});
        // The primary is an index into the list, not a display ID: with {left, right} and 1, the
        // right one becomes the primary.
        ferrovel::x11test::setMonitors(hardware->connection(), monitors, primary);
        // Tests read the display list and the bounds right after this call, so the system has to
        // have caught up with the new layout by then.
        system->sync();
    }
};

// Adapter that lets the shared behaviour suite drive the X11 fixture. The fixture is its one
// member, so lifetime and teardown order are the fixture's.
class X11Harness final : public eventsystemtest::EventSystemHarness {
public:
    static std::unique_ptr<eventsystemtest::EventSystemHarness> make() {
        auto fixture = X11Fixture::make();
        if (!fixture)
            return nullptr;
        auto harness = std::make_unique<X11Harness>();
        harness->fixture_ = std::move(fixture);
        return harness;
    }
    EventSystem& system() override { return *fixture_->system; }
    void playHardware(const InputEvent& event) override { fixture_->play(event); }
    void setDisplays(std::vector<EventSystem::DisplayInfo> displays) override { fixture_->setDisplays(displays); }
    // Answers false without touching the fixture: this harness has no switch that takes listen
    // access away.
    bool denyListenAccess() override { return false; }
    // Synced first, so the count is not read while earlier work is still pending. The optional is
    // filled because the X11 system keeps such a count.
    std::optional<size_t> unreservedRemovals() override {
        fixture_->system->sync();
        return fixture_->system->unreservedRemovalCount();
    }

private:
    std::unique_ptr<X11Fixture> fixture_;
};

}  // namespace

namespace eventsystemtest {
// The macro uses the suite's unqualified name and names generated beside it, so it has to stand in
// the suite's own namespace. X11 becomes the prefix of the test names.
INSTANTIATE_TYPED_TEST_SUITE_P(X11, EventSystemBehaviour, X11Harness);
}  // namespace eventsystemtest

namespace {

// Gives each test a server and an event system of its own, so a grab, a held key or a changed
// layout cannot carry over into the next test.
class X11EventSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Asked separately from make() to split its two null cases: without Xvfb the test is
        // skipped, while a server that does not come up is a failure. In both cases the test body
        // does not run, so bodies may use the fixture unchecked.
        if (!XvfbDisplay::available())
            GTEST_SKIP() << "Xvfb is not installed";
        fixture = X11Fixture::make();
        ASSERT_TRUE(fixture) << "Xvfb or the event system did not come up";
    }
    X11EventSystem& system() { return *fixture->system; }
    std::unique_ptr<X11Fixture> fixture;
};

// These are virtual key codes, not X keycodes. Where a test talks to the server itself they go
// through KeyCodeMap in two steps, first to an evdev code and from there to an X keycode. Note
// that 0 is a real key here and does not mean "no key".
constexpr uint16_t keyA = 0, keyS = 1;

// Plays the same five inputs twice: key down, key up, a move, button down, button up. The tap has
// recorded 5 events after the exclusive pass and 10 after the open one, while the window has
// nothing from the first pass.
TEST_F(X11EventSystemTest, AnAppWindowSeesNothingWhileATapIsExclusiveAndEverythingAfter) {
    AppWindow app(fixture->server->name());
    RecordingTap tap(system(), EventTapOptions::defaultTap);
    ASSERT_TRUE(tap.port);
    auto playAll = [&] {
        fixture->play(keyEvent(InputEventType::keyDown, keyA));
        fixture->play(keyEvent(InputEventType::keyUp, keyA));
        fixture->hardware->moveBy(7, 3);
        fixture->hardware->button(1, true);
        fixture->hardware->button(1, false);
        fixture->hardware->roundTrip();
    };
    tap.port->setExclusive(true);
    fixture->settle();
    // Asserted before playing: without the grab in place the keys would go to the window, and the
    // zeros below would not be a test of exclusivity.
    ASSERT_TRUE(system().isGrabbed());
    playAll();
    // Absence cannot be waited for, so the tap's fifth event serves as the mark after which the
    // window's counts are read.
    ASSERT_TRUE(tap.seen.waitForCount(5));
    EXPECT_EQ(app.count(XCB_KEY_PRESS), 0u);
    EXPECT_EQ(app.count(XCB_BUTTON_PRESS), 0u);
    EXPECT_EQ(app.count(XCB_MOTION_NOTIFY), 0u);

    tap.port->setExclusive(false);
    fixture->settle();
    EXPECT_FALSE(system().isGrabbed());
    playAll();
    ASSERT_TRUE(tap.seen.waitForCount(10));
    // The window's counts run on from the first pass, so one key press and one button press are
    // exactly the share of the second. Motion just has to be present.
    EXPECT_TRUE(app.waitFor([](auto& counts) {
        return counts[XCB_KEY_PRESS] == 1 && counts[XCB_BUTTON_PRESS] == 1 && counts[XCB_MOTION_NOTIFY] >= 1;
    }));
    // Both releases were played in each pass, the grabbed one included, so the tracked state has
    // to be back to up.
    EXPECT_FALSE(system().keyIsDown(keyA));
    EXPECT_FALSE(system().buttonIsDown(0));
}

// A crossing makes the tap exclusive from inside its own callback, while the reader waits on it, so
// the grab can only follow. Keys pressed in between reach the focused window; the tap must not see
// those presses as swallowed ones (it would forward them too), and once the grab holds only the tap
// gets them.
TEST_F(X11EventSystemTest, KeysTypedBeforeTheGrabHoldsReachOnlyTheAppAndLaterOnesOnlyTheTap) {
    AppWindow app(fixture->server->name());
    // Before the tap, so they outlive a callback still running when an assertion ends the test.
    std::promise<void> crossed, typed;
    // Two signals in opposite directions: crossed tells the test that the callback has asked for
    // exclusivity, typed lets the callback return once the keys of the gap are in.
    auto typedInGap = typed.get_future();
    // Used by the tap's callback alone, so a plain bool will do. The exchange below makes the
    // first event the one that blocks and lets later ones straight through.
    bool first = true;
    RecordingTap tap(system(), EventTapOptions::defaultTap, keyMask);
    ASSERT_TRUE(tap.port);
    tap.remove = [&](const InputEvent&) {
        if (std::exchange(first, false)) {
            tap.port->setExclusive(true);
            crossed.set_value();
            // The wait is bounded, so a test that ends early in the gap does not leave the
            // callback blocked for good.
            typedInGap.wait_for(std::chrono::seconds(5));
        }
        // Nothing is removed, so the first press goes on to the window and is one of the three
        // counted there.
        return false;
    };
    fixture->play(keyEvent(InputEventType::keyDown, keyS));
    ASSERT_EQ(crossed.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // In the gap: a keyboard key, then another client's XTest key (a typing tool).
    auto* other = fixture->hardware->connection();
    // These keys go straight to the hardware and not through play(), whose sync would call on the
    // system while its reader is held in the callback. This first one releases the S pressed
    // above, so the gap has three releases but two presses.
    fixture->hardware->key(keyS, false);
    fixture->hardware->key(keyA, true);
    fixture->hardware->key(keyA, false);
    const auto keycodeS = *KeyCodeMap::xKeycodeForEvdev(*KeyCodeMap::evdevForVirtualKey(keyS));
    xcb_test_fake_input(other, XCB_KEY_PRESS, keycodeS, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(other, XCB_KEY_RELEASE, keycodeS, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // Sends the requests and waits for the server, so the keys of the gap have been processed
    // before the callback is let go and the grab can follow.
    fixture->hardware->roundTrip();
    typed.set_value();
    fixture->settle();
    ASSERT_TRUE(system().isGrabbed());
    EXPECT_EQ(app.count(XCB_KEY_PRESS), 3u) << "the first key and both keys of the gap were typed here";

    fixture->play(keyEvent(InputEventType::keyDown, keyA));
    fixture->play(keyEvent(InputEventType::keyUp, keyA));
    // The reader hands an exclusive tap its events without waiting for the callback, so a sync only
    // says they are on the tap's loop. Every release reaches the tap, in order: once the fourth (the
    // three of the gap, then this one) is in, so is everything played before it.
    ASSERT_TRUE(tap.seen.waitFor([](const std::vector<InputEvent>& events) {
        return std::count_if(events.begin(), events.end(), [](const InputEvent& e) {
                   return e.type() == InputEventType::keyUp;
               }) >= 4;
    })) << "the tap never saw the release played after the grab";
    // The list ends with the release of A played under the grab, which shows that nothing from the
    // gap came in after it.
    EXPECT_EQ(tap.keycodes().back(), keyA);
    std::vector<uint16_t> tappedDowns;
    for (const auto& e : tap.seen.values())
        if (e.type() == InputEventType::keyDown)
            tappedDowns.push_back(static_cast<uint16_t>(e.integerField(InputEventField::keyboardKeycode)));
    EXPECT_EQ(tappedDowns, (std::vector<uint16_t>{keyS, keyA}))
        << "the first press, then only the one the grab stopped";
    EXPECT_EQ(app.count(XCB_KEY_PRESS), 3u);
}

// Ten moves of (3, -2) have to add up to (30, -20) in the deltas while the location stays at the
// warp point. Movement worked out from cursor positions would come to zero here, so the deltas
// have to come from the device's motion.
TEST_F(X11EventSystemTest, ADecoupledCursorStaysThroughTenMovesWhileTheTapGetsTheirDeltas) {
    RecordingTap tap(system(), EventTapOptions::listenOnly, eventMaskBit(5));
    ASSERT_TRUE(tap.port);
    // The warp comes before the association is cut, since the cursor is to stay where it is at
    // that moment; the locations below are compared with this point.
    system().warpCursor({500, 400});
    system().setCursorAssociated(false);
    fixture->settle();
    // The moves go out back to back with a single round trip at the end, so the wait for ten
    // events also shows that they are not merged into fewer.
    for (int i = 0; i < 10; ++i)
        fixture->hardware->moveBy(3, -2);
    fixture->hardware->roundTrip();
    ASSERT_TRUE(tap.seen.waitForCount(10));
    int64_t dx = 0, dy = 0;
    for (const auto& e : tap.seen.values()) {
        dx += e.integerField(InputEventField::mouseDeltaX);
        dy += e.integerField(InputEventField::mouseDeltaY);
        EXPECT_EQ(e.location(), (InputEventLocation{500, 400}));
    }
    EXPECT_EQ(dx, 30);
    EXPECT_EQ(dy, -20);
    EXPECT_EQ(system().cursorLocation(), (InputEventLocation{500, 400}));
}

// Another client's XTest motion (a typing tool, a remote-desktop server) is the user's: absolute or
// relative, each move carries the movement it made, a push against the screen edge included, and
// comes unmarked, so it can cross a seam like a device's.
TEST_F(X11EventSystemTest, AnotherClientsXTestMotionCarriesItsMovementWhetherAbsoluteOrRelative) {
    RecordingTap tap(system(), EventTapOptions::listenOnly, eventMaskBit(5));
    ASSERT_TRUE(tap.port);
    system().warpCursor({500, 400});
    fixture->settle();
    auto* other = fixture->hardware->connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    // x and y are what is sent, a target or an offset depending on relative. dx and dy are the
    // movement the event has to carry, and at is where the cursor is afterwards.
    struct Row {
        const char* name;
        bool relative;
        int16_t x, y;
        int64_t dx, dy;
        InputEventLocation at;
    };
    // The order of the rows matters: from the second on, each starts where the one before ended.
    // From (500, 400) the target (520, 390) makes a movement of (20, -10), and the offset (7, 5)
    // then leads to (527, 395). On a screen 3840 wide, x = 3839 is the last column, so the push of
    // 15 leaves the cursor in place and still has to be reported as 15.
    const Row rows[] = {
        {"a target", false, 520, 390, 20, -10, {520, 390}},
        {"a relative move", true, 7, 5, 7, 5, {527, 395}},
        {"a relative move back", true, -27, -95, -27, -95, {500, 300}},
        {"a target at the right edge", false, 3839, 300, 3339, 0, {3839, 300}},
        {"a relative push at the edge", true, 15, 0, 15, 0, {3839, 300}},
        {"a target back from the edge", false, 3800, 310, -39, 10, {3800, 310}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Taken before the move, so the wait is for this row's own event, and the last check of
        // the loop shows that the row made one event and not two.
        const size_t before = tap.seen.size();
        // For motion, XTest reads the detail as 1 for relative and 0 for absolute. An absolute
        // target is taken against the named root window; a relative one needs no window.
        xcb_test_fake_input(other, XCB_MOTION_NOTIFY, row.relative ? 1 : 0, XCB_CURRENT_TIME,
                            row.relative ? XCB_NONE : root, row.x, row.y, 0);
        fixture->hardware->roundTrip();
        ASSERT_TRUE(tap.seen.waitForCount(before + 1));
        const auto e = tap.seen.values().back();
        EXPECT_EQ(e.integerField(InputEventField::mouseDeltaX), row.dx);
        EXPECT_EQ(e.integerField(InputEventField::mouseDeltaY), row.dy);
        EXPECT_EQ(e.location(), row.at);
        EXPECT_FALSE(e.hasField(rawValue(InputEventField::sourceUserData)));
        EXPECT_EQ(tap.seen.size(), before + 1);
    }
}

// An XTest request has no room for a process ID or user data, so the system has to match what the
// server sends back with what it posted. The same key from another client has no such match and
// comes back bare.
TEST_F(X11EventSystemTest, OurPostsReturnMarkedAndAnotherClientsXTestKeyReturnsUnmarked) {
    RecordingTap tap(system(), EventTapOptions::listenOnly);
    ASSERT_TRUE(tap.port);
    // Takes the event by value and returns the changed copy. The two values are looked for again
    // in the events that come back.
    auto marked = [](InputEvent e) {
        e.setIntegerField(InputEventField::sourceUnixProcessID, 777);
        e.setIntegerField(InputEventField::sourceUserData, 0x5EED);
        return e;
    };
    system().post(EventTapLocation::hid, marked(keyEvent(InputEventType::keyDown, keyS)));
    system().post(EventTapLocation::hid, marked(keyEvent(InputEventType::keyUp, keyS)));
    auto click = InputEvent::makeMouseEvent(InputEventType::rightMouseDown, {120, 80}, 1);
    system().post(EventTapLocation::hid, marked(*click));
    auto release = InputEvent::makeMouseEvent(InputEventType::rightMouseUp, {120, 80}, 1);
    system().post(EventTapLocation::hid, marked(*release));
    // The last event posted serves as the mark: once the button release is in, what was posted
    // before it is in as well.
    ASSERT_TRUE(tap.seen.waitFor([](const auto& events) {
        return !events.empty() && events.back().type() == InputEventType::rightMouseUp;
    }));
    size_t keys = 0, buttons = 0;
    for (const auto& e : tap.seen.values()) {
        SCOPED_TRACE(rawValue(e.type()));
        EXPECT_EQ(e.integerField(InputEventField::sourceUnixProcessID), 777);
        EXPECT_EQ(e.integerField(InputEventField::sourceUserData), 0x5EED);
        keys += e.type() == InputEventType::keyDown || e.type() == InputEventType::keyUp;
        buttons += e.type() == InputEventType::rightMouseDown || e.type() == InputEventType::rightMouseUp;
    }
    EXPECT_EQ(keys, 2u);
    EXPECT_EQ(buttons, 2u);
    // Index 2 is the first event after the key's press and release. The cursor check shows that
    // posting a click also moves the pointer to the click's location.
    EXPECT_EQ(tap.seen.values()[2].location(), (InputEventLocation{120, 80}));
    EXPECT_EQ(system().cursorLocation(), (InputEventLocation{120, 80}));

    // Another client's XTest key: same XTEST source device, no record of ours.
    const size_t before = tap.seen.size();
    auto* other = fixture->hardware->connection();
    const auto keycode = *KeyCodeMap::xKeycodeForEvdev(*KeyCodeMap::evdevForVirtualKey(keyS));
    xcb_test_fake_input(other, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(other, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    fixture->hardware->roundTrip();
    ASSERT_TRUE(tap.seen.waitForCount(before + 2));
    // Starts at before, so our own posts, which do carry the marks, are left out.
    for (size_t i = before; i < before + 2; ++i) {
        const auto e = tap.seen.values()[i];
        EXPECT_EQ(e.integerField(InputEventField::keyboardKeycode), keyS);
        EXPECT_FALSE(e.hasField(rawValue(InputEventField::sourceUnixProcessID)));
        EXPECT_FALSE(e.hasField(rawValue(InputEventField::sourceUserData)));
    }
    EXPECT_FALSE(system().keyIsDown(keyS)) << "synthetic keys are no physical state";
}

// A desktop that keeps a shortcut for itself (its own passive grab) keeps that combo from us: it is
// reported as held elsewhere once the reservation has been tried, and the others are not.
TEST_F(X11EventSystemTest, AComboAnotherProgramGrabsIsReportedAsHeldElsewhere) {
    constexpr uint16_t keyJ = 38, keyL = 37;
    auto* desktop = fixture->hardware->connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(desktop)).data->root;
    const auto keycodeJ = *KeyCodeMap::xKeycodeForEvdev(*KeyCodeMap::evdevForVirtualKey(keyJ));
    // The checked request together with xcb_request_check gives null on success and the error
    // otherwise. With the plain form a refusal would turn up later among the connection's events,
    // and the test would go on without the grab it is about.
    auto* grabbed = xcb_request_check(desktop, xcb_grab_key_checked(desktop, 1, root, XCB_MOD_MASK_4, keycodeJ,
                                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    ASSERT_EQ(grabbed, nullptr) << "the desktop's grab was refused";
    // Command is Mod4 on this server: superJ is the very combo just grabbed with XCB_MOD_MASK_4,
    // while superL is free and must not be reported.
    const KeyCombo superJ{keyJ, InputEventFlags::command}, superL{keyL, InputEventFlags::command};
    system().reserveKeyCombos({superJ, superL});
    // No sync stands between the two calls, so the list already has to reflect the reservation
    // just asked for.
    EXPECT_EQ(system().keyCombosHeldElsewhere(), (std::vector<KeyCombo>{superJ}));
    // Given up by the desktop and reserved again, it is ours.
    xcb_ungrab_key(desktop, keycodeJ, root, XCB_MOD_MASK_4);
    // The ungrab goes out on the desktop's connection and the next reservation on the system's.
    // The server promises no order between two connections, so this makes sure the old grab is
    // gone first.
    fixture->hardware->roundTrip();
    system().reserveKeyCombos({superJ, superL});
    EXPECT_TRUE(system().keyCombosHeldElsewhere().empty());
}

// The first event has to be a plain press with the repeat field at 0; at least three with the
// field at 1 have to follow while the key stays down.
TEST_F(X11EventSystemTest, AKeyHeldWhileExclusiveRepeatsWithTheRepeatField) {
    RecordingTap tap(system(), EventTapOptions::defaultTap, keyMask);
    ASSERT_TRUE(tap.port);
    tap.port->setExclusive(true);
    fixture->settle();
    ASSERT_TRUE(system().isGrabbed());
    // The test servers start without auto-repeat; this test is about it.
    const uint32_t repeatOn = XCB_AUTO_REPEAT_MODE_ON;
    // Auto-repeat is state of the server and not of one client, so setting it from the hardware's
    // connection also affects the keys the grab delivers.
    xcb_change_keyboard_control(fixture->hardware->connection(), XCB_KB_AUTO_REPEAT_MODE, &repeatOn);
    fixture->hardware->key(keyA, true);
    fixture->hardware->roundTrip();
    // The result is kept until the key is up and the repeat is off again, so a failure leaves no
    // repeating key behind.
    const bool repeated = tap.seen.waitFor(
        [](const auto& events) {
            size_t repeats = 0;
            for (const auto& e : events)
                repeats += e.integerField(InputEventField::keyboardAutorepeat) == 1;
            return repeats >= 3;
        },
        std::chrono::milliseconds(3000));
    fixture->hardware->key(keyA, false);
    const uint32_t repeatOff = XCB_AUTO_REPEAT_MODE_OFF;
    xcb_change_keyboard_control(fixture->hardware->connection(), XCB_KB_AUTO_REPEAT_MODE, &repeatOff);
    fixture->hardware->roundTrip();
    EXPECT_TRUE(repeated);
    const auto first = tap.seen.values().front();
    EXPECT_EQ(first.type(), InputEventType::keyDown);
    EXPECT_EQ(first.integerField(InputEventField::keyboardAutorepeat), 0);
}

// Control comes home from a peer that is gone while a key and a button are held: the grab stays, so
// the key's repeats and both releases, and whatever else comes before the last of them is up, reach
// the tap and not the focused window; then the window has its keyboard and pointer again.
TEST_F(X11EventSystemTest, WhatIsHeldWhenAskedReachesNoWindowUntilItIsAllLetGo) {
    AppWindow app(fixture->server->name());
    RecordingTap tap(system(), EventTapOptions::defaultTap, keyMask);
    ASSERT_TRUE(tap.port);
    tap.port->setExclusive(true);
    fixture->settle();
    ASSERT_TRUE(system().isGrabbed());
    const uint32_t repeatOn = XCB_AUTO_REPEAT_MODE_ON;
    xcb_change_keyboard_control(fixture->hardware->connection(), XCB_KB_AUTO_REPEAT_MODE, &repeatOn);
    fixture->hardware->key(keyA, true);
    fixture->hardware->button(1, true);
    fixture->hardware->roundTrip();
    // Once the tap has the key, the system has read its press, so the hold below starts from known
    // state. A press still unread is the case of the next test.
    ASSERT_TRUE(tap.sawKey(keyA));

    // Asked before exclusivity is given up: in the other order the grab could end at once, and the
    // key's repeats would go to the window.
    system().keepHeldInputUntilReleased();
    tap.port->setExclusive(false);
    fixture->settle();
    EXPECT_TRUE(system().isGrabbed()) << "the grab lapsed with the key still down";
    // Marks off the events so far, so the repeats counted below came in after the tap stopped
    // being exclusive.
    const size_t before = tap.seen.values().size();
    // The start index is captured by value because the inner lambda is used after this one has
    // returned.
    auto repeatsSince = [](size_t from) {
        return [from](const std::vector<InputEvent>& events) {
            size_t repeats = 0;
            for (size_t i = from; i < events.size(); ++i)
                repeats += events[i].integerField(InputEventField::keyboardAutorepeat) == 1;
            return repeats >= 3;
        };
    };
    const bool repeated = tap.seen.waitFor(repeatsSince(before), std::chrono::milliseconds(3000));
    // The key is up but the button is not: a key typed meanwhile is still the grab's.
    fixture->hardware->key(keyA, false);
    fixture->hardware->key(keyS, true);
    fixture->hardware->key(keyS, false);
    fixture->hardware->roundTrip();
    fixture->settle();
    // Sampled between the two releases: A is up and S has come and gone, so at this point the
    // button alone can be what keeps the grab.
    const bool heldByTheButton = system().isGrabbed();
    fixture->hardware->button(1, false);
    const uint32_t repeatOff = XCB_AUTO_REPEAT_MODE_OFF;
    xcb_change_keyboard_control(fixture->hardware->connection(), XCB_KB_AUTO_REPEAT_MODE, &repeatOff);
    fixture->hardware->roundTrip();
    fixture->settle();
    EXPECT_TRUE(repeated) << "the held key did not repeat";
    EXPECT_TRUE(heldByTheButton) << "the grab ended before the held button was let go";
    EXPECT_FALSE(system().isGrabbed()) << "the grab outlived what was held";
    // Read after the grab has ended, so the counts cover the first press, the repeats, the S typed
    // in between and both releases. The copy is const, and a type the window did not get may have
    // no entry, hence the lookup with count() before at().
    const auto counts = app.counts();
    for (const uint8_t type : {XCB_KEY_PRESS, XCB_KEY_RELEASE, XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE})
        EXPECT_EQ(counts.count(type) ? counts.at(type) : 0u, 0u) << "event type " << int(type);

    // Shows that the window does get input once the grab is gone; otherwise the zeros above could
    // come from a window that receives nothing at all.
    fixture->play(keyEvent(InputEventType::keyDown, keyS));
    fixture->play(keyEvent(InputEventType::keyUp, keyS));
    EXPECT_TRUE(app.waitFor([](auto& counts) { return counts[XCB_KEY_RELEASE] == 1; }));
    // One S is expected, the one just played. The S typed under the grab would show up as a second
    // entry.
    EXPECT_EQ(app.pressedKeycodes(), (std::vector<uint8_t>{*KeyCodeMap::xKeycodeForEvdev(
                                         *KeyCodeMap::evdevForVirtualKey(keyS))}));
}

// A button pressed just before held input is kept counts even while the reader has not read it yet:
// a tap at the head keeps the reader in its callback while the button goes down and the hold is
// asked, so the ask is run before the press is read.
TEST_F(X11EventSystemTest, APressStillUnreadWhenHeldInputIsKeptIsHeldToo) {
    // Before the taps, so they outlive a callback still running when an assertion ends the test.
    std::promise<void> entered, asked;
    auto askedFuture = asked.get_future();
    std::atomic<bool> first{true};
    RecordingTap exclusiveTap(system(), EventTapOptions::defaultTap, keyMask);
    // A second tap is needed because the reader does not wait for the callback of an exclusive
    // one. This tap is not exclusive, so its callback can hold the reader up.
    RecordingTap head(system(), EventTapOptions::defaultTap, keyMask);
    ASSERT_TRUE(exclusiveTap.port && head.port);
    head.remove = [&](const InputEvent&) {
        if (first.exchange(false)) {
            entered.set_value();
            askedFuture.wait_for(std::chrono::seconds(5));
        }
        return false;
    };
    exclusiveTap.port->setExclusive(true);
    fixture->settle();
    ASSERT_TRUE(system().isGrabbed());
    fixture->hardware->key(keyA, true);
    fixture->hardware->roundTrip();
    // From here until asked is set, the reader sits in the callback and reads nothing more.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    fixture->hardware->button(1, true);
    fixture->hardware->roundTrip();
    system().keepHeldInputUntilReleased();
    exclusiveTap.port->setExclusive(false);
    // Set after both calls above, so the hold and the end of exclusivity are asked for while the
    // button's press is still waiting to be read.
    asked.set_value();

    // The key goes first, which leaves the grab resting on the button alone, the one whose press
    // was unread when the hold was asked.
    fixture->hardware->key(keyA, false);
    fixture->hardware->roundTrip();
    fixture->settle();
    EXPECT_TRUE(system().isGrabbed()) << "the hold ended with the button still down";
    fixture->hardware->button(1, false);
    fixture->hardware->roundTrip();
    fixture->settle();
    EXPECT_FALSE(system().isGrabbed()) << "the grab outlived what was held";
}

TEST_F(X11EventSystemTest, AReservedComboIsConsumedWhenTheTapRemovesItAndReachesTheAppWhenPassed) {
    constexpr uint16_t space = 49;
    const uint64_t combo = InputEventFlags::command | InputEventFlags::control;
    const uint8_t spaceKeycode = *KeyCodeMap::xKeycodeForEvdev(*KeyCodeMap::evdevForVirtualKey(space));
    AppWindow app(fixture->server->name());
    // The tap is not made exclusive in this test, so it is the reservation that allows the combo
    // to be kept from the window.
    system().reserveKeyCombos({KeyCombo{space, combo}});
    RecordingTap tap(system(), EventTapOptions::defaultTap, keyMask);
    ASSERT_TRUE(tap.port);
    // Read by the tap's thread, which may still be on the last release when the test changes it.
    std::atomic<bool> removeIt{true};
    // Just the press is answered with a removal and the release is passed on. The tap records both
    // either way, which gives two events a round: 2 after the first and 4 after the second.
    tap.remove = [&](const InputEvent& e) { return removeIt && e.type() == InputEventType::keyDown; };
    auto press = [&] {
        fixture->play(keyEvent(InputEventType::keyDown, space, combo));
        fixture->play(keyEvent(InputEventType::keyUp, space, combo));
        // Lets go of the modifiers that play() leaves held, so that the second round presses them
        // anew.
        fixture->hardware->alignModifiers(0);
        fixture->hardware->roundTrip();
    };
    press();
    ASSERT_TRUE(tap.seen.waitForCount(2));
    EXPECT_EQ(tap.keycodes(), (std::vector<uint16_t>{space, space}));
    // Masked with the combo, so further flags on the event do not upset the comparison.
    EXPECT_EQ(tap.seen.values()[0].flags() & combo, combo);
    // The reservation covers the combo and not its modifiers by themselves, so their own presses
    // do reach the window. That also proves the window was listening when the space was held back.
    const auto seenByApp = app.pressedKeycodes();
    EXPECT_EQ(std::count(seenByApp.begin(), seenByApp.end(), spaceKeycode), 0) << "the combo was consumed";
    EXPECT_GT(seenByApp.size(), 0u) << "its modifiers were not";

    removeIt = false;
    press();
    ASSERT_TRUE(tap.seen.waitForCount(4));
    // The predicate ignores the counts it is handed: they tell how many keys were pressed, but not
    // which.
    EXPECT_TRUE(app.waitFor([&](auto&) {
        const auto codes = app.pressedKeycodes();
        return std::count(codes.begin(), codes.end(), spaceKeycode) == 1;
    }));
    EXPECT_EQ(tap.keycodes(), (std::vector<uint16_t>{space, space, space, space})) << "each press seen once";
    // The removal was of a reserved combo, so the counter of removals without a reservation stays
    // at zero.
    EXPECT_EQ(system().unreservedRemovalCount(), 0u);
}

TEST_F(X11EventSystemTest, AGrabHeldElsewhereIsRetriedInTheBackgroundAndReportedAsSecureInput) {
    // Another client (a locker, a menu) holds the keyboard.
    auto* other = fixture->hardware->connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    // One client at a time can hold the active keyboard grab, so as long as this one stands the
    // system's own attempt is refused. A reply alone does not mean success, hence the check of its
    // status below.
    auto* grab = xcb_grab_keyboard_reply(
        other, xcb_grab_keyboard(other, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
    ASSERT_NE(grab, nullptr);
    ASSERT_EQ(grab->status, XCB_GRAB_STATUS_SUCCESS);
    std::free(grab);

    // Starts before the tap asks for exclusivity, so that the message about the retries cannot be
    // missed.
    LogCapture log;
    RecordingTap tap(system(), EventTapOptions::defaultTap, keyMask);
    ASSERT_TRUE(tap.port);
    tap.port->setExclusive(true);
    fixture->settle();
    EXPECT_FALSE(system().isGrabbed());
    EXPECT_TRUE(system().secureEventInputEnabled())
        << "from the first refusal, not after a second of retries";
    // Both loops share this point in time: the first runs until 5 seconds from now at the latest,
    // the second until 7. If the message is there after 1 second, up to 6 remain for the grab to
    // come through.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!log.contains("the grab is retried in the background") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(system().secureEventInputEnabled()) << "a refused grab is what secure input looks like here";
    EXPECT_TRUE(log.contains("the grab is retried in the background"));

    // From here on the test asks the system for nothing but its state, so the grab that follows is
    // the work of the background retry.
    xcb_ungrab_keyboard(other, XCB_CURRENT_TIME);
    fixture->hardware->roundTrip();
    while (!system().isGrabbed() && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(2))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(system().isGrabbed());
    EXPECT_FALSE(system().secureEventInputEnabled());
}

// The count is read with no sync or wait, so post() has to have counted a gesture by the time it
// returns.
TEST_F(X11EventSystemTest, GesturesArePostedNowhereAndCounted) {
    system().post(EventTapLocation::hid, InputEvent(InputEventType::magnify));
    system().post(EventTapLocation::hid, InputEvent(InputEventType::swipe));
    EXPECT_EQ(system().droppedGestureCount(), 2u);
}

TEST_F(X11EventSystemTest, AHostileScrollPostsNoMoreWheelClicksThanTheClamp) {
    RecordingTap tap(system(), EventTapOptions::listenOnly);
    ASSERT_TRUE(tap.port);
    constexpr int64_t cap = ScrollClickAccumulator::maxClicksPerEvent;
    // Builds a scroll from whole-number deltas, vertical on axis 1 and horizontal on axis 2.
    auto discrete = [](int64_t vertical, int64_t horizontal) {
        InputEvent e(InputEventType::scrollWheel);
        e.setIntegerField(InputEventField::scrollWheelDeltaAxis1, vertical);
        e.setIntegerField(InputEventField::scrollWheelDeltaAxis2, horizontal);
        return e;
    };
    // The values sit where arithmetic breaks: INT64_MIN has no positive counterpart in int64, and
    // 1e300 lies far outside its range. A clamp that negated or converted before it limited would
    // go wrong on them.
    system().post(EventTapLocation::hid, discrete(int64_t{1} << 31, 0));
    system().post(EventTapLocation::hid, discrete(INT64_MIN, INT64_MAX));
    system().post(EventTapLocation::hid, KeyCodeMap::scrollEvent(1e300, 0, true, 10));
    // A key after them: once it is back, every click posted before it is too.
    system().post(EventTapLocation::hid, keyEvent(InputEventType::keyDown, keyS));
    system().post(EventTapLocation::hid, keyEvent(InputEventType::keyUp, keyS));
    ASSERT_TRUE(tap.seen.waitFor(
        [](const auto& events) { return !events.empty() && events.back().type() == InputEventType::keyUp; }));
    int64_t up = 0, down = 0, left = 0, right = 0;
    for (const auto& e : tap.seen.values()) {
        if (e.type() != InputEventType::scrollWheel)
            continue;
        const int64_t vertical = e.integerField(InputEventField::scrollWheelDeltaAxis1);
        const int64_t horizontal = e.integerField(InputEventField::scrollWheelDeltaAxis2);
        // Positive is up on the vertical axis and left on the horizontal one. Each comparison adds
        // 0 or 1, so these are numbers of click events and not sums of deltas.
        up += vertical > 0;
        down += vertical < 0;
        left += horizontal > 0;
        right += horizontal < 0;
    }
    // Up comes from the first and the third post, each cut to the cap. Down and left both come
    // from the second, which shows that the cap holds for each axis on its own and not for their
    // sum.
    EXPECT_EQ(up, 2 * cap);
    EXPECT_EQ(down, cap);
    EXPECT_EQ(left, cap);
    EXPECT_EQ(right, 0);
}

TEST_F(X11EventSystemTest, EndingTheServerInvalidatesTheTaps) {
    RecordingTap tap(system(), EventTapOptions::listenOnly);
    ASSERT_TRUE(tap.port);
    std::promise<void> invalidated;
    // Set before the server stops, so the invalidation cannot be missed. A second set_value would
    // throw, so the test also relies on being told once.
    tap.port->setInvalidationCallback([&] { invalidated.set_value(); });
    fixture->server->stop();
    ASSERT_EQ(invalidated.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(tap.port->isValid());
    EXPECT_FALSE(system().isConnected());
    EXPECT_FALSE(system().listenEventAccessGranted());
    // Posting, warping and asking on a dead display change nothing and end nothing.
    system().post(EventTapLocation::hid, keyEvent(InputEventType::keyDown, keyA));
    system().warpCursor({10, 10});
    // A dead display answers with the origin and not with the (10, 10) just asked for.
    EXPECT_EQ(system().cursorLocation(), (InputEventLocation{0, 0}));
    EXPECT_FALSE(system().accessibilityTrusted(false));
}

// Asks the server for its key state, one bit for each of 256 keycodes: keycode 38 is byte 4, bit
// 6. Keys posted through XTest and keys of a keyboard look alike here. No reply counts as up, so
// the tests first make sure that a key reads as down before they wait for its release.
bool keyDown(xcb_connection_t* c, uint8_t keycode) {
    auto* keymap = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
    const bool down = keymap && (keymap->keys[keycode / 8] & (1u << (keycode % 8)));
    std::free(keymap);
    return down;
}

// The mask holds modifiers as well as buttons, so callers test the bit of one button and not the
// whole value. Without a reply it is 0, as if nothing were pressed.
uint16_t buttonMask(xcb_connection_t* c) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
    const uint16_t mask = pointer ? pointer->mask : 0;
    std::free(pointer);
    return mask;
}

// A copy that ended while it held a key and a button for a peer leaves them down in the server; the
// next copy to start lets them go, but not a key the user holds on the keyboard itself.
TEST_F(X11EventSystemTest, KeysAndButtonsAnEndedPosterLeftDownAreReleasedAtStartAndRealOnesAreNot) {
    auto* c = fixture->hardware->connection();
    const uint8_t posted = *KeyCodeMap::xKeycodeForEvdev(*KeyCodeMap::evdevForVirtualKey(keyA));
    const uint8_t real = *KeyCodeMap::xKeycodeForEvdev(*KeyCodeMap::evdevForVirtualKey(keyS));
    {
        // A connection of its own plays the copy that ended: what is pressed through XTest stays
        // down when the client that pressed it disconnects.
        xcb_connection_t* poster = xcb_connect(fixture->server->name().c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(poster), 0);
        xcb_test_fake_input(poster, XCB_KEY_PRESS, posted, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(poster, XCB_BUTTON_PRESS, 3, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        // The reply itself is of no interest. Waiting for it sends the requests and shows that the
        // server has handled both presses before the connection closes.
        std::free(xcb_get_input_focus_reply(poster, xcb_get_input_focus(poster), nullptr));
        xcb_disconnect(poster);
    }
    // S is pressed on the hardware. The keymap shows it down just like the posted key, so the
    // system has to tell the two apart by the device they come from.
    fixture->hardware->key(keyS, true);
    fixture->hardware->roundTrip();
    // Both have to be down before the next system opens, or the wait for a release would pass
    // without one.
    ASSERT_TRUE(keyDown(c, posted) && keyDown(c, real));
    ASSERT_NE(buttonMask(c) & XCB_BUTTON_MASK_3, 0);

    // The fixture's own system was opened before these presses, so it is the start of this second
    // one that has to release them.
    auto next = X11EventSystem::open({fixture->server->name(), nullptr});
    ASSERT_TRUE(next);
    EXPECT_TRUE(ferrovel::testsupport::waitFor(
        [&] { return !keyDown(c, posted) && (buttonMask(c) & XCB_BUTTON_MASK_3) == 0; }))
        << "the posted key or button is still down";
    // Checked after a sync, so that a wrongful release of S made during the start would have
    // reached the server by now.
    EXPECT_TRUE(next->sync());
    fixture->hardware->roundTrip();
    EXPECT_TRUE(keyDown(c, real)) << "a key held on the keyboard itself was released";
    fixture->hardware->key(keyS, false);
}

// A program that ends while it holds a posted key and button for a peer, killed or in order, leaves
// neither down in the server, nor a process of its own behind.
TEST(X11EventSystem, WhatAProgramPostedIsLetGoWhenItEndsInAnyWay) {
    if (!XvfbDisplay::available())
        GTEST_SKIP() << "Xvfb is not installed";
    // This test has a server of its own and no X11Fixture, so this process forks without an event
    // system, and its threads, of its own.
    auto server = XvfbDisplay::start();
    ASSERT_TRUE(server);
    X11Hardware watcher(server->name());
    ASSERT_TRUE(watcher.ready());
    auto* c = watcher.connection();
    const uint8_t posted = *KeyCodeMap::xKeycodeForEvdev(*KeyCodeMap::evdevForVirtualKey(keyA));
    // Orphans of the program come to this process, which reaps them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Ending {
        const char* name;
        bool killed;
    };
    for (const Ending ending : {Ending{"killed", true}, Ending{"in order", false}}) {
        SCOPED_TRACE(ending.name);
        // On ready the program reports whether its system opened; on go it waits for its end.
        // Nothing is written to go: closing its write end gives the program's read an end of file,
        // which is the order to finish.
        int ready[2], go[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        const pid_t program = ::fork();
        ASSERT_GE(program, 0);
        // The child first closes the pipe ends it does not use. With its own copy of go[1] still
        // open, its read could not see the end of file.
        if (program == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            // Opened after the fork, so the connection and the threads belong to the child.
            auto system = X11EventSystem::open({server->name(), nullptr});
            if (system) {
                system->post(EventTapLocation::hid, keyEvent(InputEventType::keyDown, keyA));
                InputEvent click(InputEventType::leftMouseDown);
                click.setLocation({20, 20});
                system->post(EventTapLocation::hid, click);
                system->sync();
            }
            // Sent even when the open failed, so the parent learns of it at once and does not have
            // to sit out its poll.
            const char up = system ? 1 : 0;
            [[maybe_unused]] auto n = ::write(ready[1], &up, 1);
            char byte;
            [[maybe_unused]] auto m = ::read(go[0], &byte, 1);  // until killed, or told to end
            // An orderly end means the system's destructor runs. It has to be called for here,
            // because _exit skips destructors as well as the exit handlers inherited from the test
            // program.
            system.reset();
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        char up = 0;
        // The poll puts a limit on the wait: a program that hangs while opening fails the test
        // after ten seconds, where a bare read would block.
        pollfd p{ready[0], POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 10'000), 0);
        ASSERT_EQ(::read(ready[0], &up, 1), 1);
        ::close(ready[0]);
        ASSERT_EQ(up, 1) << "the program's event system did not open";
        ASSERT_TRUE(ferrovel::testsupport::waitFor(
            [&] { return keyDown(c, posted) && (buttonMask(c) & XCB_BUTTON_MASK_1) != 0; }));
        // The program's own children: its guardian.
        std::vector<pid_t> helpers;
        {
            // Read while the program is alive, since its children get another parent once it ends.
            // The kernel keeps this list by thread; the path names the main thread, whose ID
            // equals the process ID, so a child forked from another thread would not be in it.
            std::ifstream children("/proc/" + std::to_string(program) + "/task/" + std::to_string(program) +
                                   "/children");
            for (pid_t pid; children >> pid;)
                helpers.push_back(pid);
        }
        EXPECT_FALSE(helpers.empty()) << "nothing stands by to let go of what the program posts";
        // A pidfd goes on naming the same process even if its number is used again, and it polls
        // as readable once that process has ended. That is why the handles are opened before the
        // program is told to end.
        std::vector<int> handles;
        for (pid_t pid : helpers)
            handles.push_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

        // Taken before the kill or the close, so the time printed includes the program's own end.
        // It is reported and not checked.
        const auto ended = std::chrono::steady_clock::now();
        if (ending.killed)
            ::kill(program, SIGKILL);
        else
            ::close(go[1]);
        int status = 0;
        ::waitpid(program, &status, 0);
        EXPECT_TRUE(ferrovel::testsupport::waitFor(
            [&] { return !keyDown(c, posted) && (buttonMask(c) & XCB_BUTTON_MASK_1) == 0; }))
            << "the posted key or button is still down";
        const auto released = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - ended);
        std::cout << "released " << released.count() << " ms after the program ended " << ending.name << "\n";
        for (size_t i = 0; i < helpers.size(); ++i) {
            pollfd gone{handles[i], POLLIN, 0};
            // A negative handle means that pidfd_open failed and there is nothing to wait on.
            // Otherwise the helper has five seconds to end.
            EXPECT_EQ(handles[i] < 0 || ::poll(&gone, 1, 5'000) > 0, true) << "a helper outlived the program";
            if (handles[i] >= 0)
                ::close(handles[i]);
            // After the kill the helpers have lost their parent and fall to this process, where
            // they would stay as zombies unless reaped. WNOHANG keeps one that has not ended from
            // blocking the test.
            if (ending.killed)
                ::waitpid(helpers[i], nullptr, WNOHANG);
        }
        // In the orderly round this end was closed above as the signal to finish; after a kill it
        // is still open.
        if (ending.killed)
            ::close(go[1]);
        // Nothing the program held is left to the next round.
        xcb_test_fake_input(c, XCB_KEY_RELEASE, posted, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        watcher.roundTrip();
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The 0 asks the server to create the name if it does not exist yet, so on one server the same
// name gives the same number. Without a reply the result is XCB_ATOM_NONE.
xcb_atom_t atom(X11Fixture& fixture, const char* name) {
    auto* c = fixture.hardware->connection();
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return result;
}

TEST_F(X11EventSystemTest, MonitorsBecomeDisplaysPlacedAroundThePrimary) {
    using Info = EventSystem::DisplayInfo;
    // The IDs have to be real atoms, since the monitors are named by them; two different names
    // give two different IDs.
    const uint32_t left = atom(*fixture, "FERROVEL_LEFT"), right = atom(*fixture, "FERROVEL_RIGHT");
    const Info leftHalf{left, 0, 0, 960, 1080, std::nullopt, 0, true};
    const Info rightHalf{right, 960, 0, 960, 1080, std::nullopt, 0, true};
    fixture->setDisplays({leftHalf, rightHalf});
    EXPECT_EQ(system().activeDisplayList(), (std::vector<uint32_t>{left, right}));
    EXPECT_EQ(system().displayBounds(left), (std::array<double, 4>{0, 0, 960, 1080}));
    EXPECT_EQ(system().displayBounds(right), (std::array<double, 4>{960, 0, 960, 1080}));
    EXPECT_EQ(system().displayMode(right), (EventSystem::DisplayMode{960, 960}));

    // The primary holds the origin; points and root pixels differ by its place.
    fixture->setDisplays({leftHalf, rightHalf}, 1);
    // The right monitor starts at root x = 960, so with it as primary a point is the root pixel
    // minus 960: the left one moves to -960 and the right one to 0.
    EXPECT_EQ(system().displayBounds(left), (std::array<double, 4>{-960, 0, 960, 1080}));
    EXPECT_EQ(system().displayBounds(right), (std::array<double, 4>{0, 0, 960, 1080}));
    system().warpCursor({-100, 50});
    auto* c = fixture->hardware->connection();
    auto* at = xcb_query_pointer_reply(c, xcb_query_pointer(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root),
                                       nullptr);
    ASSERT_NE(at, nullptr);
    // Point -100 is root pixel 960 - 100 = 860; y is unchanged because the primary's top edge is
    // at 0. The server is asked here, so this checks the real pointer and not just the system's
    // own conversion back.
    EXPECT_EQ(at->root_x, 860);
    EXPECT_EQ(at->root_y, 50);
    std::free(at);
    EXPECT_EQ(system().cursorLocation(), (InputEventLocation{-100, 50}));

    // A monitor that goes is announced as removed once the server tells of a change.
    nettest::Recorder<std::pair<uint32_t, uint32_t>> calls;
    // Registered after the earlier layout changes, so that the record starts with the removal
    // below.
    const auto token = system().registerReconfigurationCallback([&](uint32_t d, uint32_t f) { calls.add({d, f}); });
    // The index counts in the new list, where the right monitor is now 0. It was the primary
    // before and keeps its bounds, so both expected calls are about the left one: first the
    // beginning, then the removal.
    fixture->setDisplays({rightHalf}, 0);
    ASSERT_TRUE(calls.waitForCount(2));
    // The callback refers to the local recorder, so it has to be gone before the recorder is
    // destroyed at the end of the test; the system lives on until the fixture is torn down.
    system().removeReconfigurationCallback(token);
    using namespace DisplayChangeFlags;
    EXPECT_EQ(calls.values(), (std::vector<std::pair<uint32_t, uint32_t>>{{left, beginConfiguration}, {left, removed}}));
    EXPECT_EQ(system().activeDisplayList(), (std::vector<uint32_t>{right}));
}

TEST(X11EventSystem, WithoutADisplayThereIsNoSystem) {
    std::string failure;
    EXPECT_EQ(X11EventSystem::open({":9999", nullptr}, &failure), nullptr);
    // Compared word for word, so a change to the message in open() has to be made here too.
    EXPECT_EQ(failure, "the display does not open");
    EXPECT_EQ(makeDesktopEventSystem({"", "", ""}, nullptr), nullptr);
    // Naming a Wayland session beside an X display that does not open still gives null and brings
    // up no other system in its place.
    EXPECT_EQ(makeDesktopEventSystem({":9999", "wayland-0", "wayland"}, nullptr), nullptr);
}

}  // namespace

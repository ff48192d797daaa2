// The edge-crossing driver crossing between two X servers over a live pinned session.
#include <gtest/gtest.h>
#include <xcb/xtest.h>

#include "FerrovelApp/tests/EdgeCrossingDriverRig.h"
#include "FerrovelApp/tests/X11/EdgeCrossingRig.h"
#include "FerrovelApp/Model/EdgeSettings.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "platform/Foundation/Defaults.h"

using namespace ferrovel;
using namespace ferrovel::x11test;

namespace {

// These are virtual key numbers, the numbering that rig.type() and hardwareA->key() take. Windows
// record X keycodes instead, so a test must convert one to the other before it compares them.
constexpr uint16_t keyH = 4, keyE = 14, keyL = 37, keyO = 31;

// The rig's own settings: no dwell, so a push can cross at once, and 2 s for a crossing to be
// confirmed. The timeout fixture starts from the same values and shortens only the confirmation
// time.
EdgeCrossingEngine::Config driverConfig() {
    return EdgeCrossingRig::crossingConfig();
}

class EdgeCrossingDriverX11 : public ::testing::Test {
protected:
    // The order matters: start() cannot work without Xvfb, so its absence is a skip and not a
    // failure, and arrange() uses the driver that start() makes. A fatal failure here also keeps
    // gtest from running the test body.
    void SetUp() override {
        if (!XvfbDisplay::available())
            GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_TRUE(rig.start(driverConfig())) << rig.failure;
        rig.arrange();
    }
    // gtest builds a new fixture for each test, so both servers, the sessions and the driver start
    // afresh, and no pointer place, hotkey count or grab carries over from one test to the next.
    EdgeCrossingRig rig;
};

// One full round trip: approach, cross, move, type on B, return, type on A. Each stage waits for
// the state the next one relies on, because the driver, the sink and the two servers change at
// different moments.
TEST_F(EdgeCrossingDriverX11, PushedAcrossThePointerDrivesBAndPushedBackItIsHomeWithNothingHeld) {
    // A is 1280 wide, so its last column is 1279. Starting at 1270, the move of 9 below lands
    // exactly on the edge without pushing past it.
    rig.systemA->warpCursor({1270, 300});
    ASSERT_TRUE(testsupport::waitFor([&] {
        return rig.probeA->pointer() == std::pair<int, int>{1270, 300};
    }));
    // Up to A's right edge, then pushing at it: the screen edge holds the pointer, the raw deltas go on.
    rig.hardwareA->moveBy(9, 0);
    ASSERT_TRUE(testsupport::waitFor([&] {
        return rig.probeA->pointer() == std::pair<int, int>{1279, 300};
    }));
    // One push may take a while to reach the driver, so each of up to three tries waits as long as
    // 500 ms. The loop stops at the first crossing, since a further push would already move B's
    // pointer. The wait's result is dropped because the assertion after the loop decides.
    for (int i = 0; i < 3 && rig.pointerHome(); ++i) {
        rig.hardwareA->moveBy(5, 0);
        rig.hardwareA->roundTrip();
        testsupport::waitFor([&] { return !rig.pointerHome(); }, std::chrono::milliseconds(500));
    }
    ASSERT_FALSE(rig.pointerHome()) << "the pushes did not cross";
    // B's pointer enters at its left edge at the same height (top edges aligned).
    ASSERT_TRUE(testsupport::waitFor([&] {
        const auto at = rig.probeB->pointer();
        return at.first < 20 && at.second == 300;
    })) << rig.probeB->pointer().first
        << "," << rig.probeB->pointer().second;
    // The driver can be on B before A's grab is seen, so the grab has its own wait. Input sent
    // from here on is meant for B alone.
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.systemA->isGrabbed(); }));
    // Then it follows A's hardware (with the session's pointer acceleration).
    const int enteredX = rig.probeB->pointer().first;
    rig.hardwareA->moveBy(40, 30);
    rig.hardwareA->roundTrip();
    // Acceleration may lengthen the move, so the checks are lower bounds: an entry at x = 4 needs
    // x >= 44, and the entry height of 300 plus 30 gives 330.
    EXPECT_TRUE(testsupport::waitFor([&] {
        const auto at = rig.probeB->pointer();
        return at.first >= enteredX + 40 && at.second >= 330;
    })) << rig.probeB->pointer().first
        << "," << rig.probeB->pointer().second;
    EXPECT_EQ(rig.probeA->pointer(), (std::pair<int, int>{1279, 300})) << "A's cursor stays parked";

    // Clears what both windows counted during the crossing, so that the checks below see the typed
    // keys alone.
    rig.appA->reset();
    rig.appB->reset();
    rig.type({keyH, keyE, keyL, keyL, keyO});
    // Waits for releases rather than presses: type() sends press then release for each key, so the
    // fifth release is the last event of the word and the five presses are in by then.
    ASSERT_TRUE(rig.appB->waitFor([](auto& counts) { return counts[XCB_KEY_RELEASE] >= 5; }));
    const auto pressed = rig.appB->pressedKeycodes();
    ASSERT_EQ(pressed.size(), 5u) << "each key once";
    // Goes from virtual key to evdev code to X keycode. Both lookups return an optional that is
    // dereferenced unchecked, so a key passed here must be in both maps.
    auto xKey = [](uint16_t key) {
        return *platform::KeyCodeMap::xKeycodeForEvdev(*platform::KeyCodeMap::evdevForVirtualKey(key));
    };
    // Compares order as well as content. The L stands twice because it is typed twice; a dropped,
    // repeated or reordered key makes the lists differ.
    EXPECT_EQ(pressed, (std::vector<uint8_t>{xKey(keyH), xKey(keyE), xKey(keyL), xKey(keyL), xKey(keyO)}));
    EXPECT_EQ(rig.appA->count(XCB_KEY_PRESS), 0u) << "A's window saw nothing";

    // Back toward A: through B's left edge and past the return distance.
    for (int i = 0; i < 20 && !rig.pointerHome(); ++i) {
        // Steps of 10, up to 20 of them, give 200 units of leftward travel. That covers the way
        // back to B's left edge and the 15 units of returnDistance beyond it. Small steps with a
        // short wait let the loop end soon after the driver is home.
        rig.hardwareA->moveBy(-10, 0);
        rig.hardwareA->roundTrip();
        testsupport::waitFor([&] { return rig.pointerHome(); }, std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(rig.pointerHome());
    ASSERT_TRUE(testsupport::waitFor([&] { return !rig.systemA->isGrabbed(); }));
    // The keys below go in through the hardware's own connection, and X keeps no order between
    // connections. Without this round trip the O could reach the server ahead of the ungrab and
    // miss A's window.
    ASSERT_TRUE(rig.systemA->sync()) << "the server has let the grab go";
    rig.appA->reset();
    rig.type({keyO});
    EXPECT_TRUE(rig.appA->waitFor([](auto& counts) { return counts[XCB_KEY_PRESS] >= 1; }))
        << "A's window sees input again; grabbed " << rig.systemA->isGrabbed() << " swallowing "
        << rig.sinkA->isSwallowing() << " target " << rig.sinkA->activePeer().value_or("none");
    // The wait above is content with one press or more; this one rules out a second, such as the
    // same key arriving twice.
    EXPECT_EQ(rig.appA->count(XCB_KEY_PRESS), 1u);
    // Polled, since the release of the last key may still be under way. anythingDown() also
    // answers true when a query fails, so a lost server connection cannot pass for "nothing held".
    EXPECT_TRUE(testsupport::waitFor([&] {
        return !rig.probeA->anythingDown() && !rig.probeB->anythingDown();
    })) << "a key or button stayed down";
}

}  // namespace

// Another program's XTest motion (a remote-desktop server, an accessibility tool) is the user's: its
// pushes against the edge cross, and once across it drives B, absolute or relative.
TEST_F(EdgeCrossingDriverX11, AnotherProgramsXTestPushesCrossAndThenDriveB) {
    // Borrowed from the hardware object, which goes on using it, so the test must not disconnect
    // it.
    auto* tool = rig.hardwareA->connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(tool)).data->root;
    auto moveTo = [&](int16_t x, int16_t y) {
        // For XTest motion a detail of 0 means absolute: x and y are a place on the given root
        // window. The round trip makes sure the server has handled the request before the test
        // goes on.
        xcb_test_fake_input(tool, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, x, y, 0);
        rig.hardwareA->roundTrip();
    };
    auto moveBy = [&](int16_t dx, int16_t dy) {
        // A detail of 1 makes dx and dy relative to the present place, so no root window is named.
        // At the right edge the cursor cannot follow such a move, yet it still counts as a push.
        xcb_test_fake_input(tool, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE, dx, dy, 0);
        rig.hardwareA->roundTrip();
    };
    moveTo(1270, 300);
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.probeA->pointer() == std::pair<int, int>{1270, 300}; }));
    moveTo(1279, 300);
    for (int i = 0; i < 3 && rig.pointerHome(); ++i) {
        moveBy(5, 0);
        testsupport::waitFor([&] { return !rig.pointerHome(); }, std::chrono::milliseconds(500));
    }
    ASSERT_FALSE(rig.pointerHome()) << "the tool's pushes did not cross";
    ASSERT_TRUE(testsupport::waitFor([&] {
        const auto at = rig.probeB->pointer();
        return at.first < 20 && at.second == 300;
    })) << rig.probeB->pointer().first << "," << rig.probeB->pointer().second;
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.systemA->isGrabbed(); }));
    // Both coordinates are kept, so the next check measures the distance travelled from the entry
    // point: from (4, 300), a move of (40, 30) must reach at least (44, 330).
    const auto entered = rig.probeB->pointer();
    moveBy(40, 30);
    EXPECT_TRUE(testsupport::waitFor([&] {
        const auto at = rig.probeB->pointer();
        return at.first >= entered.first + 40 && at.second >= entered.second + 30;
    })) << rig.probeB->pointer().first << "," << rig.probeB->pointer().second;
    EXPECT_EQ(rig.probeA->pointer(), (std::pair<int, int>{1279, 300})) << "A's cursor stays parked";
    // Back home through B's left edge with the tool's relative moves.
    for (int i = 0; i < 20 && !rig.pointerHome(); ++i) {
        moveBy(-10, 0);
        testsupport::waitFor([&] { return rig.pointerHome(); }, std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(rig.pointerHome());
}

// The rig sets control-option-J as the jump hotkey. The test checks both halves of the rule: the
// chord fires once and its J is withheld, while J without modifiers is an ordinary key.
TEST_F(EdgeCrossingDriverX11, TheJumpComboHeldAtHomeReachesTheDriverAndNotTheWindow) {
    constexpr uint16_t keyJ = 38, controlKey = 59, optionKey = 58;
    // Lets A's server handle what systemA has already sent before keys come in over the hardware's
    // separate connection.
    ASSERT_TRUE(rig.systemA->sync());
    rig.appA->reset();
    rig.hardwareA->key(controlKey, true);
    rig.hardwareA->key(optionKey, true);
    // J goes down and up while both modifiers are held, so neither its press nor its release can
    // look like a J typed alone.
    rig.hardwareA->key(keyJ, true);
    rig.hardwareA->key(keyJ, false);
    rig.hardwareA->key(optionKey, false);
    rig.hardwareA->key(controlKey, false);
    rig.hardwareA->roundTrip();
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.jumpHotkeys.load() == 1; }));
    // Two releases are those of option and control, the last keys of the chord to go up. Once they
    // are in, a J that had leaked would already be in the recorded list.
    ASSERT_TRUE(rig.appA->waitFor([](auto& counts) { return counts[XCB_KEY_RELEASE] >= 2; }))
        << "the modifiers reach the window";
    const auto jKey =
        *platform::KeyCodeMap::xKeycodeForEvdev(*platform::KeyCodeMap::evdevForVirtualKey(keyJ));
    for (auto code : rig.appA->pressedKeycodes())
        EXPECT_NE(code, jKey) << "the combo's J reached the window";
    rig.appA->reset();
    rig.type({keyJ});
    EXPECT_TRUE(rig.appA->waitFor([](auto& counts) { return counts[XCB_KEY_PRESS] >= 1; }));
    EXPECT_EQ(rig.appA->pressedKeycodes(), (std::vector<uint8_t>{jKey})) << "J alone reaches the window";
    // Still 1 after the plain J: the hotkey needs its modifiers and has not fired again.
    EXPECT_EQ(rig.jumpHotkeys.load(), 1);
}

TEST_F(EdgeCrossingDriverX11, TheReturnComboOnBBringsThePointerHomeAndBGetsNoneOfIt) {
    constexpr uint16_t backslash = 42, controlKey = 59, optionKey = 58;
    ASSERT_TRUE(rig.crossToB(300));
    // crossToB() returns once A is grabbed, which can be before B's pointer has arrived. Waiting
    // here keeps the entry itself out of what is recorded after the reset.
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.probeB->pointer().second == 300; }))
        << rig.probeB->pointer().first << "," << rig.probeB->pointer().second;
    rig.appB->reset();
    rig.hardwareA->key(controlKey, true);
    rig.hardwareA->key(optionKey, true);
    rig.hardwareA->key(backslash, true);
    rig.hardwareA->key(backslash, false);
    rig.hardwareA->key(optionKey, false);
    rig.hardwareA->key(controlKey, false);
    rig.hardwareA->roundTrip();
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.pointerHome(); }));
    // The driver being home and the sink no longer swallowing are separate states, so each is
    // awaited.
    ASSERT_TRUE(testsupport::waitFor([&] { return !rig.sinkA->isSwallowing(); }));
    const auto backslashOnB =
        *platform::KeyCodeMap::xKeycodeForEvdev(*platform::KeyCodeMap::evdevForVirtualKey(backslash));
    for (auto code : rig.appB->pressedKeycodes())
        EXPECT_NE(code, backslashOnB) << "B got the Return key";
    // The modifiers held through the return are handed back to A, where the boundary presses them
    // again; what becomes of them there is the sink's business. B keeps nothing.
    EXPECT_TRUE(testsupport::waitFor([&] { return !rig.probeB->anythingDown(); }))
        << "a key stayed down on B";
}

// A PC keyboard has no function modifier: the registered defaults bind to Super, so a new user's
// Super+\\, Super+J and Super+L fire from the keyboard the server knows.
TEST_F(EdgeCrossingDriverX11, TheDefaultHotkeysFireWithSuperFromTheCoreKeyboard) {
    constexpr uint16_t backslash = 42, keyJ = 38, keyL = 37, superKey = 55;
    // The combos come through the registered defaults and EdgeSettings, the way they do for a user
    // who has changed nothing. They replace the control-option combos that the rig gave the
    // driver.
    platform::InMemoryDefaultsStore defaults;
    SettingsDefaults::registerInto(defaults);
    const EdgeSettings settings = EdgeSettings::read(defaults);
    rig.driver->applySettings(settings.hotkey, settings.jumpHotkey, settings.lockHotkey,
                              EdgeCrossingRig::crossingConfig(), false);
    // Brings the server up to date with systemA before the first chord; the chords travel on
    // another connection and could otherwise overtake it.
    ASSERT_TRUE(rig.systemA->sync());
    const auto chord = [&](uint16_t key) {
        rig.hardwareA->key(superKey, true);
        rig.hardwareA->key(key, true);
        rig.hardwareA->key(key, false);
        rig.hardwareA->key(superKey, false);
        rig.hardwareA->roundTrip();
    };
    chord(keyJ);
    EXPECT_TRUE(testsupport::waitFor([&] { return rig.jumpHotkeys.load() == 1; })) << "Super+J opens no switcher";
    chord(keyL);
    EXPECT_TRUE(testsupport::waitFor([&] { return rig.pointerLocks.load() == 1; })) << "Super+L locks nothing";
    // pointerLocks adds 1 for a lock and 0 for an unlock, so it stays at 1 here and cannot be
    // waited on. If the pointer stayed locked, crossToB() below would fail.
    chord(keyL);  // unlocks again, so the pointer may cross
    ASSERT_TRUE(rig.systemA->sync());

    ASSERT_TRUE(rig.crossToB(300));
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.probeB->pointer().second == 300; }));
    rig.appB->reset();
    chord(backslash);
    EXPECT_TRUE(testsupport::waitFor([&] { return rig.pointerHome(); })) << "Super+\\ brings nothing home";
    const auto backslashOnB =
        *platform::KeyCodeMap::xKeycodeForEvdev(*platform::KeyCodeMap::evdevForVirtualKey(backslash));
    for (auto code : rig.appB->pressedKeycodes())
        EXPECT_NE(code, backslashOnB) << "B got the Return key";
    EXPECT_TRUE(testsupport::waitFor([&] { return !rig.probeB->anythingDown(); })) << "a key stayed down on B";
}

class EdgeCrossingDriverX11Timeout : public ::testing::Test {
protected:
    void SetUp() override {
        if (!XvfbDisplay::available())
            GTEST_SKIP() << "Xvfb is not installed";
        EdgeCrossingEngine::Config c = driverConfig();
        // 200 ms in place of the rig's 2 s. It has to be set before start(), which hands the
        // settings to the driver as it makes it.
        c.confirmTimeoutNanos = 200'000'000;
        ASSERT_TRUE(rig.start(c)) << rig.failure;
        rig.arrange();
    }
    EdgeCrossingRig rig;
};

TEST_F(EdgeCrossingDriverX11Timeout, ACrossingTheSuspendedSessionNeverConfirmsComesHomeOnTheTick) {
    // Suspended before the push, so the driver crosses on its own account while the session gives
    // no confirmation. That leaves the driver's deadline as the way home.
    rig.macs->dialer->applyControlInput(ControlInput::suspend(4), false, ControlFeedOrigin::ordinary());
    rig.systemA->warpCursor({1279, 300});
    ASSERT_TRUE(testsupport::waitFor([&] {
        return rig.probeA->pointer() == std::pair<int, int>{1279, 300};
    }));
    rig.appB->reset();
    // The same clock that the rig gives the driver as its time source, so the times measured here
    // and the driver's deadline are comparable.
    auto& clock = *rig.macs->harness.queues->clock();
    uint64_t crossedAt = 0;
    for (int i = 0; i < 3 && rig.pointerHome(); ++i) {
        rig.hardwareA->moveBy(5, 0);
        rig.hardwareA->roundTrip();
        testsupport::waitFor([&] { return !rig.pointerHome(); }, std::chrono::milliseconds(500));
        // Written again after each push, so after the loop it holds the time noted for the push
        // that crossed.
        crossedAt = clock.uptimeNanos();
    }
    ASSERT_FALSE(rig.pointerHome()) << "the push crossed";
    // No enterRemote comes: the tick gives the crossing up and input comes home.
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.pointerHome(); }, std::chrono::seconds(3)));
    EXPECT_GE(clock.uptimeNanos() - crossedAt, 250'000'000u) << "not before the confirmation time ran out";
    ASSERT_TRUE(
        testsupport::waitFor([&] { return !rig.sinkA->isSwallowing() && !rig.systemA->isGrabbed(); }));
    ASSERT_TRUE(rig.systemA->sync());
    EXPECT_EQ(rig.probeA->pointer(), (std::pair<int, int>{1279, 300})) << "home at the parked point";
    rig.appA->reset();
    rig.type({keyO});
    EXPECT_TRUE(rig.appA->waitFor([](auto& counts) { return counts[XCB_KEY_PRESS] >= 1; }));
    // Both counts on B run from the reset before the push, so they cover the whole unconfirmed
    // crossing as well as the O typed after it.
    EXPECT_EQ(rig.appB->count(XCB_KEY_PRESS), 0u);
    EXPECT_EQ(rig.appB->count(XCB_MOTION_NOTIFY), 0u) << "B received nothing";
}

TEST_F(EdgeCrossingDriverX11, AResizeOfAWhileOnBChangesNothingUntilHomeAndTheNextCrossingUsesTheNewSize) {
    ASSERT_TRUE(rig.crossToB(300));
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.probeB->pointer().second == 300; }))
        << rig.probeB->pointer().first << "," << rig.probeB->pointer().second;

    // A's display settings shrink its screen to 1024 x 768 while the pointer is on B: its one monitor,
    // and the screen with it, so the pointer cannot leave the display.
    xcb_connection_t* settings = xcb_connect(rig.serverA->name().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(settings), 0);
    defineMonitors(settings, {{internAtom(settings, "FERROVEL_A"), 0, 0, 1024, 768}});
    xcb_randr_set_screen_size(settings, rootOf(settings), 1024, 768, 256, 192);
    // Makes sure the server has carried out both changes before the connection that asked for them
    // is closed.
    roundTrip(settings);
    xcb_disconnect(settings);
    ASSERT_TRUE(rig.systemA->sync());
    ASSERT_TRUE(testsupport::waitFor([&] {
        const Machine now = rig.topologyA->current();
        // The list of displays is tested first because it may be empty while the change is being
        // read, and the union would then say nothing about the new width.
        return !now.displays.empty() && now.localUnion().width == 1024;
    })) << "A's topology reports the new size";

    const int bx = rig.probeB->pointer().first;
    rig.hardwareA->moveBy(30, 0);
    rig.hardwareA->roundTrip();
    EXPECT_TRUE(testsupport::waitFor([&] { return rig.probeB->pointer().first >= bx + 30; }))
        << "B's pointer still follows A's hardware";
    EXPECT_FALSE(rig.pointerHome());
    EXPECT_TRUE(rig.systemA->isGrabbed());
    EXPECT_TRUE(rig.driver->withState([](EdgeCrossingDriver::State& s) {
        return s.pendingPlacementRebuild.has_value();
    })) << "the rebuild waits until home";

    // Undoes the move of 30 above, so that B's pointer is near its left edge again and the 20
    // steps of 10 in returnHome() are enough.
    rig.hardwareA->moveBy(-30, 0);
    ASSERT_TRUE(rig.returnHome());
    // A's right edge is now at 1024: pushed there, the pointer crosses to B at the same height.
    EXPECT_EQ(rig.probeA->pointer().first, 1023) << "home on A's new right edge";
    ASSERT_TRUE(testsupport::waitFor([&] {
        return rig.driver->withState(
            [](EdgeCrossingDriver::State& s) { return !s.pendingPlacementRebuild.has_value(); });
    })) << "home, the waiting rebuild is made";
    // Away from the edge first: a crossing back is not pushed on at once. The driver must have read
    // the pointer away before the push warps it back to the edge. Coming home puts A's pointer back
    // where it was parked, and on a loaded machine that warp can reach the server after this move and
    // take it back (the pointer is then at the edge again): the move is made again until it holds.
    for (int round = 0; round < 3 && !rig.driverSawPointerAtOrLeftOf(990); ++round) {
        rig.hardwareA->moveBy(-40, 0);
        rig.hardwareA->roundTrip();
        testsupport::waitFor([&] { return rig.driverSawPointerAtOrLeftOf(990); }, std::chrono::seconds(2));
    }
    ASSERT_TRUE(rig.driverSawPointerAtOrLeftOf(990))
        << "the driver has not read the move away; A's pointer is at " << rig.probeA->pointer().first;
    // The x is given because the default is widthA - 1 = 1279, which is outside the shrunken
    // screen; the warp could not get there and crossToB() would return false.
    const bool crossed = rig.crossToB(300, 1023);
    ASSERT_TRUE(crossed) << "the next crossing maps by the new size";
    EXPECT_TRUE(testsupport::waitFor([&] {
        const auto at = rig.probeB->pointer();
        return at.first < 20 && at.second == 300;
    })) << rig.probeB->pointer().first
        << "," << rig.probeB->pointer().second;
}

TEST_F(EdgeCrossingDriverX11, WithAButtonHeldAPushStaysPinnedAtTheSeamAndBGetsNothing) {
    rig.systemA->warpCursor({1279, 300});
    ASSERT_TRUE(testsupport::waitFor([&] {
        return rig.probeA->pointer() == std::pair<int, int>{1279, 300};
    }));
    const auto bBefore = rig.probeB->pointer();
    rig.appB->reset();
    rig.hardwareA->button(1, true);
    rig.hardwareA->roundTrip();
    // The press must be known to systemA before the first push. Here buttons count from 0, so X
    // button 1 is index 0.
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.systemA->buttonIsDown(0); }));
    for (int i = 0; i < 4; ++i) {
        rig.hardwareA->moveBy(8, 0);
        rig.hardwareA->roundTrip();
        // The wait is expected to run out. With no dwell configured a push could cross at once, so
        // 200 ms without a crossing on each of four pushes shows that the button holds it back.
        EXPECT_FALSE(testsupport::waitFor([&] { return !rig.pointerHome(); }, std::chrono::milliseconds(200)))
            << "push " << i << " crossed with the button held";
    }
    EXPECT_EQ(rig.probeA->pointer(), (std::pair<int, int>{1279, 300})) << "pinned at the seam";
    EXPECT_TRUE(rig.offeredSeams().empty()) << "no drag seam without a transferable drag";
    EXPECT_EQ(rig.probeB->pointer(), bBefore);
    EXPECT_EQ(rig.appB->count(XCB_MOTION_NOTIFY), 0u) << "B got nothing";
    rig.hardwareA->button(1, false);
    rig.hardwareA->roundTrip();
}

class EdgeCrossingDriverX11DragSeam : public EdgeCrossingDriverX11 {
protected:
    // Holds A's primary button, notes a transferable drag and pushes at the seam until the driver
    // offers it; the offer's token.
    std::optional<uint64_t> offerSeam() {
        // Noted before the button and the pushes, so the driver already knows of the drag when the
        // pointer meets the edge. Without it a held push just stays pinned, as the test before
        // this fixture shows.
        rig.driver->noteTransferableDrag(1, DragActivityEvent::dragging);
        rig.systemA->warpCursor({1279, 300});
        if (!testsupport::waitFor([&] { return rig.probeA->pointer() == std::pair<int, int>{1279, 300}; }))
            return std::nullopt;
        rig.hardwareA->button(1, true);
        rig.hardwareA->roundTrip();
        if (!testsupport::waitFor([&] { return rig.systemA->buttonIsDown(0); }))
            return std::nullopt;
        // Watches the offers and not pointerHome(), because an offer alone does not cross: the
        // pointer goes to B when the seam is committed.
        for (int i = 0; i < 4 && rig.offeredSeams().empty(); ++i) {
            rig.hardwareA->moveBy(8, 0);
            rig.hardwareA->roundTrip();
            testsupport::waitFor([&] { return !rig.offeredSeams().empty(); }, std::chrono::milliseconds(300));
        }
        // A copy taken under the rig's lock, since offers are added from the driver's callback.
        // The last one is used, as a newer offer carries the current token.
        const auto offered = rig.offeredSeams();
        if (offered.empty())
            return std::nullopt;
        return offered.back().token;
    }
    void TearDown() override {
        rig.hardwareA->button(1, false);
        rig.hardwareA->roundTrip();
    }
    // As a member it exists before SetUp() starts the rig, so a test can look for trace lines from
    // the whole run.
    TraceCapture trace;
};

TEST_F(EdgeCrossingDriverX11DragSeam, AHeldPushWithATransferableDragOffersASeamThatCommits) {
    const auto token = offerSeam();
    ASSERT_TRUE(token) << "no drag seam was offered";
    EXPECT_EQ(rig.offeredSeams().back().to.raw, rig.macs->harness.b.machineID);
    // The two checks after this do not wait: by the time commitSeam() returns true, the driver is
    // on B and the pending seam has been used up.
    EXPECT_TRUE(rig.driver->commitSeam(*token));
    EXPECT_FALSE(rig.pointerHome()) << "the committed seam hands the pointer to B";
    EXPECT_FALSE(
        rig.driver->withState([](EdgeCrossingDriver::State& s) { return s.pendingDragSeam.has_value(); }));
    EXPECT_FALSE(trace.has("seam commit refused"));
}

TEST_F(EdgeCrossingDriverX11DragSeam, ReleasedBeforeTheCommitTheSeamIsRefusedAndNothingIsLeftPending) {
    const auto token = offerSeam();
    ASSERT_TRUE(token) << "no drag seam was offered";
    rig.hardwareA->button(1, false);
    rig.hardwareA->roundTrip();
    // commitSeam() must come after A's event system has seen the release. Without this wait the
    // button could still look held and the commit might go through.
    ASSERT_TRUE(testsupport::waitFor([&] { return !rig.systemA->buttonIsDown(0); }));
    EXPECT_FALSE(rig.driver->commitSeam(*token));
    EXPECT_TRUE(trace.has("seam commit refused token=" + std::to_string(*token)));
    // A refusal uses up the seam as well, so the stale offer is not left behind for a later drag.
    EXPECT_FALSE(
        rig.driver->withState([](EdgeCrossingDriver::State& s) { return s.pendingDragSeam.has_value(); }));
    EXPECT_TRUE(rig.pointerHome());
}

TEST_F(EdgeCrossingDriverX11Timeout, AnOrdinaryCrossingIsStillOnBASecondLater) {
    ASSERT_TRUE(rig.crossToB(300));
    // The confirmation came within its 200 ms: nothing brings the pointer home.
    EXPECT_FALSE(testsupport::waitFor([&] { return rig.pointerHome(); }, std::chrono::seconds(1)))
        << "the tick gave up a confirmed crossing";
    EXPECT_FALSE(rig.driver->confirmationDeadline()) << "enterRemote cleared the deadline";
    EXPECT_TRUE(rig.systemA->isGrabbed());
    const int bx = rig.probeB->pointer().first;
    rig.hardwareA->moveBy(20, 0);
    rig.hardwareA->roundTrip();
    // Asks for 10 of the 20 units moved: the point is that B's pointer still follows A's hardware,
    // not how far it goes.
    EXPECT_TRUE(testsupport::waitFor([&] { return rig.probeB->pointer().first >= bx + 10; }))
        << bx << " -> " << rig.probeB->pointer().first << " home " << rig.pointerHome();
}

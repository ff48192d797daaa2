// The edge-crossing driver's hotkeys, pointer lock, rebuilds, reset and jumps, and its configuration
// numbers, in virtual time.
#include <gtest/gtest.h>

#include "FerrovelApp/Settings/HotkeyWords.h"
#include "FerrovelApp/tests/EdgeCrossingDriverRig.h"
#include "FerrovelCore/Support/DebugTrace.h"

using namespace ferrovel;
using namespace ferrovel::drivertest;

namespace {

// Feeds keys, pushes, settings and layouts to a driver built by DriverRig and compares what its
// callbacks recorded. Where a test needs the pointer on A, it installs the arrangement first and
// then calls crossToA, since without an engine there is nothing to cross. The rig's take empties a
// list as it reads it, so the next comparison sees only what came after. State that no callback
// reports is read inside withState. The last two tests build no rig and check the driver's static
// functions, which turn a key or a threshold into numbers.
constexpr uint64_t capsLock = 0x10000;

TEST(EdgeCrossingDriverHotkeys, ReturnCallsBothCallbacksEveryTimeAndSwallowsOnlyWhenItReturned) {
    DriverRig rig;
    int observerPanics = 0;
    rig.driver->setOfflineWakeObserver(Driver::OfflineWakeObserving{nullptr, [&] { ++observerPanics; }});
    struct Step {
        const char* what;
        std::function<void()> setup;
        bool autorepeat;
        CaptureVerdict verdict;
    };
    // The steps share one rig and run in order, each starting from the state the previous one
    // left: no engine, then an arrangement, then A, then A again after coming home. Reordering
    // them changes what each one tests.
    const Step steps[] = {
        {"no engine", [] {}, false, CaptureVerdict::pass},
        {"no engine, autorepeat", [] {}, true, CaptureVerdict::pass},
        {"home: nothing to return from", [&] { rig.arrange(); }, false, CaptureVerdict::pass},
        {"on a peer", [&] { rig.crossToA(); }, false, CaptureVerdict::consume},
        {"on a peer again (after a retreat), autorepeat",
         [&] {
             // The deltas agree with the positions: 1439 - 39 = 1400, then 1400 - 20 = 1380. The
             // pointer is well clear of the edge before crossToA pushes and dwells there a second
             // time.
             rig.tap(move({1400, 450}, -39, 0));
             rig.tap(move({1380, 450}, -20, 0));
             rig.crossToA();
         },
         true, CaptureVerdict::consume},
    };
    int calls = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.setup();
        // Crossing to A issues a target change of its own, which would otherwise be counted in the
        // size check below.
        rig.take(rig.targets);
        EXPECT_EQ(rig.tap(keyDown(returnKey, fn, step.autorepeat)), step.verdict);
        ++calls;
        // The counters are never reset, so they must equal the number of steps so far. A missed or
        // doubled call shows at the step where it happens, and the steps whose key passes through
        // count as well.
        EXPECT_EQ(rig.panics, calls);
        EXPECT_EQ(observerPanics, calls);
        const auto targets = rig.take(rig.targets);
        // A swallowed Return key issues exactly one target change, back to this Mac. A key that
        // passes leaves the target alone, even though both callbacks ran.
        if (step.verdict == CaptureVerdict::consume) {
            ASSERT_EQ(targets.size(), 1u);
            EXPECT_EQ(targets[0].target, self.raw);
            EXPECT_EQ(targets[0].reason, ExitReason::hotkey);
            // The session's exitRemote brings the engine home.
            rig.effect(ControlEffect::exitRemote(), peerA);
            EXPECT_TRUE(rig.pointerHome());
        } else {
            EXPECT_TRUE(targets.empty());
        }
    }
}

TEST(EdgeCrossingDriverHotkeys, JumpAndLockMatchExactlyAndAutorepeatsAreSwallowedWithoutActing) {
    struct Case {
        const char* what;
        InputEvent key;
        CaptureVerdict verdict;
        int jumps;
        std::vector<bool> lockChanges;
    };
    // Shift or command on top of fn breaks the match and the key passes through, while the caps
    // lock bit is ignored: fn | 0x10000 still jumps. An autorepeat of a matching key is consumed
    // but leaves the jump count at 0 and the lock unchanged.
    const Case cases[] = {
        {"jump", keyDown(jumpKey, fn), CaptureVerdict::consume, 1, {}},
        {"jump autorepeat", keyDown(jumpKey, fn, true), CaptureVerdict::consume, 0, {}},
        {"jump with caps lock", keyDown(jumpKey, fn | capsLock), CaptureVerdict::consume, 1, {}},
        {"jump with shift as well",
         keyDown(jumpKey, fn | platform::InputEventFlags::shift),
         CaptureVerdict::pass,
         0,
         {}},
        {"jump key alone", keyDown(jumpKey, 0), CaptureVerdict::pass, 0, {}},
        {"lock", keyDown(lockKey, fn), CaptureVerdict::consume, 0, {true}},
        {"lock autorepeat", keyDown(lockKey, fn, true), CaptureVerdict::consume, 0, {}},
        {"lock with command as well",
         keyDown(lockKey, fn | platform::InputEventFlags::command),
         CaptureVerdict::pass,
         0,
         {}},
        {"another key", keyDown(40, fn), CaptureVerdict::pass, 0, {}},
    };
    // A new rig for each case keeps the lock toggled by one case from reaching the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DriverRig rig;
        rig.arrange();
        EXPECT_EQ(rig.tap(c.key), c.verdict);
        EXPECT_EQ(rig.jumps, c.jumps);
        EXPECT_EQ(rig.take(rig.lockChanges), c.lockChanges);
        // The lock starts off, so the state must be locked exactly when the case expects a
        // recorded change.
        EXPECT_EQ(rig.driver->withState([](Driver::State& s) { return s.pointerLockedToScreen; }),
                  !c.lockChanges.empty());
    }
}

TEST(EdgeCrossingDriverHotkeys, LockOnAPeerNoticesAtOnceAndUnlockHidesAGlowThatStoodForTheLock) {
    DriverRig rig;
    rig.arrange();
    rig.crossToA();
    rig.advance(400 * ms);
    EXPECT_EQ(rig.tap(keyDown(lockKey, fn)), CaptureVerdict::consume);
    // The key alone sends A the notice; no push against the seam is needed first.
    EXPECT_EQ(rig.take(rig.notices), (std::vector<Notice>{{peerA.raw, true}}));
    // Locked, a push toward home is held at A's home seam: the glow shows for the lock.
    for (int i = 0; i < 5; ++i) {
        // Five pushes of 3 to the left would head home if the lock did not hold them. They yield a
        // single glow, so a glow already showing is not sent again for each push.
        rig.tap(move({700, 450}, -3, 0));
        rig.advance(30 * ms);
    }
    EXPECT_EQ(rig.pointerOn(), peerA);
    const auto glows = rig.take(rig.glows);
    ASSERT_EQ(glows.size(), 1u);
    EXPECT_TRUE(glows[0].hint);
    // Precondition for the unlock below: had the return guard made progress of its own, the glow
    // would have a second reason to stay and the expected hide would prove nothing about the lock.
    const bool guardProgress = rig.driver->withState(
        [](Driver::State& s) { return s.engine->returnGuardArmed() && s.engine->returnProgress() > 0; });
    ASSERT_FALSE(guardProgress) << "the glow stands only for the lock";

    rig.driver->setPointerLockedToScreen(false);
    EXPECT_EQ(rig.take(rig.notices), (std::vector<Notice>{{peerA.raw, false}}));
    // A glow without a hint is the message that hides it.
    EXPECT_EQ(rig.take(rig.glows), (std::vector<Glow>{{peerA.raw, std::nullopt}}));
    // This list was not emptied earlier, so it holds both the key's lock and the setter's unlock.
    EXPECT_EQ(rig.take(rig.lockChanges), (std::vector<bool>{true, false}));
    rig.driver->setPointerLockedToScreen(false);
    EXPECT_TRUE(rig.take(rig.lockChanges).empty()) << "unchanged: nothing";
}

TEST(EdgeCrossingDriverHotkeys, AnArrangementWithoutTheDrivenPeerDropsItAndSendsInputHome) {
    DriverRig rig;
    rig.arrange();
    rig.crossToA();
    // Read after the crossing, so the change expected below must carry the very next number,
    // before + 1.
    const uint64_t before = rig.driver->withState([](Driver::State& s) { return s.generation; });
    // B takes A's place at x = 1440, directly to the right of this Mac. The new arrangement is
    // still valid and has a neighbour; only the peer being driven is gone.
    LayoutPlacement withoutA = placement(false);
    withoutA.machines.erase(peerA);
    withoutA.offsets.clear();
    withoutA.machines[peerB] = Machine{peerB, {ferrovel::Display{DisplayID(1), Rect{0, 0, 1440, 900}, 2.0}}};
    withoutA.offsets[peerB] = Point{1440, 0};
    // Drops the change recorded by the crossing, so that the list below holds only what the new
    // arrangement caused.
    rig.take(rig.targets);
    rig.arrange(withoutA);
    EXPECT_EQ(rig.take(rig.dropped), (std::vector<std::string>{peerA.raw}));
    EXPECT_EQ(rig.take(rig.targets), (std::vector<Driver::ActiveTargetChange>{
                                         {self.raw, ExitReason::controlLost, std::nullopt, before + 1}}));
    EXPECT_EQ(rig.driver->withState([](Driver::State& s) { return s.activePeer; }), std::nullopt);
}

TEST(EdgeCrossingDriverHotkeys, ADisplayChangeWhileDrivingWaitsUntilControlComesHome) {
    DriverRig rig;
    rig.arrange();
    rig.crossToA();
    rig.topology->changeCurrentAndSignalWithoutDebouncedNotify(selfMachine(1920, 1080));
    auto selfDisplays = [&] {
        return rig.driver->withState(
            [](Driver::State& s) { return s.engine->router().placement().machines.at(self).displays; });
    };
    // By the time this move on A has been handled, the new size is parked in
    // pendingPlacementRebuild, and the router still works with 1440x900.
    rig.tap(move({700, 450}, 2, 0));
    EXPECT_EQ(selfDisplays(), selfMachine().displays) << "the engine is left alone while on A";
    EXPECT_TRUE(
        rig.driver->withState([](Driver::State& s) { return s.pendingPlacementRebuild.has_value(); }));
    // Coming home takes two steps: externalExit plans the exit, then the session's exitRemote
    // arrives as an effect. After both, the parked rebuild has been applied and cleared, and the
    // router sees 1920x1080.
    rig.driver->apply(rig.driver->planUnderLock(
        [](Driver::State& s) { return s.externalExit(ExitReason::hotkey, peerA); }));
    rig.effect(ControlEffect::exitRemote(), peerA);
    EXPECT_EQ(selfDisplays(), selfMachine(1920, 1080).displays);
    EXPECT_FALSE(
        rig.driver->withState([](Driver::State& s) { return s.pendingPlacementRebuild.has_value(); }));
}

TEST(EdgeCrossingDriverHotkeys, ExitsWithoutAnEngineStillSendInputHomeWithANewGeneration) {
    DriverRig rig;
    // No arrangement is installed, so there is no engine to leave. Each exit still names this Mac
    // as the target, and the generation counts up from 1 rather than repeating.
    for (uint64_t expected : {1u, 2u}) {
        rig.driver->apply(rig.driver->planUnderLock(
            [](Driver::State& s) { return s.externalExit(ExitReason::channelLost, peerA); }));
        EXPECT_EQ(rig.take(rig.targets), (std::vector<Driver::ActiveTargetChange>{
                                             {self.raw, ExitReason::channelLost, std::nullopt, expected}}));
    }
    // Without an engine, a tick and a session effect both produce an empty plan, unlike an exit.
    EXPECT_EQ(rig.driver->planUnderLock([](Driver::State& s) { return s.tick(1); }), Driver::Plan{});
    EXPECT_EQ(rig.driver->planUnderLock(
                  [](Driver::State& s) { return s.effect(ControlEffect::enterRemote(), peerA, 1); }),
              Driver::Plan{});
}

TEST(EdgeCrossingDriverHotkeys, ResetHidesAShownPeekKeepsTheGlowAndTheGeneration) {
    DriverRig rig;
    rig.arrange();
    rig.crossToA();
    rig.advance(400 * ms);
    // Discards the overlay signals of the crossing; the same call after the jump discards that
    // jump's signals, so the only one left to see is the hide from reset.
    rig.overlaySignals();
    for (int i = 0; i < 4; ++i) {
        rig.tap(move({700, 450}, -2, 0));
        rig.advance(30 * ms);
    }
    ASSERT_EQ(rig.take(rig.glows).size(), 1u);
    // The jump puts a peek on screen. Without it reset would have nothing to hide.
    ASSERT_TRUE(rig.driver->jump(peerB.raw, std::nullopt));  // shows the crossing's peek
    rig.overlaySignals();
    const uint64_t generation = rig.driver->withState([](Driver::State& s) { return s.generation; });
    rig.driver->reset();
    EXPECT_EQ(rig.overlaySignals(), (std::vector<std::string>{"hide"}));
    EXPECT_TRUE(rig.take(rig.glows).empty()) << "a glow that was on is not hidden by reset";
    // Reset drops the engine, the pending seam and the composed state, but keeps the hotkeys and
    // the generation. Starting the generation again would reuse numbers already handed out with
    // earlier target changes.
    rig.driver->withState([&](Driver::State& s) {
        EXPECT_FALSE(s.engine);
        EXPECT_FALSE(s.pendingDragSeam);
        EXPECT_FALSE(s.composed);
        EXPECT_EQ(s.generation, generation);
        EXPECT_EQ(s.hotkey.keycode, returnKey);
    });
    EXPECT_FALSE(rig.driver->armedSeamToken());
}

TEST(EdgeCrossingDriverHotkeys, JumpRefusalsAreTracedWithTheirReason) {
    TraceCapture traces;
    DriverRig rig;
    // Before the first arrangement even a known peer is refused as unconfigured. Afterwards an
    // unknown name fails the mesh lookup, while this Mac's own name gets past that and is refused
    // by the engine.
    EXPECT_FALSE(rig.driver->jump(peerA.raw, std::nullopt));
    rig.arrange();
    EXPECT_FALSE(rig.driver->jump("dddd-elsewhere", std::nullopt));
    EXPECT_FALSE(rig.driver->jump(self.raw, std::nullopt));
    EXPECT_EQ(traces.take(),
              (std::vector<std::string>{"edge: jump to bbbb-a REFUSED reason=unconfigured",
                                        "edge: jump to dddd-elsewhere REFUSED reason=targetNotInMesh",
                                        "edge: jump to aaaa-self REFUSED reason=engineRefused"}));
    EXPECT_TRUE(rig.driver->jump(peerA.raw, std::nullopt));
    const auto targets = rig.take(rig.targets);
    ASSERT_EQ(targets.size(), 1u);
    // The point is in A's own coordinates, 1920 / 2 and 1080 / 2, without A's offset of 1440 in
    // the arrangement.
    EXPECT_EQ(targets[0].seam, (Point{960, 540})) << "the centre of A's primary display";
}

TEST(EdgeCrossingDriverHotkeys, AfterAnyRebuildTheNextSeamTokenIsAboveEveryEarlierOne) {
    DriverRig rig;
    rig.arrange();
    rig.driver->withState([](Driver::State& s) { s.lastSeamToken = 41; });
    rig.arrange();
    EXPECT_GT(
        rig.driver->withState([](Driver::State& s) { return s.engine->nextNativeDragCandidateToken(); }),
        40u);
    // The floor is kept in the driver's state and not in the engine, so it outlives the engine
    // that reset drops and reaches the one built next.
    rig.driver->reset();
    rig.arrange();
    EXPECT_GT(
        rig.driver->withState([](Driver::State& s) { return s.engine->nextNativeDragCandidateToken(); }), 40u)
        << "reset keeps the floor";
}

TEST(EdgeCrossingDriverHotkeys, ChangedHotkeysAreReservedAgainAndSettingsHideAShownPeek) {
    DriverRig rig;
    const std::vector<platform::KeyCombo> initial{{returnKey, fn}, {jumpKey, fn}, {lockKey, fn}};
    // The hotkeys are reserved as soon as the driver is made, before any arrangement, in the order
    // Return, Jump, Lock.
    EXPECT_EQ(rig.take(rig.reservations), (std::vector<std::vector<platform::KeyCombo>>{initial}));
    rig.arrange();
    // Resting at the edge and then pushing by 3 brings up the peek that the settings must hide.
    // Its show signal is taken away before they are applied.
    rig.tap(move({1439, 450}, 0, 0));
    rig.tap(move({1439, 450}, 3, 0));
    rig.overlaySignals();
    rig.driver->applySettings({returnKey, fn, "🌐\\"}, {jumpKey, fn, "🌐J"}, {lockKey, fn, "🌐L"}, config(),
                              true);
    EXPECT_TRUE(rig.take(rig.reservations).empty()) << "unchanged hotkeys";
    EXPECT_EQ(rig.overlaySignals(), (std::vector<std::string>{"hide"}));
    const uint64_t cmdOpt = platform::InputEventFlags::command | platform::InputEventFlags::alternate;
    rig.driver->applySettings({returnKey, fn, "🌐\\"}, {jumpKey, cmdOpt, "⌥⌘J"}, {lockKey, fn, "🌐L"}, config(),
                              true);
    // Changing one hotkey reserves the whole set again, not just the one that differs.
    EXPECT_EQ(
        rig.take(rig.reservations),
        (std::vector<std::vector<platform::KeyCombo>>{{{returnKey, fn}, {jumpKey, cmdOpt}, {lockKey, fn}}}));
    EXPECT_EQ(rig.tap(keyDown(jumpKey, cmdOpt)), CaptureVerdict::consume);
    EXPECT_EQ(rig.jumps, 1);
}

TEST(EdgeCrossingDriverHotkeys, BindingsCoverTheKeyTableAndNothingElse) {
    using M = HotkeyCombo::Modifiers;
    // Command is 0x100000 and option 0x80000, together 0x180000. The display text spells them as
    // words and shows the key in upper case.
    EXPECT_EQ(Driver::hotkeyBinding(HotkeyCombo{M::command | M::option, "j"}),
              (Driver::HotkeyBinding{38, 0x180000, "Alt+Super+J"}));
    const std::pair<const char*, uint16_t> table[] = {
        {"a", 0},     {"s", 1},  {"d", 2},   {"f", 3},    {"h", 4},  {"g", 5},  {"z", 6},  {"x", 7},
        {"c", 8},     {"v", 9},  {"b", 11},  {"q", 12},   {"w", 13}, {"e", 14}, {"r", 15}, {"y", 16},
        {"t", 17},    {"1", 18}, {"2", 19},  {"3", 20},   {"4", 21}, {"6", 22}, {"5", 23}, {"9", 25},
        {"7", 26},    {"8", 28}, {"0", 29},  {"o", 31},   {"u", 32}, {"i", 34}, {"p", 35}, {"\r", 36},
        {"l", 37},    {"j", 38}, {"k", 40},  {"n", 45},   {"m", 46}, {"=", 24}, {"-", 27}, {"]", 30},
        {"[", 33},    {"'", 39}, {";", 41},  {",", 43},   {"/", 44}, {".", 47}, {"`", 50}, {"\\", 42},
        {"\x1b", 53}, {" ", 49}, {"\t", 48}, {"\x7f", 51}};
    // Guards the list itself: an entry lost in an edit would otherwise go unnoticed, as the loop
    // checks only what is there.
    EXPECT_EQ(std::size(table), 52u);
    for (const auto& [key, code] : table) {
        SCOPED_TRACE(key);
        const HotkeyCombo combo{M::function | M::shift | M::control, key};
        const auto binding = Driver::hotkeyBinding(combo);
        ASSERT_TRUE(binding);
        EXPECT_EQ(binding->keycode, code);
        // The function modifier is Super here, which key events carry as command.
        EXPECT_EQ(binding->requiredFlags, 0x100000u | 0x20000u | 0x40000u);
        // The binding's label must equal what HotkeyWords produces for the same combination, so
        // the two cannot drift apart.
        EXPECT_EQ(binding->display, HotkeyWords::text(combo));
    }
    // The lookup is exact: "j" has a binding but "J" does not, and neither do key names such as
    // "F1" or characters outside the table.
    for (const char* outside : {"J", "é", "F1", "§", ""}) {
        SCOPED_TRACE(outside);
        EXPECT_FALSE(Driver::hotkeyBinding(HotkeyCombo{M::command, outside}));
    }
    EXPECT_EQ(Driver::fallbackReturnHotkey(), (Driver::ReturnHotkey{42, 0x100000, "Super+\\"}));
    EXPECT_EQ(Driver::fallbackJumpHotkey(), (Driver::JumpHotkey{38, 0x100000, "Super+J"}));
    EXPECT_EQ(Driver::fallbackLockHotkey(), (Driver::LockHotkey{37, 0x100000, "Super+L"}));
    EXPECT_EQ(Driver::fallbackLockHotkey().keycode, 37);
}

TEST(EdgeCrossingDriverHotkeys, ThePushThroughThresholdGivesTheEdgeNumbers) {
    struct Case {
        bool friction;
        double threshold;
        uint64_t dwell;
        Driver::EdgeDistances distances;
    };
    // The threshold is in seconds: 0.19 gives a dwell of 190 ms and 1.0 gives 1000 ms, while 1.5
    // gives none. Distances go by steps, from 12 and 30 at 0.19 to 20 and 50 at 0.2. In each row
    // the second distance is 2.5 times the first, as in 8 and 20 for a zero threshold.
    const Case cases[] = {
        {true, 0.19, 190 * ms, {190 * ms, 12, 30}},
        {true, 0.2, 200 * ms, {200 * ms, 20, 50}},
        {true, 1.5, 0, {0, 20, 50}},
        {true, 1.0, 1000 * ms, {1000 * ms, 20, 50}},
        {true, 0, 0, {0, 8, 20}},
        {false, 0, 0, {0, 6, 15}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold);
        // edgeGateDwellNanos takes no friction flag, so friction that is off is passed as a
        // threshold of 0.
        EXPECT_EQ(Driver::edgeGateDwellNanos(c.friction ? c.threshold : 0), c.dwell);
        EXPECT_EQ(Driver::edgeDistances(c.friction, c.threshold), c.distances);
    }
}

}  // namespace

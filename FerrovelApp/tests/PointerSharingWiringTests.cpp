// The app model's pointer-sharing wiring on one Mac: the edge settings read from the defaults and
// pushed into the driver only when they changed, the return glow's wire coordinates, the capture's
// pre-swallow hook, the Jump hotkey, the arrival notice and the driver's reading by the model.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "FerrovelApp/EdgeOverlays/OverlayScreens.h"
#include "FerrovelApp/JumpCoordinator/JumpCoordinator.h"
#include "FerrovelApp/Model/EdgeSettings.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/NotchHUD/NotchHUDPresenting.h"
#include "FerrovelApp/PointerSharing/PointerTapHook.h"
#include "FerrovelApp/PointerSharing/RemoteControlSink.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/tests/EdgeCrossingDriverRig.h"
#include "platform/Environment/Environment.h"

using namespace ferrovel;

namespace {

// A hotkey's function modifier is the Super key here, which key events carry as command.
constexpr uint64_t fnFlag = platform::InputEventFlags::command;

// Builds a new store at each call, so what one case writes cannot leak into the next. Registration
// comes first because the tests then store their own values on top.
std::shared_ptr<platform::InMemoryDefaultsStore> defaultsWithRegisteredValues() {
    auto defaults = std::make_shared<platform::InMemoryDefaultsStore>();
    SettingsDefaults::registerInto(*defaults);
    return defaults;
}

}  // namespace

TEST(EdgeSettingsRead, RegisteredDefaultsGiveTheDefaultHotkeysAndTheDefaultEngineNumbers) {
    // Nothing is stored here, so the numbers come from registration alone. A threshold of 0.12 s
    // becomes 120,000,000 ns, used both for the dwell at the edge and for the dwell on the way
    // back.
    const EdgeSettings settings = EdgeSettings::read(*defaultsWithRegisteredValues());
    EXPECT_EQ(settings.hotkey, (EdgeCrossingDriver::ReturnHotkey{42, fnFlag, "Super+\\"}));
    EXPECT_EQ(settings.jumpHotkey, EdgeCrossingDriver::fallbackJumpHotkey());
    EXPECT_EQ(settings.lockHotkey, EdgeCrossingDriver::fallbackLockHotkey());
    EXPECT_EQ(settings.config.gate.dwellNanos, 120'000'000u);
    EXPECT_EQ(settings.config.confirmTimeoutNanos, 200'000'000u);
    EXPECT_EQ(settings.config.returnCrossGraceNanos, 300'000'000u);
    EXPECT_EQ(settings.config.retreatDistance, 12);
    EXPECT_EQ(settings.config.returnDistance, 30);
    EXPECT_EQ(settings.config.returnDwellNanos, 120'000'000u);
    EXPECT_TRUE(settings.config.edgeFunnelingEnabled);
    EXPECT_TRUE(settings.peek);
}

// Each case stores its pairs over the registered defaults, reads one snapshot and checks only the
// fields that those pairs should affect.
TEST(EdgeSettingsRead, StoredValuesAndTheirFallbacks) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, platform::DefaultsValue>> stored;
        std::function<void(const EdgeSettings&)> check;
    };
    const std::vector<Case> cases = {
        {"a Return key outside the key table falls back to function and backslash",
         {{SettingsKey::controlHotkey, HotkeyCombo{HotkeyCombo::Modifiers::control, "§"}.encoded()}},
         [](const EdgeSettings& s) {
             // The stored combination is dropped whole: its control modifier does not survive on
             // the fallback key, so the flags here are fnFlag and not control.
             EXPECT_EQ(s.hotkey, (EdgeCrossingDriver::ReturnHotkey{42, fnFlag, "Super+\\"}));
         }},
        {"undecodable Jump and Lock hotkeys read as their defaults",
         {{SettingsKey::jumpHotkey, "not a combo"}, {SettingsKey::lockHotkey, "16|é"}},
         [](const EdgeSettings& s) {
             // The two values fail separately, and each hotkey falls back to its own default
             // without disturbing the other.
             EXPECT_EQ(s.jumpHotkey, EdgeCrossingDriver::fallbackJumpHotkey());
             EXPECT_EQ(s.lockHotkey, EdgeCrossingDriver::fallbackLockHotkey());
         }},
        {"a stored Return hotkey binds to its key code and flags",
         {{SettingsKey::controlHotkey, HotkeyCombo{HotkeyCombo::Modifiers::control, "\\"}.encoded()}},
         [](const EdgeSettings& s) {
             // The key code is the 42 of the default hotkey, so only the flags and the text show
             // that the stored combination was used.
             EXPECT_EQ(s.hotkey,
                       (EdgeCrossingDriver::ReturnHotkey{42, platform::InputEventFlags::control, "Ctrl+\\"}));
         }},
        {"friction off ignores the threshold",
         {{SettingsKey::pushThroughFriction, false}, {SettingsKey::pushThroughThreshold, 0.5}},
         [](const EdgeSettings& s) {
             // The stored 0.5 would give 500,000,000 ns and distances of 20 and 50. With friction
             // off both dwells are zero and the distances fall to 6 and 15, below the 12 and 30 of
             // the registered defaults.
             EXPECT_EQ(s.config.gate.dwellNanos, 0u);
             EXPECT_EQ(s.config.retreatDistance, 6);
             EXPECT_EQ(s.config.returnDistance, 15);
             EXPECT_EQ(s.config.returnDwellNanos, 0u);
         }},
        {"a long threshold",
         {{SettingsKey::pushThroughThreshold, 0.5}},
         [](const EdgeSettings& s) {
             // 0.5 s is 500,000,000 ns. The distances grow with the threshold but not in
             // proportion: from 0.12 s to 0.5 s the retreat goes from 12 to 20 and the return from
             // 30 to 50. The return stays 2.5 times the retreat, as it does with friction off (6
             // and 15).
             EXPECT_EQ(s.config.gate.dwellNanos, 500'000'000u);
             EXPECT_EQ(s.config.retreatDistance, 20);
             EXPECT_EQ(s.config.returnDistance, 50);
         }},
        {"a threshold that is not finite reads as 0.12 s",
         {{SettingsKey::pushThroughThreshold, std::nan("")}},
         [](const EdgeSettings& s) { EXPECT_EQ(s.config.gate.dwellNanos, 120'000'000u); }},
        {"easy crossing and peeks off",
         {{SettingsKey::easyEdgeCrossing, false}, {SettingsKey::edgePeek, false}},
         [](const EdgeSettings& s) {
             EXPECT_FALSE(s.config.edgeFunnelingEnabled);
             EXPECT_FALSE(s.peek);
         }},
    };
    // The values must be in the store before the read, because EdgeSettings::read returns a
    // snapshot that later writes do not reach.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto defaults = defaultsWithRegisteredValues();
        for (const auto& [key, value] : c.stored)
            defaults->set(key, value);
        c.check(EdgeSettings::read(*defaults));
    }
}

// The wire carries a 32-bit integer, so a double has to be rounded and bounded first. A half goes
// away from zero: -2.5 becomes -3, where rounding to even would give -2. Finite values out of
// range, such as 1e12, stop at the nearest limit, while both infinities and NaN become 0 and do
// not saturate.
TEST(ReturnGlowWire, SeamCoordinatesRoundHalfAwayFromZeroAndSaturate) {
    constexpr int32_t top = std::numeric_limits<int32_t>::max();
    constexpr int32_t bottom = std::numeric_limits<int32_t>::min();
    const std::vector<std::pair<double, int32_t>> cases = {
        {0.5, 1},
        {-0.5, -1},
        {2.49, 2},
        {-2.5, -3},
        {1e12, top},
        {-1e12, bottom},
        {2147483647.4, top},
        {std::numeric_limits<double>::infinity(), 0},
        {-std::numeric_limits<double>::infinity(), 0},
        {std::nan(""), 0},
    };
    for (const auto& [value, wire] : cases)
        EXPECT_EQ(PairingViewModel::wireCoordinate(value), wire) << value;
}

// Escape belongs to a drag this Mac shows or drives; otherwise every key reaches the driver. The rig's
// Jump hotkey is made Escape here, so that reaching the driver is seen.
TEST(PointerTapHook, EscapeDuringADragIsTheDragsAndEveryOtherEventGoesToTheDriver) {
    drivertest::DriverRig rig;
    // Key code 53 is Escape, bound here with no flags. The other two hotkeys keep their fallbacks,
    // so a plain Escape can match only Jump.
    rig.driver->applySettings(EdgeCrossingDriver::fallbackReturnHotkey(), {53, 0, "⎋"},
                              EdgeCrossingDriver::fallbackLockHotkey(), drivertest::config(), true);
    int dragEscapes = 0;
    // The hook gets three things: the gate whose bits tell it about drags, the action for a drag's
    // Escape, and the driver that sees the remaining events.
    const auto hook = makePointerTapHook(
        rig.gate, [&] { ++dragEscapes; }, rig.driver);
    // The count is copied under the rig's mutex, which guards it against the driver's callbacks.
    const auto jumps = [&] {
        std::lock_guard lock(rig.mutex);
        return rig.jumps;
    };

    // Both takers of Escape answer consume, so the verdict alone does not tell them apart. The two
    // counters, jumps and dragEscapes, show who had the key.
    EXPECT_EQ(hook(drivertest::keyDown(53, 0)), CaptureVerdict::consume);
    EXPECT_EQ(jumps(), 1) << "no drag: the driver has Escape";
    // The two states differ in which single bit is set, the third or the fourth. Either one alone
    // must be enough to give Escape to the drag.
    for (const auto bits : {DragGestureTapState{false, false, true, false, false},
                            DragGestureTapState{false, false, false, true, false}}) {
        rig.gate->setBits(bits);
        EXPECT_EQ(hook(drivertest::keyDown(53, 0)), CaptureVerdict::consume);
    }
    // One Escape for each of the two states makes two, while the driver's count stays at the 1 it
    // had before the loop.
    EXPECT_EQ(dragEscapes, 2);
    EXPECT_EQ(jumps(), 1) << "a drag's Escape never reaches the driver";
    // A live gesture this Mac neither shows nor drives leaves Escape to the driver.
    rig.gate->setBits(DragGestureTapState{true, true, false, false, true});
    EXPECT_EQ(hook(drivertest::keyDown(53, 0)), CaptureVerdict::consume);
    EXPECT_EQ(jumps(), 2);
    // Key code 0 without flags matches none of the hotkeys, so the driver lets it through. The
    // hook must hand on the driver's pass and not swallow what it merely inspected.
    EXPECT_EQ(hook(drivertest::keyDown(0, 0)), CaptureVerdict::pass);

    // The gate still holds the bits of a gesture that is neither shown nor driven here, so Escape
    // takes the driver's path and the null drag action is not reached. The hook holds the driver
    // weakly, and an expired pointer must mean pass, or keys would be lost once the driver is
    // gone.
    const auto orphan = makePointerTapHook(rig.gate, nullptr, std::weak_ptr<EdgeCrossingDriver>());
    EXPECT_EQ(orphan(drivertest::keyDown(53, 0)), CaptureVerdict::pass) << "no driver left: passed";
}

namespace {

// The model is built by make() and not by the constructor, so a test can store defaults or set up
// the event system before the model first reads them. The model is declared last and so is
// released first, before the HUDs and the environment it was built on.
struct PointerModelFixture : ::testing::Test {
    platform::TestEnvironment test = platform::makeTestEnvironment();
    std::shared_ptr<FakeNotchHUD> pointerLockHUD = std::make_shared<FakeNotchHUD>();
    std::shared_ptr<FakeNotchHUD> arrivalHUD = std::make_shared<FakeNotchHUD>();
    std::shared_ptr<PairingViewModel> model;

    PointerModelFixture() { SettingsDefaults::registerInto(*test.defaults); }
    // Builds the model on one 1000 by 800 screen, with recording HUDs in place of real ones. The
    // factory captures this fixture, which must therefore outlive the calls the model makes to it.
    void make() {
        PairingViewModel::Options options{[] { return std::optional<std::string>("Studio"); }};
        auto screens = std::make_shared<FixedOverlayScreens>();
        screens->list = {Rect(0, 0, 1000, 800)};
        options.overlayScreens = screens;
        // The pointer-lock notices' first, then the arrival cue's.
        options.makeNotchHUD = [this, made = 0]() mutable -> std::shared_ptr<NotchHUDPresenting> {
            // The first call gets the pointer-lock HUD and later calls the arrival HUD. This
            // depends on the order in which the model asks: if that order changes, the notices
            // land in the wrong recorder and the tests on the HUDs' contents fail.
            return made++ == 0 ? pointerLockHUD : arrivalHUD;
        };
        model = PairingViewModel::make(test.environment(), "m-model", options);
        pump();
    }
    // The queues are manual: work posted to them waits until this runs. A test that changes a
    // setting or calls the sink must pump before it looks at the result.
    void pump() { test.queues->runUntilIdle(); }
    // Returns a copy taken inside withState, so the comparison happens outside the driver's
    // guarded state.
    EdgeCrossingEngine::Config driverConfig() {
        return model->edgeDriver()->withState([](EdgeCrossingDriver::State& s) { return s.config; });
    }
    // Marks the driver's configuration, so that a push of the settings shows as the mark going.
    void markDriver() {
        // 999 is not a distance these settings produce; the steps below give 12 or 20. A push
        // replaces the configuration, mark included.
        model->edgeDriver()->withState([](EdgeCrossingDriver::State& s) { s.config.retreatDistance = 999; });
    }
};

}  // namespace

TEST_F(PointerModelFixture, AnEdgeSettingChangeIsPushedOnceAndTheSameSettingsOrAnotherKeyPushNothing) {
    make();
    ASSERT_TRUE(model->edgeDriver());
    EXPECT_EQ(driverConfig(), model->readEdgeSettings().config) << "built from one snapshot";

    // One step of a sequence: what to write, and whether the driver should then receive the
    // settings again.
    struct Step {
        const char* name;
        std::function<void()> write;
        bool pushed;
    };
    // The steps share one model and run in order, each measured against what the one before left.
    // The repeated 0.5 counts as unchanged only because the step above it stored 0.5 already.
    const std::vector<Step> steps = {
        {"nothing changed since construction", [] {}, false},
        {"an edge setting", [&] { test.defaults->set(SettingsKey::pushThroughThreshold, 0.5); }, true},
        {"the same value again", [&] { test.defaults->set(SettingsKey::pushThroughThreshold, 0.5); }, false},
        {"a setting of another area", [&] { test.defaults->set(SettingsKey::arrivalRipple, false); }, false},
        {"the Jump hotkey",
         [&] {
             // This changes no number in the configuration, yet the mark must go, because the
             // settings are compared and pushed as a whole and not field by field.
             test.defaults->set(SettingsKey::jumpHotkey,
                                HotkeyCombo{HotkeyCombo::Modifiers::control, "k"}.encoded());
         },
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // The mark is set anew before each write, since a step that pushed has wiped it.
        markDriver();
        step.write();
        pump();  // the settings observer's main-queue task
        // Checks both directions at once. After the first 0.5 the distance reads 20, so the left
        // side is false and so is !pushed; after the same value again it still reads 999 and both
        // sides are true.
        EXPECT_EQ(driverConfig().retreatDistance == 999, !step.pushed);
    }
    // 40 is the key code that "k" binds to. Reading it from the driver shows that the new hotkey
    // itself arrived, and not just some push.
    EXPECT_EQ(
        model->edgeDriver()->withState([](EdgeCrossingDriver::State& s) { return s.jumpHotkey.keycode; }),
        40);
}

TEST_F(PointerModelFixture, TheLockHotkeyTextIsPublishedAtLaunchAndWhenItChanges) {
    // Stored before make(), so this tests the text published at launch.
    test.defaults->set(SettingsKey::lockHotkey, HotkeyCombo{HotkeyCombo::Modifiers::control, "§"}.encoded());
    make();
    EXPECT_EQ(model->pointerLockHotkeyDisplay(), EdgeCrossingDriver::fallbackLockHotkey().display)
        << "a key that does not bind shows the default's text";
    // Connected after launch, so the count covers only later changes.
    int changes = 0;
    QObject::connect(model.get(), &PairingViewModel::pointerLockHotkeyDisplayChanged, [&] { ++changes; });
    test.defaults->set(SettingsKey::lockHotkey, HotkeyCombo{HotkeyCombo::Modifiers::control, "l"}.encoded());
    pump();
    EXPECT_EQ(model->pointerLockHotkeyDisplay(), "Ctrl+L");
    // Applying unchanged settings a second time must not signal again, so the count stays at the 1
    // from the change to control with l.
    model->applyEdgeSettings();
    EXPECT_EQ(changes, 1);
}

// The desktop keeps Super+J for itself: the Jump hotkey (function+J, Super here) is reported held
// elsewhere, the other two and a combination that is not reserved are not.
TEST_F(PointerModelFixture, AHotkeyTheDesktopKeepsIsHeldElsewhere) {
    // Set before the model is made. A reserved combination is a key code together with its flags,
    // here 38 for J with command.
    test.events->setCombosOfOtherPrograms({{38, platform::InputEventFlags::command}});
    make();
    EXPECT_TRUE(model->hotkeyHeldElsewhere(HotkeyCombo::defaultJump()));
    EXPECT_FALSE(model->hotkeyHeldElsewhere(HotkeyCombo::defaultReturnPanic()));
    EXPECT_FALSE(model->hotkeyHeldElsewhere(HotkeyCombo::defaultLock()));
    // The same key as the reserved one but with control in place of command: the match must take
    // the flags into account, not the key alone.
    EXPECT_FALSE(model->hotkeyHeldElsewhere(HotkeyCombo{HotkeyCombo::Modifiers::control, "j"}));
}

TEST_F(PointerModelFixture, AnArrivalFromAMacThatIsNotPairedIsNamedByItsMachineID) {
    make();
    // No Mac is paired in this fixture, so there is no name to look up and the machine ID is what
    // remains to show.
    model->remoteSink()->setBeingControlled("m-stranger", Point{500, 400});
    pump();
    // Stops the test when nothing arrived, because the next line reads the first element.
    ASSERT_EQ(arrivalHUD->contents.size(), 1u);
    EXPECT_EQ(arrivalHUD->contents[0], NotchHUDContent::arrival("m-stranger"));
}

TEST_F(PointerModelFixture, PointerLockNoticesGoToTheirOwnNotchHUDAndArrivalsToTheCues) {
    make();
    // The queues are pumped after each change, so locking and unlocking are handled one after the
    // other and must leave one notice each, in that order.
    model->edgeDriver()->setPointerLockedToScreen(true);
    pump();
    model->edgeDriver()->setPointerLockedToScreen(false);
    pump();
    EXPECT_EQ(pointerLockHUD->contents,
              (std::vector<NotchHUDContent>{NotchHUDContent::pointerLocked(), NotchHUDContent::pointerUnlocked()}));
    // Together with the arrival test above, this confirms that the two HUDs are not swapped by the
    // factory's call order.
    EXPECT_TRUE(arrivalHUD->contents.empty());
}

TEST_F(PointerModelFixture, TheJumpHotkeyOpensTheSwitcherHereAndDoesNothingWhilePaused) {
    make();
    JumpCoordinator* jumps = model->jumpCoordinator();
    ASSERT_TRUE(jumps);
    // While sharing is paused a press is ignored, not kept for later: after resuming, the switcher
    // opens only at the next press.
    model->changeInputSharingPaused(true);
    model->jumpHotkeyPressed();
    EXPECT_EQ(jumps->state(), JumpCoordinator::State::idle());
    model->changeInputSharingPaused(false);
    // Driving a peer without a session: the toggle cannot be sent there, so it opens here.
    model->remoteSink()->setActiveTarget("m-away", std::nullopt, std::nullopt, 1);
    model->jumpHotkeyPressed();
    EXPECT_EQ(jumps->state(), JumpCoordinator::State::showingSwitcher());
    // The origin tells a switcher opened by this Mac's own hotkey from one opened on behalf of a
    // peer.
    EXPECT_EQ(jumps->switcherOrigin(), JumpCoordinator::SwitcherOrigin::local());
    model->jumpHotkeyPressed();
    EXPECT_EQ(jumps->state(), JumpCoordinator::State::idle()) << "a second press closes it";
}

TEST_F(PointerModelFixture, AControllerExitForTheTargetedPeerBringsInputHome) {
    make();
    RemoteControlSink& sink = *model->remoteSink();
    sink.setActiveTarget("m-away", std::nullopt, std::nullopt, 1);
    // Confirms the target first; without this the check after the exit could pass with nothing
    // ever targeted.
    ASSERT_EQ(sink.activePeer(), "m-away");
    sink.controllerExited(ExitReason::controlLost, "m-away");
    // Asks only that this peer is no longer the target. The sink must also have stopped
    // swallowing, or this Mac's own keys and clicks would go on being withheld from it.
    EXPECT_NE(sink.activePeer(), "m-away");
    EXPECT_FALSE(sink.isSwallowing());
}

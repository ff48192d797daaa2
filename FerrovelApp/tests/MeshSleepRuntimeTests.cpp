/*
 * Runs the sleep runtime and the power controller against in-memory power control, with a clock
 * that moves only when a test advances it, so ages such as 30 s or 60 s are exact. A test
 * typically stores settings, applies them, then hands in a decision, which passes over the main
 * queue to the controller and shows up as held assertions, brightness steps or recorded
 * diagnostics. The system and display assertions are expected to come and go as a pair, hence the
 * recurring counts of 2 and 0. The health test instead calls a controller of its own directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "FerrovelApp/Power/MeshSleepRuntime.h"
#include "FerrovelApp/Power/PowerControlHealth.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Log/Logger.h"
#include "testsupport/Nanoseconds.h"

using namespace ferrovel;
using Kind = platform::InMemorySystemPowerControl::Kind;

namespace {

using ferrovel::nanoseconds::second;

// Keeps a signed level with no clamping, so a step too many in either direction shows up as a
// wrong number instead of being absorbed at a limit.
struct CountingBrightness final : BrightnessStepping {
    int level = 16;
    void stepDown() override { --level; }
    void stepUp() override { ++level; }
};

struct CountingDeclarer final : UserActivityDeclaring {
    int declarations = 0;
    void declareUserActivity() override { ++declarations; }
};

// A runtime over the real coordinator (frames and heartbeats recorded), the in-memory power control
// and a manual main queue.
struct RuntimeRig {
    platform::ManualDispatchQueueFactory queues{1000 * second};
    std::shared_ptr<platform::InMemorySystemPowerControl> control =
        std::make_shared<platform::InMemorySystemPowerControl>();
    std::shared_ptr<platform::InMemoryDefaultsStore> defaults =
        std::make_shared<platform::InMemoryDefaultsStore>();
    std::shared_ptr<CountingBrightness> brightness = std::make_shared<CountingBrightness>();
    std::shared_ptr<CountingDeclarer> declarer = std::make_shared<CountingDeclarer>();
    // The recorders from here to forceAwakeChanges are written by callbacks that the objects below
    // them hold. Members are destroyed in reverse order, so these must stay declared above
    // coordinator, power and runtime to outlive them.
    std::vector<PowerControlDiagnostic> diagnostics;
    std::vector<MeshActivityFrame> frames;
    int heartbeatsRunning = 0;
    bool displayAsleep = false;
    bool controlled = false;
    std::vector<bool> forceAwakeChanges;
    std::shared_ptr<MeshActivityCoordinator> coordinator;
    std::shared_ptr<MeshPowerController> power;
    std::shared_ptr<MeshSleepRuntime> runtime;

    // The callbacks capture this, so a rig must stay where it was built: a copied or moved one
    // would still write into the first. displayAsleep and controlled are read through such
    // callbacks, which lets a test change them after construction.
    RuntimeRig() {
        auto clock = queues.manualClock();
        auto now = [clock] { return clock->uptimeNanos(); };
        coordinator = MeshActivityCoordinator::make(
            now, "self",
            [this](uint64_t, std::function<void()>) {
                // The interval and the heartbeat function are dropped, so no heartbeat ever fires
                // here. Only the number running is tracked, up on start and down when the token
                // runs its callback.
                ++heartbeatsRunning;
                return std::make_shared<MeshHeartbeatToken>([this] { --heartbeatsRunning; });
            },
            [this](const MeshActivityFrame& frame, const MeshSendTarget&) { frames.push_back(frame); });
        power = MeshPowerController::make(
            {control, now, [this](const PowerControlDiagnostic& d) { diagnostics.push_back(d); }, declarer,
             [this] { return displayAsleep; }, queues.mainQueue()});
        runtime =
            MeshSleepRuntime::make({coordinator, power, std::make_shared<DisplayDimController>(brightness),
                                    "self", [this] { return controlled; }, defaults, queues.mainQueue()});
        runtime->setOnForceAwakeChanged([this](bool value) { forceAwakeChanges.push_back(value); });
    }
    // Only writes to the store; the runtime acts on the values at the next applySettings. The
    // threshold is an untyped defaults value so that a test can also store one of the wrong type.
    void settings(bool enabled, platform::DefaultsValue threshold, bool dim) {
        defaults->set(MeshSleepRuntime::enabledKey, enabled);
        defaults->set(MeshSleepRuntime::thresholdKey, std::move(threshold));
        defaults->set(MeshSleepRuntime::dimKey, dim);
    }
    // Handing over a decision can leave its work on the main queue, so the queue is drained here
    // and callers can check the result on the next line.
    void decide(const MeshSleepDecision& decision) {
        runtime->handleDecision(decision);
        queues.runUntilIdle();
    }
    void wait(double seconds) { queues.advance(static_cast<uint64_t>(seconds * 1e9)); }
    // Counts both kinds together: 2 is a complete pair, and 1 would be a pair left half made.
    size_t held() const { return control->held().size(); }
    // 16 is the level CountingBrightness starts at, so this holds only while more steps have gone
    // down than up.
    bool dimmed() const { return brightness->level < 16; }
};

MeshSleepDecision heldBy(std::set<std::string> active) {
    return MeshSleepDecision::holdAwake(std::move(active), {});
}

TEST(MeshSleepRuntime, AppliesTheStoredThresholdOnlyWhenAllowed) {
    struct Case {
        const char* what;
        platform::DefaultsValue stored;
        uint32_t expected;
    };
    // Stored values outside the permitted set fall back to 900: 600 and 0 do, and so does
    // 4294967296, one more than a uint32_t can hold. 1800 and 300 are kept. The text "1800" is not
    // parsed as a number and falls back too.
    const Case cases[] = {
        {"600", int64_t{600}, 900},    {"0", int64_t{0}, 900},     {"2^32", int64_t{4'294'967'296}, 900},
        {"1800", int64_t{1800}, 1800}, {"300", int64_t{300}, 300}, {"a text", "1800", 900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RuntimeRig rig;
        rig.settings(true, c.stored, false);
        rig.runtime->applySettings(true);
        EXPECT_EQ(rig.runtime->appliedThreshold(), c.expected);
        ASSERT_FALSE(rig.frames.empty());
        // The threshold must also reach the other computers, so the last frame sent has to carry
        // the value after the fallback, not the stored one.
        EXPECT_EQ(rig.frames.back().idleThresholdSec, c.expected);
        EXPECT_EQ(rig.heartbeatsRunning, 1);
    }
}

TEST(MeshSleepRuntime, SettingsApplyWhenChangedOrForced) {
    RuntimeRig rig;
    rig.settings(true, int64_t{1800}, true);
    rig.runtime->applySettings(true);
    rig.decide(heldBy({"peer"}));
    // Establishes that the display really is dimmed; otherwise the later check for level 16 would
    // pass without anything having been restored.
    ASSERT_TRUE(rig.dimmed());
    ASSERT_EQ(rig.held(), 2u);

    // Unchanged and not forced: nothing is applied, so a heartbeat stopped behind its back stays
    // stopped.
    rig.coordinator->setParticipating(false);
    rig.runtime->applySettings(false);
    EXPECT_EQ(rig.heartbeatsRunning, 0);
    rig.runtime->applySettings(true);
    EXPECT_EQ(rig.heartbeatsRunning, 1) << "forced: applied again";

    // Dimming turned off restores the display at once, before any decision.
    rig.defaults->set(MeshSleepRuntime::dimKey, false);
    rig.runtime->applySettings(false);
    EXPECT_EQ(rig.brightness->level, 16);
    // Turning dimming off touches the brightness only; the pair stays held because the last
    // decision still asks for it.
    EXPECT_EQ(rig.held(), 2u);

    // Turned off: no heartbeat, no assertions, decisions ignored.
    rig.runtime->setForceAwake(true);
    rig.defaults->set(MeshSleepRuntime::enabledKey, false);
    rig.runtime->applySettings(false);
    EXPECT_EQ(rig.heartbeatsRunning, 0);
    EXPECT_EQ(rig.held(), 0u);
    EXPECT_EQ(rig.forceAwakeChanges, (std::vector<bool>{true, false}));
    rig.decide(heldBy({"peer"}));
    EXPECT_EQ(rig.held(), 0u);
    rig.runtime->setForceAwake(true);
    EXPECT_EQ(rig.forceAwakeChanges.size(), 2u) << "not while deactivated";
}

TEST(MeshSleepRuntime, DimsOnlyWhenIdleButHeldAwakeByOthersAndNotDriven) {
    struct Case {
        const char* what;
        bool dimSetting;
        MeshSleepDecision decision;
        bool controlled;
        bool expectDimmed;
    };
    // The first row is the one that dims; each later row changes a single condition from it, so a
    // failure points at the condition that was missed.
    const Case cases[] = {
        {"idle, held by a peer", true, heldBy({"peer"}), false, true},
        {"this Mac active", true, heldBy({"self", "peer"}), false, false},
        {"driven from another Mac", true, heldBy({"peer"}), true, false},
        {"dimming not asked for", false, heldBy({"peer"}), false, false},
        {"allowed to sleep", true, MeshSleepDecision::allowSleep(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RuntimeRig rig;
        rig.settings(true, int64_t{900}, c.dimSetting);
        rig.runtime->applySettings(true);
        rig.controlled = c.controlled;
        rig.decide(c.decision);
        EXPECT_EQ(rig.dimmed(), c.expectDimmed);
        // Checks the exact depth as well, so a dim that stops partway or is applied twice fails
        // even though dimmed() would be true.
        EXPECT_EQ(rig.brightness->level, c.expectDimmed ? 16 - DisplayDimController::steps : 16);
    }
}

TEST(MeshPowerController, HoldsRefreshesAndReleasesItsAssertions) {
    RuntimeRig rig;
    rig.settings(true, int64_t{900}, false);
    rig.runtime->applySettings(true);
    rig.decide(heldBy({"self"}));
    rig.wait(5);
    rig.decide(heldBy({"self"}));
    EXPECT_EQ(rig.control->createdCount(Kind::system), 1u) << "5 s apart: made once";
    EXPECT_EQ(rig.control->createdCount(Kind::display), 1u);
    // 5 s and 26 s make 31 s, just past the 30 s after which a pair is replaced.
    rig.wait(26);
    rig.decide(heldBy({"self"}));
    EXPECT_EQ(rig.control->createdCount(Kind::system), 2u) << "31 s after creation: replaced";
    EXPECT_EQ(rig.control->createdCount(Kind::display), 2u);
    // Two of each kind have been created by now, four in all, so a count of 2 shows that the
    // replaced pair was let go.
    EXPECT_EQ(rig.held(), 2u);
    rig.decide(MeshSleepDecision::allowSleep());
    EXPECT_EQ(rig.held(), 0u);

    // Decisions that stop coming: the pair lets go 60 s after it was made, and not before.
    rig.decide(heldBy({"self"}));
    rig.wait(59);
    EXPECT_EQ(rig.held(), 2u);
    rig.wait(1);
    EXPECT_EQ(rig.held(), 0u);
    // The next decision makes a fresh pair.
    rig.decide(heldBy({"self"}));
    EXPECT_EQ(rig.held(), 2u);
    // A refreshed pair is not released by the timer of the one it replaced.
    rig.wait(30);
    rig.decide(heldBy({"self"}));
    rig.wait(45);
    EXPECT_EQ(rig.held(), 2u);

    rig.runtime->tearDown();
    EXPECT_EQ(rig.held(), 0u);
    // Unlike switching the feature off, a teardown releases the pair but leaves decisions active,
    // which is why the next one can hold again.
    EXPECT_TRUE(rig.runtime->decisionsActive());
    rig.decide(heldBy({"self"}));
    EXPECT_EQ(rig.held(), 2u) << "after wake, the next decision holds again";
    EXPECT_TRUE(rig.diagnostics.empty());
}

TEST(MeshPowerController, WakesASleepingDisplayOnlyOnEnteringHoldAwake) {
    RuntimeRig rig;
    rig.settings(true, int64_t{900}, false);
    rig.runtime->applySettings(true);
    rig.displayAsleep = true;
    rig.decide(MeshSleepDecision::allowSleep());
    rig.decide(heldBy({"peer"}));
    // The counting declarer does not wake anything, so displayAsleep is still true here. A
    // controller that looked only at the display would declare a second time; staying in
    // hold-awake must not.
    rig.decide(heldBy({"peer"}));
    EXPECT_EQ(rig.declarer->declarations, 1);
    rig.decide(MeshSleepDecision::allowSleep());
    rig.displayAsleep = false;
    // This does enter hold-awake again, but with the display awake, so the count stays at 1.
    rig.decide(heldBy({"peer"}));
    EXPECT_EQ(rig.declarer->declarations, 1) << "the display is awake";
}

TEST(MeshPowerController, ReportsFailuresAndLeavesNothingHalfMade) {
    platform::LogCapture log;
    RuntimeRig rig;
    rig.settings(true, int64_t{900}, false);
    rig.runtime->applySettings(true);
    // The same value must come back inside the diagnostics below, which shows that the status is
    // passed on unchanged.
    const int32_t refused = -536870212;
    rig.control->setCreateFailure(Kind::display, refused);
    rig.decide(heldBy({"self"}));
    EXPECT_EQ(rig.held(), 0u) << "the system assertion made first is let go";
    EXPECT_EQ(rig.control->createdCount(Kind::system), 1u);
    rig.control->setCreateFailure(Kind::display, 0);
    rig.control->setCreateFailure(Kind::system, refused);
    rig.decide(heldBy({"self"}));
    EXPECT_EQ(rig.held(), 0u);
    // The first decision did attempt a display assertion and was refused, so createdCount counts
    // successes only.
    EXPECT_EQ(rig.control->createdCount(Kind::display), 0u) << "no display assertion without the system one";

    rig.control->setSleepStatus(platform::PowerStatus::noDevice);
    rig.power->sleepNow();
    EXPECT_EQ(rig.control->sleepRequests(), 1u);
    // One entry for each failure, in the order they happened: display refused, then system
    // refused, then the sleep request.
    const std::vector<PowerControlDiagnostic> expected{
        PowerControlDiagnostic::displayAssertionCreateFailed(refused),
        PowerControlDiagnostic::assertionCreateFailed(refused),
        PowerControlDiagnostic::sleepRequestFailed(platform::PowerStatus::noDevice)};
    EXPECT_EQ(rig.diagnostics, expected);
    MeshPowerController::logDiagnostic(rig.diagnostics.back());
    EXPECT_TRUE(
        log.contains("[app.ferrovel.app:meshpower] power control failure: logind is not reachable on the "
                     "system bus, so this computer cannot be suspended"));
}

// Each failure in this system's terms: who did not answer or what was refused.
TEST(PowerControlDiagnostic, NamesTheServiceAndWhetherItWasUnreachableOrRefused) {
    const int32_t refused = platform::PowerStatus::error;
    const int32_t unreachable = platform::PowerStatus::noDevice;
    // The status picks the wording, noDevice for a service that cannot be reached and error for
    // one that refused, while the kind of diagnostic picks the service. The unreachable wording of
    // a sleep request is checked through the log in the test above.
    const std::vector<std::pair<PowerControlDiagnostic, std::string>> cases = {
        {PowerControlDiagnostic::assertionCreateFailed(unreachable),
         "logind is not reachable on the system bus, so this computer cannot be kept awake"},
        {PowerControlDiagnostic::assertionCreateFailed(refused),
         "logind refused the inhibitor, so this computer cannot be kept awake"},
        {PowerControlDiagnostic::displayAssertionCreateFailed(unreachable),
         "no screen saver service answers on the session bus, so this computer's display cannot be kept "
         "awake"},
        {PowerControlDiagnostic::displayAssertionCreateFailed(refused),
         "the screen saver service refused the inhibition, so this computer's display cannot be kept awake"},
        {PowerControlDiagnostic::sleepRequestFailed(refused), "logind refused to suspend this computer"},
    };
    for (const auto& [diagnostic, text] : cases)
        EXPECT_EQ(diagnostic.description(), text);
}

// A keep-awake retried every few seconds against an unreachable logind: one log line and one change
// shown, until it works again (one line more) or fails in another way.
TEST(PowerControlHealth, LogsAndShowsEachChangeOfStateOnce) {
    platform::LogCapture log;
    RuntimeRig rig;
    std::vector<std::string> shown;
    // The callback receives the problem text, or an empty string once power control works again.
    // health is declared before power because the controller's callbacks refer to it.
    PowerControlHealth health([&](const std::string& problem) { shown.push_back(problem); });
    auto power =
        MeshPowerController::make({rig.control, [&rig] { return rig.queues.manualClock()->uptimeNanos(); },
                                   [&](const PowerControlDiagnostic& d) { health.failed(d); }, nullptr,
                                   nullptr, rig.queues.mainQueue(), [&] { health.worked(); }});
    rig.control->setCreateFailure(Kind::system, platform::PowerStatus::noDevice);
    const auto awake = heldBy({"self"});
    for (int i = 0; i < 10; ++i) {
        // Letting go first makes every round a fresh attempt. It matters most in the successful
        // rounds further down: the clock stands still, so a pair kept from the round before would
        // be too young to replace and nothing would be created.
        power->releaseAssertions();
        power->apply(awake);
    }
    const std::string unreachable =
        "logind is not reachable on the system bus, so this computer cannot be kept awake";
    EXPECT_EQ(shown, std::vector<std::string>{unreachable});
    EXPECT_EQ(health.problem(), unreachable);

    // A different status gives a different text, so this counts as a change although power control
    // was already failing.
    rig.control->setCreateFailure(Kind::system, platform::PowerStatus::error);
    power->releaseAssertions();
    power->apply(awake);
    rig.control->setCreateFailure(Kind::system, 0);
    for (int i = 0; i < 3; ++i) {
        power->releaseAssertions();
        power->apply(awake);
    }
    // Fourteen attempts, ten unreachable, one refused and three successful, leave three entries,
    // one for each change of state.
    EXPECT_EQ(shown,
              (std::vector<std::string>{
                  unreachable, "logind refused the inhibitor, so this computer cannot be kept awake", ""}));
    EXPECT_EQ(health.problem(), "");
    const auto count = [&](std::string_view text) {
        const auto lines = log.lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count("power control failure: "), 2);
    EXPECT_EQ(count("power control works again"), 1);
}

TEST(MeshPowerController, SleepNowLetsTheAssertionsGoFirst) {
    RuntimeRig rig;
    rig.settings(true, int64_t{900}, false);
    rig.runtime->applySettings(true);
    rig.decide(heldBy({"self"}));
    ASSERT_EQ(rig.held(), 2u);
    // No allowSleep decision comes before this, so the drop from 2 to 0 is sleepNow's own doing.
    rig.power->sleepNow();
    EXPECT_EQ(rig.held(), 0u);
    EXPECT_EQ(rig.control->sleepRequests(), 1u);
    EXPECT_TRUE(rig.diagnostics.empty());
}

TEST(MeshSleepRuntime, DecisionsForAGoneRuntimeAreDropped) {
    RuntimeRig rig;
    rig.settings(true, int64_t{900}, false);
    rig.runtime->applySettings(true);
    // Calls the runtime directly because decide() would drain the queue at once; here the work
    // must still be waiting when the runtime goes away.
    rig.runtime->handleDecision(heldBy({"self"}));
    rig.runtime.reset();
    rig.queues.runUntilIdle();
    // The rig still owns the controller, so a queued decision that kept the runtime alive or
    // reached the controller would show up here as a held pair.
    EXPECT_EQ(rig.held(), 0u);
}

}  // namespace

// The mesh power controller over the live power control, against the stand-in logind and screen
// saver service on the test's own buses.
#include <gtest/gtest.h>

#include "FerrovelApp/Power/DisplayWakingUserActivity.h"
#include "FerrovelApp/Power/MeshPowerController.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/StandInLogind.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using testsupport::PrivateBus;
using testsupport::StandInLogind;
using testsupport::waitFor;
using namespace std::chrono_literals;

namespace {

struct CountingUserActivity final : UserActivityDeclaring {
    int declarations = 0;
    void declareUserActivity() override { ++declarations; }
};

TEST(MeshPowerOverLogind, HoldsABlockInhibitorWhileHeldAwakeAndLetsItGo) {
    auto systemBus = PrivateBus::start();
    auto sessionBus = PrivateBus::start();
    if (!systemBus || !sessionBus)
        GTEST_SKIP() << "dbus-daemon is not available";
    auto logind = StandInLogind::start(systemBus->address(), sessionBus->address());
    ASSERT_TRUE(logind);
    platform::ManualDispatchQueueFactory queues;
    auto clock = queues.manualClock();
    auto control =
        std::make_shared<platform::SystemPowerControl>(systemBus->address(), sessionBus->address());
    auto declarer = std::make_shared<CountingUserActivity>();
    std::vector<PowerControlDiagnostic> diagnostics;
    auto power =
        MeshPowerController::make({control, [clock] { return clock->uptimeNanos(); },
                                   [&](const PowerControlDiagnostic& d) { diagnostics.push_back(d); },
                                   std::make_shared<DisplayWakingUserActivity>(
                                       [control] { control->simulateUserActivity(); }, declarer),
                                   [] { return true; }, queues.mainQueue()});
    const auto held = [&] { return logind->inhibitorCount("block"); };
    const auto awake = MeshSleepDecision::holdAwake({"self"}, {});

    power->apply(awake);
    ASSERT_TRUE(waitFor([&] { return held() == 1; }));
    EXPECT_EQ(logind->counts()->screenSaverInhibits, 1u);
    EXPECT_EQ(logind->counts()->simulatedActivity, 1u) << "entering hold-awake with the display asleep";
    EXPECT_EQ(declarer->declarations, 1);
    power->apply(MeshSleepDecision::allowSleep());
    EXPECT_TRUE(waitFor([&] { return held() == 0; })) << "allowSleep";
    EXPECT_EQ(logind->counts()->screenSaverInhibits, 0u);

    power->apply(awake);
    ASSERT_TRUE(waitFor([&] { return held() == 1; }));
    power->releaseAssertions();  // what the runtime's tearDown asks
    EXPECT_TRUE(waitFor([&] { return held() == 0; })) << "tearDown";

    power->apply(awake);
    ASSERT_TRUE(waitFor([&] { return held() == 1; }));
    queues.advance(MeshPowerController::selfReleaseAfterNanos);
    EXPECT_TRUE(waitFor([&] { return held() == 0; })) << "the self-release when decisions stop";
    EXPECT_EQ(logind->counts()->screenSaverInhibits, 0u);

    power->sleepNow();
    EXPECT_EQ(logind->counts()->suspendCalls, 1u);
    EXPECT_TRUE(diagnostics.empty());

    // Without logind the sleep request is a reported failure, and nothing is held.
    logind->stop();
    power->apply(awake);
    power->sleepNow();
    ASSERT_EQ(diagnostics.size(), 2u);
    EXPECT_EQ(diagnostics[0], PowerControlDiagnostic::assertionCreateFailed(platform::PowerStatus::noDevice));
    EXPECT_EQ(diagnostics[1], PowerControlDiagnostic::sleepRequestFailed(platform::PowerStatus::noDevice));
    EXPECT_FALSE(power->holdsAssertions());
}

// The main queue that renews the holds stops (it is never run here): the live control's own thread
// lets both go once they are a time-out old, counted from the last renewal. The time-out is cut to
// two seconds here; the program's is a minute.
TEST(MeshPowerOverLogind, HoldsLapseAfterTheTimeOutWhenNothingRenewsThem) {
    auto systemBus = PrivateBus::start();
    auto sessionBus = PrivateBus::start();
    if (!systemBus || !sessionBus)
        GTEST_SKIP() << "dbus-daemon is not available";
    auto logind = StandInLogind::start(systemBus->address(), sessionBus->address());
    ASSERT_TRUE(logind);
    platform::ManualDispatchQueueFactory queues;
    auto clock = queues.manualClock();
    constexpr auto timeout = std::chrono::seconds(2);
    auto control =
        std::make_shared<platform::SystemPowerControl>(systemBus->address(), sessionBus->address(), timeout);
    auto power = MeshPowerController::make({control, [clock] { return clock->uptimeNanos(); },
                                            [](const PowerControlDiagnostic&) {},
                                            std::make_shared<CountingUserActivity>(), [] { return false; },
                                            queues.mainQueue()});
    const auto held = [&] {
        return std::make_pair(logind->inhibitorCount("block"), logind->counts()->screenSaverInhibits);
    };
    const auto awake = MeshSleepDecision::holdAwake({"self"}, {});

    power->apply(awake);
    ASSERT_TRUE(waitFor([&] { return held() == std::make_pair(size_t{1}, 1u); }));
    // A renewal (the controller replaces its holds once they are 30 s old) starts the time-out again.
    queues.advance(MeshPowerController::refreshAfterNanos);
    const auto renewed = std::chrono::steady_clock::now();
    power->apply(awake);
    ASSERT_TRUE(waitFor([&] { return held() == std::make_pair(size_t{1}, 1u); }));
    EXPECT_TRUE(waitFor([&] { return held() == std::make_pair(size_t{0}, 0u); }, 20'000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - renewed, timeout);
    // The controller's own release later finds nothing left to let go.
    power->releaseAssertions();
    EXPECT_EQ(held(), std::make_pair(size_t{0}, 0u));
}

}  // namespace

// Quick Share in the app model: the quit request while the drive is mounted or mounting, and two
// models over loopback, one sharing a folder that the other lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/QuickShare/QuickShareController.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/tests/QuickShareTestHome.h"
#include "FerrovelApp/tests/ScriptedMountService.h"
#include "FerrovelApp/tests/TwoModelsOverLoopback.h"
#include "FerrovelDriveLegacySpike/Mount/FerrovelMountSweepLock.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "platform/AppKit/Application.h"
#include "platform/Dispatch/DispatchSource.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/TraceCapture.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using quicksharetest::ScriptedMountService;
using Outcome = QuickShareMountOutcome;
using ferrovel::nanoseconds::second;

// A home of its own outside the folders the share policy refuses (anything under /tmp).
struct TemporaryHome : quicksharetest::QuickShareTestHome {
    TemporaryHome() : QuickShareTestHome("quick-share-model") {}
};

// One app model over manual queues with an application object whose end is only counted, so a test
// can follow a quit from the request to the final reply without ending the process.
struct QuickShareQuit : ::testing::Test {
    // Declared before the test environment and so set up first: the defaults registered in the
    // constructor then find this home in place.
    TemporaryHome home;
    platform::TestEnvironment test = platform::makeTestEnvironment();
    std::shared_ptr<ScriptedMountService> service = std::make_shared<ScriptedMountService>();
    int loopEnds = 0;
    int willTerminates = 0;
    std::optional<platform::TerminationReply> lastReply;
    // The first callback runs when the application's loop would end, so loopEnds turning 1 marks
    // the moment the quit went through.
    std::shared_ptr<platform::Application> application =
        std::make_shared<platform::Application>([this] { ++loopEnds; }, [] { return false; });
    std::shared_ptr<PairingViewModel> model;

    QuickShareQuit() { SettingsDefaults::registerInto(*test.defaults); }
    ~QuickShareQuit() override {
        // Dropped first, so that the work it leaves behind runs while the service and the
        // application still exist.
        model.reset();
        test.queues->runUntilIdle();
    }
    void make() {
        PairingViewModel::Options options{[] { return std::optional<std::string>("Studio"); }};
        // Reads the service member when called, so a test may put in a new service before make().
        options.makeQuickShareMountService = [this](const std::shared_ptr<IncomingDropMount>&) {
            return service;
        };
        options.application = application;
        model = PairingViewModel::make(test.environment(), "m-self", options);
        // Passes the model's answer on in the application's own terms and notes it. Only
        // terminateLater becomes later; any other answer lets the quit go ahead at once.
        application->setDelegate({[this] {
                                      lastReply = model->shouldTerminateApplication() ==
                                                          TerminateReply::terminateLater
                                                      ? platform::TerminationReply::later
                                                      : platform::TerminationReply::now;
                                      return *lastReply;
                                  },
                                  [this] { ++willTerminates; }});
        test.queues->runUntilIdle();
    }
    uint64_t now() const { return test.queues->manualClock()->uptimeNanos(); }
    // Reports the end of each recorded quit unmount. The callbacks are kept, so a second call
    // reports the same end again, which the test uses as a late answer.
    void endQuitUnmounts() {
        for (auto& call : service->calls)
            if (call.kind == "quit" && call.done)
                call.done();
    }
};

// Each case brings the drive into a state, asks to quit and measures the virtual time to the
// loop's end. A quit is held back only if the drive is mounted or mounting. The throwing case is
// answered with later and still ends after 0 ns, because the failure itself releases it.
TEST_F(QuickShareQuit, TheQuitAnswerWaitsOnlyWhileTheDriveIsMountedOrMountingAndComesOnce) {
    struct Case {
        const char* what;
        std::optional<Outcome> startAnswer;  // none: still mounting
        bool autoMountOff;
        bool quitThrows;
        std::optional<uint64_t> unmountEndsAfter;  // none: it never reports its end
        uint64_t expectedReplyAfter;
        bool expectedLater;
    };
    const Case cases[] = {
        {"failed", Outcome::failed("mount_nfs: No such device"), false, false, std::nullopt, 0, false},
        {"unavailable", Outcome::unmounted(), true, false, std::nullopt, 0, false},
        {"mounted, the unmount takes 1 s", Outcome::mounted(home.path("Ferrovel Drive")), false, false,
         1 * second, 1 * second, true},
        {"mounting, the unmount never returns", std::nullopt, false, false, std::nullopt, 5 * second, true},
        {"mounted, the unmount throws", Outcome::mounted(home.path("Ferrovel Drive")), false, true,
         std::nullopt, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The old model and its queued work have to be gone before the service and the application
        // it uses are replaced.
        model.reset();
        test.queues->runUntilIdle();
        service = std::make_shared<ScriptedMountService>();
        loopEnds = 0;
        willTerminates = 0;
        lastReply.reset();
        application = std::make_shared<platform::Application>([this] { ++loopEnds; }, [] { return false; });
        // Written in each round because the cases share one store; the value has to be there
        // before make() starts the controller.
        test.defaults->set(SettingsKey::quickShareAutoMount, !c.autoMountOff);
        make();
        // Stops here if the controller did not start, since there would be no request for
        // answerLast to answer.
        ASSERT_TRUE(model->quickShare()->coordinator()) << "started with the session manager";
        if (c.startAnswer)
            service->answerLast(*c.startAnswer);
        test.queues->runUntilIdle();
        service->quitThrows = c.quitThrows;

        const uint64_t asked = now();
        application->terminate();
        test.queues->runUntilIdle();
        ASSERT_TRUE(lastReply.has_value());
        EXPECT_EQ(*lastReply == platform::TerminationReply::later, c.expectedLater);
        std::optional<uint64_t> repliedAfter;
        // Covers the quits that end without any time passing: the two that do not wait and the one
        // whose unmount throws.
        if (loopEnds == 1)
            repliedAfter = now() - asked;
        // Virtual time moves in 100 ms steps; the unmount reports its end when the case says so.
        for (uint64_t elapsed = 0; !repliedAfter && elapsed < 10 * second;) {
            test.queues->advance(second / 10);
            elapsed += second / 10;
            // Compared for equality, so an end time has to be a multiple of the 100 ms step; 1 s
            // is met at the tenth step.
            if (c.unmountEndsAfter && elapsed == *c.unmountEndsAfter) {
                // The quit must still be held at this moment, or it did not wait for the unmount.
                EXPECT_EQ(loopEnds, 0);
                service->point.reset();
                endQuitUnmounts();
                test.queues->runUntilIdle();
            }
            if (loopEnds == 1)
                repliedAfter = now() - asked;
        }
        // A late end of the unmount sends nothing more.
        test.queues->advance(10 * second);
        endQuitUnmounts();
        test.queues->runUntilIdle();
        EXPECT_EQ(loopEnds, 1);
        EXPECT_EQ(willTerminates, 1);
        EXPECT_EQ(repliedAfter, c.expectedReplyAfter);
        // A quit that went ahead at once must not have asked for an unmount, and a call that
        // throws is not counted either. That leaves a count above zero for the 1 s case and the
        // one that never returns.
        EXPECT_EQ(service->count("quit") > 0, c.expectedLater && !c.quitThrows)
            << "the drive was unmounted for a quit that did not wait for it";
    }
}

TEST_F(QuickShareQuit, WillTerminateStartsTheBoundedUnmount) {
    make();
    service->answerLast(Outcome::mounted(home.path("Ferrovel Drive")));
    test.queues->runUntilIdle();
    // Called directly, with no quit request before it, so the notification alone has to start the
    // unmount.
    model->quickShareApplicationWillTerminate();
    EXPECT_EQ(service->count("quit"), 1u);
    // Still mounted, as the service has not reported the end of the unmount.
    EXPECT_EQ(model->quickShare()->viewModel().mountState().kind(), QuickShareMountState::Kind::mounted);
}

TEST_F(QuickShareQuit, ARetiredSessionTakesThePeerOffTheDriveOnTheMainQueue) {
    make();
    testsupport::TraceCapture trace;
    // Takes the callback that the model installed, to call it here as the session manager would.
    const auto retired = model->sessionManager()->callbacks().onPeerSessionRetired.get();
    ASSERT_TRUE(retired);
    retired("m-gone");
    // Checked before the queues run: the callback may only post the drive step, which does its
    // work in the main queue's turn.
    EXPECT_FALSE(trace.has("channel-lost peer=m-gone")) << "the drive step ran off the main queue";
    test.queues->runUntilIdle();
    EXPECT_TRUE(trace.has("drive: channel-lost peer=m-gone"));
}

// Two models that talk over loopback on live queues, so these tests wait with pumpUntil instead of
// running the queues by hand.
struct QuickShareTwoModels : modeltest::TwoModelsOverLoopback {
    TemporaryHome home;
    std::shared_ptr<platform::LiveDispatchSourceFactory> sources =
        std::make_shared<platform::LiveDispatchSourceFactory>();

    QuickShareTwoModels() {
        // The defaults were registered before this home was set: the mount point moves into it.
        testA.defaults->set(SettingsKey::quickShareMountPoint, home.path("Ferrovel Drive").string());
        testB.defaults->set(SettingsKey::quickShareMountPoint, home.path("Ferrovel Drive").string());
        // A's drive is named by its broadcast name.
        testA.defaults->set(SettingsKey::broadcastDisplayName, "Attic's Mac");
        // B mounts through the system's own driver, over a runner that has no tool (as where a
        // normal user cannot mount), and never runs a real one.
        configureOptions = [this](PairingViewModel::Options& options, const std::string& id) {
            // Only B gets the driver below; A keeps the options it was given.
            if (id != "m-b")
                return;
            options.makeQuickShareMountService = [this](const std::shared_ptr<IncomingDropMount>& drops) {
                // The clock is captured by value, so the function keeps it alive for as long as
                // the service holds on to it.
                return QuickShareController::makeSystemMountService(
                    {testB.processes, live, sources, [clock = live->clock()] { return clock->wallClockMs(); },
                     std::make_shared<FixedFerrovelMountSweepAuthority>(true), drops});
            };
        };
    }
    ~QuickShareTwoModels() override {
        // The models end before the sources, because B's mount service was given those sources.
        shutDown();
        sources->shutDown();
    }
    const QuickShareViewModel& bView() const { return b->quickShare()->viewModel(); }
};

TEST_F(QuickShareTwoModels, AFolderSharedByOneIsListedByTheOtherUntilItQuits) {
    makeModels();
    ASSERT_TRUE(linked());
    const fs::path folder = home.path("Projects");
    fs::create_directories(folder);
    std::optional<std::exception_ptr> added;
    a->quickShare()->addShare(folder, [&](std::exception_ptr error) { added = error; });
    // The outer optional shows that the add has finished; the check after it tells success, a null
    // error, from a refusal.
    ASSERT_TRUE(pumpUntil([&] { return added.has_value(); }));
    ASSERT_EQ(*added, nullptr);

    // Waits for the Mac and its share count together, as the Mac may be listed before its shares
    // are known.
    ASSERT_TRUE(pumpUntil([&] {
        const auto& devices = bView().remoteDevices();
        return devices.size() == 1 && devices.front().shareCount == 1;
    })) << "B does not list A's share";
    EXPECT_EQ(bView().remoteDevices().front().id, "m-a");
    EXPECT_EQ(bView().remoteDevices().front().displayName, "Attic's Mac");
    EXPECT_EQ(bView().remoteDevices().front().shares.front().displayName, "Projects");

    // Nothing can mount here: B shows the driver's text, and Retry runs the mount again.
    ASSERT_TRUE(pumpUntil([&] { return bView().mountState().kind() == QuickShareMountState::Kind::failed; }));
    const auto failure = std::get<QuickShareMountState::Failed>(bView().mountState().value).message;
    EXPECT_FALSE(failure.empty());
    // The number of tool runs so far; the retry has to raise it, which shows that the driver ran
    // again and an old result was not simply repeated.
    const size_t toolRuns = testB.processes->calls().size();
    EXPECT_GT(toolRuns, 0u) << "the failure did not come from the driver";
    b->quickShare()->mount(true);
    // The state has to leave failed within the call itself. Otherwise the wait below could be met
    // by the earlier failure and prove nothing about the retry.
    EXPECT_EQ(bView().mountState(), QuickShareMountState::mounting());
    ASSERT_TRUE(pumpUntil([&] { return bView().mountState().kind() == QuickShareMountState::Kind::failed; }));
    EXPECT_EQ(std::get<QuickShareMountState::Failed>(bView().mountState().value).message, failure);
    EXPECT_GT(testB.processes->calls().size(), toolRuns);

    // A quits: B's list drops it.
    a->announceQuitToPeers();
    a->prepareForTermination();
    a.reset();
    EXPECT_TRUE(pumpUntil([&] { return bView().remoteDevices().empty(); }));
}

}  // namespace
}  // namespace ferrovel

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/LoginScreen/QuitConfirmation.h"
#include "FerrovelApp/LoginScreen/RemoteLoginRestartWatch.h"
#include "platform/AppKit/Application.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"

using namespace ferrovel;
using Reason = QuitConfirmation::QuitReason;
using Termination = QuitConfirmation::Termination;

namespace {

using ferrovel::nanoseconds::second;

TEST(QuitConfirmation, ReasonCodesMapToTheirReasonAndAnythingElseIsAQuit) {
    const struct {
        std::optional<uint32_t> code;
        Reason reason;
    } cases[] = {
        {QuitConfirmation::code("rest"), Reason::restart},
        {QuitConfirmation::code("rrst"), Reason::restart},
        {QuitConfirmation::code("shut"), Reason::shutDown},
        {QuitConfirmation::code("rsdn"), Reason::shutDown},
        {QuitConfirmation::code("logo"), Reason::logOut},
        {QuitConfirmation::code("rlgo"), Reason::logOut},
        {QuitConfirmation::code("quit"), Reason::quit},
        {QuitConfirmation::code("REST"), Reason::quit},
        {0u, Reason::quit},
        {std::nullopt, Reason::quit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code ? std::to_string(*c.code) : "none");
        EXPECT_EQ(QuitConfirmation::quitReason(c.code), c.reason);
    }
    EXPECT_EQ(QuitConfirmation::code("rest"), 0x72657374u);
}

TEST(QuitConfirmation, TheTerminationTableHoldsOnlyARestart) {
    const struct {
        Reason reason;
        bool held;
        bool ready;
        Termination termination;
    } cases[] = {
        {Reason::quit, true, true, Termination::quit},
        {Reason::shutDown, true, true, Termination::quit},
        {Reason::logOut, false, true, Termination::quit},
        {Reason::restart, true, false, Termination::askRestartPassword},
        {Reason::restart, true, true, Termination::askRestartPassword},
        {Reason::restart, false, true, Termination::proceed},
        {Reason::restart, false, false, Termination::quit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(QuitConfirmation::quitReasonName(c.reason)) + (c.held ? " held" : "") +
                     (c.ready ? " ready" : ""));
        EXPECT_EQ(QuitConfirmation::termination(c.reason, c.ready, c.held), c.termination);
    }
}

TEST(QuitConfirmation, TheUpdateNoteSparesExactlyTheNextQuitDecision) {
    QuitConfirmation quit;
    EXPECT_TRUE(quit.shouldConfirmQuit(true));
    EXPECT_FALSE(quit.shouldConfirmQuit(false));
    quit.noteUpdateRelaunchPending();
    EXPECT_FALSE(quit.shouldConfirmQuit(true)) << "the relaunch is not confirmed";
    EXPECT_TRUE(quit.shouldConfirmQuit(true)) << "the note is taken once";
    quit.noteUpdateRelaunchPending();
    EXPECT_FALSE(quit.shouldConfirmQuit(false));
    EXPECT_FALSE(quit.isUpdateRelaunchPending()) << "taken by a decision that did not need it too";
    EXPECT_TRUE(quit.shouldConfirmQuit(true));
}

TEST(QuitConfirmation, TheMessageNamesTheDrivingMacWhenKnown) {
    EXPECT_EQ(QuitConfirmation::localizedMessage(std::string("Studio %2")),
              "Studio %2 is controlling this computer. Quitting will end the session.");
    EXPECT_EQ(QuitConfirmation::localizedMessage(std::nullopt),
              "Another computer is controlling this one. Quitting will end the session.");
    EXPECT_EQ(QuitConfirmation::terminationReply(true), platform::TerminationReply::now);
    EXPECT_EQ(QuitConfirmation::terminationReply(false), platform::TerminationReply::cancel);
}

TEST(QuitConfirmation, TheRequestCarriesItsReasonUntilItIsDecided) {
    platform::Application app(nullptr, nullptr);
    std::vector<std::optional<uint32_t>> seen;
    platform::TerminationReply reply = platform::TerminationReply::cancel;
    app.setDelegate({[&] {
                         seen.push_back(app.terminationReasonCode());
                         return reply;
                     },
                     nullptr});
    app.terminateFor(QuitConfirmation::code("rest"));
    EXPECT_FALSE(app.terminationReasonCode()) << "a cancelled request forgets its reason";
    reply = platform::TerminationReply::later;
    app.terminateFor(QuitConfirmation::code("shut"));
    EXPECT_EQ(QuitConfirmation::currentQuitReason(app), Reason::shutDown)
        << "kept while the reply is awaited";
    app.replyToTerminationRequest(false);
    EXPECT_EQ(QuitConfirmation::currentQuitReason(app), Reason::quit);
    app.terminate();
    EXPECT_EQ(seen, (std::vector<std::optional<uint32_t>>{QuitConfirmation::code("rest"),
                                                          QuitConfirmation::code("shut"), std::nullopt}));
}

// The watch over a scripted notice source, on the manual main queue.
struct WatchRig {
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<QuitConfirmation> quit = std::make_shared<QuitConfirmation>();
    std::shared_ptr<ScriptedRestartNoticeSource> notices = std::make_shared<ScriptedRestartNoticeSource>();
    std::shared_ptr<platform::Application> application =
        std::make_shared<platform::Application>(nullptr, nullptr);
    bool ready = true;
    std::optional<bool> fileVault = true;
    bool controlled = true;
    int windows = 0;
    int returnedToMenuBar = 0;
    std::vector<std::string> lines;
    std::shared_ptr<RemoteLoginRestartWatch> watch;

    WatchRig() {
        RemoteLoginRestartWatch::Dependencies deps;
        deps.quitConfirmation = quit;
        deps.notices = notices;
        deps.mainQueue = queues.mainQueue();
        deps.clock = queues.clock();
        deps.application = application;
        deps.loginScreenReady = [this] { return ready; };
        deps.fileVaultOn = [this] { return fileVault; };
        deps.countUserWindows = [this] { return windows; };
        deps.log = [this](const std::string& line) { lines.push_back(line); };
        deps.userID = "501";
        watch = RemoteLoginRestartWatch::make(std::move(deps));
        quit->setOnReturnedToMenuBar([this] { ++returnedToMenuBar; });
        watch->start([this] { return controlled; });
    }
    uint64_t nowMs() { return queues.clock()->wallClockMs(); }
};

TEST(RemoteLoginRestartWatch, HoldsOnlyTheUsersOwnRestartWhenEveryConditionHolds) {
    const std::string tail = " \u2192 ";
    struct Case {
        const char* what;
        std::optional<std::string> uid;
        std::optional<bool> fileVault;
        std::optional<int64_t> armedAgoMs;
        bool controlled;
        bool ready;
        std::string line;
        bool holds;
    };
    const Case cases[] = {
        {"everything holds", "501", true, std::nullopt, true, true,
         "uid=501 ready=true fileVault=true armed=false controlled=true", true},
        {"another uid", "502", true, std::nullopt, true, true,
         "uid=502 ready=true fileVault=true armed=false controlled=true", false},
        {"no uid", std::nullopt, true, std::nullopt, true, true,
         "uid=- ready=true fileVault=true armed=false controlled=true", false},
        {"encryption off", "501", false, std::nullopt, true, true,
         "uid=501 ready=true fileVault=false armed=false controlled=true", false},
        {"encryption unknown", "501", std::nullopt, std::nullopt, true, true,
         "uid=501 ready=true fileVault=? armed=false controlled=true", true},
        {"armed 119 s ago", "501", true, 119'000, true, true,
         "uid=501 ready=true fileVault=true armed=true controlled=true", false},
        {"armed 120 s ago", "501", true, 120'000, true, true,
         "uid=501 ready=true fileVault=true armed=false controlled=true", true},
        {"armed in the future", "501", true, -5'000, true, true,
         "uid=501 ready=true fileVault=true armed=true controlled=true", false},
        {"not controlled", "501", true, std::nullopt, false, true,
         "uid=501 ready=true fileVault=true armed=false controlled=false", false},
        {"not ready", "501", true, std::nullopt, true, false,
         "uid=501 ready=false fileVault=true armed=false controlled=true", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WatchRig rig;
        rig.fileVault = c.fileVault;
        rig.controlled = c.controlled;
        rig.ready = c.ready;
        if (c.armedAgoMs)
            rig.quit->setArmedRestartRequestedAt(uint64_t(int64_t(rig.nowMs()) - *c.armedAgoMs));
        rig.notices->postRestartInitiated(c.uid);
        ASSERT_EQ(rig.lines.size(), 1u);
        EXPECT_EQ(rig.lines[0],
                  "macOS restart dialog: " + c.line + tail + (c.holds ? "holding" : "not holding"));
        EXPECT_EQ(rig.quit->isHoldingRestartForPassword(), c.holds);
        EXPECT_EQ(rig.application->activationPolicy(),
                  c.holds ? platform::ActivationPolicy::regular : platform::ActivationPolicy::accessory);
        EXPECT_EQ(rig.watch->hasHoldExpiry(), c.holds);
    }
}

TEST(RemoteLoginRestartWatch, ASecondRestartWhileHoldingDoesNotExtendTheExpiry) {
    WatchRig rig;
    rig.notices->postRestartInitiated(std::string("501"));
    rig.queues.advance(100 * second);
    rig.notices->postRestartInitiated(std::string("501"));
    EXPECT_EQ(rig.lines.size(), 2u) << "logged again";
    rig.queues.advance(79 * second);
    EXPECT_TRUE(rig.quit->isHoldingRestartForPassword());
    rig.queues.advance(1 * second);
    EXPECT_FALSE(rig.quit->isHoldingRestartForPassword()) << "180 s after the first";
    ASSERT_EQ(rig.lines.size(), 3u);
    EXPECT_EQ(rig.lines.back(), "released (no quit arrived)");
    EXPECT_EQ(rig.application->activationPolicy(), platform::ActivationPolicy::accessory);
    EXPECT_EQ(rig.returnedToMenuBar, 1);
}

TEST(RemoteLoginRestartWatch, ACancelReleasesAndReturnsToTheMenuBarOnlyWithoutWindows) {
    for (const int windows : {0, 1}) {
        SCOPED_TRACE(windows);
        WatchRig rig;
        rig.windows = windows;
        rig.notices->postLogoutCancelled();
        EXPECT_TRUE(rig.lines.empty()) << "a cancel without a hold logs nothing";
        rig.notices->postRestartInitiated(std::string("501"));
        rig.notices->postLogoutCancelled();
        EXPECT_FALSE(rig.quit->isHoldingRestartForPassword());
        EXPECT_EQ(rig.lines.back(), "released (macOS restart cancelled)");
        EXPECT_FALSE(rig.watch->hasHoldExpiry());
        EXPECT_EQ(rig.application->activationPolicy(),
                  windows ? platform::ActivationPolicy::regular : platform::ActivationPolicy::accessory);
        EXPECT_EQ(rig.returnedToMenuBar, windows ? 0 : 1);
        rig.queues.advance(200 * second);
        EXPECT_EQ(rig.lines.size(), 2u) << "the cancelled expiry never fires";
    }
}

TEST(RemoteLoginRestartWatch, AQuitThatArrivedStopsTheExpiryButKeepsTheHold) {
    WatchRig rig;
    rig.notices->postRestartInitiated(std::string("501"));
    rig.watch->cancelHoldExpiry();
    rig.queues.advance(300 * second);
    EXPECT_TRUE(rig.quit->isHoldingRestartForPassword());
    rig.watch->release("cancelled in Ferrovel");
    EXPECT_EQ(rig.lines.back(), "released (cancelled in Ferrovel)");
    rig.watch->release("again");
    EXPECT_EQ(rig.lines.size(), 2u);
}

TEST(RemoteLoginRestartWatch, StartingAgainOnlyReplacesTheReadingAndStopEndsTheNotices) {
    WatchRig rig;
    EXPECT_TRUE(rig.notices->isStarted());
    rig.watch->start([] { return false; });
    rig.notices->postRestartInitiated(std::string("501"));
    EXPECT_FALSE(rig.quit->isHoldingRestartForPassword());
    EXPECT_NE(rig.lines.back().find("controlled=false"), std::string::npos);
    rig.watch->stop();
    rig.watch->stop();
    EXPECT_FALSE(rig.notices->isStarted());
    rig.notices->postRestartInitiated(std::string("501"));
    EXPECT_EQ(rig.lines.size(), 1u);
}

}  // namespace

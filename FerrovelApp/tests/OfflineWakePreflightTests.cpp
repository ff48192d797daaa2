// The offline wake preflight on manual wake timers: moves come from a thread of their own, as from the
// event tap, and its hops run on the manual main queue when the test lets time pass.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "FerrovelApp/WakeCoordinator/OfflineWakePreflight.h"
#include "FerrovelApp/tests/ManualWakeTimerScheduler.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

using E = OfflineWakeEdge;
using Action = OfflineWakeAction;

OfflineWakeCandidate candidate(const std::string& peer, uint32_t display, E edge, double edgeLine,
                               double from, double to) {
    return OfflineWakeCandidate{
        peer, OfflineWakeSeam{peer, Bytes(32, 0x5d), DisplayID(display), edge, from, to}, edgeLine};
}

// The right edge of a 1440 x 900 display, toward "m-desk" on y 100-900, and its bottom edge, toward
// "m-attic" on x 0-1440.
const OfflineWakeCandidate deskSeam = candidate("m-desk", 1, E::right, 1440, 100, 900);
const OfflineWakeCandidate atticSeam = candidate("m-attic", 1, E::bottom, 900, 0, 1440);

class PreflightRig {
public:
    std::shared_ptr<ManualWakeTimerScheduler> timers = std::make_shared<ManualWakeTimerScheduler>();
    bool eligible = true;
    bool ownsAttempt = true;
    bool refuseStart = false;
    uint64_t generation = 40;
    // Runs inside startWake, before it answers: the pointer moving while the start is in flight.
    std::function<void()> duringStart;
    std::vector<std::string> starts;
    std::vector<WakeAttemptToken> cancels;
    std::vector<std::tuple<std::string, Point, E>> crosses;
    std::vector<Action> actions;
    std::shared_ptr<OfflineWakePreflight> preflight;

    PreflightRig() {
        OfflineWakePreflight::Parts parts;
        parts.timers = timers;
        parts.hop = [main = timers->queues()->mainQueue()](std::function<void()> work) {
            main->async(std::move(work));
        };
        parts.startWake = [this](const std::string& peer) -> std::optional<OfflineWakeStart> {
            starts.push_back(peer);
            if (duringStart)
                duringStart();
            if (refuseStart)
                return std::nullopt;
            return OfflineWakeStart{WakeAttemptToken{peer, ++generation}, ownsAttempt};
        };
        parts.cancelWake = [this](const WakeAttemptToken& token) { cancels.push_back(token); };
        parts.isPeerWakeEligible = [this](const std::string&) { return eligible; };
        parts.armCross = [this](const std::string& peer, Point at, E edge) {
            crosses.emplace_back(peer, at, edge);
        };
        parts.onAction = [this](const Action& action) { actions.push_back(action); };
        preflight = OfflineWakePreflight::make(std::move(parts));
        preflight->setCandidates({deskSeam, atticSeam});
    }

    // One move on a thread of its own, then whatever it hopped to the main queue.
    void move(Point to, double dx = 0, double dy = 0) {
        std::thread tap([&] { preflight->pointerMoved(to, dx, dy); });
        tap.join();
        timers->runUntilIdle();
    }
    // A move onto the desk seam at (1439, y), then a push of dx 3 held by the edge.
    void pushDesk(double y = 400) {
        move({1439, y});
        move({1439, y}, 3, 0);
    }
    void wait(double seconds) { timers->advanceSeconds(seconds); }
    // Pushes at the desk seam and holds until the wake is requested.
    WakeAttemptToken startDeskWake() {
        pushDesk();
        wait(OfflineWakePreflight::dwellSeconds);
        EXPECT_EQ(starts, std::vector<std::string>{"m-desk"});
        return WakeAttemptToken{"m-desk", generation};
    }
};

TEST(OfflineWakePreflight, TheFirstMoveNeverArms) {
    PreflightRig rig;
    rig.move({1439, 400}, 3, 0);
    rig.wait(1);
    EXPECT_TRUE(rig.starts.empty());
    rig.move({1439, 400}, 3, 0);
    rig.wait(OfflineWakePreflight::dwellSeconds);
    EXPECT_EQ(rig.starts, std::vector<std::string>{"m-desk"});
    EXPECT_EQ(rig.actions, std::vector<Action>{Action::startWake("m-desk", 1)});
}

TEST(OfflineWakePreflight, OnlyAPushOnTheSeamArmsTheDwell) {
    struct Case {
        const char* what;
        Point from, to;
        double dx, dy;
        const char* arms;  // the peer woken, or none
    };
    const Case cases[] = {
        {"sliding along the edge", {1439, 400}, {1439, 410}, 0, 10, nullptr},
        {"held at the right edge with dx 3", {1439, 400}, {1439, 400}, 3, 0, "m-desk"},
        {"0.4 points swallowed", {1439, 400}, {1439, 400}, 0.4, 0, nullptr},
        {"0.5 points swallowed", {1439, 400}, {1439, 400}, 0.5, 0, "m-desk"},
        {"reaching the edge, part of the motion swallowed", {1436, 400}, {1439, 400}, 5, 0, "m-desk"},
        {"pushing away from the edge", {1439, 400}, {1439, 400}, -3, 0, nullptr},
        {"2 points from the edge line", {1438, 400}, {1438, 400}, 3, 0, "m-desk"},
        {"2.01 points from the edge line", {1437.99, 400}, {1437.99, 400}, 3, 0, nullptr},
        {"beyond the edge line", {1442, 400}, {1442, 400}, 3, 0, "m-desk"},
        {"at the span's start", {1439, 100}, {1439, 100}, 3, 0, "m-desk"},
        {"at the span's end", {1439, 900}, {1439, 900}, 3, 0, "m-desk"},
        {"just before the span", {1439, 99.99}, {1439, 99.99}, 3, 0, nullptr},
        {"pushing down at the bottom edge", {700, 899}, {700, 899}, 0, 3, "m-attic"},
        {"pushing right at the bottom edge", {700, 899}, {700, 899}, 3, 0, nullptr},
        // In the corner both seams are near; each is pushed across only by its own axis.
        {"pushing down in the corner", {1439, 899}, {1439, 899}, 0, 3, "m-attic"},
        {"pushing right in the corner", {1439, 899}, {1439, 899}, 3, 0, "m-desk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PreflightRig rig;
        rig.move(c.from);
        rig.move(c.to, c.dx, c.dy);
        rig.wait(OfflineWakePreflight::dwellSeconds);
        EXPECT_EQ(rig.starts, c.arms ? std::vector<std::string>{c.arms} : std::vector<std::string>{});
    }
}

TEST(OfflineWakePreflight, RepeatedPushesKeepOneDwellAndAnotherSeamRearms) {
    PreflightRig rig;
    rig.pushDesk();
    rig.wait(0.1);
    rig.move({1439, 400}, 3, 0);
    rig.wait(0.1);
    rig.move({1439, 420}, 3, 20);
    rig.wait(0.04);
    EXPECT_TRUE(rig.starts.empty());
    rig.wait(0.01);  // 0.25 s after the first push
    EXPECT_EQ(rig.starts, std::vector<std::string>{"m-desk"});

    PreflightRig other;
    other.pushDesk(899);
    other.wait(0.1);
    other.move({1439, 899}, 0, 3);  // now pushing at the attic seam
    other.wait(0.2);
    EXPECT_TRUE(other.starts.empty());
    other.wait(0.05);
    EXPECT_EQ(other.starts, std::vector<std::string>{"m-attic"});
}

TEST(OfflineWakePreflight, LeavingBeforeTheDwellEndsClearsIt) {
    struct Case {
        const char* what;
        Point to;
        double dx, dy;
    };
    const Case cases[] = {
        {"off the seam", {1000, 400}, -439, 0},
        {"along the seam without pushing", {1439, 450}, 0, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PreflightRig rig;
        rig.pushDesk();
        rig.wait(0.1);
        rig.move(c.to, c.dx, c.dy);
        rig.wait(1);
        EXPECT_TRUE(rig.starts.empty());
        // Pushing again arms afresh.
        rig.pushDesk();
        rig.wait(OfflineWakePreflight::dwellSeconds);
        EXPECT_EQ(rig.starts, std::vector<std::string>{"m-desk"});
    }
}

TEST(OfflineWakePreflight, AWakeThatCannotBeRequestedLeavesItIdle) {
    PreflightRig rig;
    rig.eligible = false;
    rig.pushDesk();
    rig.wait(OfflineWakePreflight::dwellSeconds);
    EXPECT_TRUE(rig.starts.empty());

    rig.eligible = true;
    rig.refuseStart = true;
    rig.move({1439, 401}, 3, 1);
    rig.wait(OfflineWakePreflight::dwellSeconds);
    EXPECT_EQ(rig.starts, std::vector<std::string>{"m-desk"});
    EXPECT_TRUE(rig.actions.empty());

    rig.refuseStart = false;
    rig.move({1439, 402}, 3, 1);
    rig.wait(OfflineWakePreflight::dwellSeconds);
    // Each dwell that ran out took an epoch, the two unanswered ones too.
    EXPECT_EQ(rig.actions, std::vector<Action>{Action::startWake("m-desk", 3)});
}

TEST(OfflineWakePreflight, LeavingWhileTheStartIsInFlightCancelsOnlyAnOwnedAttempt) {
    for (const bool owns : {true, false}) {
        SCOPED_TRACE(owns ? "owned" : "joined");
        PreflightRig rig;
        rig.ownsAttempt = owns;
        rig.duringStart = [&] {
            std::thread tap([&] { rig.preflight->pointerMoved({1000, 400}, -439, 0); });
            tap.join();
        };
        rig.pushDesk();
        rig.wait(OfflineWakePreflight::dwellSeconds);
        EXPECT_EQ(rig.actions,
                  (std::vector<Action>{Action::startWake("m-desk", 1), Action::cancel("m-desk", 1)}));
        EXPECT_EQ(rig.cancels,
                  (owns ? std::vector<WakeAttemptToken>{{"m-desk", 41}} : std::vector<WakeAttemptToken>{}));
        rig.wait(OfflineWakePreflight::wakeTimeoutSeconds);
        EXPECT_EQ(rig.actions.size(), 2u);
    }
}

TEST(OfflineWakePreflight, LeavingWhileWakingCancelsOnlyAnOwnedAttempt) {
    for (const bool owns : {true, false}) {
        SCOPED_TRACE(owns ? "owned" : "joined");
        PreflightRig rig;
        rig.ownsAttempt = owns;
        const WakeAttemptToken token = rig.startDeskWake();
        rig.move({1439, 800}, 0, 400);  // along the seam: still waiting
        rig.wait(5);
        EXPECT_TRUE(rig.cancels.empty());
        rig.move({1300, 800}, -139, 0);
        EXPECT_EQ(rig.cancels, owns ? std::vector<WakeAttemptToken>{token} : std::vector<WakeAttemptToken>{});
        EXPECT_EQ(rig.actions,
                  (std::vector<Action>{Action::startWake("m-desk", 1), Action::cancel("m-desk", 1)}));
        rig.wait(OfflineWakePreflight::wakeTimeoutSeconds);
        EXPECT_EQ(rig.actions.size(), 2u);
    }
}

TEST(OfflineWakePreflight, ThePeerComingBackCrossesAtThePointerOnItsLiveSeam) {
    struct Case {
        const char* what;
        Point rest;
        std::vector<OfflineWakeCandidate> live;
        bool crosses;
    };
    const Case cases[] = {
        {"resting on the seam", {1439, 400}, {atticSeam, deskSeam}, true},
        {"the live seam is shorter but holds the pointer",
         {1439, 400},
         {candidate("m-desk", 1, E::right, 1440, 300, 700)},
         true},
        {"slid outside the live span",
         {1439, 850},
         {candidate("m-desk", 1, E::right, 1440, 100, 800)},
         false},
        {"the live seam is on another edge",
         {1439, 400},
         {candidate("m-desk", 1, E::left, 1440, 100, 900)},
         false},
        {"no live seam", {1439, 400}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PreflightRig rig;
        const WakeAttemptToken token = rig.startDeskWake();
        rig.move(c.rest, 0, c.rest.y - 400);
        rig.preflight->peerCameOnline(token, c.live);
        EXPECT_TRUE(rig.cancels.empty());  // the attempt succeeded
        if (c.crosses) {
            EXPECT_EQ(rig.crosses,
                      (std::vector<std::tuple<std::string, Point, E>>{{"m-desk", c.rest, E::right}}));
            EXPECT_EQ(rig.actions.back(), Action::armOnlineCross("m-desk", 1));
        } else {
            EXPECT_TRUE(rig.crosses.empty());
            EXPECT_EQ(rig.actions.back(), Action::cancel("m-desk", 1));
        }
        // The timeout is gone, and the preflight is idle: a second report does nothing.
        rig.wait(OfflineWakePreflight::wakeTimeoutSeconds);
        rig.preflight->peerCameOnline(token, c.live);
        EXPECT_EQ(rig.actions.size(), 2u);
        EXPECT_TRUE(rig.cancels.empty());
    }
}

TEST(OfflineWakePreflight, AnotherAttemptComingBackChangesNothingAndTheTimeoutCancels) {
    PreflightRig rig;
    const WakeAttemptToken token = rig.startDeskWake();
    rig.preflight->peerCameOnline({"m-desk", token.generation - 1}, {deskSeam});
    rig.preflight->peerCameOnline({"m-attic", token.generation}, {deskSeam});
    EXPECT_EQ(rig.actions.size(), 1u);
    rig.wait(OfflineWakePreflight::wakeTimeoutSeconds - 0.01);
    EXPECT_TRUE(rig.cancels.empty());
    rig.wait(0.01);
    EXPECT_EQ(rig.cancels, std::vector<WakeAttemptToken>{token});
    EXPECT_EQ(rig.actions.back(), Action::cancel("m-desk", 1));
    rig.preflight->peerCameOnline(token, {deskSeam});
    EXPECT_TRUE(rig.crosses.empty());
}

TEST(OfflineWakePreflight, ResetGivesUpWhatIsInProgress) {
    // During a dwell: no wake follows.
    {
        PreflightRig rig;
        rig.pushDesk();
        rig.preflight->reset();
        rig.wait(1);
        EXPECT_TRUE(rig.starts.empty());
    }
    // While the start is in flight: the attempt it returns is cancelled.
    {
        PreflightRig rig;
        rig.duringStart = [&] { rig.preflight->reset(); };
        rig.pushDesk();
        rig.wait(OfflineWakePreflight::dwellSeconds);
        EXPECT_EQ(rig.cancels, (std::vector<WakeAttemptToken>{{"m-desk", 41}}));
        EXPECT_EQ(rig.actions.back(), Action::cancel("m-desk", 1));
    }
    // While waking: an owned attempt is cancelled, a joined one only reported; the candidates stay.
    for (const bool owns : {true, false}) {
        SCOPED_TRACE(owns ? "owned" : "joined");
        PreflightRig rig;
        rig.ownsAttempt = owns;
        const WakeAttemptToken token = rig.startDeskWake();
        rig.preflight->reset();
        EXPECT_EQ(rig.cancels, owns ? std::vector<WakeAttemptToken>{token} : std::vector<WakeAttemptToken>{});
        EXPECT_EQ(rig.actions.back(), Action::cancel("m-desk", 1));
        rig.wait(OfflineWakePreflight::wakeTimeoutSeconds);
        EXPECT_EQ(rig.actions.size(), 2u);
        rig.move({1439, 401}, 3, 1);
        rig.wait(OfflineWakePreflight::dwellSeconds);
        EXPECT_EQ(rig.actions.back(), Action::startWake("m-desk", 2));
    }
}

TEST(OfflineWakePreflight, PanicAndForgetStopTheirPeersWake) {
    // Panic during a dwell, then while waking.
    PreflightRig rig;
    rig.pushDesk();
    std::thread([&] { rig.preflight->panic(); }).join();
    rig.wait(1);
    EXPECT_TRUE(rig.starts.empty());
    rig.move({1439, 401}, 3, 1);
    rig.wait(OfflineWakePreflight::dwellSeconds);
    std::thread([&] { rig.preflight->panic(); }).join();
    rig.timers->runUntilIdle();
    EXPECT_EQ(rig.cancels.size(), 1u);
    EXPECT_EQ(rig.actions.back(), Action::cancel("m-desk", 1));

    // Forgetting another peer leaves the attempt; forgetting its peer cancels it and drops its seams,
    // the other peers' seams stay.
    PreflightRig other;
    const WakeAttemptToken token = other.startDeskWake();
    other.preflight->forget("m-cellar");
    EXPECT_TRUE(other.cancels.empty());
    other.preflight->forget("m-desk");
    EXPECT_EQ(other.cancels, std::vector<WakeAttemptToken>{token});
    other.move({1439, 401}, 3, 1);
    other.wait(OfflineWakePreflight::dwellSeconds);
    EXPECT_EQ(other.starts.size(), 1u);
    other.move({701, 899});
    other.move({701, 899}, 0, 3);
    other.wait(OfflineWakePreflight::dwellSeconds);
    EXPECT_EQ(other.starts.back(), "m-attic");
}

TEST(OfflineWakePreflight, NewCandidatesWithoutTheDwellsSeamEndIt) {
    PreflightRig rig;
    rig.pushDesk();
    rig.preflight->setCandidates({atticSeam, candidate("m-desk", 1, E::right, 1440, 100, 600)});
    rig.wait(1);
    EXPECT_TRUE(rig.starts.empty());

    // The same seam among new candidates keeps the dwell.
    rig.preflight->setCandidates({deskSeam, atticSeam});
    rig.move({1439, 401}, 3, 1);
    rig.preflight->setCandidates({atticSeam, deskSeam});
    rig.wait(OfflineWakePreflight::dwellSeconds);
    EXPECT_EQ(rig.starts, std::vector<std::string>{"m-desk"});
}

TEST(OfflineWakePreflight, TimersAndHopsDoNothingOnceItIsGone) {
    PreflightRig rig;
    rig.move({1439, 400});
    std::thread([&] { rig.preflight->pointerMoved({1439, 400}, 3, 0); }).join();  // its hop is queued
    rig.preflight.reset();
    rig.wait(OfflineWakePreflight::dwellSeconds);
    EXPECT_TRUE(rig.starts.empty());
}

// Moves, pushes and panics on one thread while the main queue replaces the candidates, resets and
// lets the timers run. Now and then the tap thread holds still, long enough in virtual time for a
// dwell to run out, so wakes start, time out, get cancelled and come back too.
TEST(OfflineWakePreflightConcurrency, MovesOnTheTapThreadAgainstTheMainQueue) {
    PreflightRig rig;
    std::atomic<bool> stop{false};
    std::atomic<bool> hold{false};
    std::atomic<bool> held{false};
    std::thread tap([&] {
        // Mostly pushes at the desk seam, so that dwells run out and wakes start now and then.
        for (int i = 0; !stop.load(); ++i) {
            if (hold.load()) {
                held = true;
                std::this_thread::yield();
                continue;
            }
            held = false;
            const double y = 200 + (i / 10 % 50) * 10;
            switch (i % 10) {
                case 7:
                    rig.preflight->pointerMoved({1000, y}, -439, 0);
                    break;
                case 8:
                    rig.preflight->pointerMoved({700, 899}, 0, 3);
                    break;
                case 9:
                    if (i % 40 == 9)
                        rig.preflight->panic();
                    break;
                default:
                    rig.preflight->pointerMoved({1439, y}, 3, 0);
                    break;
            }
            if (i % 64 == 0)
                std::this_thread::yield();
        }
    });
    for (int round = 0; round < 300; ++round) {
        if (round % 3 == 0)
            rig.preflight->setCandidates({deskSeam, atticSeam});
        else if (round % 3 == 1)
            rig.preflight->setCandidates({atticSeam});
        else
            rig.preflight->reset();
        rig.wait(0.1);
        if (round % 4 == 3) {
            hold = true;
            ASSERT_TRUE(testsupport::waitFor([&] { return held.load(); }));
            rig.wait(OfflineWakePreflight::dwellSeconds + 0.05);
            hold = false;
        }
        if (!rig.starts.empty() && round % 8 == 7)
            rig.preflight->peerCameOnline({rig.starts.back(), rig.generation}, {deskSeam, atticSeam});
    }
    stop = true;
    tap.join();
    rig.preflight->reset();
    rig.wait(OfflineWakePreflight::wakeTimeoutSeconds);

    // Whatever happened, it ends idle and answers a fresh push.
    const size_t startsBefore = rig.starts.size();
    rig.preflight->setCandidates({deskSeam});
    rig.pushDesk();
    rig.wait(OfflineWakePreflight::dwellSeconds);
    ASSERT_EQ(rig.starts.size(), startsBefore + 1);
    EXPECT_EQ(rig.starts.back(), "m-desk");
}

}  // namespace
}  // namespace ferrovel

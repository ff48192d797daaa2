#include <gtest/gtest.h>

#include "FerrovelNet/tests/ReachabilityUpkeepTestSupport.h"
#include "testsupport/Nanoseconds.h"

using namespace reachability_test;

namespace {

using ferrovel::nanoseconds::second;

// Runs a health pass (with the blind dial after it) at 0 s and then every `step` seconds through `until`,
// and gives what the host and manager were asked to do, each prefixed with the pass's offset.
std::vector<std::string> runTicks(Rig& rig, int step, int until) {
    std::vector<std::string> log;
    for (int t = 0; t <= until; t += step) {
        if (t > 0)
            rig.queues.advance(static_cast<uint64_t>(step) * second);
        const size_t before = rig.journal->size();
        rig.upkeep->runConnectionHealthTick();
        for (size_t i = before; i < rig.journal->size(); ++i)
            log.push_back(std::to_string(t) + " " + (*rig.journal)[i]);
    }
    return log;
}

std::vector<std::string> tracesStartingWith(const Rig& rig, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : rig.connectTrace())
        if (line.starts_with(prefix))
            found.push_back(line);
    return found;
}

// A Mac that discovery sees and whose session stays at the given status on both counts.
void engage(Rig& rig, const std::string& id, PeerStatus status) {
    rig.host->pair({id});
    rig.host->discover(id);
    rig.host->setStatus(id, status);
    rig.manager->local[id] = status;
}

const std::string redialZ =
    "reconnectRediscovered Z service(svc-Z._ferrovel._tcp.local.) direct=10.1.0.9:7001";
const std::string redialC =
    "reconnectRediscovered C service(svc-C._ferrovel._tcp.local.) direct=10.1.0.9:7001";

}  // namespace

TEST(ReachabilityUpkeepHealth, AnEngagedMacThatNeverGetsReadyIsHealed) {
    {
        SCOPED_TRACE("designated side, a pass every 15 s");
        Rig rig("M");
        engage(rig, "Z", PeerStatus::connected);
        EXPECT_EQ(runTicks(rig, 15, 45),
                  (std::vector<std::string>{"15 feed selfInitiatedTeardown Z", "15 " + redialZ,
                                            "30 feed selfInitiatedTeardown Z", "30 " + redialZ,
                                            "45 feed selfInitiatedTeardown Z", "45 " + redialZ}));
        EXPECT_EQ(tracesStartingWith(rig, "auto-heal").front(),
                  "auto-heal peer=Z status=connected stuck=15.0s -> REDIAL fresh endpoint");
        EXPECT_TRUE(tracesStartingWith(rig, "stuck").empty());
    }
    {
        SCOPED_TRACE("other side, a pass every 5 s");
        Rig rig("M");
        engage(rig, "C", PeerStatus::connected);
        EXPECT_EQ(runTicks(rig, 5, 50),
                  (std::vector<std::string>{"25 feed selfInitiatedTeardown C", "25 " + redialC,
                                            "40 feed selfInitiatedTeardown C", "40 " + redialC}));
        const std::vector<std::string> stuck = tracesStartingWith(rig, "stuck");
        ASSERT_EQ(stuck.size(), 3u);  // at 15, 30 and 45 s
        EXPECT_EQ(
            stuck[0],
            "stuck peer=C status=connected stuck=15.0s but NO recovery armed — online=true noSession=false "
            "engaged=true locallyReady=false designated=false peerDialedUsRecently=false sleepAnnounced=no "
            "sinceLastDial=never");
        EXPECT_TRUE(
            stuck[1].ends_with("stuck=30.0s but NO recovery armed — online=true noSession=false "
                               "engaged=true locallyReady=false designated=false peerDialedUsRecently=false "
                               "sleepAnnounced=no sinceLastDial=5.0s"))
            << stuck[1];
    }
}

TEST(ReachabilityUpkeepHealth, ALastResortDialComesOnlyFromTheSideThatIsNotDesignated) {
    Rig rig("M");
    engage(rig, "C", PeerStatus::paired);
    engage(rig, "Z", PeerStatus::paired);
    EXPECT_EQ(runTicks(rig, 5, 60),
              (std::vector<std::string>{"25 " + redialC, "40 " + redialC, "55 " + redialC}));
    EXPECT_EQ(
        tracesStartingWith(rig, "last-resort").front(),
        "last-resort dial peer=C stuck=25.0s — no session and the designated dialer never came; dialing as "
        "the NON-designated side");
    EXPECT_EQ(tracesStartingWith(rig, "stuck peer=Z").size(), 4u);
}

TEST(ReachabilityUpkeepHealth, TheTroubleNoticeGoesAtOnceWhenItsMacIsUnpaired) {
    Rig rig("M");
    engage(rig, "Y", PeerStatus::discovered);
    engage(rig, "Z", PeerStatus::discovered);
    rig.manager->local.clear();
    runTicks(rig, 15, 30);
    ASSERT_EQ(rig.upkeep->connectionTroublePeer(), "Name of Y (Pinned Y)");

    // Another Mac unpaired: the notice stays.
    rig.upkeep->forgetUnpaired({"Y"});
    EXPECT_EQ(rig.upkeep->connectionTroublePeer(), "Name of Y (Pinned Y)");
    // Its own Mac unpaired: it goes before any health pass, announced once.
    const size_t changes = rig.host->willChangeCount;
    rig.upkeep->forgetUnpaired({});
    EXPECT_EQ(rig.upkeep->connectionTroublePeer(), std::nullopt);
    EXPECT_EQ(rig.host->willChangeCount, changes + 1);
}

TEST(ReachabilityUpkeepHealth, WhatHoldsDialsBackLeavesOnlyStuckTraces) {
    const std::vector<std::pair<const char*, std::function<void(ScriptedManager&)>>> holds = {
        {"own sleep announced", [](ScriptedManager& m) { m.sleepAnnouncementAge = 3; }},
        {"peer dialed us recently", [](ScriptedManager& m) { m.dialedUsRecently.insert("C"); }},
        {"one-way pin backoff", [](ScriptedManager& m) { m.backoff.insert("C"); }},
        {"pairing still under way", [](ScriptedManager& m) { m.pairing.insert("C"); }},
    };
    for (const auto& [what, hold] : holds) {
        for (PeerStatus status : {PeerStatus::connected, PeerStatus::paired}) {
            SCOPED_TRACE(std::string(what) + ", " + peerStatusName(status));
            Rig rig("M");
            engage(rig, "C", status);
            hold(*rig.manager);
            EXPECT_EQ(runTicks(rig, 5, 60), std::vector<std::string>{});
            const std::vector<std::string> stuck = tracesStartingWith(rig, "stuck");
            ASSERT_EQ(stuck.size(), 4u);
            EXPECT_EQ(stuck.back().ends_with(" pairingUnderWay=true"), rig.manager->pairing.contains("C"))
                << stuck.back();
        }
    }
}

TEST(ReachabilityUpkeepHealth, TheTroubleNameFollowsTheFirstStuckMacAndOfflineEndsARun) {
    Rig rig("M");
    engage(rig, "Y", PeerStatus::discovered);
    engage(rig, "Z", PeerStatus::discovered);
    rig.manager->local.clear();
    runTicks(rig, 15, 30);
    EXPECT_EQ(rig.upkeep->connectionTroublePeer(), "Name of Y (Pinned Y)");

    rig.manager->local["Y"] = PeerStatus::inputReady;
    rig.queues.advance(15 * second);
    rig.upkeep->connectionHealthTick();
    EXPECT_EQ(rig.upkeep->connectionTroublePeer(), "Name of Z (Pinned Z)");
    EXPECT_FALSE(rig.upkeep->notConnectedSince().contains("Y"));

    rig.host->discovered.pop_back();  // Z goes offline
    rig.queues.advance(15 * second);
    const size_t changes = rig.host->willChangeCount;
    rig.upkeep->connectionHealthTick();
    EXPECT_EQ(rig.upkeep->connectionTroublePeer(), std::nullopt);
    EXPECT_EQ(rig.host->willChangeCount, changes + 1);
    EXPECT_TRUE(rig.upkeep->notConnectedSince().empty());

    rig.host->discover("Z");  // back: its run counts from zero
    for (int pass = 1; pass <= 3; ++pass) {
        rig.queues.advance(15 * second);
        rig.upkeep->connectionHealthTick();
        EXPECT_EQ(rig.upkeep->connectionTroublePeer(),
                  pass == 3 ? std::optional<std::string>("Name of Z (Pinned Z)") : std::nullopt);
    }
    rig.queues.advance(15 * second);
    const size_t steady = rig.host->willChangeCount;
    rig.upkeep->connectionHealthTick();
    EXPECT_EQ(rig.host->willChangeCount, steady);  // nothing published changed
}

TEST(ReachabilityUpkeepHealth, ADismissedUnreachableMacIsShownAgainAfterItWasReachable) {
    Rig rig("M");
    rig.host->pair({"Q"});
    rig.remember("Q", "10.0.0.8", 5000);
    runTicks(rig, 15, 135);  // the blind dial's second campaign is given up at 120 s
    EXPECT_TRUE(rig.upkeep->isBlindDialUnreachable(rig.host->paired[0]));
    EXPECT_EQ(rig.upkeep->connectionUnreachablePeer(), "Name of Q (Pinned Q)");
    EXPECT_EQ(rig.upkeep->connectionUnreachablePeerID(), "Q");

    rig.upkeep->dismissUnreachablePeer();
    EXPECT_EQ(rig.upkeep->connectionUnreachablePeer(), std::nullopt);
    rig.upkeep->connectionHealthTick();
    EXPECT_EQ(rig.upkeep->connectionUnreachablePeer(), std::nullopt);
    EXPECT_EQ(rig.upkeep->dismissedUnreachablePeers(), std::set<std::string>{"Q"});

    rig.host->discover("Q");
    rig.upkeep->connectionHealthTick();
    EXPECT_TRUE(rig.upkeep->dismissedUnreachablePeers().empty());
    rig.host->discovered.clear();
    rig.upkeep->connectionHealthTick();
    EXPECT_EQ(rig.upkeep->connectionUnreachablePeer(), "Name of Q (Pinned Q)");
}

TEST(ReachabilityUpkeepHealth, QuietSessionsAreListedAndTheirTransitionsReported) {
    Rig rig("M");
    engage(rig, "P1", PeerStatus::connected);
    engage(rig, "P2", PeerStatus::connected);
    engage(rig, "P3", PeerStatus::connected);
    engage(rig, "P4", PeerStatus::paired);
    rig.manager->local["P1"] = PeerStatus::inputReady;
    rig.manager->local["P3"] = PeerStatus::inputReady;
    rig.manager->local["P4"] = PeerStatus::connected;
    rig.manager->quietNanos = {{"P2", 20 * second}, {"P3", 16 * second}, {"P4", 20 * second}};
    rig.manager->quietNanos["P1"] = 9 * second;  // quiet, but not long enough to count for a wake

    const auto pass = [&] {
        const size_t before = rig.journal->size();
        rig.upkeep->connectionHealthTick();
        return std::vector<std::string>(rig.journal->begin() + static_cast<ptrdiff_t>(before),
                                        rig.journal->end());
    };
    EXPECT_EQ(pass(),
              (std::vector<std::string>{"reconcile wake-unresponsive=P2,P3", "refreshOfflineWakeSeams",
                                        "reconcile wake-unresponsive=P2,P3", "feed peerBecameUnresponsive P2",
                                        "feed peerBecameUnresponsive P3"}));
    EXPECT_EQ(rig.upkeep->unresponsivePeers(), (std::set<std::string>{"P1", "P2", "P3"}));

    rig.manager->quietNanos = {{"P1", 30 * second}};
    rig.host->gateOpen = true;
    EXPECT_EQ(pass(), (std::vector<std::string>{
                          "reconcile wake-unresponsive=P1,P2,P3", "refreshOfflineWakeSeams",
                          "reconcile wake-unresponsive=P1", "feed peerBecameUnresponsive P1",
                          "feed peerBecameResponsive P2", "sendWakeDisplay P2",
                          "feed peerBecameResponsive P3", "wakeAttemptPeerReady P3", "sendWakeDisplay P3"}));
    EXPECT_EQ(rig.upkeep->unresponsivePeers(), std::set<std::string>{"P1"});

    EXPECT_EQ(pass(), std::vector<std::string>{});  // no change, nothing reported

    rig.manager->quietNanos.clear();
    rig.host->gateOpen = false;
    EXPECT_EQ(pass(), (std::vector<std::string>{"reconcile wake-unresponsive=P1", "refreshOfflineWakeSeams",
                                                "reconcile wake-unresponsive=",
                                                "feed peerBecameResponsive P1", "wakeAttemptPeerReady P1"}));
}

TEST(ReachabilityUpkeepHealth, TheTimerRunsAPassEvery15SecondsUntilStopped) {
    Rig rig("M");
    rig.upkeep->startConnectionHealthTimer();
    rig.upkeep->startConnectionHealthTimer();
    rig.queues.advance(45 * second);
    EXPECT_EQ(rig.host->activityReports, 3u);

    rig.upkeep->stop();
    rig.upkeep->stop();
    rig.queues.advance(60 * second);
    EXPECT_EQ(rig.host->activityReports, 3u);

    Rig released("M");
    released.upkeep->startConnectionHealthTimer();
    released.upkeep->connectionHealthTimerFired();  // a pass queued, then the engine let go
    released.upkeep.reset();
    released.queues.advance(60 * second);
    EXPECT_EQ(released.host->activityReports, 0u);
}

TEST(ReachabilityUpkeepHealth, WithoutAManagerMacsAreJudgedButNothingIsDialed) {
    Rig rig("M", false);
    engage(rig, "Z", PeerStatus::connected);
    rig.manager->quietNanos = {{"Z", 60 * second}};
    EXPECT_EQ(runTicks(rig, 15, 30), (std::vector<std::string>{"15 feed selfInitiatedTeardown Z",
                                                               "30 feed selfInitiatedTeardown Z"}));
    EXPECT_TRUE(rig.manager->calls.empty());
    EXPECT_EQ(rig.upkeep->connectionTroublePeer(), "Name of Z (Pinned Z)");
    EXPECT_TRUE(rig.upkeep->unresponsivePeers().empty());
    EXPECT_TRUE(rig.upkeep->wakeUnresponsivePeers().empty());
}

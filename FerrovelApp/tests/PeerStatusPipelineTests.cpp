// The peer status pipeline and the paired-peer upkeep: the manager's reports folded into the published
// statuses, the paired list, and which paired Macs this one dials on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FerrovelApp/Model/AutoDialPlan.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Model/StatusBatchPlan.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/tests/TraceCapture.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Mesh/MeshIntroductionLedger.h"
#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"
#include "FerrovelNet/tests/ManagerTestSupport.h"
#include "FerrovelSecurityTransport/Pins/KeychainPinStore.h"

using namespace ferrovel;
using Notification = StatusBatchPlan::Notification;
using LinkEdge = StatusBatchPlan::LinkEdge;

namespace {

// The key byte is repeated to fill the 32-byte fingerprint, so 1 and 2 stand for two different
// keys of the same Mac. An empty name becomes "Mac " plus the ID, so two calls with the same ID
// and key compare equal, which the checks on whole lists rely on.
PinnedPeer pipelinePin(const std::string& id, uint8_t key, const std::string& name = "") {
    return PinnedPeer{id, TLSFingerprint{Bytes(32, key)}, name.empty() ? "Mac " + id : name};
}

// Every peer gets the same loopback endpoint, so only the service instance name and the display
// name, both built from the machine ID, tell two of them apart.
DiscoveredPeer discovered(const std::string& id) {
    return DiscoveredPeer{DiscoveryTXT::serviceInstanceName(id), "Mac " + id,
                          platform::NetworkEndpoint::hostPort("127.0.0.1", 4000), std::nullopt};
}

// The model on manual queues, without a network: its own manager is fed statuses directly.
struct PipelineFixture : ::testing::Test {
    // Declared before the model, so it is destroyed after the fixture has let go of the model that
    // runs on its queues and defaults.
    platform::TestEnvironment test = platform::makeTestEnvironment();
    std::shared_ptr<PairingViewModel> model;
    int statusChanges = 0;
    int pairedChanges = 0;

    // The defaults are registered before the model is made, and the queues are drained before the
    // counters are connected. Signals from the start-up work are therefore not counted, and each
    // test begins with both counters at 0.
    PipelineFixture() {
        SettingsDefaults::registerInto(*test.defaults);
        model = PairingViewModel::make(test.environment(), "m-model",
                                       {[] { return std::optional<std::string>("Studio"); }});
        test.queues->runUntilIdle();
        QObject::connect(model.get(), &PairingViewModel::peerStatusesChanged, [this] { ++statusChanges; });
        QObject::connect(model.get(), &PairingViewModel::pairedPeersChanged, [this] { ++pairedChanges; });
    }
    PeerSessionManager& manager() { return *model->sessionManager(); }
    // A status the manager stores and reports, as a session's would.
    void report(const std::string& peer, PeerStatus status) { manager().applyStatus(status, peer); }
    // The queues are manual: work posted to them waits until this runs, so a test can look at the
    // state between a report and its publication.
    void pump() { test.queues->runUntilIdle(); }
};

}  // namespace

// The plan is computed from the batch, the statuses published so far and the manager. A manager
// that doesn't hold a reported peer turns its report into a clear, while a null manager skips that
// check.
TEST(StatusBatchPlan, NotifiesInMachineIDOrderAndDropsWhatTheManagerNoLongerHolds) {
    // No manager: every report is kept and notified, in ascending order, equal ones too.
    const auto plain = StatusBatchPlan::make(
        {{"m-c", PeerStatus::inputReady}, {"m-a", PeerStatus::connected}, {"m-b", PeerStatus::paired}},
        {{"m-a", PeerStatus::inputReady}, {"m-b", PeerStatus::paired}}, nullptr);
    // The flag is true only for m-a, whose published status was inputReady. It is false for m-b,
    // published as paired, and for m-c, which had no published status.
    EXPECT_EQ(plain.notifications, (std::vector<Notification>{{"m-a", PeerStatus::connected, true},
                                                              {"m-b", PeerStatus::paired, false},
                                                              {"m-c", PeerStatus::inputReady, false}}));
    // The batch is laid over the earlier map: m-a changes from inputReady to connected, m-b keeps
    // paired and m-c is added.
    EXPECT_EQ(plain.published, (std::map<std::string, PeerStatus>{{"m-a", PeerStatus::connected},
                                                                  {"m-b", PeerStatus::paired},
                                                                  {"m-c", PeerStatus::inputReady}}));
    EXPECT_TRUE(plain.cleared.empty());

    // The manager holds m-a only: m-z's report is dropped and m-z leaves the published map.
    auto queues = std::make_shared<platform::ManualDispatchQueueFactory>();
    const auto manager = managertest::makeManager("m-self", queues);
    // The manager stores the status within this call: the plan finds m-a there although the queues
    // are never run.
    manager->applyStatus(PeerStatus::remote, "m-a");
    const auto plan = StatusBatchPlan::make({{"m-z", PeerStatus::inputReady}, {"m-a", PeerStatus::remote}},
                                            {{"m-z", PeerStatus::inputReady}}, manager.get());
    // A cleared peer appears here and nowhere else. It gets no notification, even though m-z was
    // published as inputReady before.
    EXPECT_EQ(plan.cleared, std::vector<std::string>{"m-z"});
    EXPECT_EQ(plan.notifications, (std::vector<Notification>{{"m-a", PeerStatus::remote, false}}));
    EXPECT_EQ(plan.published, (std::map<std::string, PeerStatus>{{"m-a", PeerStatus::remote}}));
}

// Only inputReady and remote count as live, and the edge compares liveness before and after, not
// the statuses themselves. So inputReady to remote is no edge, while inputReady to connected drops
// the link although the peer is still connected.
TEST(StatusBatchPlan, OnlyALiveStatusAfterANonLiveOneLinksAndOnlyTheReverseDrops) {
    struct Case {
        // No value means that the peer has no published status, which counts as not live: none to
        // remote gives linked.
        std::optional<PeerStatus> before;
        PeerStatus after;
        LinkEdge edge;
    };
    const Case cases[] = {
        {PeerStatus::paired, PeerStatus::connected, LinkEdge::none},
        {PeerStatus::connected, PeerStatus::inputReady, LinkEdge::linked},
        {std::nullopt, PeerStatus::remote, LinkEdge::linked},
        {PeerStatus::inputReady, PeerStatus::remote, LinkEdge::none},
        {PeerStatus::remote, PeerStatus::paired, LinkEdge::dropped},
        {PeerStatus::inputReady, PeerStatus::connected, LinkEdge::dropped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.before ? peerStatusName(*c.before) : "none") + " -> " +
                     peerStatusName(c.after));
        std::map<std::string, PeerStatus> published;
        // The map stays empty when there is no earlier status, so the plan meets a truly absent
        // peer and not one with a default value.
        if (c.before)
            published["m-p"] = *c.before;
        const auto plan = StatusBatchPlan::make({{"m-p", c.after}}, published, nullptr);
        // Must stop the test on failure, since the next check reads element 0.
        ASSERT_EQ(plan.notifications.size(), 1u);
        EXPECT_EQ(plan.notifications[0].linkEdge(), c.edge);
    }
}

TEST_F(PipelineFixture, ReportsOfOneTurnArePublishedOnceWithTheLatestStatusAndTheUpkeepRuns) {
    // An empty batch runs nothing, not even the paired-list upkeep.
    model->pinStore()->add(pipelinePin("m-p", 1));
    model->handlePeerStatusBatch({});
    // The pin was already in the store, so an upkeep run would have changed the paired list and
    // raised this counter.
    EXPECT_EQ(pairedChanges, 0);

    // Three different statuses in one turn fold into one: connected and inputReady are never
    // published, and the single change carries paired.
    report("m-p", PeerStatus::connected);
    report("m-p", PeerStatus::inputReady);
    report("m-p", PeerStatus::paired);
    EXPECT_EQ(statusChanges, 0) << "nothing before the main queue runs";
    pump();
    EXPECT_EQ(statusChanges, 1);
    EXPECT_EQ(model->peerStatuses(), (PeerStatusMap{{"m-p", PeerStatus::paired}}));
    // The test never calls refreshPairedPeers, so the pin can have reached the list only through
    // the upkeep that follows a batch with reports in it.
    EXPECT_EQ(model->pairedPeers(), std::vector<PinnedPeer>{pipelinePin("m-p", 1)}) << "the upkeep ran";
}

TEST_F(PipelineFixture, AStatusTheManagerDroppedClearsThePeerAndIsTracedOnlyWhenItWasPublished) {
    TraceCapture traces;
    report("m-p", PeerStatus::inputReady);
    pump();
    // Without a published status to begin with, the empty map checked further down would prove
    // nothing.
    ASSERT_EQ(model->peerStatuses().count("m-p"), 1u);

    // Reported, then dropped before the main queue ran: the manager's notice of the drop reaches the
    // model first, so the stale reports neither publish m-p again nor show m-q.
    report("m-p", PeerStatus::remote);
    report("m-q", PeerStatus::connected);
    manager().clearStatusNow("m-p");
    manager().clearStatusNow("m-q");
    pump();
    EXPECT_TRUE(model->peerStatuses().empty());

    // A batch for Macs the manager no longer knows clears them: m-p was published, m-q never was.
    model->setPeerStatuses({{"m-p", PeerStatus::inputReady}});
    // The batch is handed over directly, past the queue. The manager cleared both peers earlier in
    // the test, and m-p is published only because the statuses were just set by hand, so both
    // reports are stale but only one has something to clear.
    model->handlePeerStatusBatch({{"m-p", PeerStatus::remote}, {"m-q", PeerStatus::connected}});
    EXPECT_TRUE(model->peerStatuses().empty());
    const auto lines = traces.lines();
    // The capture covers the whole test, so a count of 1 leaves no room for a further line from
    // the queued reports or from m-q.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("dropped a coalesced") != std::string::npos;
                            }),
              1);
    // The trace names the status that was reported, remote, and not the inputReady that was
    // published.
    EXPECT_TRUE(
        traces.has("connect: dropped a coalesced status=remote for peer=m-p the manager has already "
                   "retired \u2014 clearing instead"));
}

TEST_F(PipelineFixture, PairedPeersFollowThePinsAndARekeyedMacIsForgottenOnce) {
    // This per-peer entry in the defaults serves as a marker: it survives a refresh that forgets
    // nothing and is gone after one that forgets m-p.
    const std::string seams = std::string(PairingViewModel::offlineWakeSeamsKeyPrefix) + "m-p";
    model->pinStore()->add(pipelinePin("m-p", 1));
    model->pinStore()->add(pipelinePin("m-model", 9));
    model->introductionLedger()->recordIntroduction("m-p", "m-x");
    // m-gone has no pin, so the refresh has to remove its entry and leave only the one for m-p.
    model->introductionLedger()->recordIntroduction("m-gone", "m-x");
    model->refreshPairedPeers();
    EXPECT_EQ(model->pairedPeers(), std::vector<PinnedPeer>{pipelinePin("m-p", 1)})
        << "never this Mac's own pin";
    EXPECT_EQ(model->introductionLedger()->introducedBy().size(), 1u) << "only paired Macs keep theirs";
    EXPECT_TRUE(model->introductionLedger()->introducedBy().count("m-p"));

    // A new device name alone republishes.
    const int before = pairedChanges;
    // Adding a pin under a known machine ID replaces the old one. The key byte is still 1, so only
    // the name differs.
    model->pinStore()->add(pipelinePin("m-p", 1, "Renamed"));
    test.defaults->set(seams, std::string("kept"));
    model->refreshPairedPeers();
    EXPECT_EQ(pairedChanges, before + 1);
    EXPECT_TRUE(test.defaults->hasObject(seams)) << "the same key: nothing forgotten";

    // Paired again under a new key: forgotten once, the upkeep's count of its absence too.
    model->connectionHealthTick();
    ASSERT_TRUE(model->reachability()->undiscoveredSince().count("m-p"));
    model->pinStore()->add(pipelinePin("m-p", 2));
    model->refreshPairedPeers();
    EXPECT_FALSE(test.defaults->hasObject(seams));
    EXPECT_FALSE(model->reachability()->undiscoveredSince().count("m-p"));
    // The marker is written again after the key change. It survives the next refresh because key 2
    // is by then the known key, so data stored since the new pairing isn't lost.
    test.defaults->set(seams, std::string("new"));
    model->refreshPairedPeers();
    EXPECT_TRUE(test.defaults->hasObject(seams));
}

TEST(AutoDialPlan, DialsOnlyDiscoveredPairedMacsWithoutASessionFromTheDesignatedSide) {
    AutoDialPlan::Inputs inputs;
    // The side whose machine ID sorts first does the dialling, so m-b dials m-z but leaves the
    // dialling to m-a. This keeps two Macs from both dialling each other.
    inputs.selfMachineID = "m-b";
    // Deliberately not sorted: decisions come back in the order of this list, and the rows are
    // matched to them by index.
    inputs.pairedPeers = {pipelinePin("m-z", 1), pipelinePin("m-a", 2), pipelinePin("m-c", 3),
                          pipelinePin("m-d", 4), pipelinePin("m-u", 5), pipelinePin("m-w", 6),
                          pipelinePin("m-x", 7), pipelinePin("m-y", 8)};
    inputs.peerStatuses = {{"m-c", PeerStatus::connected},
                           {"m-d", PeerStatus::discovered},
                           {"m-x", PeerStatus::paired},
                           {"m-y", PeerStatus::paired}};
    inputs.discoveredPeers = {discovered("m-z"), discovered("m-a"), discovered("m-c"), discovered("m-d"),
                              discovered("m-w"), discovered("m-x"), discovered("m-y")};
    inputs.oneWayPinBackoff = [](const std::string& peer) { return peer == "m-w"; };
    inputs.pairingUnderWay = [](const std::string& peer) { return peer == "m-y"; };

    struct Row {
        const char* what;
        std::string peer;
        bool dial;
    };
    // Each refused peer fails on one condition only, so a false can be put down to it. m-w, for
    // example, is discovered, has no status and sorts after m-b, which leaves the backoff as the
    // only reason.
    const Row rows[] = {
        {"no status, discovered, this Mac sorts first", "m-z", true},
        {"this Mac sorts after the peer", "m-a", false},
        {"connected", "m-c", false},
        {"discovered status", "m-d", false},
        {"not discovered", "m-u", false},
        {"in one-way-pin backoff", "m-w", false},
        {"paired counts as no session", "m-x", true},
        // Its pin written on this side's Pair press, the other Mac's awaited: a dial would replace the
        // pairing link and the other Mac would never pin this one.
        {"paired, but still pairing here", "m-y", false},
    };
    const AutoDialPlan plan = AutoDialPlan::make(inputs);
    ASSERT_FALSE(plan.suspendedBySleepAgeSeconds);
    // Guards the index loop and the direct reads of elements 0, 2 and 7 that follow.
    ASSERT_EQ(plan.decisions.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].what);
        EXPECT_EQ(plan.decisions[i].peer, rows[i].peer);
        EXPECT_EQ(plan.decisions[i].dial, rows[i].dial);
    }
    EXPECT_EQ(plan.decisions[2].trace(),
              "auto-dial peer=m-c status=connected online=true designated=true noSession=false "
              "oneWayPinBackoff=false -> skip");
    EXPECT_EQ(plan.decisions[0].trace(),
              "auto-dial peer=m-z status=none online=true designated=true noSession=true "
              "oneWayPinBackoff=false -> DIAL");
    // The flags before pairingUnderWay would all allow a dial. That last one is written only when
    // it is true, which is why the two earlier traces end without it.
    EXPECT_EQ(plan.decisions[7].trace(),
              "auto-dial peer=m-y status=paired online=true designated=true noSession=true "
              "oneWayPinBackoff=false pairingUnderWay=true -> skip");

    // Within 300 s of this Mac's own sleep announcement nobody is dialled.
    inputs.sleepAnnouncementAgeSeconds = 42.4;
    // The suspension replaces the whole evaluation: there are no decisions at all, not a list of
    // refusals. The age of 42.4 is traced in whole seconds, as 42s.
    const AutoDialPlan suspended = AutoDialPlan::make(inputs);
    EXPECT_TRUE(suspended.decisions.empty());
    EXPECT_EQ(suspended.suspensionTrace(),
              "auto-dial suspended \u2014 our own sleep is announced 42s ago (expires at 300s)");
}

TEST_F(PipelineFixture, AutoDialTracesEveryPeerOrOnlyTheSuspension) {
    TraceCapture traces;
    model->pinStore()->add(pipelinePin("m-z", 1));
    model->refreshPairedPeers();
    model->autoDialPairedPeers();
    EXPECT_TRUE(traces.has("connect: auto-dial peer=m-z status=none online=false")) << "nobody is discovered";

    // Empties the capture, so the lines taken later come only from the announcement and the second
    // attempt.
    traces.take();
    manager().broadcastImpendingSleep();
    model->autoDialPairedPeers();
    const auto lines = traces.take();
    // A single line shows that m-z, still paired, gets no trace of its own while dialling is
    // suspended.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("connect: auto-dial suspended \u2014 our own sleep is announced 0s ago"),
              std::string::npos)
        << lines[0];
}

// Eight session queues' worth of reports at once: one main-queue block per burst, and the last report
// of each peer wins.
using PeerStatusPipelineConcurrency = PipelineFixture;
TEST_F(PeerStatusPipelineConcurrency, EightThreadsOfReportsEndWithEachPeersLastStatus) {
    // Mirrors the reporting loop, whose last index is 999, an odd number. For an even thread the
    // two parities then differ, which reports inputReady; for an odd one they agree, which reports
    // connected.
    const auto last = [](int thread) {
        return thread % 2 == 0 ? PeerStatus::inputReady : PeerStatus::connected;
    };
    // With true, this thread drains the queues while the reports come in, so batches are cut at
    // arbitrary points. With false, nothing runs until all threads have ended and the reports pile
    // up.
    const auto run = [&](bool pumpMeanwhile) {
        std::atomic<int> done{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                // Each thread reports for a peer of its own, so the order of one peer's statuses
                // is fixed however the threads interleave.
                const std::string peer = "m-peer-" + std::to_string(t);
                for (int i = 0; i < 1000; ++i)
                    report(peer,
                           (i % 2 == 0) == (t % 2 == 0) ? PeerStatus::connected : PeerStatus::inputReady);
                ++done;
            });
        // The count can reach 8 before the last reports have been drained, so callers still need
        // to pump after the threads are joined.
        while (pumpMeanwhile && done.load() < 8)
            pump();
        for (auto& thread : threads)
            thread.join();
    };
    run(true);
    pump();
    PeerStatusMap expected;
    for (int t = 0; t < 8; ++t)
        expected["m-peer-" + std::to_string(t)] = last(t);
    EXPECT_EQ(model->peerStatuses(), expected);

    // Reports that arrive while the main queue is busy cost it one block and one published change.
    for (int t = 0; t < 8; ++t)
        report("m-peer-" + std::to_string(t), PeerStatus::paired);
    // Publishing paired for every peer first makes the next burst a real change. Otherwise it
    // would end on the statuses already published, and the change counter would prove little.
    pump();
    const int before = statusChanges;
    run(false);
    // Checked before pumping: 8000 reports have left one block waiting, so later reports join the
    // batch of the first one.
    EXPECT_EQ(test.queues->pendingTaskCount(), 1u);
    pump();
    EXPECT_EQ(statusChanges, before + 1);
    EXPECT_EQ(model->peerStatuses(), expected);
}

TEST_F(PipelineFixture, AnIntroducedMacIsKeptWithItsIntroducerAndARefusedOneBecomesTheTrustNotice) {
    // The manager pinned the Mac it adopted before it reports the introduction.
    model->pinStore()->add(pipelinePin("m-x", 3));
    // Called as the manager would call it: the introduced Mac comes first, its introducer second.
    // The ledger is keyed by the first.
    manager().callbacks().onPeerIntroduced.get()("m-x", "m-y");
    pump();
    // No status was reported, so the introduction itself has to refresh the paired list.
    EXPECT_EQ(model->pairedPeers(), std::vector<PinnedPeer>{pipelinePin("m-x", 3)});
    ASSERT_TRUE(model->introductionLedger()->introducedBy().count("m-x"));

    manager().callbacks().onMeshIntroductionRefused.get()("m-z", "m-x",
                                                          MeshIntroductionRefusal::identityChanged);
    pump();
    ASSERT_TRUE(model->trustTrouble().has_value());
    // The notice names the refused Mac, the first argument, and not m-x.
    EXPECT_EQ(model->trustTrouble()->machineID, "m-z");
}

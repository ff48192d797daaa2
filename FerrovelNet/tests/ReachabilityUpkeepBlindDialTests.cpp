/*
 * Drives the blind dial of ReachabilityUpkeep, which tries remembered addresses of paired Macs
 * that discovery does not see, with times the tests make up. The rig's manager records connect and
 * disconnect calls, and runPasses() turns them into lines stamped with the offset of the pass that
 * caused them. The upkeep keeps its absence times and campaign counts between passes, so
 * consecutive runPasses() calls on one rig continue the same story and must move forward in time.
 */
#include <gtest/gtest.h>

#include "FerrovelNet/tests/ReachabilityUpkeepTestSupport.h"

using namespace reachability_test;

namespace {

// Runs the blind dial every `step` seconds from the rig's start through `until` seconds, and gives what the
// manager was asked for, each call prefixed with the pass's offset ("30 connect ...").
std::vector<std::string> runPasses(Rig& rig, int until, int from = 0, int step = 15) {
    std::vector<std::string> log;
    for (int t = from; t <= until; t += step) {
        // Remembering the log's length before the pass lets the loop below stamp just the calls
        // this pass added.
        const size_t before = rig.manager->calls.size();
        rig.upkeep->blindDialUndiscoveredPeers(rig.start() + t);
        for (size_t i = before; i < rig.manager->calls.size(); ++i)
            log.push_back(std::to_string(t) + " " + rig.manager->calls[i]);
    }
    return log;
}

}  // namespace

TEST(ReachabilityUpkeepBlindDial, CampaignsAreSpacedCountedAndEndDormantOnBothSides) {
    Rig rig("M");
    rig.host->pair({"Z", "C"});  // M dials Z by designation; C is the designated dialer toward M
    rig.remember("Z", "10.0.0.2", 5000);
    rig.remember("C", "10.0.0.3", 5001);

    // Z is dialed once it has been absent for 30 s. The attempt runs out at 55 s, but passes come
    // every 15 s, so it is dropped at 60. Z's dials at 30, 90, 210 and 450 are 60, 120 and 240 s
    // apart, the doubling wait counted from the previous attempt. C, where the other side is the
    // designated dialer, starts later and then keeps the same gaps. After four failures each goes
    // dormant, so nothing follows up to 1200.
    const std::vector<std::string> expected = {
        "30 connect Z 10.0.0.2:5000 direct=none",
        "60 disconnect Z",
        "60 connect C 10.0.0.3:5001 direct=none",
        "90 connect Z 10.0.0.2:5000 direct=none",
        "90 disconnect C",
        "120 disconnect Z",
        "120 connect C 10.0.0.3:5001 direct=none",
        "150 disconnect C",
        "210 connect Z 10.0.0.2:5000 direct=none",
        "240 disconnect Z",
        "240 connect C 10.0.0.3:5001 direct=none",
        "270 disconnect C",
        "450 connect Z 10.0.0.2:5000 direct=none",
        "480 disconnect Z",
        "480 connect C 10.0.0.3:5001 direct=none",
        "510 disconnect C",
    };
    EXPECT_EQ(runPasses(rig, 1200), expected);
    // Four failed campaigns, none in flight, and the last one begun at 450.
    EXPECT_EQ(rig.upkeep->undiscoveredDial().at("Z"),
              (UndiscoveredPeerDial::State{4, std::nullopt, rig.start() + 450}));
    // Dialing does not restart the absence clock; it still holds the first pass.
    EXPECT_EQ(rig.upkeep->undiscoveredSince().at("C"), rig.start());

    const std::vector<std::string> trace = rig.connectTrace();
    ASSERT_GE(trace.size(), 3u);
    EXPECT_EQ(trace[0],
              "blind-dial peer=Z at 10.0.0.2:5000 — discovery has not seen it for 30s (attempt 1 of 4)");
    // The text names the 25 s limit, not the 30 s that had passed when this coarser stepping
    // noticed it.
    EXPECT_EQ(trace[1], "blind-dial gave up peer=Z after 25s (1 of 4)");
    EXPECT_EQ(trace[2],
              "blind-dial peer=C at 10.0.0.3:5001 — discovery has not seen it for 60s (attempt 1 of 4)");
    // One trace line for each call made to the manager.
    EXPECT_EQ(trace.size(), expected.size());

    // Passes every 5 s land exactly on the limit: 30 + 25 = 55. C's first dial also moves up from
    // 60 to 55, so its 60 above came from the spacing of the passes.
    Rig finer("M");
    finer.host->pair({"Z", "C"});
    finer.remember("Z", "10.0.0.2", 5000);
    finer.remember("C", "10.0.0.3", 5001);
    EXPECT_EQ(runPasses(finer, 55, 0, 5),
              (std::vector<std::string>{"30 connect Z 10.0.0.2:5000 direct=none",
                                        "55 disconnect Z",  // exactly 25 s in flight
                                        "55 connect C 10.0.0.3:5001 direct=none"}));
}

TEST(ReachabilityUpkeepBlindDial, MacsThatMustNotBeDialedAreLeftAlone) {
    Rig rig("M");
    // Every one of these is designated to M's dial, so only the reason named keeps it from being dialled.
    rig.host->pair({"N-connected", "N-stale", "N-dialed-us", "N-seen", "N-no-address", "N-pairing"});
    rig.host->setStatus("N-connected", PeerStatus::connected);
    rig.host->setStatus("N-pairing", PeerStatus::pairing);
    rig.host->discover("N-seen");
    rig.manager->dialedUsRecently.insert("N-dialed-us");
    for (const char* id : {"N-connected", "N-dialed-us", "N-seen", "N-pairing"})
        rig.remember(id, "10.0.0.4", 5000);
    // 15 days in seconds, one day past the age at which a record is stale. N-no-address is
    // deliberately never remembered.
    rig.remember("N-stale", "10.0.0.5", 5000, 15 * 86400);

    // 600 s is far beyond the 30 s first wait, so an empty log means the Macs were held back and
    // not merely early.
    EXPECT_EQ(runPasses(rig, 600), std::vector<std::string>{});
    EXPECT_TRUE(rig.connectTrace().empty());
    // The absence clock runs for every Mac discovery does not see, even one whose session is being set up.
    EXPECT_EQ(rig.upkeep->undiscoveredSince(), (std::map<std::string, double>{{"N-connected", rig.start()},
                                                                              {"N-stale", rig.start()},
                                                                              {"N-dialed-us", rig.start()},
                                                                              {"N-no-address", rig.start()},
                                                                              {"N-pairing", rig.start()}}));
    EXPECT_TRUE(rig.upkeep->undiscoveredDial().empty());
}

TEST(ReachabilityUpkeepBlindDial, AMacThatBecomesReadyElsewhereStartsAfreshLater) {
    Rig rig("M");
    rig.host->pair({"Z"});
    rig.remember("Z", "10.0.0.2", 5000);
    EXPECT_EQ(runPasses(rig, 60),
              (std::vector<std::string>{"30 connect Z 10.0.0.2:5000 direct=none", "60 disconnect Z"}));
    EXPECT_EQ(rig.upkeep->undiscoveredDial().at("Z").failedCampaigns, 1);

    // Being ready clears both the absence time and the failure count, so the one failed campaign
    // above is forgotten.
    rig.host->setStatus("Z", PeerStatus::inputReady);
    EXPECT_EQ(runPasses(rig, 75, 75), std::vector<std::string>{});
    EXPECT_TRUE(rig.upkeep->undiscoveredSince().empty());
    EXPECT_TRUE(rig.upkeep->undiscoveredDial().empty());

    rig.host->setStatus("Z", std::nullopt);
    // The first pass without a status is at 90, so absence is counted from there and the dial
    // comes at 90 + 30 = 120. It is attempt 1 again, where a kept count would have made it 2.
    EXPECT_EQ(runPasses(rig, 120, 90), (std::vector<std::string>{"120 connect Z 10.0.0.2:5000 direct=none"}));
    EXPECT_EQ(rig.connectTrace().back(),
              "blind-dial peer=Z at 10.0.0.2:5000 — discovery has not seen it for 30s (attempt 1 of 4)");
}

TEST(ReachabilityUpkeepBlindDial, NothingRunsWhileOurSleepIsAnnounced) {
    Rig rig("M");
    rig.host->pair({"Z"});
    rig.remember("Z", "10.0.0.2", 5000);
    runPasses(rig, 30);
    // The dial begun at 30 is still in flight; this copy is compared after the sleeping passes.
    const auto inFlight = rig.upkeep->undiscoveredDial();

    rig.manager->sleepAnnouncementAge = 12;
    // The attempt's 25 s run out at 55, yet these passes neither give it up nor change its state.
    EXPECT_EQ(runPasses(rig, 120, 45), std::vector<std::string>{});
    EXPECT_EQ(rig.upkeep->undiscoveredDial(), inFlight);

    rig.manager->sleepAnnouncementAge.reset();
    // The first pass after the announcement is withdrawn drops the overdue attempt. It does not
    // dial again in the same pass, although the 60 s wait since 30 is over.
    EXPECT_EQ(runPasses(rig, 135, 135), std::vector<std::string>{"135 disconnect Z"});
}

TEST(ReachabilityUpkeepBlindDial, WithoutAManagerTheStateAdvancesAndNothingIsDialed) {
    Rig rig("M", false);
    rig.host->pair({"Z"});
    rig.remember("Z", "10.0.0.2", 5000);
    EXPECT_EQ(runPasses(rig, 90), std::vector<std::string>{});
    EXPECT_TRUE(rig.manager->calls.empty());
    // The campaign of 30 was given up at 60 and a second began at 90, hence one failure with both
    // the start in flight and the last attempt at 90. The three trace lines below are dial,
    // give-up and dial.
    EXPECT_EQ(rig.upkeep->undiscoveredDial().at("Z"),
              (UndiscoveredPeerDial::State{1, rig.start() + 90, rig.start() + 90}));
    EXPECT_EQ(rig.connectTrace().size(), 3u);
}

TEST(ReachabilityUpkeepBlindDial, ForgettingUnpairedMacsKeepsThePairedOnes) {
    Rig rig("M");
    rig.host->pair({"Y", "Z"});
    rig.remember("Y", "10.0.0.1", 5000);
    rig.remember("Z", "10.0.0.2", 5000);
    runPasses(rig, 30);
    // Both Macs must have dial state first, or the removal of Y below would prove nothing.
    ASSERT_EQ(rig.upkeep->undiscoveredDial().size(), 2u);

    // The argument is the set to keep. Y loses its absence time and its campaign, while Z's stay
    // as they were.
    rig.upkeep->forgetUnpaired({"Z"});
    EXPECT_EQ(rig.upkeep->undiscoveredSince(), (std::map<std::string, double>{{"Z", rig.start()}}));
    ASSERT_EQ(rig.upkeep->undiscoveredDial().size(), 1u);
    EXPECT_TRUE(rig.upkeep->undiscoveredDial().contains("Z"));
}

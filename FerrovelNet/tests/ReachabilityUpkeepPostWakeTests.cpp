/*
 * Drives the upkeep's reaction to this Mac's own wakes, with a manual clock in place of real time.
 * A wake gets in through noteOwnWake with a date, or through a health pass that finds the clocks
 * apart after a suspended stretch. Later passes dial a paired Mac once the 8 s grace and that
 * Mac's slot have gone by, up to 120 s after the wake. The tests read the outcome from the connect
 * trace, the shared journal and the engine's own records.
 */
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "FerrovelNet/tests/ReachabilityUpkeepTestSupport.h"
#include "testsupport/Nanoseconds.h"

using namespace reachability_test;

namespace {

using ferrovel::nanoseconds::second;

const std::string wakeNoted =
    "own wake noted — arming one recovery dial per paired Mac (grace 8s, window 120s)";

}  // namespace

TEST(ReachabilityUpkeepPostWake, ADarkSleepBetweenPassesIsNotedAsAWakeOnce) {
    Rig rig("M");
    rig.upkeep->connectionHealthTick();
    rig.queues.advance(15 * second);
    rig.upkeep->connectionHealthTick();
    EXPECT_EQ(rig.upkeep->ownWakeAt(), std::nullopt);  // 15 s awake: the clocks agree
    EXPECT_TRUE(rig.connectTrace().empty());

    // Suspended time is what sets the clocks apart: 600 s asleep and 15 s awake lie between the
    // two passes, and the trace reports the 600 s alone. The wake is dated at the pass that finds
    // it, not at the end of the sleep 15 s earlier.
    rig.queues.manualClock()->advanceSuspended(600 * second);
    rig.queues.advance(15 * second);
    rig.upkeep->connectionHealthTick();
    EXPECT_EQ(rig.upkeep->ownWakeAt(), rig.upkeep->currentDate());
    EXPECT_EQ(
        rig.connectTrace(),
        (std::vector<std::string>{"clock skew says this Mac slept ~600s — treating it as a wake (macOS posts "
                                  "no didWake for a dark wake)",
                                  wakeNoted}));

    rig.queues.advance(15 * second);
    rig.upkeep->connectionHealthTick();  // the sleep is seen on one pass only
    EXPECT_EQ(rig.connectTrace().size(), 2u);
}

// The 8 s count from the last accepted wake, and the limit itself is already outside: woke + 5 is
// dropped without a trace line, woke + 8 is taken. The dropped wake does not restart the count, or
// woke + 8, only 3 s after it, would be dropped too.
TEST(ReachabilityUpkeepPostWake, AWakeNotedWithin8SecondsOfTheLastIsIgnored) {
    Rig rig("M");
    const double woke = rig.start() + 100;
    rig.upkeep->noteOwnWake(woke);
    rig.upkeep->noteOwnWake(woke + 5);
    EXPECT_EQ(rig.upkeep->ownWakeAt(), woke);
    rig.upkeep->noteOwnWake(woke + 8);
    EXPECT_EQ(rig.upkeep->ownWakeAt(), woke + 8);
    EXPECT_EQ(rig.connectTrace(), (std::vector<std::string>{wakeNoted, wakeNoted}));
}

namespace {

// Health passes every half second from the wake through `until` seconds after it; gives each pass's
// recovery dials as "<seconds after the wake> <manager call>", the call being the pass's last one.
std::vector<std::string> recoveryDialsAfterWake(Rig& rig, double wake, double until,
                                                const std::function<void(double)>& beforePass = {}) {
    std::vector<std::string> dials;
    for (;;) {
        const double since = rig.upkeep->currentDate() - wake;
        // The pass at exactly `until` still runs, and the clock is left half a second past it:
        // after a call with 20, the next call for the same wake begins at 20.5.
        if (since > until)
            break;
        // The hook runs before the two sizes are taken, so trace lines or calls it causes itself
        // do not count as the pass's.
        if (beforePass)
            beforePass(since);
        const size_t traces = rig.connectTrace().size();
        const size_t calls = rig.journal->size();
        rig.upkeep->connectionHealthTick();
        const std::vector<std::string> lines = rig.connectTrace();
        for (size_t i = traces; i < lines.size(); ++i) {
            // A dial is recognised by its trace line and its call is looked up in the journal, so
            // a dial that reaches no manager shows as "no call". Two dials in one pass would both
            // show the journal's last entry, so expected dials have to fall in separate passes.
            if (lines[i].starts_with("post-wake dial"))
                dials.push_back(fmt::format("{:.1f} {}", since,
                                            rig.journal->size() > calls ? rig.journal->back() : "no call"));
        }
        rig.queues.advance(second / 2);
    }
    return dials;
}

}  // namespace

TEST(ReachabilityUpkeepPostWake, AfterADarkSleepEachMacWithoutASessionIsDialledOnceInItsSlot) {
    Rig rig("M");
    rig.host->pair({"A", "B", "C", "D", "E", "F", "G", "H", "I"});
    rig.host->discover("A");  // no session: slot 1.5 s
    rig.host->discover("B");
    rig.manager->local["B"] = PeerStatus::connected;  // engaged: no recovery dial
    rig.host->discover("C");
    rig.manager->local["C"] = PeerStatus::paired;  // slot 0.5 s
    rig.remember("D", "10.0.0.4", 5000);           // undiscovered, slot 2 s
    rig.host->discover("G");
    rig.manager->dialedUsRecently = {"G"};
    rig.host->discover("H");
    rig.manager->backoff = {"H"};
    rig.host->discover("I");
    rig.manager->local["I"] = PeerStatus::paired;
    rig.manager->pairing = {"I"};  // this side pressed Pair, the other Mac's answer is awaited

    // This pass puts the sleep between two passes, which is where the clock comparison finds it.
    rig.upkeep->connectionHealthTick();
    rig.queues.manualClock()->advanceSuspended(600 * second);
    rig.queues.advance(15 * second);
    // The helper's first pass runs at this same instant and dates the wake here, so the times
    // below count from it.
    const double wake = rig.upkeep->currentDate();
    // E gets an address for the last pass inside the window, F for the first one after it.
    const auto addresses = [&](double since) {
        // The equality tests need the half-second steps to land exactly on 120 and 120.5; a step
        // that missed them would leave E and F without an address.
        if (since == 120)
            rig.remember("E", "10.0.0.5", 5000);
        if (since == 120.5)
            rig.remember("F", "10.0.0.6", 5000);
    };
    // Each time is grace plus slot: C 8 + 0.5, A 8 + 1.5, D 8 + 2. E is past its slot long before
    // 120 but has no address until then; the passes that skipped it did not use up its one dial. F
    // gets its address half a second too late.
    EXPECT_EQ(recoveryDialsAfterWake(rig, wake, 130, addresses),
              (std::vector<std::string>{
                  "8.5 reconnectRediscovered C service(svc-C._ferrovel._tcp.local.) direct=10.1.0.9:7001",
                  "9.5 reconnectRediscovered A service(svc-A._ferrovel._tcp.local.) direct=10.1.0.9:7001",
                  "10.0 reconnectRediscovered D 10.0.0.4:5000 direct=none",
                  "120.0 reconnectRediscovered E 10.0.0.5:5000 direct=none",
              }));
    EXPECT_EQ(rig.upkeep->ownWakeAt(), wake);
    EXPECT_EQ(rig.upkeep->postWakeDialed(), (std::set<std::string>{"A", "C", "D", "E"}));
    // A dial at a remembered address is also entered in the blind dial's records, under the time
    // of the dial, although D was missing from discovery from the first pass on. A was dialled at
    // a discovered endpoint and gets no entry.
    EXPECT_EQ(rig.upkeep->undiscoveredDial().at("D"), (UndiscoveredPeerDial::State{0, wake + 10, wake + 10}));
    EXPECT_EQ(rig.upkeep->undiscoveredSince().at("D"), wake + 10);
    EXPECT_FALSE(rig.upkeep->undiscoveredDial().contains("A"));

    std::vector<std::string> dialTraces;
    for (const std::string& line : rig.connectTrace())
        if (line.starts_with("post-wake"))
            dialTraces.push_back(line);
    ASSERT_EQ(dialTraces.size(), 4u);
    EXPECT_EQ(
        dialTraces[0],
        "post-wake dial peer=C 8.5s after our own wake (slot +0.5s) — at its freshly advertised endpoint");
    EXPECT_EQ(dialTraces[2],
              "post-wake dial peer=D 10.0s after our own wake (slot +2.0s) — at the address it "
              "last advertised (discovery has not re-found it)");
}

TEST(ReachabilityUpkeepPostWake, ANewWakeReopensTheWindowAndAnAnnouncedSleepHoldsItBack) {
    Rig rig("M");
    rig.host->pair({"C"});
    rig.host->discover("C");
    const double wake = rig.upkeep->currentDate();
    rig.upkeep->noteOwnWake(wake);
    const auto fiveSecondsLater = [&](double since) {
        if (since == 5)
            rig.upkeep->noteOwnWake(wake + 5);  // inside the grace: changes nothing
    };
    EXPECT_EQ(recoveryDialsAfterWake(rig, wake, 30, fiveSecondsLater).size(), 1u);
    EXPECT_EQ(rig.upkeep->ownWakeAt(), wake);

    const double secondWake = rig.upkeep->currentDate();
    rig.upkeep->noteOwnWake(secondWake);
    EXPECT_TRUE(rig.upkeep->postWakeDialed().empty());
    // The scripted age stays at 3 s however far the clock moves, so the hold lasts until the reset
    // below.
    rig.manager->sleepAnnouncementAge = 3;
    EXPECT_TRUE(recoveryDialsAfterWake(rig, secondWake, 20).empty());
    rig.manager->sleepAnnouncementAge.reset();
    // The held dial was postponed, not lost: this call starts 20.5 s after the second wake, past
    // C's slot but inside the window.
    EXPECT_EQ(recoveryDialsAfterWake(rig, secondWake, 30).size(), 1u);
}

TEST(ReachabilityUpkeepPostWake, ADialAtTheLastKnownAddressIsGivenUpByTheBlindDial) {
    Rig rig("M");
    rig.host->pair({"D"});
    rig.remember("D", "10.0.0.4", 5000);
    const double wake = rig.upkeep->currentDate();
    rig.upkeep->noteOwnWake(wake);
    std::vector<std::string> calls;
    // The passes cover 0 to 40 s. Every journal entry is collected, so an extra call of any kind
    // would fail the comparison. The dial made at 10 s is given up at 35 s, 25 s later, and counts
    // as one failed campaign.
    for (int half = 0; half <= 80; ++half) {
        const size_t before = rig.journal->size();
        rig.upkeep->runConnectionHealthTick();
        for (size_t i = before; i < rig.journal->size(); ++i)
            calls.push_back(fmt::format("{:.1f} {}", half / 2.0, (*rig.journal)[i]));
        rig.queues.advance(second / 2);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"10.0 reconnectRediscovered D 10.0.0.4:5000 direct=none",
                                               "35.0 disconnect D"}));
    EXPECT_EQ(rig.upkeep->undiscoveredDial().at("D").failedCampaigns, 1);
}

TEST(ReachabilityUpkeepPostWake, WithoutAManagerTheDialIsStillRecordedButReadyMacsAreSkipped) {
    Rig rig("M", false);
    rig.host->pair({"A", "C"});
    rig.host->discover("A");
    rig.host->discover("C");
    rig.host->setStatus("A", PeerStatus::inputReady);
    rig.host->setStatus("C", PeerStatus::connected);
    const double wake = rig.upkeep->currentDate();
    rig.upkeep->noteOwnWake(wake);
    // With no manager to ask, the host's published statuses decide: inputReady rules A out, while
    // connected still leaves C due at 8 + 0.5.
    EXPECT_EQ(recoveryDialsAfterWake(rig, wake, 20), (std::vector<std::string>{"8.5 no call"}));
    EXPECT_EQ(rig.upkeep->postWakeDialed(), (std::set<std::string>{"C"}));
    EXPECT_EQ(rig.upkeep->lastHealAttempt().at("C"), wake + 8.5);
    EXPECT_TRUE(rig.manager->calls.empty());
}

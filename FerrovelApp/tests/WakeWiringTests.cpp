// The app model's wake wiring: the policy's feed with its launch gate, its queue of events raised by
// a feed's own effects and its one tick; the edge-cross wake intent; the user's wakes; the wake
// settings. Virtual time on manual queues; packets go to a recording transport.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/Model/OfflineWakeWiring.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Model/WakeWiring.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/tests/ManualWakeTimerScheduler.h"
#include "FerrovelNet/Power/WakePacketSender.h"
#include "FerrovelNet/tests/RecordingWakeTransport.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using Kind = WakePolicyEvent::Kind;
using ferrovel::nanoseconds::second;

const WireWakeEndpoint ethernetEndpoint(Bytes{0x02, 0x00, 0x5e, 0x10, 0x00, 0x01},
                                        WakeInterfaceKind::ethernet);

PinnedPeer pinned(const std::string& id) {
    return PinnedPeer{id, TLSFingerprint{Bytes(32, 7)}, "Mac " + id};
}

// The wiring over two paired Macs, each with fresh endpoints; the test sets which have a session and
// which stopped answering.
struct WiringRig {
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>();
    std::shared_ptr<ManualWakeTimerScheduler> timers = std::make_shared<ManualWakeTimerScheduler>(queues);
    std::shared_ptr<RecordingWakeTransport> transport = std::make_shared<RecordingWakeTransport>();
    bool wakeOnLAN = true;
    bool autoWake = true;
    std::vector<PinnedPeer> paired{pinned("m-a"), pinned("m-b")};
    std::set<std::string> connected;
    std::set<std::string> unresponsive;
    std::set<std::string> sessionSilent;
    std::vector<std::string> silenceAsked;
    int changes = 0;
    std::function<void()> duringChange;
    std::shared_ptr<WakeWiring> wiring;

    WiringRig() {
        std::shared_ptr<platform::DispatchQueue> burstQueue = queues->makeQueue("app.ferrovel.wake.burst");
        WakeWiring::Dependencies deps;
        deps.mainQueue = queues->mainQueue();
        deps.timers = timers;
        deps.nowNanos = timers->now();
        deps.wakeOnLANEnabled = [this] { return wakeOnLAN; };
        deps.autoWakeEnabled = [this] { return autoWake; };
        deps.sender = std::make_shared<WakePacketSender>(
            transport,
            [] {
                return std::vector<WakeIPv4Route>{{3, 0xC00002FF}};
            },
            [burstQueue](uint64_t delayMs, std::function<void()> block) {
                burstQueue->asyncAfter(delayMs * 1'000'000ull, std::move(block));
            });
        deps.endpoints = [](const PinnedPeer&) {
            return std::optional(StoredWakeEndpoints{{ethernetEndpoint}, ProfileInstant{800'000'000}, false});
        };
        deps.pairedPeers = [this] { return paired; };
        deps.policyPeers = [this] {
            std::vector<WakePolicyPeer> peers;
            for (const PinnedPeer& pin : paired)
                peers.push_back({pin.machineID, connected.count(pin.machineID) > 0,
                                 unresponsive.count(pin.machineID) > 0, true, false});
            return peers;
        };
        deps.isConnected = [this](const std::string& peer) { return connected.count(peer) > 0; };
        deps.isWakeUnresponsive = [this](const std::string& peer) { return unresponsive.count(peer) > 0; };
        deps.isSessionUnresponsive = [this](const std::string& peer, uint64_t olderThan) {
            silenceAsked.push_back(peer + "@" + std::to_string(olderThan));
            return sessionSilent.count(peer) > 0;
        };
        deps.onChange = [this] {
            ++changes;
            if (duringChange) {
                const auto run = std::move(duringChange);
                duringChange = nullptr;
                run();
            }
        };
        wiring = WakeWiring::make(std::move(deps));
    }
    WakeCoordinator& coordinator() { return *wiring->coordinator(); }
    bool budgeted(const std::string& peer) { return wiring->policy()->budget(peer).has_value(); }
    void feed(Kind kind, const std::string& peer = {}) {
        wiring->feed(peer.empty() ? WakePolicyEvent::general(kind) : WakePolicyEvent::forPeer(kind, peer));
    }
};

TEST(WakeWiring, TheLaunchGateHoldsBackPathAndLaunchEventsForTenSecondsThenFeedsOneLaunch) {
    WiringRig rig;
    rig.wiring->armLaunchGate();
    rig.feed(Kind::networkPathSatisfied);
    rig.feed(Kind::appLaunched);
    EXPECT_FALSE(rig.budgeted("m-a")) << "dropped while the gate is closed";
    rig.timers->advanceSeconds(9.9);
    EXPECT_FALSE(rig.wiring->launchGateOpen());
    rig.timers->advanceSeconds(0.1);
    EXPECT_TRUE(rig.wiring->launchGateOpen());
    ASSERT_TRUE(rig.budgeted("m-a")) << "the gate's own appLaunched armed the offline Macs";
    const auto armed = rig.wiring->policy()->budget("m-a");

    // A second opening feeds nothing more; a path event now reaches the policy.
    rig.timers->advanceSeconds(1);
    rig.wiring->openLaunchGate();
    EXPECT_EQ(rig.wiring->policy()->budget("m-a"), armed);
    rig.timers->advanceSeconds(5);
    rig.feed(Kind::networkPathSatisfied);
    EXPECT_NE(rig.wiring->policy()->budget("m-a"), armed) << "the path event re-armed the budget";
}

TEST(WakeWiring, AnEventRaisedWhileAFeedsEffectsRunIsFedAfterThemInOrder) {
    WiringRig rig;
    rig.connected = {"m-a", "m-b"};
    rig.unresponsive = {"m-a"};
    rig.feed(Kind::localActivity);
    // m-a stops answering: the policy wakes it, and the coordinator's change (inside that effect)
    // reports m-b's session up and then down again.
    rig.duringChange = [&] {
        rig.wiring->feed(WakePolicyEvent::sessionChanged("m-b", true));
        rig.connected.erase("m-b");
        rig.wiring->feed(WakePolicyEvent::sessionChanged("m-b", false));
    };
    rig.feed(Kind::peerBecameUnresponsive, "m-a");
    EXPECT_TRUE(rig.coordinator().isWaking("m-a"));
    EXPECT_TRUE(rig.budgeted("m-b")) << "the drop of a session the policy knew was up arms a budget";
}

TEST(WakeWiring, EventsQueuedBeyondTheLimitLoseTheOldest) {
    WiringRig rig;
    rig.wiring->openLaunchGate();
    rig.connected = {"m-a", "m-b"};
    rig.unresponsive = {"m-a"};
    rig.feed(Kind::localActivity);
    rig.duringChange = [&] {
        // The first event, which tells the policy m-b's session is up, is pushed out by the rest.
        rig.wiring->feed(WakePolicyEvent::sessionChanged("m-b", true));
        for (size_t i = 0; i < WakeWiring::pendingEventLimit - 1; ++i)
            rig.feed(Kind::localActivity);
        rig.connected.erase("m-b");
        rig.wiring->feed(WakePolicyEvent::sessionChanged("m-b", false));
    };
    rig.feed(Kind::peerBecameUnresponsive, "m-a");
    EXPECT_FALSE(rig.budgeted("m-b")) << "the policy never heard that the session was up";
}

TEST(WakeWiring, AScheduledTickFeedsTheNextAttemptAndWakeOnLANOffEndsAttempts) {
    WiringRig rig;
    rig.wiring->openLaunchGate();
    rig.timers->advanceSeconds(3);
    rig.queues->runUntilIdle();
    ASSERT_TRUE(rig.wiring->tickPending()) << "the launch's first attempt waits for its time";
    rig.timers->advanceSeconds(60);
    rig.queues->runUntilIdle();
    EXPECT_TRUE(rig.coordinator().isWaking("m-a")) << "the tick fired the due attempt";
    EXPECT_FALSE(rig.transport->sent().empty());

    rig.wakeOnLAN = false;
    rig.wiring->settingsChanged(true);
    EXPECT_FALSE(rig.coordinator().isWaking("m-a"));
    EXPECT_FALSE(rig.coordinator().isWaking("m-b"));
}

TEST(WakeWiring, ASecondScheduledTickReplacesTheFirstAndIsTimedFromItsOwnFeed) {
    WiringRig rig;
    rig.paired = {pinned("m-a")};
    // The launch arms m-a, its first attempt waiting 2 s for the network path: a tick due at 2 s.
    rig.wiring->openLaunchGate();
    ASSERT_TRUE(rig.wiring->tickPending());
    EXPECT_EQ(rig.queues->nextDeadlineNanos(), 2 * second);
    // A resume at 1 s arms it again: the tick the policy now asks for, 2 s on, is the only one left.
    rig.timers->advanceSeconds(1);
    rig.feed(Kind::systemResumed);
    EXPECT_EQ(rig.queues->nextDeadlineNanos(), 3 * second) << "the first tick was cancelled";
    rig.timers->advanceSeconds(1.5);
    EXPECT_FALSE(rig.coordinator().isWaking("m-a")) << "nothing fired at the first tick's time";
    EXPECT_TRUE(rig.wiring->tickPending());
    rig.timers->advanceSeconds(0.5);
    rig.queues->runUntilIdle();
    EXPECT_TRUE(rig.coordinator().isWaking("m-a")) << "the second tick fed the due attempt";
    EXPECT_FALSE(rig.transport->sent().empty());
}

TEST(WakeWiring, AutomaticWakeOffLeavesTheUsersAndTheCrossingsWakes) {
    WiringRig rig;
    rig.autoWake = false;
    rig.wiring->openLaunchGate();
    rig.timers->advanceSeconds(300);
    EXPECT_FALSE(rig.coordinator().isWaking("m-a")) << "the policy is disabled";
    ASSERT_TRUE(rig.wiring->manualWake(pinned("m-a")));
    EXPECT_TRUE(rig.coordinator().isWaking("m-a"));
    rig.connected = {"m-b"};
    rig.unresponsive = {"m-b"};
    rig.wiring->noteEdgeCrossWakeIntent("m-b");
    EXPECT_TRUE(rig.coordinator().isWaking("m-b"));
}

TEST(WakeWiring, ACrossingWakesOnlyAMacThatStoppedAnsweringAndFeedsThePolicyAfterEightSeconds) {
    WiringRig rig;
    rig.timers->advanceSeconds(20);
    rig.connected = {"m-a", "m-b"};
    rig.wiring->noteEdgeCrossWakeIntent("m-a");
    EXPECT_FALSE(rig.coordinator().isWaking("m-a")) << "it answers";
    EXPECT_TRUE(rig.silenceAsked.empty());

    rig.unresponsive = {"m-a"};
    rig.wiring->noteEdgeCrossWakeIntent("m-a");
    EXPECT_TRUE(rig.coordinator().isWaking("m-a"));
    ASSERT_EQ(rig.silenceAsked, (std::vector<std::string>{"m-a@8000000000"}));
    EXPECT_FALSE(rig.budgeted("m-a")) << "not yet 8 s quiet: the policy hears nothing";

    rig.sessionSilent = {"m-a"};
    rig.wiring->noteEdgeCrossWakeIntent("m-a");
    EXPECT_TRUE(rig.budgeted("m-a")) << "the policy's follow-ups";

    rig.wakeOnLAN = false;
    rig.silenceAsked.clear();
    rig.wiring->noteEdgeCrossWakeIntent("m-b");
    EXPECT_TRUE(rig.silenceAsked.empty()) << "wake-on-LAN off";
}

TEST(WakeWiring, AWakeForAMacAlreadyBeingWokenReturnsTheRunningAttemptAndFeedsNothing) {
    WiringRig rig;
    rig.timers->advanceSeconds(20);
    const auto first = rig.wiring->manualWake(pinned("m-b"));
    ASSERT_TRUE(first);
    const auto budget = rig.wiring->policy()->budget("m-b");
    ASSERT_TRUE(budget) << "a new attempt feeds manualWake";
    rig.timers->advanceSeconds(1);
    const auto again = rig.wiring->manualWake(pinned("m-b"));
    EXPECT_EQ(again, first);
    EXPECT_EQ(rig.wiring->policy()->budget("m-b"), budget);
}

TEST(WakeWiring, StoppedItFeedsNothingAndNoTimerRuns) {
    WiringRig rig;
    rig.wiring->armLaunchGate();
    rig.wiring->stop();
    rig.timers->advanceSeconds(30);
    EXPECT_FALSE(rig.wiring->launchGateOpen());
    rig.feed(Kind::tick);
    rig.wiring->noteEdgeCrossWakeIntent("m-a");
    EXPECT_FALSE(rig.wiring->manualWake(pinned("m-a")));
    EXPECT_TRUE(rig.transport->sent().empty());
}

TEST(WakeWiringInTheModel, TheGateOpensTenSecondsAfterBuildingAndTheSettingsObserverFollowsTheDefaults) {
    platform::TestEnvironment test = platform::makeTestEnvironment();
    SettingsDefaults::registerInto(*test.defaults);
    auto model = PairingViewModel::make(test.environment(), "m-model", {});
    test.queues->runUntilIdle();
    ASSERT_TRUE(model->wake());
    EXPECT_FALSE(model->wake()->launchGateOpen());
    test.queues->advance(10 * second);
    EXPECT_TRUE(model->wake()->launchGateOpen());

    EXPECT_FALSE(model->wakeOnLANEnabled());
    int changes = 0;
    QObject::connect(model.get(), &PairingViewModel::wakeOnLANEnabledChanged, [&] { ++changes; });
    test.defaults->set(SettingsKey::wakeOnLANEnabled, true);
    test.queues->runUntilIdle();
    EXPECT_TRUE(model->wakeOnLANEnabled());
    test.defaults->set(SettingsKey::autoWakeEnabled, false);
    test.queues->runUntilIdle();
    EXPECT_FALSE(model->autoWakeEnabled());
    EXPECT_EQ(changes, 1);

    // The seam wake is part of the model, and the model's end stops the timers, attempts and the
    // preflight before the manager goes.
    ASSERT_TRUE(model->offlineWake());
    const std::weak_ptr<WakeWiring> wiring = model->wake();
    const std::weak_ptr<OfflineWakePreflight> preflight = model->offlineWake()->preflight();
    model.reset();
    EXPECT_TRUE(wiring.expired());
    EXPECT_TRUE(preflight.expired());
}

}  // namespace
}  // namespace ferrovel

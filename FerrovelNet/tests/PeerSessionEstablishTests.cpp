/*
 * Checks how a peer session goes from a control connection to input-ready, first on the bare
 * PeerSessionCore and then on whole sessions. The core tests set fields by hand, pass the time in
 * as a number and read back a decision plus the fields it changed. The loopback tests run two Macs
 * from the harness, one listening and one dialing, and read session state through copies taken
 * under the session's lock. With manual queues nothing runs until the test pumps them, so a test
 * can stop between two steps or move the clock to an exact nanosecond. The last test runs the same
 * establishment on live queue threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Session/PeerSessionCore.h"
#include "FerrovelNet/tests/FakeNetwork.h"
#include "FerrovelNet/tests/PeerSessionHarness.h"
#include "FerrovelNet/tests/PeerSessionRoutedNetwork.h"
#include "FerrovelNet/tests/SentControlMessages.h"

namespace ferrovel {
namespace {

using sessiontest::TwoMacHarness;
using Phase = PeerSessionPhase;

// Gives the state from which decideInputReady declares with no further help, as the row with an
// empty setUp shows. Tests then change just the fields that matter to their case.
PeerSessionCore readyCore() {
    PeerSessionCore core;
    core.phase = Phase::session;
    core.link = LinkState::reliableUp;
    return core;
}

TEST(PeerSessionCore, InputReadinessDecisions) {
    struct Row {
        const char* name;
        // Runs on a fresh ready core, so a row states only how it departs from that baseline.
        std::function<void(PeerSessionCore&)> setUp;
        InputReadyDecision expected;
    };
    std::vector<Row> rows = {
        {"not in session", [](PeerSessionCore& c) { c.phase = Phase::pairing; },
         InputReadyDecision::notApplicable},
        {"already ready", [](PeerSessionCore& c) { c.link = LinkState::inputReady; },
         InputReadyDecision::notApplicable},
        {"control not ready", [](PeerSessionCore& c) { c.link = LinkState::down; },
         InputReadyDecision::notApplicable},
        {"reliable not ready", [](PeerSessionCore& c) { c.link = LinkState::controlUp; },
         InputReadyDecision::notApplicable},
        {"after a loss: no UDP wait", [](PeerSessionCore&) {}, InputReadyDecision::declared},
        {"UDP ready",
         [](PeerSessionCore& c) {
             // The preference alone would start a wait. With motion UDP already proven there is
             // nothing to wait for, so the decision is to declare at once.
             c.preferUdpBeforeInputReady = true;
             c.motionUdpReady = true;
         },
         InputReadyDecision::declared},
        {"fresh: waits for UDP", [](PeerSessionCore& c) { c.preferUdpBeforeInputReady = true; },
         InputReadyDecision::wait},
        {"wait already scheduled",
         [](PeerSessionCore& c) {
             c.preferUdpBeforeInputReady = true;
             // A pending wait is a link state of its own. Asking again in that state must report
             // the wait already running, or a second one would be scheduled beside it.
             c.link = LinkState::waitingForUdp;
         },
         InputReadyDecision::alreadyWaiting},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto core = readyCore();
        // Any value other than the 0 that generation starts from would do: it shows that the wait
        // decision really wrote the number out.
        core.motionSetupGeneration = 7;
        row.setUp(core);
        // Read after setUp, because the "already ready" row starts out input-ready. Outcomes other
        // than declared must leave readiness as they found it, whether true or false.
        auto before = core.inputReady();
        uint64_t generation = 0;
        EXPECT_EQ(core.decideInputReady(500, &generation), row.expected);
        if (row.expected == InputReadyDecision::declared) {
            EXPECT_TRUE(core.inputReady());
            EXPECT_EQ(core.inputReadyAtNanos, 500u);
            EXPECT_FALSE(core.preferUdpBeforeInputReady);
            EXPECT_FALSE(core.inputReadyUdpWaitPending());
            // The UDP delay is recorded only when UDP was in fact ready. The "UDP ready" row ends
            // with a value, while the row after a loss declares without one.
            EXPECT_EQ(core.motionStats.udpReadyDelayNanos.has_value(), core.motionUdpReady);
        } else {
            EXPECT_EQ(core.inputReady(), before);
        }
        if (row.expected == InputReadyDecision::wait) {
            EXPECT_TRUE(core.inputReadyUdpWaitPending());
            // The wait hands out the motion setup generation it was started under. The caller
            // gives it back to decideUdpWaitExpired, which can then tell a wait for an older setup
            // from a current one.
            EXPECT_EQ(generation, 7u);
        }
    }
}

TEST(PeerSessionCore, DeclaringKeepsAnEarlierReadinessStampAndClearsReconnect) {
    auto core = readyCore();
    // Readiness was first stamped at 10. Declaring again at 500 must keep the 10, and likewise the
    // delay of 99 set below, so both go on describing the first time.
    core.inputReadyAtNanos = 10;
    core.reconnectInFlight = true;
    core.motionUdpReady = true;
    core.motionStats.udpReadyDelayNanos = 99;
    // No generation is needed on this path: the decision declares and starts no wait, so a null
    // pointer is accepted.
    EXPECT_EQ(core.decideInputReady(500, nullptr), InputReadyDecision::declared);
    EXPECT_EQ(core.inputReadyAtNanos, 10u);
    EXPECT_FALSE(core.reconnectInFlight);
    EXPECT_EQ(core.motionStats.udpReadyDelayNanos, 99u);
}

TEST(PeerSessionCore, LoginWindowTakeoverOfAnEstablishedMainKeyLink) {
    constexpr uint64_t second = 1'000'000'000;
    constexpr uint64_t nowNanos = 100 * second;
    struct Row {
        const char* what;
        // Empty means nothing was ever heard, which does not protect the link. Times are unsigned,
        // so for a stamp at 101 s and a clock at 100 s a plain subtraction would wrap to a huge
        // age; the decision has to treat that stamp as recent.
        std::optional<uint64_t> lastInbound;
        LinkState link;
        PeerKeyRole role;
        bool refused;
    };
    // Refusal needs all three at once: a main-key link, control established, and traffic inside
    // the window. Each accepted row breaks one of them. The window must lie between 1 s, which is
    // refused, and 5.1 s, which is not.
    const Row rows[] = {
        {"heard 5.1 s ago", nowNanos - 5'100'000'000ull, LinkState::inputReady, PeerKeyRole::main, false},
        {"heard 1 s ago", nowNanos - second, LinkState::inputReady, PeerKeyRole::main, true},
        {"heard at now", nowNanos, LinkState::inputReady, PeerKeyRole::main, true},
        // Another thread stamped traffic after the clock was read: recent, not ancient.
        {"heard 1 s after now", nowNanos + second, LinkState::inputReady, PeerKeyRole::main, true},
        {"never heard", std::nullopt, LinkState::inputReady, PeerKeyRole::main, false},
        {"control not established", nowNanos, LinkState::down, PeerKeyRole::main, false},
        {"already a login-window link", nowNanos, LinkState::inputReady, PeerKeyRole::loginWindow, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        PeerSessionCore core;
        core.phase = Phase::session;
        core.link = row.link;
        core.peerKeyRole = row.role;
        core.lastInboundNanos = row.lastInbound;
        EXPECT_EQ(core.refusesLoginWindowTakeover(nowNanos, PeerSession::loginWindowDisplaceWindowNanos),
                  row.refused);
    }
}

TEST(PeerSessionCore, UdpWaitEnd) {
    auto core = readyCore();
    core.preferUdpBeforeInputReady = true;
    // The wait below starts under generation 3, and the three endings that follow differ in what
    // happened to the core in the meantime.
    core.motionSetupGeneration = 3;
    uint64_t generation = 0;
    ASSERT_EQ(core.decideInputReady(1, &generation), InputReadyDecision::wait);

    // The core is copied by value, so this ending and the next each start from the same pending
    // wait and leave the original still waiting for the last one.
    auto restarted = core;
    restarted.motionSetupGeneration = 4;
    // The wait was started under 3 but the setup is now 4, so its expiry says nothing about the
    // new setup. The wait is cleared without declaring, and the caller has to decide afresh.
    EXPECT_EQ(restarted.decideUdpWaitExpired(generation, 2), UdpWaitDecision::evaluateAgain);
    EXPECT_FALSE(restarted.inputReadyUdpWaitPending());
    EXPECT_FALSE(restarted.inputReady());
    // Evaluating again schedules a new wait for the new setup.
    EXPECT_EQ(restarted.decideInputReady(2, &generation), InputReadyDecision::wait);
    EXPECT_EQ(generation, 4u);

    auto lost = core;
    // The reliable channel went away during the wait. The generation still matches, yet expiry
    // must not declare input-ready on a link that has fallen back to control only.
    lost.link = LinkState::controlUp;
    EXPECT_EQ(lost.decideUdpWaitExpired(3, 2), UdpWaitDecision::cleared);
    EXPECT_FALSE(lost.inputReadyUdpWaitPending());
    EXPECT_FALSE(lost.inputReady());

    // Generation and link both still hold, so the expiry declares. The stamp is the expiry time,
    // 80, and not the 1 at which the wait began.
    EXPECT_EQ(core.decideUdpWaitExpired(3, 80), UdpWaitDecision::declared);
    EXPECT_TRUE(core.inputReady());
    EXPECT_EQ(core.inputReadyAtNanos, 80u);
}

TEST(PeerSessionCore, ControlEstablishedOncePerEstablishment) {
    PeerSessionCore core;
    core.controlDialStartedNanos = 5;
    core.capabilitiesReconciledThisEstablishment = true;
    // True marks the first call of an establishment. It stamps the inbound time, ends the dial
    // timing and forgets the earlier capabilities exchange, so that capabilities are reconciled
    // again on the new link.
    EXPECT_TRUE(core.markControlEstablished(100));
    EXPECT_EQ(core.lastInboundNanos, 100u);
    EXPECT_FALSE(core.capabilitiesReconciledThisEstablishment);
    EXPECT_FALSE(core.controlDialStartedNanos);

    core.controlDialStartedNanos = 6;
    // A repeat on a link already up returns false and leaves the inbound stamp at 100. It still
    // clears the dial start, so a second dial cannot go on counting as in progress.
    EXPECT_FALSE(core.markControlEstablished(200));
    EXPECT_TRUE(core.controlChannelReady());
    EXPECT_FALSE(core.controlDialStartedNanos);
    EXPECT_EQ(core.lastInboundNanos, 100u);

    // True here means that no reconnect was pending, so this is a fresh establishment and input
    // readiness should first give UDP a chance.
    EXPECT_TRUE(core.takePendingReconnectEstablish());
    EXPECT_TRUE(core.preferUdpBeforeInputReady);
    PeerSessionCore afterLoss;
    afterLoss.pendingReconnectEstablish = true;
    // After a loss the pending flag is used up and the answer is false. UDP is not preferred, so
    // input comes back without the wait, which is the "after a loss" row of the readiness table.
    EXPECT_FALSE(afterLoss.takePendingReconnectEstablish());
    EXPECT_FALSE(afterLoss.preferUdpBeforeInputReady);
    EXPECT_FALSE(afterLoss.pendingReconnectEstablish);
}

TEST(PeerSessionCore, ControlAdoptionOutcome) {
    PeerSessionCore fresh;
    fresh.localMotionPort = 4000;
    auto outcome = fresh.decideControlAdoption(std::string("fe80::1"));
    EXPECT_EQ(outcome.kind, ControlAdoptionOutcome::Kind::freshEstablishment);
    // A local motion port is set, yet a fresh establishment returns no endpoint message; that
    // message belongs to re-establishment.
    EXPECT_FALSE(outcome.message);

    struct Row {
        std::optional<uint16_t> port;
        bool message;
    };
    // Port 0 counts as no port, just like an empty one: neither gives the peer anything to send
    // to, so no endpoint message is made. Only 4000 produces one.
    for (auto row : {Row{std::nullopt, false}, Row{0, false}, Row{4000, true}}) {
        SCOPED_TRACE(row.port.value_or(9999));
        auto core = readyCore();
        core.link = LinkState::inputReady;
        core.capabilitiesReconciledThisEstablishment = true;
        core.localMotionPort = row.port;
        auto out = core.decideControlAdoption(std::string("fe80::1"));
        EXPECT_EQ(out.kind, ControlAdoptionOutcome::Kind::reestablished);
        // Adopting a control connection on a live session takes the link back below control.
        // Control must be marked established again before readiness can be decided, and
        // capabilities are due again too.
        EXPECT_FALSE(core.sessionControlEstablished());
        EXPECT_FALSE(core.inputReady());
        EXPECT_FALSE(core.capabilitiesReconciledThisEstablishment);
        ASSERT_EQ(out.message.has_value(), row.message);
        if (row.message) {
            auto& endpoint = std::get<control::MotionEndpoint>(out.message->payload);
            EXPECT_EQ(endpoint.port, 4000);
            EXPECT_EQ(endpoint.awdlHost, "fe80::1");
        }
    }
}

TEST(PeerSessionCore, DirectEndpointKeptOnlyWhenTriedAndEqual) {
    auto endpoint = platform::NetworkEndpoint::hostPort("10.0.0.7", 7000);
    PeerSessionCore core;
    core.setDirectEndpoint(endpoint);
    // Equality is not enough. Until the endpoint has been tried, even an identical one is not
    // kept.
    EXPECT_FALSE(core.keepsDirectEndpoint(endpoint));
    core.triedDirectEndpoint = true;
    EXPECT_TRUE(core.keepsDirectEndpoint(endpoint));
    EXPECT_FALSE(core.keepsDirectEndpoint(platform::NetworkEndpoint::hostPort("10.0.0.7", 7001)));
    EXPECT_FALSE(core.keepsDirectEndpoint(std::nullopt));
}

// Over real TLS on loopback, queues pumped by the test.
struct PeerSessionLoopback : ::testing::Test {
    // Members are destroyed in reverse order, so the harness goes first. Its destructor shuts both
    // Macs down while the relay and the log capture still exist; keep the harness last.
    platform::LogCapture log;
    sessiontest::DroppedUdp droppedUdp;
    TwoMacHarness harness;

    // Every motion datagram either Mac sends goes into a relay that drops it, so UDP is never proven
    // however the real sockets are timed.
    void dropAllUdp() {
        // Each Mac gets its own wrapper, but both send into the one dropping relay. The wrapper
        // goes into the owner's config, so call this before listening and dialing, as the tests
        // here do.
        for (auto* mac : {&harness.a, &harness.b}) {
            auto routed = std::make_shared<sessiontest::RoutedNetwork>(harness.network);
            routed->routeUdp(droppedUdp.route());
            mac->owner->editConfig([&](SessionConfig& config) { config.network = routed; });
        }
    }
};

TEST_F(PeerSessionLoopback, PinnedDialReachesInputReadyAfterTheUdpWait) {
    dropAllUdp();
    harness.listen(harness.b);
    auto dialer = harness.dial(harness.a, harness.b);
    ASSERT_TRUE(harness.pumpUntil([&] {
        auto inbound = harness.b.owner->session(harness.a.machineID);
        // The owner has no session for Mac A until Mac B adopts the control connection, and
        // snapshot dereferences its argument, so the null test has to come first.
        return inbound && TwoMacHarness::snapshot(dialer).inputReadyUdpWaitPending() &&
               TwoMacHarness::snapshot(inbound).inputReadyUdpWaitPending();
    }));
    auto inbound = harness.b.owner->session(harness.a.machineID);
    // The dialer reports connected once before its control channel is up, as the failed dial in
    // the next test also does, and once more when it is. The inbound side has just the one report.
    EXPECT_EQ(harness.a.owner->count(PeerStatus::connected), 2);
    EXPECT_EQ(harness.b.owner->count(PeerStatus::connected), 1);
    EXPECT_EQ(harness.a.owner->dialsStarted(), 1);
    EXPECT_EQ(harness.a.owner->controlReadies(), 1);
    EXPECT_FALSE(TwoMacHarness::snapshot(dialer).inputReady());

    // One nanosecond short of the bound the dialer is still waiting; the last nanosecond ends the
    // wait on both sides.
    harness.manual->advance(PeerSession::udpWaitNanos - 1);
    EXPECT_FALSE(TwoMacHarness::snapshot(dialer).inputReady());
    harness.manual->advance(1);
    auto a = TwoMacHarness::snapshot(dialer);
    auto b = TwoMacHarness::snapshot(inbound);
    EXPECT_TRUE(a.inputReady());
    EXPECT_TRUE(b.inputReady());
    // Two unset IDs would also be equal, so zero is ruled out first.
    EXPECT_NE(a.sessionID, 0u);
    EXPECT_EQ(a.sessionID, b.sessionID);
    EXPECT_EQ(a.peerKeyRole, PeerKeyRole::main);
    EXPECT_EQ(b.peerKeyRole, PeerKeyRole::main);
    EXPECT_EQ(harness.a.owner->count(PeerStatus::inputReady), 1);
    EXPECT_EQ(harness.b.owner->count(PeerStatus::inputReady), 1);
    EXPECT_TRUE(log.contains("reliable input channel established; inputReady (UDP wait timed out)"));
    EXPECT_FALSE(log.contains("channel lost"));
}

TEST_F(PeerSessionLoopback, UnpinnedCertificateFailsTheControlDial) {
    // The listener serves the presented identity, while Mac A pinned the original one when the
    // harness was built. It must be swapped before listen, which reads it to make the TLS options.
    harness.b.presented = testing::makeTestIdentity("impostor");
    harness.listen(harness.b);
    auto dialer = harness.dial(harness.a, harness.b);
    ASSERT_TRUE(harness.pumpUntil([&] { return log.contains("reconnecting pinned peer (attempt 0"); }));
    auto a = TwoMacHarness::snapshot(dialer);
    EXPECT_FALSE(a.controlChannelReady());
    EXPECT_EQ(a.peerKeyRole, PeerKeyRole::loginWindow);
    EXPECT_EQ(harness.a.owner->count(PeerStatus::connected), 1);
    EXPECT_EQ(harness.a.owner->controlReadies(), 0);
}

TEST_F(PeerSessionLoopback, SecondControlConnectionReestablishesWithoutTeardown) {
    // Were UDP proven before the reliable input channel, the session would be input-ready at once and
    // never wait for UDP.
    dropAllUdp();
    harness.listen(harness.b);
    auto dialer = harness.dial(harness.a, harness.b);
    ASSERT_TRUE(harness.pumpUntil([&] {
        auto inbound = harness.b.owner->session(harness.a.machineID);
        return inbound && TwoMacHarness::snapshot(inbound).inputReadyUdpWaitPending();
    }));
    harness.manual->advance(PeerSession::udpWaitNanos);
    auto inbound = harness.b.owner->session(harness.a.machineID);
    ASSERT_TRUE(TwoMacHarness::snapshot(inbound).inputReady());
    // Taken once the session is settled, so the adoption below can be shown to raise it by exactly
    // one.
    auto generation = TwoMacHarness::snapshot(inbound).reconnectGeneration;

    // A second control connection from Mac A, as after a network change.
    auto tls =
        testsupport::pinnedTlsOptions(harness.a.identity, harness.b.identity.fingerprint, *harness.queues);
    // It uses Mac A's own identity, so Mac B's harness resolves the certificate to Mac A's machine
    // ID, finds the registered session and adopts the connection into it instead of making a new
    // one.
    auto second = ControlChannel::make(*harness.network,
                                       platform::NetworkEndpoint::hostPort("127.0.0.1", harness.b.port()),
                                       tls, *harness.queues);
    second->start([](const ControlMessage&) {});
    // The purpose header carries this ID to the session. It is one the test chose, so seeing it in
    // the snapshot proves the second connection was adopted.
    second->sendPurpose(SessionPurpose::control, 0x1234);
    ASSERT_TRUE(harness.pumpUntil([&] { return TwoMacHarness::snapshot(inbound).sessionID == 0x1234; }));

    auto b = TwoMacHarness::snapshot(inbound);
    EXPECT_EQ(harness.b.owner->session(harness.a.machineID), inbound);
    EXPECT_EQ(b.phase, Phase::session);
    EXPECT_EQ(b.reconnectGeneration, generation + 1);
    // The channel object and the stored connection must change together, or the session would send
    // on one connection and watch another.
    EXPECT_EQ(b.control->connection(), b.controlConn);
    EXPECT_TRUE(b.sessionControlEstablished());
    EXPECT_FALSE(b.inputReady());
    EXPECT_EQ(harness.b.owner->channelResets(), 1);
    EXPECT_EQ(harness.b.owner->count(PeerStatus::connected), 2);
    EXPECT_TRUE(log.contains(
        "control adoption on an established session — re-establishing and re-keying (no teardown)"));
    // Harness shutdown closes what its sessions and acceptors hold. This channel belongs to the
    // test, which must cancel it and wait for the close before letting go.
    second->cancel();
    EXPECT_TRUE(harness.pumpUntil([&] { return TwoMacHarness::closed(second->connection()); }));
}

TEST_F(PeerSessionLoopback, LoginWindowKeyDialMasksCapabilitiesAndRestrictsTheReliableDial) {
    auto loginWindowKey = testing::makeTestIdentity("machine-b login window");
    // Pinning the key in the login-window store is what makes the dialer recognise it in that
    // role; it must be there before the dial.
    harness.a.loginWindowPins->add({harness.b.machineID, loginWindowKey.fingerprint, "Mac B"});
    harness.b.presented = loginWindowKey;
    // Mac B claims every feature, in its capabilities message and in what the dialer already held.
    harness.b.owner->capabilities = ~uint64_t(0);
    harness.listen(harness.b);
    auto dialer = harness.dial(harness.a, harness.b);
    dialer->withLock([](PeerSession::Core& core) { core.peerCapabilities = ~uint64_t(0); });
    ASSERT_TRUE(harness.pumpUntil([&] {
        auto a = TwoMacHarness::snapshot(dialer);
        // Reliable readiness alone is too early, since the mask asserted below is read once the
        // peer's capabilities have been reconciled.
        return a.reliableChannelReady() && a.capabilitiesReconciledThisEstablishment;
    }));
    auto a = TwoMacHarness::snapshot(dialer);
    EXPECT_EQ(a.peerKeyRole, PeerKeyRole::loginWindow);
    EXPECT_EQ(a.peerCapabilities, CapabilityFlags::loginWindowSessionAllowed);
    // Mac B's main key is pinned too, but a link whose control channel came up on the login-window
    // key takes only that key for its other channels.
    EXPECT_FALSE(dialer->acceptsChannelLeaf(harness.b.identity.fingerprint, a.peerKeyRole));
    EXPECT_TRUE(dialer->acceptsChannelLeaf(loginWindowKey.fingerprint, a.peerKeyRole));
}

TEST_F(PeerSessionLoopback, TickTimerRestartAndLateInstall) {
    auto session =
        PeerSession::makeInboundSession("machine-z", harness.b.identity.fingerprint, harness.a.owner);
    auto first = TwoMacHarness::snapshot(session).timer;
    ASSERT_TRUE(first);
    // The harness starts its manual clock at 1 s, so the first tick is due one interval after
    // that.
    EXPECT_EQ(harness.manual->nextDeadlineNanos(), 1'000'000'000u + PeerSession::tickIntervalNanos);
    // A live timer stays.
    session->startTimer(true);
    EXPECT_EQ(TwoMacHarness::snapshot(session).timer, first);
    EXPECT_FALSE(first->isCancelled());

    // A stopped session: a plain install cancels the new timer, a restart replaces the old one.
    session->withLock([](PeerSession::Core& core) {
        // The flags are set by hand and the timer is left running, so the cancellation seen
        // further down can only come from the restart replacing it.
        core.timerStopped = true;
        core.finalTeardownStarted = true;
        core.teardownRequested = true;
    });
    session->startTimer(false);
    EXPECT_EQ(TwoMacHarness::snapshot(session).timer, first);
    session->startTimer(true);
    auto core = TwoMacHarness::snapshot(session);
    EXPECT_NE(core.timer, first);
    EXPECT_TRUE(first->isCancelled());
    EXPECT_FALSE(core.timer->isCancelled());
    EXPECT_FALSE(core.timerStopped);
    EXPECT_FALSE(core.finalTeardownStarted);
    EXPECT_FALSE(core.teardownRequested);
    EXPECT_EQ(core.phase, Phase::session);
    EXPECT_EQ(core.presentedFingerprint, harness.b.identity.fingerprint);
    EXPECT_EQ(session->controlQueue()->label(), "app.ferrovel.session.machine-z");
}

// Both Macs may dial at once, and the peer's control connection may be adopted while this Mac's own
// dial is being made. The dial then yields: the link stays on the adopted connection, whose
// establishment sent this Mac's hello and capabilities. A dial that took its place would leave the
// link counted as established on a connection that sends neither, so the peer would never hear this
// Mac's capabilities, nor send what it sends on hearing them (its mesh roster among them).
TEST_F(PeerSessionLoopback, APeersControlConnectionAdoptedWhileTheDialIsMadeKeepsTheLink) {
    harness.listen(harness.b);
    auto routed = std::make_shared<sessiontest::RoutedNetwork>(harness.network);
    harness.a.owner->editConfig([&](SessionConfig& config) { config.network = routed; });
    // Starting the session only queues its work on the manual queues. The route below needs the
    // dialer, and can still be installed before the queues are run.
    auto dialer = harness.dial(harness.a, harness.b);
    auto adopted = std::make_shared<testing::FakeConnection>();
    // The session's first dial asks the network for its connection; the peer's arrives just then.
    routed->routeTcp(
        [&](const platform::NetworkEndpoint&, size_t index) -> std::optional<platform::NetworkEndpoint> {
            // Adoption happens inside the dial's own request for a connection, so by the time that
            // request returns the link is already taken. Limiting it to index 0 keeps a later
            // request from adopting again.
            if (index == 0)
                dialer->attachAdopted(adopted, SessionPurpose::control, 0x55, dialer->controlQueue(),
                                      PeerKeyRole::main);
            return std::nullopt;
        });
    harness.manual->runUntilIdle();

    auto a = TwoMacHarness::snapshot(dialer);
    EXPECT_EQ(a.controlConn, adopted);
    EXPECT_EQ(a.control->connection(), adopted);
    EXPECT_EQ(a.sessionID, 0x55u);
    EXPECT_EQ(a.peerKeyRole, PeerKeyRole::main);
    EXPECT_TRUE(a.sessionControlEstablished());
    EXPECT_FALSE(a.controlDialStartedNanos);
    EXPECT_EQ(adopted->cancelCount, 0);
    // Exactly one of each: the adopted connection's establishment sends them, and the withdrawn
    // dial must not cause a repeat.
    auto sent = testing::takeSentControlLabels(*adopted);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "hello"), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "capabilities"), 1);
    EXPECT_TRUE(log.contains("control dial withdrawn"));
}

// The peer dials its reliable-input connection as soon as its own end of the control connection is up,
// so that connection may reach this Mac first: it waits for its control connection, bounded in time and
// in number, and one whose control connection never comes is closed.
TEST_F(PeerSessionLoopback, AReliableInputConnectionAheadOfItsControlConnectionWaitsForIt) {
    auto session =
        PeerSession::makeInboundSession(harness.a.machineID, harness.a.identity.fingerprint, harness.b.owner);
    harness.b.owner->registerSession(session);
    auto queue = session->controlQueue();
    // Runs the queues before returning, so each assertion sees the finished effect of the
    // adoption.
    auto adopt = [&](SessionPurpose purpose, uint64_t sessionID) {
        auto connection = std::make_shared<testing::FakeConnection>();
        session->attachAdopted(connection, purpose, sessionID, queue, PeerKeyRole::main);
        harness.manual->runUntilIdle();
        return connection;
    };
    // 0x55 gets its control connection below and 0x66 does not, so the ID is what pairs a held
    // connection with its control.
    auto early = adopt(SessionPurpose::reliableInput, 0x55);
    auto orphan = adopt(SessionPurpose::reliableInput, 0x66);
    EXPECT_EQ(early->cancelCount + orphan->cancelCount, 0);
    EXPECT_FALSE(TwoMacHarness::snapshot(session).reliableConn);

    adopt(SessionPurpose::control, 0x55);
    auto core = TwoMacHarness::snapshot(session);
    EXPECT_EQ(core.reliableConn, early);
    EXPECT_TRUE(core.reliableChannelReady());
    EXPECT_EQ(early->cancelCount, 0);
    EXPECT_EQ(orphan->cancelCount, 0);

    // Past the bound the one without a control connection is closed, like any stale connection.
    harness.manual->advance(EarlyReliableInput::holdNanos);
    EXPECT_EQ(orphan->cancelCount, 1);
    // Once matched, the connection has left the waiting set, so the hold time no longer applies to
    // it.
    EXPECT_EQ(early->cancelCount, 0);

    // Beyond the count the oldest held one goes at once.
    std::vector<std::shared_ptr<testing::FakeConnection>> held;
    // One more than may be held. The IDs start at 0x70, away from the live 0x55, so none of them
    // is matched and the first in is the one pushed out.
    for (uint64_t id = 0x70; id < 0x70 + EarlyReliableInput::maxHeld + 1; ++id)
        held.push_back(adopt(SessionPurpose::reliableInput, id));
    EXPECT_EQ(held.front()->cancelCount, 1);
    EXPECT_EQ(held.back()->cancelCount, 0);
    EXPECT_EQ(TwoMacHarness::snapshot(session).earlyReliable.held.size(), EarlyReliableInput::maxHeld);
    // Stopping must also close the connections still held. The one pushed out earlier stays at a
    // count of 1, so it is not cancelled twice.
    session->stop(false, false);
    for (auto& connection : held)
        EXPECT_EQ(connection->cancelCount, 1);
}

// The same establishment with every queue on its own thread, for the ThreadSanitizer build.
TEST(PeerSessionLiveLoopback, BothSidesReachInputReadyWithOneSessionID) {
    platform::LogCapture log;
    // Live queues run on real time, which the test cannot advance. UDP is not dropped either, so a
    // side may get ready by proving UDP or by letting the wait run out.
    TwoMacHarness harness(true);
    harness.listen(harness.b);
    auto dialer = harness.dial(harness.a, harness.b);
    // A session reports its status to the owner after it has set its state, on its own thread, so
    // the wait covers both.
    ASSERT_TRUE(harness.pumpUntil([&] {
        auto inbound = harness.b.owner->session(harness.a.machineID);
        return inbound && TwoMacHarness::snapshot(dialer).inputReady() &&
               TwoMacHarness::snapshot(inbound).inputReady() &&
               harness.a.owner->count(PeerStatus::inputReady) >= 1 &&
               harness.b.owner->count(PeerStatus::inputReady) >= 1;
    }));
    auto inbound = harness.b.owner->session(harness.a.machineID);
    auto a = TwoMacHarness::snapshot(dialer);
    EXPECT_NE(a.sessionID, 0u);
    EXPECT_EQ(a.sessionID, TwoMacHarness::snapshot(inbound).sessionID);
    EXPECT_EQ(harness.a.owner->count(PeerStatus::connected), 2);
    // The wait above accepts one or more reports; here the count must be exactly one, which
    // catches a side that declares twice.
    EXPECT_EQ(harness.a.owner->count(PeerStatus::inputReady), 1);
    EXPECT_EQ(harness.b.owner->count(PeerStatus::inputReady), 1);
}

}  // namespace
}  // namespace ferrovel

/*
 * Checks how peer sessions get from an established control link to working motion datagrams, and
 * how that state is refused, replaced and torn down. Tests about messages drive a MotionRig: they
 * call a session's method, drain the manual queues where work is queued, then read a snapshot of
 * the core or the messages sent. Tests of the state rules work on a bare PeerSessionCore and pass
 * in times and flows themselves. The first test sends real UDP over loopback; the others use a
 * fake network or fake flows, whose cancel counts show what was dropped.
 */
#include <gtest/gtest.h>

#include "FerrovelNet/Motion/ReliableFastDatagram.h"
#include "FerrovelNet/tests/PeerSessionMotionRig.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::second;

using sessiontest::countOf;
using sessiontest::MotionRig;
using testing::FakeNetwork;
using testing::FakeUdpFlow;

// Datagrams on this network pass through real sockets and arrive in real time, so a test using it
// has to wait with pumpUntil rather than drain the queues once.
std::shared_ptr<platform::LiveNetwork> loopbackNetwork() {
    return platform::LiveNetwork::make({std::make_shared<platform::InProcessServiceDirectory>(), nullptr, 1});
}

// Restores the process-wide dual-path switch when a test changes it.
struct DualPathSetting {
    // The initialiser runs before the constructor's body, so this holds the setting from before
    // the change.
    bool saved = NetworkPathPreference::dualPathMotion();
    explicit DualPathSetting(bool value) { NetworkPathPreference::setDualPathMotion(value); }
    ~DualPathSetting() { NetworkPathPreference::setDualPathMotion(saved); }
};

// The two keys differ by one in their fill byte, so someKeys(1) and someKeys(3) together give four
// distinct keys, filled with 1, 2, 3 and 4. A fill of 255 wraps to 0 for the receive key.
MotionKeys someKeys(uint8_t fill) {
    MotionKeys keys;
    keys.sendKey.fill(fill);
    keys.recvKey.fill(static_cast<uint8_t>(fill + 1));
    return keys;
}

// Flows made here share one host and differ by port. Tests tell them apart by pointer and read
// cancelCount to see which were dropped.
std::shared_ptr<FakeUdpFlow> fakeFlow(uint16_t port) {
    return std::make_shared<FakeUdpFlow>(platform::NetworkEndpoint::hostPort("10.0.0.9", port),
                                         platform::NetworkParameters::udp());
}

TEST(PeerSessionMotionSetup, TwoSessionsOnLoopbackAgreeOnKeysAndOpenEachOthersDatagrams) {
    MotionRig rig(loopbackNetwork(), "A1", "B2");
    // Both epochs are read before set-up starts, because installing keys raises each by one and
    // the checks below compare against these values.
    auto epochA = rig.a.core().motionEpoch;
    auto epochB = rig.b.core().motionEpoch;
    rig.a.session->beginMotionPathSetup();
    rig.b.session->beginMotionPathSetup();
    // Waits until both listeners have reported a port. Nothing has been relayed yet, so the offer
    // times below show what each side did by itself, before hearing from the other.
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.a.core().localMotionPort && rig.b.core().localMotionPort; }));
    // Only the side whose ID sorts first offers.
    EXPECT_NE(rig.a.core().lastSessionKeyOfferNanos, 0u);
    EXPECT_EQ(rig.b.core().lastSessionKeyOfferNanos, 0u);

    // One call carries the whole agreement: A's offer and both endpoints go across first, B's
    // accept follows in a later round, and the loop goes on until both sides are quiet.
    rig.relay();
    EXPECT_EQ(countOf<control::SessionKeyOffer>(rig.sentByA), 1u);
    EXPECT_EQ(countOf<control::SessionKeyOffer>(rig.sentByB), 0u);
    EXPECT_EQ(countOf<control::SessionKeyAccept>(rig.sentByB), 1u);
    EXPECT_EQ(countOf<control::MotionEndpoint>(rig.sentByA), 1u);
    EXPECT_EQ(countOf<control::MotionEndpoint>(rig.sentByB), 1u);
    for (auto [side, epoch] : {std::pair{&rig.a, epochA}, std::pair{&rig.b, epochB}}) {
        auto core = side->core();
        ASSERT_TRUE(core.sealer && core.opener && core.reliableFastSealer && core.reliableFastOpener);
        EXPECT_EQ(core.motionEpoch, epoch + 1);
        // The new epoch's first datagram is the first probe; a probe of the peer's that came before
        // the acknowledgement of ours sent ours once more.
        EXPECT_EQ(core.motionSendSeq, core.reprobedOnPeerProbe ? 2u : 1u);
        // The peer's first probe crosses real UDP and may already have been admitted and answered
        // here, so the motion window, its gate and the probe's acknowledgement are not read; that
        // installing keys clears them is KeyInstallationStartsEveryPerKeyStateAfresh's to show.
        EXPECT_EQ(core.reliableFastReplayWindow, DatagramReplayWindow{});
        EXPECT_EQ(core.gestureReceiveGate, MotionSequenceGate{});
        // A's private key is used up by completing the exchange, and B, which made no offer, holds
        // none.
        EXPECT_FALSE(core.offerPrivateKey);
        ASSERT_TRUE(core.motion);
        // Each side's channel has to point at the port the other side's listener reported, not at
        // its own.
        EXPECT_EQ(core.motion->flow()->endpoint().port, *(side == &rig.a ? rig.b : rig.a).core().localMotionPort);
    }

    // The probes each side sends cross real UDP, open at the peer and come back acknowledged: the
    // path is proven in both directions.
    ASSERT_TRUE(rig.pumpUntil([&] {
        // Probes cross UDP but their acknowledgements come back as control messages, so neither
        // side becomes ready unless the relay runs inside the pump.
        rig.relay();
        rig.advance(10'000'000);  // lets the retry series probe again should a datagram be late
        return rig.a.core().motionUdpReady && rig.b.core().motionUdpReady;
    }));

    // Any datagram sealed by A opens at B: a probe of a token of the test's own is acknowledged.
    auto a = rig.a.core();
    // The kind byte is followed by an eight-byte token, highest byte first: the last two bytes
    // 0x12 and 0x34 give the token 0x1234 that the acknowledgement must repeat.
    Bytes probe = {SealedDatagramKind::probe, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
    // The session may have sent more since the snapshot was taken. Going 100 past its counter
    // keeps this datagram away from sequence numbers already used, which the peer's replay window
    // would not admit again.
    a.motion->send(a.sealer->seal(probe, a.motionEpoch, a.motionSendSeq + 100));
    // Searches everything A has received so far, since acknowledgements of the session's own
    // probes arrive in the same list and differ by their token.
    auto ackedByB = [&] {
        for (auto& message : rig.receivedAtA)
            if (auto ack = message.as<control::UdpProbeAck>(); ack && ack->token == 0x1234)
                return true;
        return false;
    };
    ASSERT_TRUE(rig.pumpUntil([&] {
        rig.relay();
        return ackedByB();
    }));
    // Taken after the acknowledgement, so it shows the state left by datagrams that B has opened.
    auto b = rig.b.core();
    EXPECT_TRUE(b.motionFlowAuthenticated);
    EXPECT_TRUE(b.motionRecvConn);

    // The listener is bound once per link: a second start neither binds nor advertises.
    auto listener = b.motionListener;
    rig.b.session->startMotionListener();
    rig.relay();
    EXPECT_EQ(rig.b.core().motionListener, listener);
    EXPECT_EQ(countOf<control::MotionEndpoint>(rig.sentByB), 1u);
}

TEST(PeerSessionMotionSetup, OnlyTheDesignatedKeylessSideOffersOnReadvertisementAtMostEveryFiveSeconds) {
    struct Row {
        const char* name;
        const char* self;
        const char* peer;
        std::vector<std::pair<uint64_t, bool>> advertisements;  // (time since start, offers)
    };
    // In the first row the offer at 0 s starts a five-second interval. The advertisement at 4 s is
    // too early and does not restart it, so the one at exactly 5 s offers again. That offer starts
    // a new interval, which blocks the one a nanosecond later.
    const Row rows[] = {
        {"designated", "A1", "B2", {{0, true}, {4 * second, false}, {5 * second, true}, {5 * second + 1, false}}},
        {"not designated", "B2", "A1", {{0, false}, {6 * second, false}}},
        {"equal IDs designate neither side", "A1", "A1", {{0, false}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MotionRig rig(std::make_shared<FakeNetwork>(), row.self, row.peer);
        uint64_t elapsed = 0;
        for (auto [at, offers] : row.advertisements) {
            // The table gives times since the start but advance() takes a step, so going from 4 s
            // to 5 s moves the clock by 1 s.
            rig.advance(at - elapsed);
            elapsed = at;
            rig.a.session->handleMotionEndpoint({7001, std::nullopt});
            rig.manual->runUntilIdle();
            // Taking the offer out without delivering it keeps the side keyless, so the next
            // advertisement is judged by ID order and interval alone.
            EXPECT_EQ(countOf<control::SessionKeyOffer>(rig.a.takeSent()), offers ? 1u : 0u) << at;
        }
    }
    // A side holding keys never offers again.
    MotionRig keyed(std::make_shared<FakeNetwork>(), "A1", "B2");
    keyed.a.session->withLock(
        [](PeerSession::Core& core) { return core.installResponderKeys(someKeys(1), someKeys(3)); });
    // A1 sorts first and has made no offer yet, so neither the ID order nor the interval can be
    // what holds the offer back.
    keyed.a.session->handleMotionEndpoint({7001, std::nullopt});
    keyed.manual->runUntilIdle();
    EXPECT_EQ(countOf<control::SessionKeyOffer>(keyed.a.takeSent()), 0u);
}

TEST(PeerSessionMotionSetup, RefusesOffersAndAcceptsThatDoNotFit) {
    // An offer while keys are installed changes nothing and sends no accept.
    {
        MotionRig rig(std::make_shared<FakeNetwork>(), "A1", "B2");
        rig.b.session->withLock(
            [](PeerSession::Core& core) { return core.installResponderKeys(someKeys(1), someKeys(3)); });
        // Read after the keys went in, so installing a second set would show as a further
        // increase.
        auto epoch = rig.b.core().motionEpoch;
        auto offer = SessionKeyNegotiation::makeOffer();
        rig.b.session->handleSessionKeyOffer(*offer.message.as<control::SessionKeyOffer>());
        rig.manual->runUntilIdle();
        EXPECT_TRUE(rig.b.takeSent().empty());
        EXPECT_EQ(rig.b.core().motionEpoch, epoch);
    }
    // An accept for no pending offer is ignored; a malformed offer or accept fails closed and tears
    // the link down.
    {
        platform::LogCapture log;
        MotionRig rig(std::make_shared<FakeNetwork>(), "A1", "B2");
        // The acceptance made from this offer is well formed. What makes it unfit is that side A
        // has no offer pending, and that case is ignored without closing the link.
        auto foreignOffer = SessionKeyNegotiation::makeOffer();
        auto acceptance =
            SessionKeyNegotiation::accept(foreignOffer.message.as<control::SessionKeyOffer>()->ephPublicKey);
        rig.a.session->handleSessionKeyAccept(*acceptance.message.as<control::SessionKeyAccept>());
        rig.manual->runUntilIdle();
        EXPECT_FALSE(log.contains("failing closed"));
        // A real offer has to be pending here, or the malformed accept below would be ignored like
        // the one above instead of failing.
        rig.a.session->sendSessionKeyOffer();
        EXPECT_TRUE(rig.a.core().offerPrivateKey);
        // X25519 public keys are 32 bytes long, so both 5 bytes and 31 bytes, one short, have to
        // be refused.
        rig.b.session->handleSessionKeyOffer({Bytes(5, 1)});
        rig.a.session->handleSessionKeyAccept({Bytes(31, 1)});
        rig.manual->runUntilIdle();
        EXPECT_TRUE(log.contains("session-key offer accept failed — failing closed"));
        EXPECT_TRUE(log.contains("session-key complete failed — failing closed"));
        EXPECT_FALSE(rig.a.core().sealer);
        EXPECT_FALSE(rig.a.core().offerPrivateKey);  // gone with the torn-down link
        EXPECT_FALSE(rig.b.core().sealer);
        EXPECT_TRUE(rig.b.takeSent().empty());
    }
}

TEST(PeerSessionMotionSetup, KeyInstallationStartsEveryPerKeyStateAfresh) {
    // The fields below are moved off their starting values first, so one that installation leaves
    // alone cannot pass for one it has cleared.
    PeerSessionCore core;
    // The highest 32-bit value, so the step to the next epoch gives 0.
    core.motionEpoch = 0xFFFFFFFF;
    core.motionSendSeq = 77;
    core.cumulativeDX = 5;
    core.sentIntY = 3;
    core.motionAccel.lastNanos = 9;
    core.udpProbeAcked = true;
    core.udpSecondaryProbeToken = 4;
    core.lastUdpKeepaliveNanos = 8;
    core.pendingFallbackEvent = Bytes{1};
    // The gate and the replay window keep a history, so they are moved off their default state by
    // feeding them a sequence number.
    core.receiveGate.accept(3, 10);
    core.dragGuard.buttonDown = true;
    core.reliableAdmissionGate.nextExpected = 12;
    core.motionReplayWindow.admit(3, 10);
    core.motionUdpReady = true;
    core.offerPrivateKey = platform::X25519PrivateKey::generate();

    EXPECT_TRUE(core.installOffererKeys(someKeys(1), someKeys(3)));
    EXPECT_EQ(core.motionEpoch, 0u);  // wraps
    EXPECT_EQ(core.motionSendSeq, 0u);
    EXPECT_EQ(core.cumulativeDX, 0);
    EXPECT_EQ(core.sentIntY, 0);
    EXPECT_EQ(core.motionAccel.lastNanos, 0u);
    EXPECT_FALSE(core.udpProbeAcked);
    EXPECT_EQ(core.udpSecondaryProbeToken, 0u);
    EXPECT_EQ(core.lastUdpKeepaliveNanos, 0u);
    EXPECT_FALSE(core.pendingFallbackEvent);
    EXPECT_EQ(core.receiveGate, MotionSequenceGate{});
    EXPECT_EQ(core.dragGuard, DragOrderGuard{});
    EXPECT_EQ(core.reliableAdmissionGate, ReliableAdmissionGate{});
    EXPECT_EQ(core.motionReplayWindow, DatagramReplayWindow{});
    EXPECT_TRUE(core.motionUdpReady);  // the path's proof is not the keys' business
    EXPECT_FALSE(core.offerPrivateKey);

    // Installed keys are never replaced.
    core.motionSendSeq = 5;
    // The counter was set to 5 because 0 would look the same whether or not a refused call had
    // reset it. Both ways of installing must refuse, whichever one put the present keys in.
    EXPECT_FALSE(core.installResponderKeys(someKeys(7), someKeys(9)));
    EXPECT_FALSE(core.installOffererKeys(someKeys(7), someKeys(9)));
    EXPECT_EQ(core.motionSendSeq, 5u);
    EXPECT_EQ(core.motionEpoch, 0u);
}

TEST(PeerSessionMotionSetup, AdvertisedEndpointDialsThePrimaryAndAValidatedSecondary) {
    struct Row {
        const char* name;
        std::optional<std::string> advertised;
        bool dualPath;
        std::optional<std::string> localAwdl;
        std::optional<std::string> secondaryHost;  // dialled, or none
        std::optional<std::string> storedHost;
        bool suspended;
    };
    // A link-local host without a scope is stored in lower case, and dialled with %awdl0 added:
    // FE80::1A is stored as fe80::1a and dialled as fe80::1a%awdl0. Storing does not depend on
    // dialling: with dual path off or no local awdl0 address the host is still kept. Of these
    // rows, the missing local address is the one that marks the secondary as suspended.
    const Row rows[] = {
        {"awdl host lower-cased", "FE80::1A", true, "fe80::5", "fe80::1a%awdl0", "fe80::1a", false},
        {"not link-local", "10.0.0.2", true, "fe80::5", std::nullopt, std::nullopt, false},
        {"scoped host refused", "fe80::1a%en0", true, "fe80::5", std::nullopt, std::nullopt, false},
        {"dual path off", "fe80::1a", false, "fe80::5", std::nullopt, "fe80::1a", false},
        {"no local awdl0 address", "fe80::1a", true, std::nullopt, std::nullopt, "fe80::1a", true},
        {"no awdl host", std::nullopt, true, "fe80::5", std::nullopt, std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared inside the loop, so the process-wide switch is put back after each row, also
        // when a failed ASSERT leaves the test early.
        DualPathSetting dualPath(row.dualPath);
        auto network = std::make_shared<FakeNetwork>();
        // B2 sorts after A1, so the advertisement leads to dialling without a key offer beside it.
        MotionRig rig(network, "B2", "A1", "192.168.1.20");
        *rig.a.awdlHost = row.localAwdl;
        rig.a.session->handleMotionEndpoint({7001, row.advertised});
        auto core = rig.a.core();
        ASSERT_TRUE(core.motion);
        EXPECT_EQ(core.motion->flow()->endpoint(), platform::NetworkEndpoint::hostPort("192.168.1.20", 7001));
        EXPECT_FALSE(core.motion->flow()->endpoint().host.empty());
        EXPECT_EQ(core.motion->label(), "primary");
        if (row.secondaryHost) {
            ASSERT_TRUE(core.motionSecondary);
            EXPECT_EQ(core.motionSecondary->flow()->endpoint(),
                      platform::NetworkEndpoint::hostPort(*row.secondaryHost, 7001));
            EXPECT_EQ(core.motionSecondary->label(), "secondary");
        } else {
            EXPECT_FALSE(core.motionSecondary);
        }
        EXPECT_EQ(core.motionSecondaryAwdlHost, row.storedHost);
        EXPECT_EQ(core.motionSecondarySuspended, row.suspended);
        EXPECT_EQ(core.peerMotionPort, 7001);

        // Every accepted advertisement replaces the channels, even with the same port.
        auto firstFlows = network->flows;
        rig.a.session->handleMotionEndpoint({7001, row.advertised});
        for (auto& flow : firstFlows)
            EXPECT_EQ(flow->cancelCount, 1);
        // The snapshot still owns the old channel, so a new one cannot come to lie at the same
        // address and pass for it.
        EXPECT_NE(rig.a.core().motion, core.motion);
    }
}

TEST(PeerSessionMotionSetup, RefusedAdvertisementsChangeNothing) {
    auto network = std::make_shared<FakeNetwork>();
    MotionRig rig(network, "A1", "B2");
    // A1 is the designated side and holds no keys, so an advertisement with a usable port would
    // have led to an offer here.
    rig.a.session->handleMotionEndpoint({0, std::nullopt});
    rig.manual->runUntilIdle();
    EXPECT_TRUE(rig.a.takeSent().empty());  // not even the offer check runs
    EXPECT_FALSE(rig.a.core().motion);
    EXPECT_FALSE(rig.a.core().peerMotionPort);

    // No host to reach the peer at: nothing is dialled and the old channel stays.
    rig.a.session->handleMotionEndpoint({7001, std::nullopt});
    auto kept = rig.a.core().motion;
    // The rig makes its sessions inbound and gives them no endpoint to dial, so without the
    // control connection there is nowhere left to take the peer's host from.
    rig.a.session->withLock([](PeerSession::Core& core) { core.controlConn.reset(); });
    rig.a.session->handleMotionEndpoint({7002, std::nullopt});
    EXPECT_EQ(rig.a.core().motion, kept);
    // The port stays with the channel that was kept: 7002 is not recorded, as nothing was dialled
    // there.
    EXPECT_EQ(rig.a.core().peerMotionPort, 7001);
    EXPECT_EQ(network->flows.size(), 1u);
}

TEST(PeerSessionMotionSetup, PeerHostPrefersTheControlPathThenTheDialledEndpoint) {
    PeerSessionCore core;
    auto dialled = platform::NetworkEndpoint::hostPort("10.0.0.7", 4000);
    EXPECT_EQ(core.resolvePeerMotionHost(dialled).host, "10.0.0.7");
    EXPECT_EQ(core.resolvePeerMotionHost(std::nullopt).host, std::nullopt);
    // A service endpoint carries a name and a type but no address, so it yields no host.
    EXPECT_EQ(core.resolvePeerMotionHost(platform::NetworkEndpoint::service("Mac", "_ferrovel._tcp")).host,
              std::nullopt);
    core.controlConn =
        std::make_shared<testing::FakeConnection>(platform::NetworkEndpoint::hostPort("10.0.0.8", 7000));
    // Both sources are present now and name different hosts, so the result shows which one wins.
    auto resolved = core.resolvePeerMotionHost(dialled);
    EXPECT_EQ(resolved.host, "10.0.0.8");
    EXPECT_EQ(resolved.pathDescription, "10.0.0.8:7000");
}

TEST(PeerSessionMotionSetup, InboundFlowsProveThemselvesBeforeReplacingTheTrustedOne) {
    PeerSessionCore core;
    auto trusted = fakeFlow(1);
    // No receiving flow exists yet, so the first one takes that place at once. Later flows have to
    // wait in the unproven list.
    core.noteInboundMotionFlow(trusted, 100);
    EXPECT_EQ(core.motionRecvConn, trusted);
    EXPECT_EQ(core.motionRecvLastSeenNanos, 100u);

    std::vector<std::shared_ptr<FakeUdpFlow>> unproven;
    // Ports 2 to 6 make five flows for a list that holds four, and unproven[i] has port i + 2. The
    // flow on port 2 is cancelled, which leaves port 3 at the front.
    for (uint16_t port = 2; port <= 6; ++port) {
        unproven.push_back(fakeFlow(port));
        core.noteInboundMotionFlow(unproven.back(), 200);
    }
    // The fifth unproven flow pushes the oldest out.
    EXPECT_EQ(unproven[0]->cancelCount, 1);
    ASSERT_EQ(core.motionUnprovenFlows.size(), 4u);
    EXPECT_EQ(core.motionUnprovenFlows.front(), unproven[1]);
    core.noteInboundMotionFlow(trusted, 300);  // known flows are not booked again
    EXPECT_EQ(core.motionUnprovenFlows.size(), 4u);

    // Promotion makes a waiting flow the candidate. The present receiving flow stays in place
    // until switchMotionFlow replaces it.
    core.promoteUnprovenFlow(unproven[1]);
    EXPECT_EQ(core.motionCandidateConn, unproven[1]);
    core.promoteUnprovenFlow(unproven[2]);  // a newer candidate cancels the older
    EXPECT_EQ(unproven[1]->cancelCount, 1);
    EXPECT_EQ(core.motionCandidateConn, unproven[2]);
    core.promoteUnprovenFlow(fakeFlow(9));  // unknown flows stay out
    EXPECT_EQ(core.motionCandidateConn, unproven[2]);

    // The receiving flow gives way once it has been silent for 500 ms. With its last datagram at
    // 1.0 s, a switch at 1.499 s is refused. One at 1.5 s goes through, cancels the old flow,
    // empties the candidate slot and becomes the new last-seen time.
    core.motionRecvLastSeenNanos = 1'000'000'000;
    core.switchMotionFlow(unproven[2], 1'000'000'000 + 499'000'000);
    EXPECT_EQ(core.motionRecvConn, trusted);
    core.switchMotionFlow(unproven[2], 1'000'000'000 + 500'000'000);
    EXPECT_EQ(core.motionRecvConn, unproven[2]);
    EXPECT_EQ(trusted->cancelCount, 1);
    EXPECT_FALSE(core.motionCandidateConn);
    EXPECT_EQ(core.motionRecvLastSeenNanos, 1'500'000'000u);
}

TEST(PeerSessionMotionSetup, ControlAdoptionReKeysOnlyAnEstablishedSession) {
    PeerSessionCore fresh;
    fresh.installResponderKeys(someKeys(1), someKeys(3));
    // This core's link was never brought up, so the adoption counts as a first one and the keys
    // already installed stay.
    EXPECT_EQ(fresh.decideControlAdoption(std::nullopt).kind, ControlAdoptionOutcome::Kind::freshEstablishment);
    EXPECT_TRUE(fresh.sealer);

    // Runs once without a bound motion port and once with port 6000, as that decides whether there
    // is an endpoint to advertise again.
    for (std::optional<uint16_t> port : {std::optional<uint16_t>{}, std::optional<uint16_t>{6000}}) {
        PeerSessionCore core;
        core.link = LinkState::controlUp;
        core.localMotionPort = port;
        core.installResponderKeys(someKeys(1), someKeys(3));
        core.offerPrivateKey = platform::X25519PrivateKey::generate();
        core.udpProbeAcked = true;
        auto epoch = core.motionEpoch;
        auto outcome = core.decideControlAdoption("fe80::2");
        EXPECT_EQ(outcome.kind, ControlAdoptionOutcome::Kind::reestablished);
        EXPECT_FALSE(core.sealer || core.opener || core.reliableFastSealer || core.reliableFastOpener);
        EXPECT_FALSE(core.offerPrivateKey);
        EXPECT_FALSE(core.udpProbeAcked);
        // Dropping the keys leaves the epoch where it was, so the next installation moves on to a
        // new number instead of repeating one.
        EXPECT_EQ(core.motionEpoch, epoch);
        if (port) {
            ASSERT_TRUE(outcome.message);
            // The peer is told the port of the listener already bound, together with the awdl0
            // host passed to this adoption.
            EXPECT_EQ(*outcome.message, ControlMessage(control::MotionEndpoint{6000, "fe80::2"}));
        } else {
            EXPECT_FALSE(outcome.message);
        }
    }
}

TEST(PeerSessionMotionSetup, AListenerThatCannotBindLeavesNoneAndAdvertisesNothing) {
    MotionRig rig(std::make_shared<FakeNetwork>(), "B2", "A1");  // the fake network binds nothing
    rig.a.session->beginMotionPathSetup();
    rig.manual->runUntilIdle();
    EXPECT_FALSE(rig.a.core().motionListener);
    // B2 is not the designated side, so no key offer is due either, and the empty list speaks for
    // the endpoint advertisement.
    EXPECT_TRUE(rig.a.takeSent().empty());
}

TEST(PeerSessionMotionSetup, LinkResetCancelsEveryMotionChannelAndFlow) {
    PeerSessionCore core;
    auto network = std::make_shared<FakeNetwork>();
    platform::ManualDispatchQueueFactory queues;
    // Making the channel on the fake network puts its flow at network->flows[0], where the
    // cancellation can be counted.
    core.motion = MotionDatagramChannel::make(*network, platform::NetworkEndpoint::hostPort("10.0.0.2", 1),
                                              false, "primary", queues);
    auto trusted = fakeFlow(1), candidate = fakeFlow(2), waiting = fakeFlow(3);
    // Each slot gets a flow of its own, so a cancel count of exactly 1 shows that the reset
    // reached that slot and did so once.
    core.motionRecvConn = trusted;
    core.motionCandidateConn = candidate;
    core.motionUnprovenFlows = {waiting};
    core.installResponderKeys(someKeys(1), someKeys(3));
    core.localMotionPort = 5000;
    // The reset treats these two counters differently: the set-up generation goes up by one, while
    // the epoch stays, so keys installed later still get a number after the last one used.
    auto generation = core.motionSetupGeneration;
    auto epoch = core.motionEpoch;
    core.resetLinkMotion();
    EXPECT_EQ(network->flows[0]->cancelCount, 1);
    for (auto& flow : {trusted, candidate, waiting})
        EXPECT_EQ(flow->cancelCount, 1);
    EXPECT_FALSE(core.motion || core.motionRecvConn || core.motionCandidateConn || core.sealer);
    EXPECT_TRUE(core.motionUnprovenFlows.empty());
    EXPECT_FALSE(core.localMotionPort);
    EXPECT_EQ(core.motionSetupGeneration, generation + 1);
    EXPECT_EQ(core.motionEpoch, epoch);
}

}  // namespace
}  // namespace ferrovel

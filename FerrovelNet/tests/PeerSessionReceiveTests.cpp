#include <gtest/gtest.h>

#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelNet/Motion/ReliableFastDatagram.h"
#include "testsupport/LossyUdpRelay.h"
#include "testsupport/Wait.h"
#include "FerrovelNet/tests/PeerSessionMotionRig.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::ms;

using Kind = PeerSessionCore::MotionDatagramOutcome::Kind;
using sessiontest::countOf;
using sessiontest::MotionRig;
using testing::FakeNetwork;
using testing::FakeUdpFlow;

constexpr uint32_t moved = 5;
constexpr uint32_t leftDragged = 6;
constexpr uint32_t swipe = 31;

void putUInt32(Bytes& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// A compact-motion event of the given type and deltas.
Bytes motionEvent(uint32_t type, int32_t dx = 1, int32_t dy = 2, size_t size = 22) {
    Bytes event(size, 0);
    event[0] = 6;
    putUInt32(event, 1, type);
    event[13] = 1;
    if (size >= 22) {
        putUInt32(event, 14, static_cast<uint32_t>(dx));
        putUInt32(event, 18, static_cast<uint32_t>(dy));
    }
    return event;
}

// A non-motion event (a key): the right version byte and type, not the compact-motion form.
Bytes keyEvent(uint8_t code) {
    Bytes event(16, 0);
    event[0] = 6;
    putUInt32(event, 1, 10);
    event[13] = 0;
    event[15] = code;
    return event;
}

// A trackpad swipe in the gesture form with a phase, gesture ID and ordinal.
Bytes gestureEvent(EventCodec::GesturePhase phase, uint32_t gestureID, uint32_t ordinal) {
    Bytes event(64, 0);
    event[0] = 6;
    putUInt32(event, 1, swipe);
    event[13] = 2;
    event[14] = static_cast<uint8_t>(phase);
    EventCodec::stampGesture(event, gestureID, ordinal);
    return event;
}

// A sending and a receiving core holding the two halves of one agreement; the receiver is driven
// by the sender's peer.
struct KeyedPair {
    PeerSessionCore sender;
    PeerSessionCore receiver;
    std::shared_ptr<FakeUdpFlow> flow = std::make_shared<FakeUdpFlow>(
        platform::NetworkEndpoint::hostPort("10.0.0.2", 6000), platform::NetworkParameters::udp());

    KeyedPair() {
        auto offer = SessionKeyNegotiation::makeOffer();
        auto accepted = SessionKeyNegotiation::accept(offer.message.as<control::SessionKeyOffer>()->ephPublicKey);
        auto completed = SessionKeyNegotiation::complete(
            offer.privateKey, accepted.message.as<control::SessionKeyAccept>()->ephPublicKey);
        sender.installOffererKeys(completed.keys, completed.reliableFastKeys);
        receiver.installResponderKeys(accepted.keys, accepted.reliableFastKeys);
        receiver.peerID = "peer";
        receiver.controlledBy = "peer";
        receiver.noteInboundMotionFlow(flow, 0);
    }

    Bytes seal(const Bytes& plaintext, uint64_t sequence) {
        return sender.sealer->seal(plaintext, sender.motionEpoch, sequence);
    }
    Bytes motion(uint64_t sequence, Bytes event, uint64_t sendTimeNanos, uint64_t lastReliableSeq = 0) {
        MotionFrame frame{sender.motionEpoch, sequence, lastReliableSeq, 256, -256, sendTimeNanos, std::move(event)};
        Bytes plain{SealedDatagramKind::motion};
        auto encoded = frame.encode();
        plain.insert(plain.end(), encoded.begin(), encoded.end());
        return seal(plain, sequence);
    }
    PeerSessionCore::MotionDatagramOutcome open(const Bytes& datagram, uint64_t nowNanos) {
        return receiver.openMotionDatagram(datagram, flow, nowNanos);
    }
};

TEST(PeerSessionReceive, OpensEachDatagramWithTheKeysThatSealedIt) {
    KeyedPair pair;
    ReliableInputFrame frame{7, 100, 0, 0, 0, keyEvent(4)};
    auto copy = pair.sender.reliableFastSealer->seal(ReliableFastDatagram::encode(frame), 0, 7);
    auto opened = pair.open(copy, 10 * ms);
    ASSERT_EQ(opened.kind, Kind::reliableFast);  // after failing with the motion keys
    EXPECT_EQ(opened.frame, frame);
    EXPECT_EQ(pair.receiver.lastInboundSource, PeerSessionCore::InboundLivenessSource::reliableFastUDP);
    EXPECT_EQ(pair.open(copy, 11 * ms).kind, Kind::drop);  // replayed

    struct Row {
        const char* name;
        Bytes datagram;
    };
    const Row rows[] = {
        {"motion-keyed with kind 2", pair.seal(ReliableFastDatagram::encode(frame), 1)},
        {"motion-keyed and empty", pair.seal({}, 2)},
        {"probe token too short", pair.seal({SealedDatagramKind::probe, 1, 2, 3, 4, 5, 6, 7}, 3)},
        {"motion frame that does not decode", pair.seal({SealedDatagramKind::motion, 1, 2}, 4)},
        {"garbage", Bytes(40, 0xAB)},
        {"too short to open", Bytes(5, 0)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(pair.open(row.datagram, 12 * ms).kind, Kind::drop);
    }
    EXPECT_EQ(pair.receiver.motionStats.injected, 0u);
}

TEST(PeerSessionReceive, AProbeIsAnsweredOnceAndSpendsAMotionSequence) {
    KeyedPair pair;
    auto probe = pair.seal({SealedDatagramKind::probe, 0, 0, 0, 0, 0, 0, 1, 2}, 1);
    auto first = pair.open(probe, 5 * ms);
    ASSERT_EQ(first.kind, Kind::probe);
    EXPECT_EQ(first.token, 0x0102u);
    EXPECT_EQ(pair.receiver.receiveGate.nonMotionSequences, 1u);
    EXPECT_TRUE(pair.receiver.motionFlowAuthenticated);
    EXPECT_EQ(pair.receiver.lastInboundNanos, 5 * ms);
    EXPECT_EQ(pair.open(probe, 6 * ms).kind, Kind::drop);
}

TEST(PeerSessionReceive, MotionIsInjectedOnceInOrderAndRedundantCopiesAreMeasured) {
    KeyedPair pair;
    auto one = pair.motion(1, motionEvent(moved), 100 * ms);
    auto outcome = pair.open(one, 100 * ms);
    ASSERT_EQ(outcome.kind, Kind::inject);
    EXPECT_EQ(outcome.motionEpoch, pair.sender.motionEpoch);
    EXPECT_EQ(outcome.cumulativeDX, 256);
    EXPECT_EQ(outcome.cumulativeDY, -256);
    EXPECT_FALSE(outcome.isGesture);
    EXPECT_EQ(pair.open(one, 103 * ms).kind, Kind::drop);  // the same frame over the other path
    ASSERT_EQ(pair.receiver.motionStats.redundantLagWindow.size(), 1u);
    EXPECT_EQ(pair.receiver.motionStats.redundantLagWindow[0], 3 * ms);

    EXPECT_EQ(pair.open(pair.motion(3, motionEvent(moved), 104 * ms), 104 * ms).kind, Kind::inject);
    EXPECT_EQ(pair.open(pair.motion(2, motionEvent(moved), 104 * ms), 105 * ms).kind, Kind::drop);
    EXPECT_EQ(pair.receiver.motionStats.redundantLagWindow.size(), 1u);  // older is not redundant
    EXPECT_EQ(pair.receiver.motionStats.injected, 2u);
    EXPECT_EQ(pair.receiver.motionStats.injectedUDP, 2u);
    EXPECT_EQ(pair.receiver.motionStats.gaps, 1u);
}

TEST(PeerSessionReceive, StaleMotionIsDroppedOnlySoonAfterTheLastInjection) {
    struct Row {
        const char* name;
        uint64_t sinceLastInjection;
        uint64_t age;
        bool injected;
    };
    const Row rows[] = {
        {"90 ms old, 100 ms after the last", 100 * ms, 90 * ms, false},
        {"85 ms old, 100 ms after the last", 100 * ms, 85 * ms, true},
        {"500 ms old after a 250 ms pause", 250 * ms, 500 * ms, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        KeyedPair pair;
        pair.receiver.motionLatency.minOffset = 0;
        pair.receiver.motionLatency.typical = 5 * ms;
        uint64_t now = 1000 * ms;
        pair.receiver.lastMotionInjectNanos = now - row.sinceLastInjection;
        auto outcome = pair.open(pair.motion(1, motionEvent(moved), now - row.age), now);
        EXPECT_EQ(outcome.kind == Kind::inject, row.injected);
        EXPECT_EQ(pair.receiver.motionStats.staleDropped, row.injected ? 0u : 1u);
        if (row.injected) {
            EXPECT_EQ(outcome.ageNanos, row.age);
            EXPECT_EQ(pair.receiver.lastMotionInjectNanos, now);
        }
    }
}

TEST(PeerSessionReceive, MotionFollowsTheButtonsAndTheController) {
    struct Row {
        const char* name;
        std::function<void(PeerSessionCore&)> setUp;
        Bytes event;
        uint64_t lastReliableSeq;
        std::optional<uint32_t> injectedType;  // none: dropped
    };
    auto controlledBy = [](std::optional<std::string> who) {
        return [who](PeerSessionCore& core) { core.controlledBy = who; };
    };
    const Row rows[] = {
        {"sent before the latest button", [](PeerSessionCore& c) { c.dragGuard.lastButtonSeq = 42; },
         motionEvent(moved), 41, std::nullopt},
        {"sent after the latest button", [](PeerSessionCore& c) { c.dragGuard.lastButtonSeq = 42; },
         motionEvent(moved), 42, moved},
        {"a drag with no button down becomes a move", [](PeerSessionCore&) {}, motionEvent(leftDragged), 0,
         moved},
        {"a move during a proxy drag becomes a drag", [](PeerSessionCore& c) { c.dragGuard.proxyDragLive = true; },
         motionEvent(moved), 0, leftDragged},
        {"a button held passes the event as it is", [](PeerSessionCore& c) { c.dragGuard.buttonDown = true; },
         motionEvent(leftDragged), 0, leftDragged},
        {"not compact motion with no button", [](PeerSessionCore&) {}, keyEvent(3), 0, std::nullopt},
        {"another peer drives this Mac", controlledBy("someone-else"), motionEvent(moved), 0, std::nullopt},
        {"nobody drives this Mac", controlledBy(std::nullopt), motionEvent(moved), 0, std::nullopt},
        {"teardown began", [](PeerSessionCore& c) { c.finalTeardownStarted = true; }, motionEvent(moved), 0,
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        KeyedPair pair;
        row.setUp(pair.receiver);
        auto outcome = pair.open(pair.motion(1, row.event, 0, row.lastReliableSeq), 1 * ms);
        if (!row.injectedType) {
            EXPECT_EQ(outcome.kind, Kind::drop);
            continue;
        }
        ASSERT_EQ(outcome.kind, Kind::inject);
        EXPECT_EQ(EventCodec::eventType(outcome.event), *row.injectedType);
    }
}

TEST(PeerSessionReceive, GesturesAreGatedButNeitherAgedNorCountedAsLoss) {
    KeyedPair pair;
    auto began = pair.open(pair.motion(1, gestureEvent(EventCodec::GesturePhase::began, 9, 0), 0), 50 * ms);
    ASSERT_EQ(began.kind, Kind::inject);
    EXPECT_TRUE(began.isGesture);
    EXPECT_EQ(began.ageNanos, 0u);
    EXPECT_EQ(pair.receiver.lastMotionInjectNanos, 0u);
    EXPECT_TRUE(pair.receiver.motionStats.latencyWindow.empty());
    // Motion interleaved with the gesture's sequence numbers shows no loss.
    EXPECT_EQ(pair.open(pair.motion(2, motionEvent(moved), 50 * ms), 51 * ms).kind, Kind::inject);
    EXPECT_EQ(pair.receiver.motionStats.gaps, 0u);
    // A step back within the gesture is refused by the gesture gate.
    auto changed = pair.motion(4, gestureEvent(EventCodec::GesturePhase::changed, 9, 2), 0);
    EXPECT_EQ(pair.open(changed, 52 * ms).kind, Kind::inject);
    EXPECT_EQ(pair.open(pair.motion(5, gestureEvent(EventCodec::GesturePhase::changed, 9, 1), 0), 53 * ms).kind,
              Kind::drop);
}

TEST(PeerSessionReceive, ReliableFramesFromBothRoadsAreAdmittedExactlyOnceInOrder) {
    PeerSessionCore core;
    auto frame = [](uint64_t seq, Bytes event) { return ReliableInputFrame{seq, 0, 0, 0, 0, std::move(event)}; };
    auto seqs = [](const std::vector<ReliableInputFrame>& frames) {
        std::vector<uint64_t> out;
        for (auto& f : frames)
            out.push_back(f.reliableSeq);
        return out;
    };
    EXPECT_EQ(seqs(core.admitReliableFrame(frame(1, keyEvent(1)), true, 1)), std::vector<uint64_t>{1});
    EXPECT_EQ(core.lastInboundSource, PeerSessionCore::InboundLivenessSource::reliableTCP);
    EXPECT_TRUE(core.admitReliableFrame(frame(3, keyEvent(3)), false, 2).empty());  // waits for 2
    EXPECT_EQ(seqs(core.admitReliableFrame(frame(2, keyEvent(2)), false, 3)), (std::vector<uint64_t>{2, 3}));
    EXPECT_TRUE(core.admitReliableFrame(frame(2, keyEvent(2)), true, 4).empty());  // the TLS duplicate
    EXPECT_TRUE(core.admitReliableFrame(frame(3, motionEvent(moved)), true, 5).empty());  // stale TLS motion
    // TLS motion does not wait for a missing earlier frame.
    EXPECT_EQ(seqs(core.admitReliableFrame(frame(6, motionEvent(moved)), true, 6)), std::vector<uint64_t>{6});
    EXPECT_TRUE(core.admitReliableFrame(frame(5, keyEvent(5)), false, 7).empty());
}

// A frame refused at admission is lost when it was never applied: numbered below the first frame
// taken since the order was reset (a TLS frame of an older numbering), or ahead of a gap the gate can
// hold no more for. A copy of a frame already applied is no loss and is not counted.
TEST(PeerSessionReceive, AdmissionCountsTheFramesItLosesAndNotTheCopiesItRefuses) {
    using Cause = ReliableDropCause;
    auto frame = [](uint64_t seq) { return ReliableInputFrame{seq, 0, 0, 0, 0, keyEvent(static_cast<uint8_t>(seq))}; };
    PeerSessionCore core;
    core.reliableAdmissionGate = ReliableAdmissionGate{};
    EXPECT_TRUE(core.admitReliableFrame(frame(10), false, 1).empty());  // a datagram copy waits for TLS
    EXPECT_EQ(core.admitReliableFrame(frame(10), true, 2).size(), 1u);  // which sets the baseline
    EXPECT_TRUE(core.admitReliableFrame(frame(8), true, 3).empty());     // older, never applied
    EXPECT_TRUE(core.admitReliableFrame(frame(9), true, 4).empty());
    EXPECT_EQ(core.reliableDrops.count(Cause::belowResetBaseline), 2u);
    // Datagram copies past the gate's hold, or below the baseline, are refused and not counted: every
    // frame also goes over TLS, whose copy is applied in its turn.
    core.admitReliableFrame(frame(9), false, 5);
    for (uint64_t seq = 12; seq < 12 + ReliableAdmissionGate::maxBuffered + 2; ++seq)
        core.admitReliableFrame(frame(seq), false, 5);
    EXPECT_EQ(core.reliableDrops.total(), 2u);
    core.reliableAdmissionGate.buffered.clear();
    for (uint64_t seq = 12; seq < 12 + ReliableAdmissionGate::maxBuffered + 2; ++seq)
        core.admitReliableFrame(frame(seq), true, 5);
    EXPECT_EQ(core.reliableDrops.count(Cause::admissionOverflow), 2u);
    EXPECT_EQ(core.reliableDrops.total(), 4u);
    // The link logs each cause once; a new link logs it afresh.
    EXPECT_EQ(core.reliableDropsToLog, (std::vector<Cause>{Cause::belowResetBaseline, Cause::admissionOverflow}));
    core.reliableDropsToLog.clear();
    core.admitReliableFrame(frame(7), true, 6);
    EXPECT_TRUE(core.reliableDropsToLog.empty());
    core.reliableDrops.startLink();
    core.admitReliableFrame(frame(6), true, 7);
    EXPECT_EQ(core.reliableDropsToLog, std::vector<Cause>{Cause::belowResetBaseline});
    EXPECT_EQ(core.reliableDrops.count(Cause::belowResetBaseline), 4u);
}

// The motion keys arrive while the peer types: installing them starts the admission order afresh, and
// the peer's next frame may come as a datagram copy before the TLS frames sent just ahead of it.
// Every key is applied once, in order, and nothing counts as lost.
TEST(PeerSessionReceive, KeysInstalledMidStreamLoseNoFrameToADatagramThatOvertookTLS) {
    auto frame = [](uint64_t seq) { return ReliableInputFrame{seq, 0, 0, 0, 0, keyEvent(static_cast<uint8_t>(seq))}; };
    auto seqs = [](const std::vector<ReliableInputFrame>& frames) {
        std::vector<uint64_t> out;
        for (const auto& f : frames)
            out.push_back(f.reliableSeq);
        return out;
    };
    PeerSessionCore core;
    std::vector<uint64_t> applied;
    for (uint64_t seq : {1, 2, 3})
        for (auto n : seqs(core.admitReliableFrame(frame(seq), true, seq)))
            applied.push_back(n);
    MotionKeys keys;
    ASSERT_TRUE(core.installResponderKeys(keys, keys));
    for (auto [seq, viaTCP] : {std::pair{6, false}, {5, false}, {4, true}, {5, true}, {6, true}, {7, true}})
        for (auto n : seqs(core.admitReliableFrame(frame(seq), viaTCP, 10 + seq)))
            applied.push_back(n);
    EXPECT_EQ(applied, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(core.reliableDrops.total(), 0u);
}

TEST(PeerSessionReceive, HeldInputIsKeptForTheControllerAndUndoneForAnyoneElse) {
    PeerSessionCore core;
    core.controlledBy = "peer";
    EXPECT_TRUE(core.noteHeldTransition(HeldTransition::down(HeldItem::button(0)), "peer", 42).empty());
    EXPECT_TRUE(core.dragGuard.buttonDown);
    EXPECT_EQ(core.dragGuard.lastButtonSeq, 42u);
    EXPECT_TRUE(core.noteHeldTransition(HeldTransition::down(HeldItem::key(7)), "peer", 43).empty());
    EXPECT_EQ(core.tracker.held["peer"].size(), 2u);
    core.noteHeldTransition(HeldTransition::up(HeldItem::button(0)), "peer", 44);
    EXPECT_FALSE(core.dragGuard.buttonDown);
    EXPECT_EQ(core.dragGuard.lastButtonSeq, 44u);

    struct Row {
        HeldTransition transition;
        std::vector<ReleaseAction> expected;
    };
    const Row rows[] = {
        {HeldTransition::down(HeldItem::key(7)), {ReleaseAction::keyUp(7)}},
        {HeldTransition::down(HeldItem::button(1)), {ReleaseAction::buttonUp(1)}},
        {HeldTransition::down(HeldItem::modifier(0x20000)), {ReleaseAction::clearModifier(0x20000)}},
        {HeldTransition::scrollBegan(), {ReleaseAction::scrollPhaseEnd()}},
        {HeldTransition::up(HeldItem::key(7)), {}},
        {HeldTransition::scrollEnded(), {}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(core.noteHeldTransition(row.transition, "intruder", 1), row.expected);
}

TEST(PeerSessionReceive, TelemetrySnapshotPercentilesAndIdle) {
    PeerSessionCore core;
    EXPECT_EQ(core.telemetrySnapshot(), MotionTelemetrySnapshot::idle);
    core.phase = PeerSessionPhase::session;
    struct Row {
        size_t samples;
        double p50;
        double p99;
    };
    // Samples of 1 ms, 2 ms, ...: index min(n - 1, floor(n * q)).
    for (auto row : {Row{1, 1, 1}, Row{2, 2, 2}, Row{41, 21, 41}}) {
        SCOPED_TRACE(row.samples);
        core.motionStats.latencyWindow.clear();
        for (size_t i = row.samples; i >= 1; --i)
            core.motionStats.latencyWindow.append(i * ms);
        auto snapshot = core.telemetrySnapshot();
        EXPECT_TRUE(snapshot.connected);
        EXPECT_EQ(snapshot.pathState, MotionTelemetrySnapshot::PathState::tcpFallback);
        EXPECT_DOUBLE_EQ(snapshot.latP50Ms, row.p50);
        EXPECT_DOUBLE_EQ(snapshot.latP99Ms, row.p99);
        EXPECT_EQ(snapshot.latSampleCount, static_cast<int64_t>(row.samples));
    }
    for (uint64_t i = 1; i <= 50; ++i)
        core.motionStats.rttPrimaryWindow.append(i * ms);
    core.motionUdpReady = true;
    auto snapshot = core.telemetrySnapshot();
    EXPECT_EQ(snapshot.pathState, MotionTelemetrySnapshot::PathState::primaryOnly);
    EXPECT_EQ(snapshot.rttPrimarySampleCount, 40);  // the newest 40: 11 ... 50 ms
    EXPECT_DOUBLE_EQ(snapshot.rttPrimaryP50Ms, 31);
    EXPECT_FALSE(snapshot.sameHost) << "no control connection";

    // The peer's control connection comes from this host's loopback, or from another host.
    for (const auto& [host, same] :
         {std::pair{"127.0.0.1", true}, std::pair{"::1", true}, std::pair{"192.168.1.20", false}}) {
        SCOPED_TRACE(host);
        core.controlConn =
            std::make_shared<testing::FakeConnection>(platform::NetworkEndpoint::hostPort(host, 7000));
        EXPECT_EQ(core.telemetrySnapshot().sameHost, same);
    }
}

TEST(PeerSessionReceive, ASessionAnswersProbesAndInjectsWhatItsPeerSends) {
    MotionRig rig(std::make_shared<FakeNetwork>(), "A1", "B2");
    rig.a.session->sendSessionKeyOffer();
    rig.relay();
    ASSERT_TRUE(rig.b.core().sealer);
    rig.b.session->withLock([](PeerSession::Core& core) { core.controlledBy = "A1"; });
    auto flow = std::make_shared<FakeUdpFlow>(platform::NetworkEndpoint::hostPort("10.0.0.2", 6000),
                                              platform::NetworkParameters::udp());
    rig.b.session->acceptMotionFlow(flow, rig.manual->makeQueue("listen"));
    ASSERT_EQ(flow->receives.size(), 1u);  // the receive loop is armed

    auto a = rig.a.core();
    Bytes probe{SealedDatagramKind::probe, 0, 0, 0, 0, 0, 0, 0, 9};
    flow->deliver(a.sealer->seal(probe, a.motionEpoch, 1));
    MotionFrame frame{a.motionEpoch, 2, 0, 10, 20, 0, motionEvent(moved)};
    Bytes plain{SealedDatagramKind::motion};
    auto encoded = frame.encode();
    plain.insert(plain.end(), encoded.begin(), encoded.end());
    rig.manual->runUntilIdle();
    flow->deliver(a.sealer->seal(plain, a.motionEpoch, 2));
    rig.manual->runUntilIdle();
    rig.relay();
    ASSERT_EQ(countOf<control::UdpProbeAck>(rig.receivedAtA), 1u);
    for (auto& message : rig.receivedAtA) {
        if (auto ack = message.as<control::UdpProbeAck>()) {
            EXPECT_EQ(ack->token, 9u);
        }
    }
    ASSERT_EQ(rig.b.sink->injected.size(), 1u);
    EXPECT_EQ(rig.b.sink->injected[0].cumulativeDX, 10);
    EXPECT_EQ(rig.b.sink->latencies.size(), 1u);

    // A reliable frame from the controller is injected and the key it leaves down is tracked; a frame
    // from a peer that does not drive this Mac is not injected.
    rig.b.sink->transitionFor = [](const Bytes&) { return HeldTransition::down(HeldItem::key(4)); };
    rig.b.session->receiveReliableFrame({1, 0, 0, 0, 0, keyEvent(4)}, true);
    EXPECT_EQ(rig.b.sink->injected.size(), 2u);
    auto tracked = rig.b.core().tracker.held;
    EXPECT_EQ(tracked["A1"].size(), 1u);
    rig.b.session->withLock([](PeerSession::Core& core) { core.controlledBy = "someone-else"; });
    rig.b.session->receiveReliableFrame({2, 0, 0, 0, 0, keyEvent(5)}, true);
    EXPECT_EQ(rig.b.sink->injected.size(), 2u);  // not the controller: not injected
    // The receive loop ends with the flow's error.
    flow->deliver({}, std::make_error_code(std::errc::operation_canceled));
    rig.manual->runUntilIdle();
    EXPECT_TRUE(flow->receives.empty());
}

}  // namespace
}  // namespace ferrovel

namespace ferrovel {
namespace {

// The peer's claim travels on the control connection and the input it enables on the reliable-input
// connection: a key that overtakes its claim is applied right after the claim, in order, not lost; one
// that no claim follows in time is dropped.
TEST(PeerSessionReceive, InputAheadOfItsClaimIsAppliedAfterTheClaim) {
    MotionRig rig(std::make_shared<FakeNetwork>(), "A1", "B2");
    rig.b.session->receiveReliableFrame({1, 0, 0, 0, 0, keyEvent(4)}, true);
    rig.b.session->receiveReliableFrame({2, 0, 0, 0, 0, keyEvent(5)}, true);
    EXPECT_TRUE(rig.b.sink->injected.empty());
    rig.b.session->handleControlClaim(control::ControlClaim{10, 20});
    ASSERT_EQ(rig.b.core().controlledBy, "A1");
    ASSERT_EQ(rig.b.sink->injected.size(), 2u);
    EXPECT_EQ(rig.b.sink->injected[0].event, keyEvent(4));
    EXPECT_EQ(rig.b.sink->injected[1].event, keyEvent(5));
    EXPECT_TRUE(rig.b.core().preClaimFrames.empty());

    rig.b.session->revokeController("A1", false);
    rig.b.session->receiveReliableFrame({3, 0, 0, 0, 0, keyEvent(6)}, true);
    rig.advance(PeerSessionCore::preClaimHoldNanos + 1);
    rig.b.session->handleControlClaim(control::ControlClaim{10, 20});
    ASSERT_EQ(rig.b.core().controlledBy, "A1");
    EXPECT_EQ(rig.b.sink->injected.size(), 2u);
    // The one no claim followed in time is not silently gone: the session counts it.
    EXPECT_EQ(rig.b.core().reliableDrops.count(ReliableDropCause::preClaimExpired), 1u);
    EXPECT_EQ(rig.b.core().reliableDrops.total(), 1u);
    EXPECT_TRUE(rig.b.core().reliableDropsToLog.empty());  // logged after the lock
}

// The claim reads the clock before it takes the session's lock; a frame received on another thread in
// between carries a later time than that reading, and it is the newest held frame, not an expired one.
TEST(PeerSessionReceive, AFrameReceivedWhileTheClaimIsTakenIsAppliedWithIt) {
    MotionRig rig(std::make_shared<FakeNetwork>(), "A1", "B2");
    rig.b.session->receiveReliableFrame({1, 0, 0, 0, 0, keyEvent(4)}, true);
    const uint64_t claimRead = rig.manual->manualClock()->uptimeNanos();
    rig.b.session->withLock([&](PeerSession::Core& core) {
        ASSERT_EQ(core.preClaimFrames.size(), 1u);
        core.preClaimFrames.emplace_back(ReliableInputFrame{2, 0, 0, 0, 0, keyEvent(5)}, claimRead + 1'000);
    });
    rig.b.session->handleControlClaim(control::ControlClaim{10, 20});
    ASSERT_EQ(rig.b.sink->injected.size(), 2u);
    EXPECT_EQ(rig.b.sink->injected[1].event, keyEvent(5));
    EXPECT_EQ(rig.b.core().reliableDrops.total(), 0u);
}

// A typist faster than the claim's way: everything that arrives within the hold's window is kept for
// the claim, up to a generous count, past which the rest is counted, not silently lost.
TEST(PeerSessionReceive, ABurstAheadOfItsClaimIsKeptWholeUpToTheHoldsCount) {
    struct Row {
        uint64_t sent;
        uint64_t applied;
    };
    for (const Row row : {Row{20, 20}, Row{PeerSessionCore::maxPreClaimFrames + 44, PeerSessionCore::maxPreClaimFrames}}) {
        SCOPED_TRACE(row.sent);
        MotionRig rig(std::make_shared<FakeNetwork>(), "A1", "B2");
        for (uint64_t i = 1; i <= row.sent; ++i)
            rig.b.session->receiveReliableFrame({i, 0, 0, 0, 0, keyEvent(static_cast<uint8_t>(i % 100))}, true);
        rig.b.session->handleControlClaim(control::ControlClaim{10, 20});
        ASSERT_EQ(rig.b.core().controlledBy, "A1");
        ASSERT_EQ(rig.b.sink->injected.size(), row.applied);
        for (uint64_t i = 0; i < row.applied; ++i)
            ASSERT_EQ(rig.b.sink->injected[i].event, keyEvent(static_cast<uint8_t>((i + 1) % 100))) << i;
        EXPECT_EQ(rig.b.core().reliableDrops.count(ReliableDropCause::preClaimOverflow), row.sent - row.applied);
    }
}

// The claim is taken in steps (the controller noted, other roles yielded, the sink told) before the
// held input is replayed; input that another connection's thread delivers meanwhile still goes after
// the input that was held for the claim.
TEST(PeerSessionReceive, InputArrivingWhileTheClaimIsTakenWaitsBehindTheInputHeldForIt) {
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "input held for the claim" : "nothing held");
        MotionRig rig(std::make_shared<FakeNetwork>(), "A1", "B2");
        if (held) {
            rig.b.session->receiveReliableFrame({1, 0, 0, 0, 0, keyEvent(4)}, true);
            rig.b.session->receiveReliableFrame({2, 0, 0, 0, 0, keyEvent(5)}, true);
        }
        const uint64_t next = held ? 3 : 1;
        bool delivered = false;
        rig.b.sink->onCall = [&](const std::string& line) {
            if (line.rfind("setBeingControlled", 0) != 0 || delivered)
                return;
            delivered = true;
            rig.b.session->receiveReliableFrame({next, 0, 0, 0, 0, keyEvent(6)}, true);
        };
        rig.b.session->handleControlClaim(control::ControlClaim{10, 20});
        ASSERT_TRUE(delivered);
        ASSERT_EQ(rig.b.core().controlledBy, "A1");
        std::vector<Bytes> injected;
        for (const auto& one : rig.b.sink->injected)
            injected.push_back(one.event);
        EXPECT_EQ(injected, held ? (std::vector<Bytes>{keyEvent(4), keyEvent(5), keyEvent(6)})
                                 : (std::vector<Bytes>{keyEvent(6)}));
        EXPECT_TRUE(rig.b.core().preClaimFrames.empty());
        // Once the claim is taken, input is applied as it comes.
        rig.b.session->receiveReliableFrame({next + 1, 0, 0, 0, 0, keyEvent(7)}, true);
        ASSERT_FALSE(rig.b.sink->injected.empty());
        EXPECT_EQ(rig.b.sink->injected.back().event, keyEvent(7));
        rig.b.sink->onCall = nullptr;
    }
}

// Motion datagrams race the claim: one that arrives while the sink is still placing the pointer at the
// entry would be resolved from where the pointer was before and could be posted after the placement,
// leaving the pointer there. It is not injected; the next one carries the whole sum and is.
TEST(PeerSessionReceive, MotionArrivingWhileTheClaimIsTakenIsNotInjectedAheadOfTheEntry) {
    MotionRig rig(std::make_shared<FakeNetwork>(), "A1", "B2");
    rig.a.session->sendSessionKeyOffer();
    rig.relay();
    ASSERT_TRUE(rig.b.core().opener);
    auto flow = std::make_shared<FakeUdpFlow>(platform::NetworkEndpoint::hostPort("10.0.0.2", 6000),
                                              platform::NetworkParameters::udp());
    rig.b.session->acceptMotionFlow(flow, rig.manual->makeQueue("listen"));
    auto a = rig.a.core();
    auto motion = [&](uint64_t sequence, int64_t cumulativeDX) {
        MotionFrame frame{a.motionEpoch, sequence, 0, cumulativeDX, 0, 0, motionEvent(moved)};
        Bytes plain{SealedDatagramKind::motion};
        auto encoded = frame.encode();
        plain.insert(plain.end(), encoded.begin(), encoded.end());
        return a.sealer->seal(plain, a.motionEpoch, sequence);
    };

    bool delivered = false;
    rig.b.sink->onCall = [&](const std::string& line) {
        if (line.rfind("setBeingControlled", 0) != 0 || delivered)
            return;
        delivered = true;
        rig.b.session->handleMotionDatagram(motion(1, 5 * 256), flow);
    };
    rig.b.session->handleControlClaim(control::ControlClaim{0, 300});
    rig.b.sink->onCall = nullptr;
    ASSERT_TRUE(delivered);
    ASSERT_EQ(rig.b.core().controlledBy, "A1");
    EXPECT_EQ(rig.b.sink->injectedCount(), 0u);

    rig.b.session->handleMotionDatagram(motion(2, 10 * 256), flow);
    ASSERT_EQ(rig.b.sink->injectedCount(), 1u);
    EXPECT_EQ(rig.b.sink->injected[0].motionEpoch, a.motionEpoch);
    EXPECT_EQ(rig.b.sink->injected[0].cumulativeDX, 10 * 256);
}

TEST(PeerSessionReceive, MotionOverLiveUdpReachesTheSinkWithNoQueueBetween) {
    MotionRig rig(platform::LiveNetwork::make({std::make_shared<platform::InProcessServiceDirectory>(), nullptr, 1}),
                  "A1", "B2");
    ASSERT_TRUE(rig.bringUpMotionPaths());
    rig.a.session->withLock([](PeerSession::Core& core) {
        core.controlOwnership.handle(ControlInput::edgeCross(Point{0, 0}));
        core.link = LinkState::inputReady;
    });
    rig.b.session->withLock([](PeerSession::Core& core) { core.controlledBy = "A1"; });
    rig.advance(11 * ms);
    rig.relay();
    // From the send on, no queue of either session runs: B's flow reads, opens and injects the
    // datagram on the network's thread.
    auto before = rig.b.sink->injectedCount();
    rig.a.session->sendOutgoingInput(motionEvent(moved, 1, 1), false);
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.b.sink->injectedCount() > before; }));
    EXPECT_EQ(rig.b.core().motionStats.injectedUDP, 1u);
}

TEST(PeerSessionReceive, DuplicatedMotionThroughALossyRelayIsInjectedOnce) {
    MotionRig rig(platform::LiveNetwork::make({std::make_shared<platform::InProcessServiceDirectory>(), nullptr, 1}),
                  "A1", "B2");
    ASSERT_TRUE(rig.bringUpMotionPaths());
    // A's motion now reaches B's listener through a relay that sends every datagram twice.
    testsupport::LossyUdpRelay relay(*rig.b.core().localMotionPort,
                              [](size_t) { return testsupport::LossyUdpRelay::Action::duplicate; });
    rig.a.session->handleMotionEndpoint({relay.port(), std::nullopt});
    rig.a.session->withLock([](PeerSession::Core& core) {
        core.controlOwnership.handle(ControlInput::edgeCross(Point{0, 0}));
        core.link = LinkState::inputReady;
    });
    rig.b.session->withLock([](PeerSession::Core& core) { core.controlledBy = "A1"; });
    auto injectedBefore = rig.b.core().motionStats.injectedUDP;
    auto injected = [&] { return rig.b.core().motionStats.injectedUDP - injectedBefore; };
    // One motion at a time, each injected before the next leaves: motion sent while an earlier send
    // is still out is coalesced into it, which would make the count depend on the machine's speed.
    constexpr uint64_t events = 20;
    for (uint64_t i = 0; i < events; ++i) {
        rig.advance(11 * ms);
        rig.relay();
        rig.a.session->sendOutgoingInput(motionEvent(moved, 1, 1), false);
        ASSERT_TRUE(rig.pumpUntil([&] {
            rig.relay();
            return injected() >= i + 1;
        })) << "motion " << i;
    }
    ASSERT_TRUE(rig.pumpUntil([&] { return relay.handled() * 2 == relay.forwarded() && relay.handled() >= events; }));
    // B's flow reads its datagrams in order, so once one more motion is injected every earlier copy
    // has been read: none of the duplicates may have added an injection.
    rig.advance(11 * ms);
    rig.a.session->sendOutgoingInput(motionEvent(moved, 1, 1), false);
    ASSERT_TRUE(rig.pumpUntil([&] {
        rig.relay();
        return injected() >= events + 1;
    }));
    EXPECT_EQ(injected(), events + 1);
}

}  // namespace
}  // namespace ferrovel

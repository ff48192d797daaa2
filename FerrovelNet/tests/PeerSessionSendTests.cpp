#include <gtest/gtest.h>

#include <numeric>

#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Channels/ReliableInputChannel.h"
#include "FerrovelNet/tests/PeerSessionMotionRig.h"
#include "FerrovelNet/tests/PeerSessionRoutedNetwork.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::ms;

using Pending = PeerSessionCore::PendingFrame;
using sessiontest::MotionRig;
using testing::FakeConnection;
using testing::FakeNetwork;
using testing::FakeUdpFlow;

void putUInt32(Bytes& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

Bytes motionEvent(int32_t dx, int32_t dy, size_t size = 22) {
    Bytes event(size, 0);
    event[0] = 6;
    putUInt32(event, 1, 5);
    event[13] = 1;
    putUInt32(event, 14, static_cast<uint32_t>(dx));
    putUInt32(event, 18, static_cast<uint32_t>(dy));
    return event;
}

Bytes keyEvent(uint8_t code) {
    Bytes event(16, 0);
    event[0] = 6;
    putUInt32(event, 1, 10);
    event[15] = code;
    return event;
}

// A trackpad gesture in the gesture form: swipe (31) or the generic gesture (29).
Bytes gestureEvent(uint32_t type, EventCodec::GesturePhase phase, uint8_t magnitude = 0) {
    Bytes event(40, 0);
    event[0] = 6;
    putUInt32(event, 1, type);
    event[13] = 2;
    event[14] = static_cast<uint8_t>(phase);
    event[23] = magnitude;
    return event;
}

Pending motion(int32_t dx, int32_t dy = 0) {
    return {ReliableInputFrame{0, 0, 0, 0, 0, motionEvent(dx, dy)}, true};
}
Pending key(uint8_t code) {
    return {ReliableInputFrame{0, 0, 0, 0, 0, keyEvent(code)}, false};
}

int32_t deltaX(const Pending& frame) {
    return EventCodec::compactMotionDeltas(frame.frame.event)->dx;
}

TEST(PeerSessionSend, TheQueueMergesMotionAndShedsTheOldestMotionBeyondFour) {
    PeerSessionCore core;
    for (auto frame : {motion(1), key(1), motion(2), key(2), motion(4)})
        core.enqueueOutgoing(frame);
    ASSERT_EQ(core.outgoing.size(), 4u);
    EXPECT_EQ(core.outgoing[0], key(1));
    EXPECT_EQ(deltaX(core.outgoing[1]), 2);
    EXPECT_EQ(core.outgoing[2], key(2));
    EXPECT_EQ(deltaX(core.outgoing[3]), 4);

    // Motion behind motion merges into it, the sums clamped to 32 bits.
    core.enqueueOutgoing(motion(2'000'000'000, -7));
    core.enqueueOutgoing(motion(2'000'000'000, -8));
    ASSERT_EQ(core.outgoing.size(), 4u);
    EXPECT_EQ(deltaX(core.outgoing[3]), 2'147'483'647);
    EXPECT_EQ(EventCodec::compactMotionDeltas(core.outgoing[3].frame.event)->dy, -15);

    // Keys are never shed: the queue grows past four with them only.
    for (uint8_t code = 3; code < 7; ++code)
        core.enqueueOutgoing(key(code));
    EXPECT_EQ(core.outgoing.size(), 6u);
    for (auto& frame : core.outgoing)
        EXPECT_FALSE(frame.coalesceable);
}

TEST(PeerSessionSend, FramesAreNumberedAsTheyLeaveSoShedMotionLeavesNoGap) {
    PeerSessionCore core;
    for (auto frame : {motion(1), key(1), motion(2), key(2), motion(4), key(3), motion(5), key(4)})
        core.enqueueOutgoing(frame);
    std::vector<uint64_t> numbers;
    while (auto frame = core.takeNextOutgoing()) {
        numbers.push_back(frame->reliableSeq);
        EXPECT_FALSE(core.takeNextOutgoing());  // one in flight at a time
        core.reliableSendInFlight = false;
    }
    std::vector<uint64_t> expected(numbers.size());
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(numbers, expected);
    EXPECT_EQ(core.motionStats.sentTCP, numbers.size());

    // What the peer's gate makes of them: every key is applied, none waits for a missing number.
    ReliableAdmissionGate gate;
    size_t applied = 0;
    for (auto n : numbers)
        applied += gate.admit(n, ReliableInputFrame{n, 0, 0, 0, 0, Bytes{1}}).size();
    EXPECT_EQ(applied, numbers.size());
    EXPECT_EQ(gate.bufferedCount(), 0u);
}

TEST(PeerSessionSend, DatagramsOf1200BytesOrMoreGoOverTLS) {
    PeerSessionCore core;
    MotionKeys keys;
    core.installResponderKeys(keys, keys);
    auto probe = core.sealMotion(motionEvent(1, 1, 22), 0);
    ASSERT_TRUE(probe.datagram);
    size_t overhead = probe.datagram->size() - 22;
    auto fits = core.sealMotion(motionEvent(1, 1, 1199 - overhead), 0);
    ASSERT_TRUE(fits.datagram);
    EXPECT_EQ(fits.datagram->size(), 1199u);
    auto tooBig = core.sealMotion(motionEvent(1, 1, 1200 - overhead), 0);
    EXPECT_FALSE(tooBig.datagram);
    ASSERT_TRUE(tooBig.overTLS);
    EXPECT_EQ(tooBig.overTLS->size(), 1200 - overhead);
    EXPECT_EQ(core.motionSendSeq, 3u);  // the unsent datagram's sequence is not reused
    EXPECT_EQ(core.motionStats.sentUDP, 2u);
}

TEST(PeerSessionSend, DatagramsTakeThePathsTheProbesProved) {
    struct Row {
        const char* name;
        bool primaryAcked;
        bool secondaryAcked;
        bool secondaryReady;
        bool onPrimary;
        bool onSecondary;
    };
    const Row rows[] = {
        {"both proven, secondary ready", true, true, true, true, true},
        {"both proven, secondary not ready", true, true, false, true, false},
        {"only the secondary proven", false, true, true, false, true},
        {"nothing proven", false, false, true, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeNetwork network;
        platform::ManualDispatchQueueFactory queues;
        PeerSessionCore core;
        core.motion = MotionDatagramChannel::make(network, platform::NetworkEndpoint::hostPort("10.0.0.2", 1), false,
                                                  "primary", queues);
        core.motionSecondary = MotionDatagramChannel::make(
            network, platform::NetworkEndpoint::hostPort("fe80::1%awdl0", 1), true, "secondary", queues);
        core.motionSecondary->start([](const Bytes&) {});
        if (row.secondaryReady) {
            network.flows[1]->setState(platform::NetworkState::ready());
            queues.runUntilIdle();
        }
        core.udpProbeAcked = row.primaryAcked;
        core.udpSecondaryProbeAcked = row.secondaryAcked;
        auto route = core.motionDatagramRoute(PeerSessionCore::DatagramKind::motion, 5);
        EXPECT_EQ(route.primary != nullptr, row.onPrimary);
        EXPECT_EQ(route.secondary != nullptr, row.onSecondary);
        EXPECT_EQ(core.motionStats.sentUDP2, row.onSecondary ? 1u : 0u);
        EXPECT_EQ(core.lastMotionSendNanos, 5u);
    }
}

// A session of "A1" driving "B2": input-ready, reliable channel over a fake connection.
struct DrivingSession {
    MotionRig rig{std::make_shared<FakeNetwork>(), "A1", "B2"};
    std::shared_ptr<FakeConnection> reliableConn = std::make_shared<FakeConnection>();
    std::shared_ptr<ReliableInputChannel> reliable;
    size_t sendsRead = 0;

    DrivingSession() {
        reliable = ReliableInputChannel::make(reliableConn, *rig.manual);
        reliable->start([](const ReliableInputFrame&) {});
        session()->withLock([&](PeerSession::Core& core) {
            core.reliable = reliable;
            core.link = LinkState::inputReady;
            core.controlOwnership.handle(ControlInput::edgeCross(Point{0, 0}));
        });
        EXPECT_TRUE(core().controlOwnership.isRemote());
    }
    const std::shared_ptr<PeerSession>& session() { return rig.a.session; }
    PeerSession::Core core() { return rig.a.core(); }
    // Every frame handed to the reliable connection so far, completing each send.
    std::vector<ReliableInputFrame> drain() {
        std::vector<ReliableInputFrame> frames;
        size_t& read = sendsRead;
        for (int guard = 0; guard < 100 && read < reliableConn->sends.size(); ++guard) {
            for (; read < reliableConn->sends.size(); ++read) {
                auto& send = reliableConn->sends[read];
                Bytes buffer(send.content.begin(), send.content.end());
                while (auto payload = LengthPrefixCodec::parse(buffer, 4096))
                    frames.push_back(ReliableInputFrame::decode(*payload));
                if (send.completion)
                    rig.manual->makeQueue("completion")->async([c = std::move(send.completion)] { c({}); });
            }
            rig.manual->runUntilIdle();
        }
        return frames;
    }
};

TEST(PeerSessionSend, TheCongestedPaceLiftsWithinTwoSecondsOfTheLastSlowSend) {
    DrivingSession driving;
    // Key sends that each take 4 ms to drain: the link is congested.
    for (uint8_t code = 1; code <= 3; ++code) {
        driving.session()->sendOutgoingInput(keyEvent(code), false);
        driving.rig.advance(4 * ms);
        driving.drain();
    }
    driving.session()->sendOutgoingInput(motionEvent(1, 0), false);
    driving.drain();
    ASSERT_TRUE(driving.core().motionCongestionThrottle);
    EXPECT_EQ(driving.core().coalescer.minGapNanos(), PeerSessionCore::congestedMotionGapNanos);

    // The session's own 250 ms tick clears the windows; one tick past two seconds after the slow sends
    // the next motion goes at the normal pace again.
    driving.rig.advance(2'250 * ms);
    driving.session()->sendOutgoingInput(motionEvent(1, 0), false);
    driving.drain();
    EXPECT_FALSE(driving.core().motionCongestionThrottle);
    EXPECT_EQ(driving.core().coalescer.minGapNanos(), PeerSessionCore::motionGapNanos);
}

TEST(PeerSessionSend, OnlyADrivingInputReadySessionSends) {
    DrivingSession driving;
    driving.session()->withLock([](PeerSession::Core& core) { core.link = LinkState::reliableUp; });
    driving.session()->sendOutgoingInput(keyEvent(1), false);
    driving.session()->sendOutgoingInput(motionEvent(3, 3), false);
    EXPECT_EQ(driving.core().motionStats.sendGated, 2u);
    EXPECT_EQ(driving.core().reliableSendSeq, 0u);
    EXPECT_TRUE(driving.drain().empty());
}

TEST(PeerSessionSend, FallbackMotionLeavesAtMostEveryEightMillisecondsNewestFirst) {
    DrivingSession driving;
    driving.session()->sendOutgoingInput(motionEvent(1, 0), false);
    auto first = driving.drain();
    ASSERT_EQ(first.size(), 1u);
    driving.rig.advance(3 * ms);
    driving.session()->sendOutgoingInput(motionEvent(2, 0), false);  // held, flush in 8 ms
    driving.rig.advance(3 * ms);
    driving.session()->sendOutgoingInput(motionEvent(3, 0), false);  // replaces the held one
    EXPECT_TRUE(driving.drain().empty());
    EXPECT_EQ(driving.core().pendingFallbackEvent, motionEvent(3, 0));
    driving.rig.advance(4 * ms);
    EXPECT_TRUE(driving.drain().empty());
    driving.rig.advance(1 * ms);  // 8 ms after the second event was held
    auto flushed = driving.drain();
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(EventCodec::compactMotionDeltas(flushed[0].event)->dx, 3);
    EXPECT_EQ(flushed[0].reliableSeq, 2u);
    EXPECT_EQ(driving.core().motionStats.udpFallback, 2u);
    // Every frame carries the cumulative totals of all the motion so far.
    EXPECT_EQ(flushed[0].cumulativeDX, driving.core().cumulativeDX);
    EXPECT_GT(flushed[0].cumulativeDX, first[0].cumulativeDX);
}

TEST(PeerSessionSend, KeysAndMustDeliverEventsTakeTheReliableRoadInOrder) {
    DrivingSession driving;
    driving.session()->sendOutgoingInput(keyEvent(1), false);
    driving.session()->sendOutgoingInput(motionEvent(5, 5), true);  // must deliver: not accelerated
    driving.session()->sendOutgoingInput(keyEvent(2), false);
    auto frames = driving.drain();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].event, keyEvent(1));
    EXPECT_EQ(frames[1].event, motionEvent(5, 5));
    EXPECT_EQ(frames[2].event, keyEvent(2));
    EXPECT_EQ(driving.core().cumulativeDX, 0);
    EXPECT_EQ(driving.core().motionStats.sentTCP, 3u);
    EXPECT_FALSE(driving.core().reliableSendInFlight);
    // The send drains were measured.
    EXPECT_EQ(driving.core().motionStats.sendDrainWindow.size(), 3u);
}

TEST(PeerSessionSend, GesturesAreStampedWithTheirIDAndOrdinal) {
    using Phase = EventCodec::GesturePhase;
    DrivingSession driving;
    driving.session()->sendOutgoingInput(gestureEvent(31, Phase::began), false);
    driving.session()->sendOutgoingInput(gestureEvent(31, Phase::changed), false);
    driving.session()->sendOutgoingInput(gestureEvent(29, Phase::changed), false);  // generic, no magnitude
    driving.session()->sendOutgoingInput(gestureEvent(29, Phase::changed, 3), false);
    driving.session()->sendOutgoingInput(gestureEvent(31, Phase::began), false);
    auto frames = driving.drain();
    std::vector<EventCodec::GestureIdentity> stamped;
    for (auto& frame : frames)
        stamped.push_back(*EventCodec::gestureIdentity(frame.event));
    std::vector<EventCodec::GestureIdentity> expected = {{1, 0}, {1, 1}, {1, 3}, {2, 0}};
    EXPECT_EQ(stamped, expected);  // the unsent generic event spent ordinal 2

    driving.session()->withLock([](PeerSession::Core& core) { core.gestureIDCounter = 0xFFFFFFFF; });
    driving.session()->sendOutgoingInput(gestureEvent(31, Phase::began), false);
    EXPECT_EQ(EventCodec::gestureIdentity(driving.drain().back().event)->gestureID, 0u);
}

TEST(PeerSessionSend, MotionOverProvenUdpIsCoalescedAndCopiesOfReliableFramesFollow) {
    DrivingSession driving;
    auto& rig = driving.rig;
    rig.a.session->sendSessionKeyOffer();
    rig.relay();
    rig.a.session->handleMotionEndpoint({7001, std::nullopt});
    auto network = std::static_pointer_cast<FakeNetwork>(rig.network);
    auto flow = network->flows.back();
    driving.session()->withLock([](PeerSession::Core& core) {
        core.udpProbeAcked = true;
        core.motionUdpReady = true;
        core.peerCapabilities |= CapabilityFlags::reliableFastInput;
    });
    size_t before = flow->sent.size();
    auto sequenceBefore = driving.core().motionSendSeq;  // the probes spent some
    driving.session()->sendOutgoingInput(motionEvent(1, 0), false);
    rig.advance(2 * ms);
    driving.session()->sendOutgoingInput(motionEvent(1, 0), false);  // within 10 ms: held
    driving.session()->sendOutgoingInput(motionEvent(1, 0), false);
    EXPECT_EQ(flow->sent.size() - before, 1u);
    rig.advance(10 * ms);  // the flush sends the held motion with both deltas
    EXPECT_EQ(flow->sent.size() - before, 2u);
    auto core = driving.core();
    EXPECT_EQ(core.motionStats.sentUDP, 2u);
    EXPECT_EQ(core.motionSendSeq, sequenceBefore + 2);
    EXPECT_FALSE(core.motionFlushScheduled);

    driving.session()->sendOutgoingInput(keyEvent(9), false);
    EXPECT_EQ(flow->sent.size() - before, 3u);  // the reliable-fast copy
    EXPECT_EQ(driving.core().motionStats.sentReliableFastUDP, 1u);
    EXPECT_EQ(driving.drain().size(), 1u);
}

}  // namespace
}  // namespace ferrovel

namespace ferrovel {
namespace {

// A key event whose last byte says down (1) or up (0), as the recording sink reads it.
Bytes keyTransition(uint8_t code, bool down) {
    Bytes event = keyEvent(code);
    event.push_back(down ? 1 : 0);
    return event;
}

TEST(PeerSessionSend, AStreamOverLoopbackTlsReachesThePeerOnceInOrderAndLeavesNothingHeld) {
    // Mac A's motion datagrams go into relays that drop them all, so its UDP path is never proven and
    // the motion below stays on the TLS fallback however the real sockets are timed. Were a probe
    // answered part-way, motion datagrams would overtake the keys queued behind the one reliable
    // frame in flight, and those keys carry the older totals of the moment they were sent.
    sessiontest::DroppedUdp droppedUdp;  // outlives the harness, so no flow loses its relay first
    sessiontest::TwoMacHarness harness;
    auto routed = std::make_shared<sessiontest::RoutedNetwork>(harness.network);
    routed->routeUdp(droppedUdp.route());
    harness.a.owner->editConfig([&](SessionConfig& config) { config.network = routed; });
    auto sink = std::make_shared<sessiontest::RecordingSink>();
    sink->transitionFor = [](const Bytes& event) -> std::optional<HeldTransition> {
        if (event.size() != 17)
            return std::nullopt;
        auto item = HeldItem::key(event[15]);
        return event[16] ? HeldTransition::down(item) : HeldTransition::up(item);
    };
    harness.b.owner->setSink(sink);
    harness.listen(harness.b);
    auto dialer = harness.dial(harness.a, harness.b);
    // Virtual time stands still while the handshakes run, however slowly, so neither the tick's
    // time-outs nor the UDP retries pass meanwhile; it moves once, past the wait for UDP.
    std::shared_ptr<PeerSession> inbound;
    ASSERT_TRUE(harness.pumpUntil([&] {
        inbound = harness.b.owner->session(harness.a.machineID);
        auto readyOrWaiting = [](const std::shared_ptr<PeerSession>& session) {
            auto core = sessiontest::TwoMacHarness::snapshot(session);
            return core.inputReady() || core.inputReadyUdpWaitPending();
        };
        return inbound && readyOrWaiting(dialer) && readyOrWaiting(inbound);
    }));
    harness.manual->advance(PeerSession::udpWaitNanos);
    // Key installation starts a fresh motion stream, so the stream below waits for it.
    ASSERT_TRUE(harness.pumpUntil([&] {
        auto keyedAndReady = [](const std::shared_ptr<PeerSession>& session) {
            auto core = sessiontest::TwoMacHarness::snapshot(session);
            return core.inputReady() && core.sealer.has_value();
        };
        return keyedAndReady(dialer) && keyedAndReady(inbound);
    }));
    dialer->withLock([](PeerSession::Core& core) { core.controlOwnership.handle(ControlInput::edgeCross(Point{0, 0})); });
    inbound->withLock([&](PeerSession::Core& core) { core.controlledBy = harness.a.machineID; });

    // Keys pressed and released between bursts of motion, which rides the TLS fallback (no keys).
    std::vector<Bytes> keys;
    for (uint8_t code = 1; code <= 12; ++code) {
        keys.push_back(keyTransition(code, true));
        keys.push_back(keyTransition(code, false));
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        dialer->sendOutgoingInput(keys[i], false);
        for (int m = 0; m < 3; ++m)
            dialer->sendOutgoingInput(motionEvent(2, 1), false);
        if (i % 4 == 3)
            harness.manual->advance(9 * ms);
    }
    harness.manual->advance(9 * ms);
    auto injectedKeys = [&] {
        std::vector<Bytes> seen;
        std::lock_guard lock(sink->mutex);
        for (auto& injected : sink->injected)
            if (!EventCodec::isCompactMotion(injected.event))
                seen.push_back(injected.event);
        return seen;
    };
    // Done when the sender holds nothing more and the peer has admitted every number it sent: any
    // duplicate would have been applied by then.
    ASSERT_TRUE(harness.pumpUntil([&] {
        auto sending = sessiontest::TwoMacHarness::snapshot(dialer);
        auto receiving = sessiontest::TwoMacHarness::snapshot(inbound);
        return sending.outgoing.empty() && !sending.reliableSendInFlight && !sending.pendingFallbackEvent &&
               receiving.reliableAdmissionGate.nextExpected == sending.reliableSendSeq + 1;
    }));
    EXPECT_EQ(injectedKeys(), keys);
    auto held = sessiontest::TwoMacHarness::snapshot(inbound).tracker.held;
    EXPECT_TRUE(held[harness.a.machineID].empty());
    EXPECT_EQ(sessiontest::TwoMacHarness::snapshot(inbound).reliableAdmissionGate.bufferedCount(), 0u);
    // Frames carry the cumulative totals, which only grow; motion shed under congestion stays in them.
    auto sent = sessiontest::TwoMacHarness::snapshot(dialer);
    EXPECT_GT(sent.motionStats.udpFallback, 0u);
    EXPECT_FALSE(sent.udpEverProven);
    std::lock_guard lock(sink->mutex);
    // A fresh motion stream (a new epoch) starts its totals again at zero.
    int64_t lastDX = 0;
    std::optional<uint32_t> epoch;
    for (auto& injected : sink->injected) {
        if (epoch != injected.motionEpoch)
            lastDX = 0;
        epoch = injected.motionEpoch;
        EXPECT_GE(injected.cumulativeDX, lastDX);
        lastDX = injected.cumulativeDX;
    }
    EXPECT_GT(lastDX, 0);
    EXPECT_LE(lastDX, sent.cumulativeDX);
}

}  // namespace
}  // namespace ferrovel

// Mac B's session for Mac A, where Mac A is a script: its own control and reliable-input
// connections over real loopback TLS, its own half of the session-key agreement and its own sealers,
// and real datagrams through a relay that duplicates, delays and drops them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "FerrovelNet/Channels/ReliableInputChannel.h"
#include "FerrovelNet/Motion/MotionDatagramChannel.h"
#include "FerrovelNet/Motion/MotionKeys.h"
#include "FerrovelNet/Motion/ReliableFastDatagram.h"
#include "FerrovelNet/tests/PeerSessionHarness.h"
#include "FerrovelNet/tests/PeerSessionInputEvents.h"
#include "FerrovelNet/tests/PeerSessionProbe.h"
#include "FerrovelNet/tests/PeerSessionRecordingSink.h"
#include "FerrovelSecurityTransport/Trust/PinVerification.h"
#include "testsupport/Condition.h"
#include "testsupport/DispatchProbe.h"
#include "testsupport/LossyUdpRelay.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

namespace input = sessiontest::input;
using Action = testsupport::LossyUdpRelay::Action;
using sessiontest::ControlProbe;
using sessiontest::TwoMacHarness;

constexpr uint64_t firstSessionID = 0x5e55;
constexpr uint64_t secondSessionID = 0x6e66;

// Mac A's reliable-input connection into Mac B's listener for the given session.
std::shared_ptr<ReliableInputChannel> dialScriptedReliable(TwoMacHarness& harness, uint64_t sessionID) {
    auto tls =
        testsupport::pinnedTlsOptions(harness.a.identity, harness.b.identity.fingerprint, *harness.queues);
    auto channel = ReliableInputChannel::make(
        *harness.network, platform::NetworkEndpoint::hostPort("127.0.0.1", harness.b.port()), tls,
        *harness.queues);
    channel->start([](const ReliableInputFrame&) {});
    channel->sendPurpose(SessionPurpose::reliableInput, sessionID);
    return channel;
}

// Mac B's queues are pumped by the test, or (live) run on their own threads, where a frame over TLS
// and a datagram copy are handled on two queues at once.
class ScriptedPeerFixture : public ::testing::Test {
protected:
    explicit ScriptedPeerFixture(bool live) : harness(live) {
        sink->transitionFor = [](const Bytes& event) { return input::heldTransition(event); };
        harness.b.owner->setSink(sink);
    }

    TwoMacHarness harness;
    std::shared_ptr<sessiontest::RecordingSink> sink = std::make_shared<sessiontest::RecordingSink>();

    void reliableFramesAndTheirCopiesApplyOnceInOrder();
    void anAdoptedReliableChannelIsHeardOnlyWhileItsSessionLasts();

    std::shared_ptr<ReliableInputChannel> dialReliable(uint64_t sessionID) {
        return dialScriptedReliable(harness, sessionID);
    }
    void close(const std::shared_ptr<ReliableInputChannel>& channel) {
        channel->cancel();
        EXPECT_TRUE(harness.pumpUntil([&] { return TwoMacHarness::closed(channel->connection()); }));
    }

    std::vector<Bytes> injectedNonMotion() {
        std::lock_guard lock(sink->mutex);
        std::vector<Bytes> events;
        for (auto& injected : sink->injected)
            if (!EventCodec::isCompactMotion(injected.event))
                events.push_back(injected.event);
        return events;
    }

    template <typename Kind>
    static std::vector<Kind> messagesOf(ControlProbe& probe) {
        std::vector<Kind> out;
        for (auto& message : probe.received())
            if (auto m = message.as<Kind>())
                out.push_back(*m);
        return out;
    }
};

struct PeerSessionScriptedPeer : ScriptedPeerFixture {
    PeerSessionScriptedPeer() : ScriptedPeerFixture(false) {}
};
struct PeerSessionScriptedPeerLive : ScriptedPeerFixture {
    PeerSessionScriptedPeerLive() : ScriptedPeerFixture(true) {}
};

void ScriptedPeerFixture::reliableFramesAndTheirCopiesApplyOnceInOrder() {
    ControlProbe control(harness, firstSessionID, true);
    auto session = control.establishedSession();
    ASSERT_TRUE(session);

    // The key agreement, with Mac A as the offerer its machine ID makes it.
    auto offer = SessionKeyNegotiation::makeOffer();
    control.send(offer.message);
    ASSERT_TRUE(harness.pumpUntil([&] {
        return control.count<control::SessionKeyAccept>() == 1 && control.count<control::MotionEndpoint>() >= 1;
    }));
    auto accepted = messagesOf<control::SessionKeyAccept>(control).front();
    auto keys = SessionKeyNegotiation::complete(offer.privateKey, accepted.ephPublicKey);
    MotionSealer sealer(keys.keys);
    MotionSealer reliableFastSealer(keys.reliableFastKeys);
    uint16_t motionPort = messagesOf<control::MotionEndpoint>(control).back().port;

    auto reliable = dialReliable(firstSessionID);
    ASSERT_TRUE(harness.pumpUntil([&] { return TwoMacHarness::snapshot(session).reliableChannelReady(); }));
    session->withLock([&](PeerSession::Core& core) { core.controlledBy = harness.a.machineID; });

    // Keys pressed and released, with clicks and scroll phases in between.
    std::vector<Bytes> script;
    for (uint8_t code = 1; code <= 10; ++code) {
        script.push_back(input::key(code, true));
        if (code % 3 == 0) {
            script.push_back(input::click(0, true));
            script.push_back(input::click(0, false));
        }
        if (code % 4 == 0) {
            script.push_back(input::scroll(true));
            script.push_back(input::scroll(false));
        }
        script.push_back(input::key(code, false));
    }
    const size_t frameCount = script.size();

    // Copies go through the relay by a fixed pattern: late by two, twice, as they are, lost.
    const std::vector<Action> pattern = {Action::delayTwo, Action::duplicate, Action::forward,
                                         Action::drop,     Action::duplicate, Action::delayTwo};
    testsupport::LossyUdpRelay relay(motionPort, [pattern, frameCount](size_t index) {
        if (index < frameCount)
            return pattern[index % pattern.size()];
        return index == frameCount ? Action::duplicate : Action::forward;  // the probes that close
    });
    int extraCopies = 1;  // the first probe's
    for (size_t i = 0; i < frameCount; ++i)
        extraCopies += pattern[i % pattern.size()] == Action::duplicate ? 1
                       : pattern[i % pattern.size()] == Action::drop    ? -1
                                                                        : 0;
    auto datagrams = MotionDatagramChannel::make(
        *harness.network, platform::NetworkEndpoint::hostPort("127.0.0.1", relay.port()), false, "scripted",
        *harness.queues);
    datagrams->start([](const Bytes&) {});
    ASSERT_TRUE(harness.pumpUntil([&] { return datagrams->isReady(); }));

    for (size_t i = 0; i < script.size(); ++i) {
        ReliableInputFrame frame{i + 1, 0, 0, 0, 0, script[i]};
        datagrams->send(reliableFastSealer.seal(ReliableFastDatagram::encode(frame), 0, frame.reliableSeq));
        reliable->send(frame);
        // The first frame the gate sees sets where it starts counting, so the rest follow it.
        if (i == 0)
            ASSERT_TRUE(harness.pumpUntil(
                [&] { return TwoMacHarness::snapshot(session).reliableAdmissionGate.nextExpected == 2u; }));
        else if (i % 6 == 5)
            harness.pumpUntil([] { return true; });
    }
    // Everything held back goes out, then two probes: the first twice. The answer to the second
    // means every datagram before it has been opened, since one flow's datagrams are handled in order.
    ASSERT_TRUE(harness.pumpUntil([&] { return relay.handled() == frameCount; }));
    relay.releaseHeld();
    ASSERT_TRUE(harness.pumpUntil([&] { return relay.heldReleased(); }));
    auto probe = [&](uint64_t token, uint64_t sequence) {
        Bytes plain{SealedDatagramKind::probe};
        for (int i = 0; i < 8; ++i)
            plain.push_back(static_cast<uint8_t>(token >> (56 - 8 * i)));
        datagrams->send(sealer.seal(plain, 1, sequence));
    };
    probe(0xAAAA, 1);
    probe(0xBBBB, 2);
    auto acks = [&](uint64_t token) {
        auto all = messagesOf<control::UdpProbeAck>(control);
        return std::count_if(all.begin(), all.end(), [&](auto& ack) { return ack.token == token; });
    };
    ASSERT_TRUE(harness.pumpUntil([&] {
        return acks(0xBBBB) == 1 &&
               TwoMacHarness::snapshot(session).reliableAdmissionGate.nextExpected == frameCount + 1;
    }));
    EXPECT_EQ(acks(0xAAAA), 1);
    EXPECT_EQ(static_cast<int>(relay.forwarded()), static_cast<int>(relay.handled()) + extraCopies);

    EXPECT_EQ(injectedNonMotion(), script);
    auto core = TwoMacHarness::snapshot(session);
    EXPECT_EQ(core.reliableAdmissionGate.bufferedCount(), 0u);
    EXPECT_EQ(core.motionStats.injected, frameCount);
    EXPECT_TRUE(core.tracker.held[harness.a.machineID].empty());
    EXPECT_FALSE(core.tracker.scrollOpen.count(harness.a.machineID));
    EXPECT_FALSE(core.dragGuard.buttonDown);
    close(reliable);
}

void ScriptedPeerFixture::anAdoptedReliableChannelIsHeardOnlyWhileItsSessionLasts() {
    ControlProbe first(harness, firstSessionID, true);
    auto session = first.establishedSession();
    ASSERT_TRUE(session);
    auto reliable = dialReliable(firstSessionID);
    ASSERT_TRUE(harness.pumpUntil([&] { return TwoMacHarness::snapshot(session).reliableChannelReady(); }));
    session->withLock([&](PeerSession::Core& core) { core.controlledBy = harness.a.machineID; });
    reliable->send({1, 0, 0, 0, 0, input::key(1, true)});
    reliable->send({2, 0, 0, 0, 0, input::key(1, false)});
    ASSERT_TRUE(harness.pumpUntil([&] { return injectedNonMotion().size() == 2; }));

    // Mac A comes back on a new control connection: a new session ID on the same session object.
    ControlProbe second(harness, secondSessionID, false);
    // The re-establishment revokes what Mac A drove before; wait for that before Mac A claims again.
    ASSERT_TRUE(harness.pumpUntil([&] {
        auto core = TwoMacHarness::snapshot(session);
        return core.sessionID == secondSessionID && !core.controlledBy;
    }));
    ASSERT_EQ(harness.b.owner->session(harness.a.machineID), session);
    // Driven by Mac A again: only the session ID decides what follows.
    session->withLock([&](PeerSession::Core& core) { core.controlledBy = harness.a.machineID; });
    for (uint64_t seq = 3; seq <= 6; ++seq)
        reliable->send({seq, 0, 0, 0, 0, input::key(static_cast<uint8_t>(100 + seq), seq % 2 == 1)});

    // The reliable connection of the new session is heard.
    auto renewed = dialReliable(secondSessionID);
    renewed->send({1, 0, 0, 0, 0, input::key(50, true)});
    renewed->send({2, 0, 0, 0, 0, input::key(50, false)});
    ASSERT_TRUE(harness.pumpUntil([&] { return injectedNonMotion().size() >= 4; }));
    std::vector<Bytes> expected = {input::key(1, true), input::key(1, false), input::key(50, true),
                                   input::key(50, false)};
    EXPECT_EQ(injectedNonMotion(), expected);
    // The session notes what an event left held after the sink has injected it.
    EXPECT_TRUE(harness.pumpUntil(
        [&] { return TwoMacHarness::snapshot(session).tracker.held[harness.a.machineID].empty(); }));
    close(renewed);
    close(reliable);
}

TEST_F(PeerSessionScriptedPeer, ReliableFramesAndTheirDuplicatedReorderedCopiesApplyOnceInOrder) {
    reliableFramesAndTheirCopiesApplyOnceInOrder();
}
TEST_F(PeerSessionScriptedPeer, AnAdoptedReliableChannelIsHeardOnlyWhileItsSessionLasts) {
    anAdoptedReliableChannelIsHeardOnlyWhileItsSessionLasts();
}
TEST_F(PeerSessionScriptedPeerLive, ReliableFramesAndTheirDuplicatedReorderedCopiesApplyOnceInOrder) {
    reliableFramesAndTheirCopiesApplyOnceInOrder();
}
TEST_F(PeerSessionScriptedPeerLive, AnAdoptedReliableChannelIsHeardOnlyWhileItsSessionLasts) {
    anAdoptedReliableChannelIsHeardOnlyWhileItsSessionLasts();
}

// The live harness is gone only once nothing of it runs: a task of Mac B's session still running when
// the test ends (Mac A's request to wake the display, which B's sink holds up until the harness's pool
// stops taking work) holds the session, and the session holds the pool, so the pool's threads are
// joined by the harness itself and not by whichever thread happens to let go of that session last.
// The request is heard on the session's control queue, a task of the pool (a reliable input frame is
// handed on where the network read it, so it would hold up the network instead).
TEST(PeerSessionScriptedPeerLiveTeardown, ASessionTaskStillRunningEndsBeforeTheHarnessIsGone) {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> released{false};
    std::atomic<bool> finished{false};
    auto sink = std::make_shared<sessiontest::RecordingSink>();
    sink->onCall = [&](const std::string& line) {
        if (line != "wakeLocalDisplay")
            return;
        entered = true;
        released = testsupport::waitFor([&] { return release.load(); }, testsupport::settleBound);
        finished = true;
    };
    auto harness = std::make_unique<TwoMacHarness>(true);
    harness->b.owner->setSink(sink);
    // A queue of the harness's pool, kept past the harness to tell when the pool stopped.
    auto probe = harness->queues->makeQueue("teardown.probe");
    {
        ControlProbe control(*harness, firstSessionID, true);
        auto session = control.establishedSession();
        ASSERT_TRUE(session);
        control.send(ControlMessage(control::WakeDisplay{}));
        ASSERT_TRUE(harness->pumpUntil([&] { return entered.load(); }));
    }
    std::thread releaser([&] {
        testsupport::waitFor([&] { return testsupport::poolDropsWork(*probe); }, testsupport::settleBound);
        release = true;
    });
    harness.reset();
    const bool finishedFirst = finished.load();
    release = true;
    releaser.join();
    EXPECT_TRUE(finishedFirst) << "the harness was gone while a task of its session still ran";
    EXPECT_TRUE(released.load()) << "the harness's pool never stopped taking work";
}

}  // namespace
}  // namespace ferrovel

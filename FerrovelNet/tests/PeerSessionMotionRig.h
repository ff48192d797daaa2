#pragma once
// Two peer sessions whose control channels run over fake connections, so a test reads every control
// message a session sends and hands it to the other session's handler; their motion listeners and
// send channels use the network the test chooses (real UDP on loopback, or fake flows). All queues
// are manual and pumped by the test.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Channels/LengthPrefixCodec.h"
#include "FerrovelNet/EdgeCrossing/RemoteEffectSink.h"
#include "FerrovelNet/Session/PeerSession.h"
#include "FerrovelNet/tests/FakeNetwork.h"
#include "FerrovelNet/tests/PeerSessionHarness.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "FerrovelNet/tests/PeerSessionRecordingSink.h"

namespace ferrovel::sessiontest {

template <typename Kind>
size_t countOf(const std::vector<ControlMessage>& messages) {
    size_t n = 0;
    for (auto& m : messages)
        n += m.as<Kind>() != nullptr;
    return n;
}


struct MotionSide {
    std::string machineID;
    std::shared_ptr<RecordingOwner> owner;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<PeerSession> session;
    std::shared_ptr<testing::FakeConnection> controlConn;
    std::shared_ptr<ControlChannel> control;
    // This Mac's awdl0 address as the session is told it.
    std::shared_ptr<std::optional<std::string>> awdlHost = std::make_shared<std::optional<std::string>>();
    size_t sendsRead = 0;

    // Every control message sent since the last call, decoded. The session answers a probe on the
    // thread that read it, so sends come from the network's thread too.
    std::vector<ControlMessage> takeSent() {
        std::vector<Bytes> contents;
        {
            std::lock_guard guard(controlConn->sendsLock);
            for (; sendsRead < controlConn->sends.size(); ++sendsRead) {
                const auto& content = controlConn->sends[sendsRead].content;
                contents.emplace_back(content.begin(), content.end());
            }
        }
        std::vector<ControlMessage> messages;
        for (auto& buffer : contents)
            while (auto payload = LengthPrefixCodec::parse(buffer, 4096))
                messages.push_back(ControlMessage::decode(*payload));
        return messages;
    }
    PeerSession::Core core() {
        return session->withLock([](PeerSession::Core& c) { return c; });
    }
};

class MotionRig {
public:
    std::shared_ptr<platform::ManualDispatchQueueFactory> manual =
        std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    std::shared_ptr<platform::Network> network;
    MotionSide a;
    MotionSide b;
    // Every control message each side received through relay().
    std::vector<ControlMessage> receivedAtA, receivedAtB;
    // Everything each side sent through relay().
    std::vector<ControlMessage> sentByA, sentByB;

    // Sessions of `idA` (toward `idB`) and `idB` (toward `idA`) in phase session with established
    // control; the peer's control endpoint is `peerHost` on both.
    MotionRig(std::shared_ptr<platform::Network> net, std::string idA, std::string idB,
              std::string peerHost = "127.0.0.1")
        : network(std::move(net)) {
        a.machineID = std::move(idA);
        b.machineID = std::move(idB);
        setUp(a, b.machineID, peerHost);
        setUp(b, a.machineID, peerHost);
    }
    ~MotionRig() {
        for (MotionSide* side : {&a, &b}) {
            side->session->withLock([](PeerSession::Core& core) { core.resetLinkMotion(); });
            side->control->cancel();
        }
        pumpUntil([] { return true; });
    }

    // Hands every message each side sent to the other, until neither sends more.
    void relay() {
        for (int round = 0; round < 16; ++round) {
            manual->runUntilIdle();
            auto fromA = a.takeSent();
            auto fromB = b.takeSent();
            if (fromA.empty() && fromB.empty())
                return;
            sentByA.insert(sentByA.end(), fromA.begin(), fromA.end());
            sentByB.insert(sentByB.end(), fromB.begin(), fromB.end());
            for (auto& message : fromA)
                deliver(message, b, receivedAtB);
            for (auto& message : fromB)
                deliver(message, a, receivedAtA);
        }
    }

    template <typename P>
    bool pumpUntil(P predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            manual->runUntilIdle();
            if (predicate())
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void advance(uint64_t nanos) { manual->advance(nanos); }

    // Starts both sides' motion path setup and relays and steps time until both motion channels are
    // ready; false when they do not come up within the pump's bound.
    bool bringUpMotionPaths() {
        a.session->beginMotionPathSetup();
        b.session->beginMotionPathSetup();
        return pumpUntil([&] {
            relay();
            advance(10'000'000);
            return a.core().motionUdpReady && b.core().motionUdpReady;
        });
    }

private:
    void setUp(MotionSide& side, const std::string& peerID, const std::string& peerHost) {
        SessionConfig config;
        config.selfMachineID = side.machineID;
        config.selfDeviceName = "Mac " + side.machineID;
        config.jitter = [] { return 0.5; };
        auto clock = manual->clock();
        config.now = [clock] { return clock->uptimeNanos(); };
        config.localAwdlHost = [awdl = side.awdlHost] { return *awdl; };
        config.sink = side.sink;
        config.network = network;
        config.queues = manual;
        side.owner = std::make_shared<RecordingOwner>(std::move(config));
        side.session = PeerSession::makeInboundSession(peerID, TLSFingerprint{}, side.owner);
        side.controlConn = std::make_shared<testing::FakeConnection>(
            platform::NetworkEndpoint::hostPort(peerHost, 7000));
        side.control = ControlChannel::make(side.controlConn, *manual);
        side.control->start([](const ControlMessage&) {});
        side.session->withLock([&](PeerSession::Core& core) {
            core.control = side.control;
            core.controlConn = side.controlConn;
            core.link = LinkState::controlUp;
        });
    }

    static void deliver(const ControlMessage& message, MotionSide& to, std::vector<ControlMessage>& received) {
        received.push_back(message);
        if (auto offer = message.as<control::SessionKeyOffer>())
            to.session->handleSessionKeyOffer(*offer);
        else if (auto accept = message.as<control::SessionKeyAccept>())
            to.session->handleSessionKeyAccept(*accept);
        else if (auto endpoint = message.as<control::MotionEndpoint>())
            to.session->handleMotionEndpoint(*endpoint);
        else if (auto ack = message.as<control::UdpProbeAck>())
            to.session->handleUdpProbeAck(*ack);
    }
};

}  // namespace ferrovel::sessiontest

// The motion rig's bodies: the two sessions' set-up, the relay between them and the motion paths' bring-up.
#include "FerrovelNet/tests/PeerSessionMotionRig.h"

#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Channels/LengthPrefixCodec.h"

namespace ferrovel::sessiontest {

// The unread sends are copied out under the connection's lock and decoded after it is released.
// sendsRead marks how far the log was read, so each send is returned once. One send may hold
// several messages, but a message must lie whole within one send, as each buffer is parsed by
// itself.
std::vector<ControlMessage> MotionSide::takeSent() {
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

// Returns a copy made under the session's lock. It does not follow later changes, so callers ask
// again after pumping, but its pointers still lead to the live channels and flows.
PeerSession::Core MotionSide::core() {
    return session->withLock([](PeerSession::Core& c) { return c; });
}

MotionRig::MotionRig(std::shared_ptr<platform::Network> net, std::string idA, std::string idB,
                     std::string peerHost)
    : network(std::move(net)) {
    a.machineID = std::move(idA);
    b.machineID = std::move(idB);
    // Each call reads the other side's ID, so both IDs have to be stored first.
    setUp(a, b.machineID, peerHost);
    setUp(b, a.machineID, peerHost);
}

MotionRig::~MotionRig() {
    for (MotionSide* side : {&a, &b}) {
        side->session->withLock([](PeerSession::Core& core) { core.resetLinkMotion(); });
        side->control->cancel();
    }
    // The predicate holds at once, so this drains the queues a single time and lets work left by
    // the resets and cancels run while both sides still exist.
    pumpUntil([] { return true; });
}

void MotionRig::relay() {
    // Both outboxes are emptied before anything is delivered, so a reply goes across in a later
    // round. The bound ends the call even if the sides keep answering each other.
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

void MotionRig::advance(uint64_t nanos) {
    manual->advance(nanos);
}

bool MotionRig::bringUpMotionPaths() {
    a.session->beginMotionPathSetup();
    b.session->beginMotionPathSetup();
    // Each pass moves the sessions' clock on by 10 ms, while the pump's limit runs on the real
    // clock.
    return pumpUntil([&] {
        relay();
        advance(10'000'000);
        return a.core().motionUdpReady && b.core().motionUdpReady;
    });
}

void MotionRig::setUp(MotionSide& side, const std::string& peerID, const std::string& peerHost) {
    SessionConfig config;
    config.selfMachineID = side.machineID;
    config.selfDeviceName = "Mac " + side.machineID;
    config.jitter = [] { return 0.5; };
    auto clock = manual->clock();
    config.now = [clock] { return clock->uptimeNanos(); };
    // The shared pointer is captured, not the address, so a test can change the address after the
    // rig is built.
    config.localAwdlHost = [awdl = side.awdlHost] { return *awdl; };
    config.sink = side.sink;
    config.network = network;
    config.queues = manual;
    side.owner = std::make_shared<RecordingOwner>(std::move(config));
    side.session = PeerSession::makeInboundSession(peerID, TLSFingerprint{}, side.owner);
    // The session takes the peer's motion host from this endpoint and the port from the
    // advertisement, so peerHost also decides where motion datagrams go.
    side.controlConn =
        std::make_shared<testing::FakeConnection>(platform::NetworkEndpoint::hostPort(peerHost, 7000));
    side.control = ControlChannel::make(side.controlConn, *manual);
    side.control->start([](const ControlMessage&) {});
    side.session->withLock([&](PeerSession::Core& core) {
        core.control = side.control;
        core.controlConn = side.controlConn;
        core.link = LinkState::controlUp;
    });
}

// A message of a kind not listed here is still recorded, but reaches no handler.
void MotionRig::deliver(const ControlMessage& message, MotionSide& to,
                        std::vector<ControlMessage>& received) {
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

}  // namespace ferrovel::sessiontest

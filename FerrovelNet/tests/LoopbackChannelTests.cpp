#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Channels/ReliableInputChannel.h"
#include "FerrovelSecurityTransport/Identity/IdentityFactory.h"
#include "FerrovelSecurityTransport/Trust/PinVerification.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Log/Logger.h"
#include "platform/Network/Network.h"
#include "testsupport/Condition.h"

namespace ferrovel {
namespace {

using namespace std::chrono_literals;

SelfSignedIdentity makeIdentity(const std::string& label) {
    return IdentityFactory::makeSelfSigned(label, platform::P256PrivateKey::generate());
}
TLSFingerprint fingerprintOf(const SelfSignedIdentity& identity) {
    return TLSFingerprint::ofSPKI(identity.spkiDER);
}

// Two Macs on loopback: an accepting side that reads each connection's purpose
// header and adopts a channel for it, as the session manager's listener does,
// and a dialing side that opens channels as a session does. Both pin each
// other's certificate.
struct LoopbackChannels : ::testing::Test {
    // Destroyed first (in the destructor), so no callback runs once the fixture starts going away.
    std::unique_ptr<platform::LiveDispatchQueueFactory> queueFactory =
        std::make_unique<platform::LiveDispatchQueueFactory>(2);
    platform::LiveDispatchQueueFactory& queues = *queueFactory;
    std::shared_ptr<platform::LiveNetwork> network = platform::LiveNetwork::make({std::make_shared<platform::InProcessServiceDirectory>(), nullptr, 1});
    SelfSignedIdentity serverIdentity = makeIdentity("server");
    SelfSignedIdentity clientIdentity = makeIdentity("client");
    std::shared_ptr<platform::Listener> listener;
    platform::LogCapture log;

    testsupport::Condition condition;
    std::mutex& mutex = condition.mutex();  // guards what the callbacks record below
    std::vector<SessionPurposeHeader> headers;
    std::vector<ControlMessage> serverControl;
    std::vector<ReliableInputFrame> serverInput;
    std::vector<ControlMessage> clientControl;
    std::vector<ReliableInputFrame> clientInput;
    std::vector<std::shared_ptr<ControlChannel>> serverControlChannels;
    std::vector<std::shared_ptr<ReliableInputChannel>> serverInputChannels;
    std::vector<platform::ConnectionState> serverControlStates;
    std::vector<std::shared_ptr<platform::Connection>> clientConnections;

    ~LoopbackChannels() override {
        if (listener)
            listener->cancel();
        std::vector<std::shared_ptr<ControlChannel>> controls;
        std::vector<std::shared_ptr<ReliableInputChannel>> inputs;
        {
            std::lock_guard lock(mutex);
            controls = serverControlChannels;
            inputs = serverInputChannels;
        }
        for (auto& c : controls)
            c->cancel();
        for (auto& c : inputs)
            c->cancel();
        for (auto& c : clientConnections)
            c->cancel();
        queueFactory.reset();
    }

    template <typename Predicate>
    bool waitFor(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
        return condition.waitFor(predicate, timeout);
    }
    void note(const std::function<void()>& change) { condition.change(change); }

    std::shared_ptr<platform::TlsOptions> pinning(const SelfSignedIdentity& self,
                                                  const TLSFingerprint& peer) {
        return PinVerification::makeTLSOptions(
            self.identity, [peer](const TLSFingerprint& f) { return f == peer; }, queues);
    }

    uint16_t listen() {
        auto parameters =
            platform::NetworkParameters::tcp(pinning(serverIdentity, fingerprintOf(clientIdentity)));
        listener = network->makeListener(parameters, 0);
        listener->setNewConnectionHandler(
            [this](std::shared_ptr<platform::Connection> connection) { accept(connection); });
        listener->start(queues.makeQueue("listener"));
        return *listener->port();
    }

    void accept(const std::shared_ptr<platform::Connection>& connection) {
        auto queue = queues.makeQueue("accepted");
        connection->start(queue);
        connection->receive(
            SessionPurposeHeader::framedSize, SessionPurposeHeader::framedSize,
            [this, connection, queue](platform::NetworkBytes bytes, bool, std::error_code error) {
                if (error)
                    return connection->cancel();
                Bytes buffer(bytes.begin(), bytes.end());
                std::optional<SessionPurposeHeader> header;
                try {
                    auto payload = LengthPrefixCodec::parse(buffer, SessionPurposeHeader::payloadSize);
                    if (payload)
                        header = SessionPurposeHeader::decode(*payload);
                } catch (const std::exception&) {
                }
                if (!header)
                    return connection->cancel();
                adopt(*header, connection, queue);
            });
    }

    void adopt(const SessionPurposeHeader& header, const std::shared_ptr<platform::Connection>& connection,
               const std::shared_ptr<platform::DispatchQueue>& queue) {
        if (header.purpose == SessionPurpose::control) {
            connection->setStateUpdateHandler([this](const platform::ConnectionState& s) {
                note([&] { serverControlStates.push_back(s); });
            });
            auto channel = ControlChannel::make(connection, queue);
            channel->startAdopted(
                [this](const ControlMessage& m) { note([&] { serverControl.push_back(m); }); });
            note([&] {
                headers.push_back(header);
                serverControlChannels.push_back(channel);
            });
        } else if (header.purpose == SessionPurpose::reliableInput) {
            auto channel = ReliableInputChannel::make(connection, queue);
            channel->startAdopted(
                [this](const ReliableInputFrame& f) { note([&] { serverInput.push_back(f); }); });
            note([&] {
                headers.push_back(header);
                serverInputChannels.push_back(channel);
            });
        } else {
            connection->cancel();
        }
    }

    std::shared_ptr<platform::Connection> dial(uint16_t port, const SelfSignedIdentity& self,
                                               std::vector<platform::ConnectionState>* states = nullptr) {
        auto parameters = platform::NetworkParameters::tcp(pinning(self, fingerprintOf(serverIdentity)));
        auto connection =
            network->makeConnection(platform::NetworkEndpoint::hostPort("127.0.0.1", port), parameters);
        if (states)
            connection->setStateUpdateHandler(
                [this, states](const platform::ConnectionState& s) { note([&] { states->push_back(s); }); });
        clientConnections.push_back(connection);
        return connection;
    }

    std::shared_ptr<ControlChannel> openControl(uint16_t port, uint64_t sessionID) {
        auto channel = ControlChannel::make(dial(port, clientIdentity), queues);
        channel->start([this](const ControlMessage& m) { note([&] { clientControl.push_back(m); }); });
        channel->sendPurpose(SessionPurpose::control, sessionID);
        return channel;
    }
    std::shared_ptr<ReliableInputChannel> openInput(uint16_t port, uint64_t sessionID) {
        auto channel = ReliableInputChannel::make(dial(port, clientIdentity), queues);
        channel->start([this](const ReliableInputFrame& f) { note([&] { clientInput.push_back(f); }); });
        channel->sendPurpose(SessionPurpose::reliableInput, sessionID);
        return channel;
    }

    static bool isEnded(const std::vector<platform::ConnectionState>& states) {
        for (const auto& s : states)
            if (s.kind == platform::NetworkState::Kind::failed ||
                s.kind == platform::NetworkState::Kind::cancelled ||
                s.kind == platform::NetworkState::Kind::waiting)
                return true;
        return false;
    }
};

TEST_F(LoopbackChannels, PinnedControlAndReliableInputChannelsOpenWithThePurposeHeader) {
    const uint16_t port = listen();
    auto control = openControl(port, 0xABCDEF0123456789);
    auto input = openInput(port, 0xABCDEF0123456789);

    ASSERT_TRUE(control->send(control::Heartbeat{1}));
    ASSERT_TRUE(control->send(control::Capabilities{0x55}));
    const ReliableInputFrame frame{1, 99, 2, 3, -4, Bytes{6, 1, 2}};
    input->send(frame);

    ASSERT_TRUE(waitFor([&] { return serverControl.size() == 2 && serverInput.size() == 1; }));
    EXPECT_EQ(serverControl,
              (std::vector<ControlMessage>{control::Heartbeat{1}, control::Capabilities{0x55}}));
    EXPECT_EQ(serverInput, std::vector{frame});
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(headers.size(), 2u);
        for (const auto& h : headers)
            EXPECT_EQ(h.sessionID, 0xABCDEF0123456789u);
    }

    // And back the other way on the adopted channels.
    std::shared_ptr<ControlChannel> serverSide;
    std::shared_ptr<ReliableInputChannel> serverInputSide;
    {
        std::lock_guard lock(mutex);
        serverSide = serverControlChannels.at(0);
        serverInputSide = serverInputChannels.at(0);
    }
    ASSERT_TRUE(serverSide->send(control::Heartbeat{2}));
    serverInputSide->send(ReliableInputFrame{2, 0, 0, 0, 0, {}});
    ASSERT_TRUE(waitFor([&] { return clientControl.size() == 1 && clientInput.size() == 1; }));
    EXPECT_EQ(clientControl[0], ControlMessage(control::Heartbeat{2}));
    EXPECT_EQ(clientInput[0].reliableSeq, 2u);
}

TEST_F(LoopbackChannels, A4097ByteControlFrameClosesExactlyThatConnection) {
    const uint16_t port = listen();
    auto control = openControl(port, 7);
    auto input = openInput(port, 7);
    ASSERT_TRUE(control->send(control::Heartbeat{1}));
    ASSERT_TRUE(waitFor([&] { return serverControl.size() == 1 && serverInputChannels.size() == 1; }));

    // Our own channel refuses to send it, so write the frame on the connection
    // directly.
    control->connection()->send(LengthPrefixCodec::frame(Bytes(4097, 0)), {});
    ASSERT_TRUE(waitFor([&] { return isEnded(serverControlStates); }));
    EXPECT_TRUE(log.contains("ControlChannel framing violation (frameTooLarge)"));

    // The reliable-input connection of the same session is untouched.
    const ReliableInputFrame frame{5, 0, 0, 0, 0, Bytes{1}};
    input->send(frame);
    ASSERT_TRUE(waitFor([&] { return serverInput.size() == 1; }));
    EXPECT_EQ(serverInput[0], frame);
    std::shared_ptr<ReliableInputChannel> serverInputSide;
    {
        std::lock_guard lock(mutex);
        serverInputSide = serverInputChannels.at(0);
        EXPECT_TRUE(serverControlChannels.at(0)->isClosed());
    }
    serverInputSide->send(frame);
    ASSERT_TRUE(waitFor([&] { return clientInput.size() == 1; }));
    EXPECT_FALSE(serverInputSide->isClosed());
}

TEST_F(LoopbackChannels, AnUnpinnedCertificateIsRefused) {
    const uint16_t port = listen();
    const SelfSignedIdentity stranger = makeIdentity("stranger");
    // The server judges the stranger's certificate after its own side of the handshake, so the
    // stranger's connection either fails (its writes meet the closed socket) or its stream ends
    // without a byte from the server; the owner of a channel hears of both.
    std::vector<platform::ConnectionState> states;
    auto streamEnded = std::make_shared<std::atomic<bool>>(false);
    auto strangerConnection = dial(port, stranger, &states);
    strangerConnection->start(queues.makeQueue("stranger"));
    strangerConnection->receive(1, 65'536, [streamEnded](platform::NetworkBytes bytes, bool isComplete, std::error_code error) {
        *streamEnded = bytes.empty() && (isComplete || error);
    });
    strangerConnection->send(LengthPrefixCodec::frame(SessionPurposeHeader{SessionPurpose::control, 1}.encode()), {});
    ASSERT_TRUE(waitFor([&] { return isEnded(states) || streamEnded->load(); }));

    // A client pinning some other server is refused on its own side too.
    std::vector<platform::ConnectionState> wrongPinStates;
    auto parameters = platform::NetworkParameters::tcp(pinning(clientIdentity, fingerprintOf(stranger)));
    auto connection =
        network->makeConnection(platform::NetworkEndpoint::hostPort("127.0.0.1", port), parameters);
    clientConnections.push_back(connection);
    connection->setStateUpdateHandler(
        [&](const platform::ConnectionState& s) { note([&] { wrongPinStates.push_back(s); }); });
    auto other = ControlChannel::make(connection, queues);
    other->start({});
    other->sendPurpose(SessionPurpose::control, 2);
    ASSERT_TRUE(waitFor([&] { return isEnded(wrongPinStates); }));

    std::lock_guard lock(mutex);
    EXPECT_TRUE(headers.empty());
    EXPECT_TRUE(serverControl.empty());
}

}  // namespace
}  // namespace ferrovel

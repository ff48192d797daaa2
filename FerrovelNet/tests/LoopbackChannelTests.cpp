#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Channels/ReliableInputChannel.h"
#include "FerrovelNet/tests/PinnedLoopback.h"
#include "platform/Log/Logger.h"
#include "platform/Network/Network.h"
#include "testsupport/Condition.h"
#include "testsupport/DispatchProbe.h"
#include "testsupport/PinnedTls.h"

namespace ferrovel {
namespace {

using namespace std::chrono_literals;

// Two Macs on loopback: an accepting side that reads each connection's purpose
// header and adopts a channel for it, as the session manager's listener does,
// and a dialing side that opens channels as a session does. Both pin each
// other's certificate.
struct LoopbackChannels : ::testing::Test {
    // Its queues stop first (in the destructor), so no callback runs once the fixture starts going away.
    nettest::PinnedLoopback loopback{2};
    platform::DispatchQueueFactory& queues = loopback.queues();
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
    // Whether a server-side frame was handed on outside its channel's queue, or beside other work of it.
    std::atomic<bool> serverInputOffQueue{false};
    std::atomic<bool> serverInputOverlapped{false};
    std::atomic<int> serverInputWork{0};

    ~LoopbackChannels() override {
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
        loopback.shutDown();
    }

    template <typename Predicate>
    bool waitFor(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
        return condition.waitFor(predicate, timeout);
    }
    void note(const std::function<void()>& change) { condition.change(change); }

    uint16_t listen() {
        return loopback.listen([this](const SessionPurposeHeader& header,
                                      std::shared_ptr<platform::Connection> connection,
                                      std::shared_ptr<platform::DispatchQueue> queue) {
            adopt(header, connection, queue);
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
            channel->startAdopted([this, queue](const ReliableInputFrame& f) {
                if (!queue->isCurrent())
                    serverInputOffQueue = true;
                if (serverInputWork.fetch_add(1) != 0)
                    serverInputOverlapped = true;
                note([&] { serverInput.push_back(f); });
                serverInputWork.fetch_sub(1);
            });
            note([&] {
                headers.push_back(header);
                serverInputChannels.push_back(channel);
            });
        } else {
            connection->cancel();
        }
    }

    // A connection that presents `self` and pins the server, tracked so the fixture cancels it. The
    // states are shared with the handler: the fixture's cancel at teardown is still reported after the
    // test body's locals are gone.
    using StateLog = std::shared_ptr<std::vector<platform::ConnectionState>>;
    std::shared_ptr<platform::Connection> dial(uint16_t port, const testsupport::TestIdentity& self,
                                               StateLog states = nullptr) {
        auto connection = loopback.dial(port, self, loopback.tls().server.fingerprint);
        if (states)
            connection->setStateUpdateHandler(
                [this, states](const platform::ConnectionState& s) { note([&] { states->push_back(s); }); });
        return connection;
    }

    std::shared_ptr<ControlChannel> openControl(uint16_t port, uint64_t sessionID) {
        auto channel = ControlChannel::make(dial(port, loopback.tls().client), queues);
        channel->start([this](const ControlMessage& m) { note([&] { clientControl.push_back(m); }); });
        channel->sendPurpose(SessionPurpose::control, sessionID);
        return channel;
    }
    std::shared_ptr<ReliableInputChannel> openInput(uint16_t port, uint64_t sessionID) {
        auto channel = ReliableInputChannel::make(dial(port, loopback.tls().client), queues);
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

TEST_F(LoopbackChannels, ReliableInputSendsAndFramesAreToldOnTheirQueuesInOrderWhetherIdleOrBusy) {
    const uint16_t port = listen();
    auto input = openInput(port, 7);
    input->send(ReliableInputFrame{1, 0, 0, 0, 0, {}});
    ASSERT_TRUE(waitFor([&] { return serverInput.size() == 1; }));
    {
        std::lock_guard lock(mutex);
        serverInput.clear();
    }
    // Frames 2..301, each send's end told back, with work of the sending channel's own queue (a
    // short spin) slipped in every few frames, so the ends find that queue now idle, now busy; the
    // same on the receiving channel's queue, so the frames find it now idle (handed on where they
    // were read), now busy (handed on after the spin).
    const auto queue = input->queue();
    testsupport::QueueWorkProbe work(queue);
    std::shared_ptr<platform::DispatchQueue> serverQueue;
    {
        std::lock_guard lock(mutex);
        serverQueue = serverInputChannels.at(0)->queue();
    }
    auto spinServerSoon = [&] {
        serverQueue->async([this] {
            if (serverInputWork.fetch_add(1) != 0)
                serverInputOverlapped = true;
            const auto until = std::chrono::steady_clock::now() + 100us;
            while (std::chrono::steady_clock::now() < until) {
            }
            serverInputWork.fetch_sub(1);
        });
    };
    std::vector<uint64_t> told;  // only touched on the queue
    testsupport::Condition allTold;
    constexpr uint64_t frames = 300;
    for (uint64_t seq = 2; seq < 2 + frames; ++seq) {
        input->send(ReliableInputFrame{seq, 0, 0, 0, 0, {}},
                    [&, seq] { work.run([&] { allTold.change([&] { told.push_back(seq); }); }); });
        if (seq % 5 == 0)
            work.spinSoon(100us);
        if (seq % 7 == 0)
            spinServerSoon();
    }
    ASSERT_TRUE(allTold.waitFor([&] { return told.size() == frames; }, 10s));
    ASSERT_TRUE(waitFor([&] { return serverInput.size() == frames; }));
    std::vector<uint64_t> sequences, expected;
    {
        std::lock_guard lock(mutex);
        for (const auto& frame : serverInput)
            sequences.push_back(frame.reliableSeq);
    }
    for (uint64_t seq = 2; seq < 2 + frames; ++seq)
        expected.push_back(seq);
    EXPECT_EQ(sequences, expected);
    queue->sync([&] { EXPECT_EQ(told, expected); });
    EXPECT_FALSE(work.ranOffQueue()) << "a send's end was told outside the channel's queue";
    EXPECT_FALSE(work.overlapped()) << "a send's end was told beside other work of the queue";
    EXPECT_FALSE(serverInputOffQueue) << "a frame was handed on outside the channel's queue";
    EXPECT_FALSE(serverInputOverlapped);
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
    const auto stranger = testsupport::makeTestIdentity("stranger");
    // The server judges the stranger's certificate after its own side of the handshake, so the
    // stranger's connection either fails (its writes meet the closed socket) or its stream ends
    // without a byte from the server; the owner of a channel hears of both.
    auto states = std::make_shared<std::vector<platform::ConnectionState>>();
    auto streamEnded = std::make_shared<std::atomic<bool>>(false);
    auto strangerConnection = dial(port, stranger, states);
    strangerConnection->start(queues.makeQueue("stranger"));
    strangerConnection->receive(1, 65'536, [streamEnded](platform::NetworkBytes bytes, bool isComplete, std::error_code error) {
        *streamEnded = bytes.empty() && (isComplete || error);
    });
    strangerConnection->send(LengthPrefixCodec::frame(SessionPurposeHeader{SessionPurpose::control, 1}.encode()), {});
    ASSERT_TRUE(waitFor([&] { return isEnded(*states) || streamEnded->load(); }));

    // A client pinning some other server is refused on its own side too.
    auto wrongPinStates = std::make_shared<std::vector<platform::ConnectionState>>();
    auto connection = loopback.dial(port, loopback.tls().client, stranger.fingerprint);
    connection->setStateUpdateHandler([this, wrongPinStates](const platform::ConnectionState& s) {
        note([&] { wrongPinStates->push_back(s); });
    });
    auto other = ControlChannel::make(connection, queues);
    other->start({});
    other->sendPurpose(SessionPurpose::control, 2);
    ASSERT_TRUE(waitFor([&] { return isEnded(*wrongPinStates); }));

    std::lock_guard lock(mutex);
    EXPECT_TRUE(headers.empty());
    EXPECT_TRUE(serverControl.empty());
}

}  // namespace
}  // namespace ferrovel

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "FerrovelCore/Wire/InputFrames.h"
#include "FerrovelNet/Motion/MotionGates.h"
#include "FerrovelNet/Motion/ReliableAdmissionGate.h"
#include "FerrovelNet/Motion/MotionDatagramChannel.h"
#include "FerrovelNet/Motion/DatagramReplayWindow.h"
#include "FerrovelNet/Motion/MotionKeys.h"
#include "FerrovelNet/Motion/ReliableFastDatagram.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Network/Network.h"
#include "testsupport/Condition.h"
#include "testsupport/LossyUdpRelay.h"

namespace ferrovel {
namespace {

using namespace std::chrono_literals;

// The shared lossy relay: drops, duplicates and delays datagrams by a fixed schedule.
using LossyRelay = testsupport::LossyUdpRelay;

// The receiving Mac's motion listener: every datagram of the one inbound flow
// is handed to `onDatagram` on the receive queue.
struct LossyLink : ::testing::Test {
    // Destroyed first (in the destructor), so no callback runs once the fixture starts going away.
    std::unique_ptr<platform::LiveDispatchQueueFactory> queueFactory =
        std::make_unique<platform::LiveDispatchQueueFactory>(2);
    platform::LiveDispatchQueueFactory& queues = *queueFactory;
    std::shared_ptr<platform::LiveNetwork> network = platform::LiveNetwork::make({std::make_shared<platform::InProcessServiceDirectory>(), nullptr, 1});
    std::shared_ptr<platform::DispatchQueue> receiveQueue =
        queues.makeQueue("app.ferrovel.motion.listen.test");
    std::shared_ptr<platform::UdpListener> listener;
    std::vector<std::shared_ptr<platform::UdpFlow>> inbound;
    std::function<void(const Bytes&)> onDatagram;
    testsupport::Condition condition;
    size_t arrivals = 0;  // guarded by condition.mutex()

    // Keys of one agreement: the sender offered, the receiver accepted.
    SessionKeyNegotiation::Completion sender;
    SessionKeyNegotiation::Acceptance receiver;

    LossyLink() {
        auto offer = SessionKeyNegotiation::makeOffer();
        receiver = SessionKeyNegotiation::accept(offer.message.as<control::SessionKeyOffer>()->ephPublicKey);
        sender = SessionKeyNegotiation::complete(
            offer.privateKey, receiver.message.as<control::SessionKeyAccept>()->ephPublicKey);
    }
    ~LossyLink() override {
        if (listener)
            listener->cancel();
        queueFactory.reset();
    }

    uint16_t listen() {
        listener = network->makeUdpListener(platform::NetworkParameters::udp(), 0);
        listener->setNewFlowHandler([this](std::shared_ptr<platform::UdpFlow> flow) {
            inbound.push_back(flow);
            flow->start(receiveQueue);
            read(flow);
        });
        listener->start(receiveQueue);
        return *listener->port();
    }
    void read(const std::shared_ptr<platform::UdpFlow>& flow) {
        std::weak_ptr<platform::UdpFlow> weak = flow;
        flow->receiveMessage([this, weak](std::vector<uint8_t> datagram, std::error_code error) {
            if (error)
                return;
            if (onDatagram)
                onDatagram(datagram);
            condition.change([&] { ++arrivals; });
            if (auto f = weak.lock())
                read(f);
        });
    }
    bool waitForArrivals(size_t count, std::chrono::milliseconds timeout = 10s) {
        return condition.waitFor([&] { return arrivals >= count; }, timeout);
    }
    template <typename Predicate>
    bool waitFor(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
        return condition.waitFor(predicate, timeout);
    }
    std::shared_ptr<MotionDatagramChannel> dialRelay(uint16_t port) {
        auto channel = MotionDatagramChannel::make(
            *network, platform::NetworkEndpoint::hostPort("127.0.0.1", port), false, "primary", queues);
        channel->start({});
        return channel;
    }
    // Sends while keeping the receiver's backlog short: waits for what the relay
    // sent on to arrive.
    void pace(const LossyRelay& relay, size_t sent) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (relay.handled() < sent && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        waitForArrivals(relay.forwarded());
    }
};

Bytes motionPlaintext(uint32_t epoch, uint64_t sequence) {
    MotionFrame frame{epoch, sequence, 0, static_cast<int64_t>(sequence) * 256, 0, sequence, Bytes(40, 6)};
    Bytes out{SealedDatagramKind::motion};
    auto body = frame.encode();
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST_F(LossyLink, MotionSurvivesLossReorderingAndDuplicatesAndIsNeverAppliedTwice) {
    constexpr uint64_t count = 1100;
    const uint16_t port = listen();
    // Datagram 0 (sequence 1) is held until the end: by then it is more than 1024
    // behind.
    LossyRelay relay(port, [](size_t i) {
        if (i == 0)
            return LossyRelay::Action::holdToEnd;
        switch (i % 10) {
            case 3:
                return LossyRelay::Action::drop;
            case 5:
                return LossyRelay::Action::duplicate;
            case 7:
                return LossyRelay::Action::delayTwo;
            default:
                return LossyRelay::Action::forward;
        }
    });

    const MotionOpener opener{receiver.keys};
    DatagramReplayWindow window;
    MotionSequenceGate gate;
    std::set<uint64_t> admitted;
    std::vector<uint64_t> applied;
    size_t openFailures = 0, replays = 0, admittedTwice = 0;
    onDatagram = [&](const Bytes& datagram) {
        MotionOpener::Opened opened;
        try {
            opened = opener.open(datagram);
        } catch (const MotionCryptoError&) {
            ++openFailures;
            return;
        }
        if (!window.admit(opened.epoch, opened.sequence)) {
            ++replays;
            return;
        }
        if (!admitted.insert(opened.sequence).second)
            ++admittedTwice;
        const auto frame = MotionFrame::decode(ByteView(opened.plaintext).subspan(1));
        EXPECT_EQ(frame.sequence, opened.sequence);
        if (gate.accept(frame.epoch, frame.sequence))
            applied.push_back(frame.sequence);
    };

    auto channel = dialRelay(relay.port());
    const MotionSealer sealer{sender.keys};
    const MotionSealer wrongDirection{receiver.keys};  // the receiver's own send key
    size_t sent = 0;
    for (uint64_t s = 1; s <= count; ++s) {
        channel->send(sealer.seal(motionPlaintext(1, s), 1, s));
        ++sent;
        if (s % 100 == 0) {
            channel->send(wrongDirection.seal(motionPlaintext(1, 5000 + s), 1, 5000 + s));
            ++sent;
        }
        if (sent % 50 == 0)
            pace(relay, sent);
    }
    pace(relay, sent);
    relay.releaseHeld();
    ASSERT_TRUE(waitFor([&] { return relay.heldReleased(); }));
    ASSERT_TRUE(waitForArrivals(relay.forwarded()));

    receiveQueue->sync([] {});
    // What the schedule did to each datagram, in the order they were sent (the
    // wrong-key ones take relay slots too).
    std::set<uint64_t> dropped, duplicated, delayed;
    size_t wrongArrivals = 0;
    size_t index = 0;
    auto fate = [](size_t i) { return i == 0 ? -1 : static_cast<int>(i % 10); };
    for (uint64_t s = 1; s <= count; ++s) {
        const int f = fate(index++);
        if (f == 3)
            dropped.insert(s);
        if (f == 5)
            duplicated.insert(s);
        if (f == 7)
            delayed.insert(s);
        if (s % 100 == 0) {
            const int w = fate(index++);
            wrongArrivals += w == 3 ? 0 : w == 5 ? 2 : 1;
        }
    }
    EXPECT_EQ(openFailures, wrongArrivals);
    EXPECT_EQ(admittedTwice, 0u);
    EXPECT_EQ(admitted.count(1), 0u) << "sequence 1 arrived beyond the window and must be refused";
    for (uint64_t s = 2; s <= count; ++s)
        EXPECT_EQ(admitted.count(s), dropped.count(s) ? 0u : 1u) << s;
    EXPECT_EQ(replays, duplicated.size() + 1);
    for (size_t i = 1; i < applied.size(); ++i)
        ASSERT_LT(applied[i - 1], applied[i]);
    for (uint64_t s : delayed)
        EXPECT_EQ(std::count(applied.begin(), applied.end(), s), 0) << s;
}

TEST_F(LossyLink, ReliableInputMergesItsDatagramAndStreamCopiesInOrderOnce) {
    constexpr uint64_t count = 300;
    const uint16_t port = listen();
    LossyRelay relay(port, [](size_t i) {
        switch (i % 7) {
            case 1:
                return LossyRelay::Action::drop;
            case 2:
                return LossyRelay::Action::duplicate;
            case 4:
                return LossyRelay::Action::delayTwo;
            default:
                return LossyRelay::Action::forward;
        }
    });
    const MotionOpener opener{receiver.reliableFastKeys};
    DatagramReplayWindow window;
    ReliableAdmissionGate gate;
    gate.reset(1);
    std::vector<uint64_t> appliedSeqs;
    auto apply = [&](const std::vector<ReliableInputFrame>& frames) {
        for (const auto& f : frames)
            appliedSeqs.push_back(f.reliableSeq);
    };
    onDatagram = [&](const Bytes& datagram) {
        auto opened = opener.open(datagram);
        if (!window.admit(opened.epoch, opened.sequence))
            return;
        auto frame = ReliableFastDatagram::decode(opened.plaintext);
        apply(gate.admitCopy(frame.reliableSeq, frame));
    };

    auto channel = dialRelay(relay.port());
    const MotionSealer sealer{sender.reliableFastKeys};
    auto frameOf = [](uint64_t s) {
        return ReliableInputFrame{s, s * 10, 1, 0, 0, Bytes{7, static_cast<uint8_t>(s)}};
    };
    for (uint64_t s = 1; s <= count; ++s) {
        channel->send(sealer.seal(ReliableFastDatagram::encode(frameOf(s)), 1, s));
        if (s % 20 == 0) {
            pace(relay, s);
            // The TLS copies of this batch arrive after their datagrams, in order and
            // complete.
            receiveQueue->sync([&] {
                for (uint64_t t = s - 19; t <= s; ++t)
                    apply(gate.admit(t, frameOf(t)));
            });
        }
    }
    relay.releaseHeld();
    ASSERT_TRUE(waitFor([&] { return relay.heldReleased(); }));
    ASSERT_TRUE(waitForArrivals(relay.forwarded()));
    receiveQueue->sync([] {});

    std::vector<uint64_t> expected;
    for (uint64_t s = 1; s <= count; ++s)
        expected.push_back(s);
    EXPECT_EQ(appliedSeqs, expected);
    EXPECT_EQ(gate.nextExpected, count + 1);
}

}  // namespace
}  // namespace ferrovel

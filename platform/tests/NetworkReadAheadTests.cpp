// What peers that send faster than this Mac reads can make a live network hold: what its connections
// read ahead of their owners' receives is bounded for the whole network, not per connection, and a
// connection at the bound stops reading (its peer waits on TCP's window) rather than dropping bytes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iostream>
#include <map>

#include "NetworkTestSupport.h"
#include "platform/Network/Network.h"
#include "testsupport/ProcessResources.h"
#include "testsupport/Wait.h"

using namespace ferrovel::platform;
using namespace std::chrono_literals;
using ferrovel::testsupport::waitFor;

namespace {

// The byte at `offset` of peer `peer`'s stream: a piece dropped, repeated or swapped with another
// peer's shows.
uint8_t readAheadStreamByte(size_t peer, uint64_t offset) {
    return static_cast<uint8_t>(offset * 131 + offset / 4093 + peer * 29);
}

// A peer that sends its stream as fast as this Mac takes it, over a plain loopback socket of its own
// that never blocks the test.
class ReadAheadPeer {
public:
    ReadAheadPeer(size_t peer, uint16_t port, uint64_t length) : peer_(peer), length_(length) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        sockaddr_in local{};
        socklen_t size = sizeof local;
        if (fd_ >= 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) == 0)
            localPort_ = ntohs(local.sin_port);
    }
    ~ReadAheadPeer() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ReadAheadPeer(const ReadAheadPeer&) = delete;
    ReadAheadPeer& operator=(const ReadAheadPeer&) = delete;

    bool connected() const { return fd_ >= 0 && localPort_ != 0; }
    uint16_t localPort() const { return localPort_; }
    uint64_t written() const { return written_; }

    // Writes on, up to `upTo` bytes of the stream in all, as far as the socket takes without waiting.
    void writeOn(uint64_t upTo) {
        upTo = std::min(upTo, length_);
        uint8_t piece[16384];
        while (written_ < upTo) {
            const size_t count = static_cast<size_t>(std::min<uint64_t>(sizeof piece, upTo - written_));
            for (size_t i = 0; i < count; ++i)
                piece[i] = readAheadStreamByte(peer_, written_ + i);
            const ssize_t sent = ::send(fd_, piece, count, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent <= 0)
                return;  // the socket is full (EAGAIN) until this Mac reads
            written_ += static_cast<uint64_t>(sent);
        }
    }

private:
    int fd_ = -1;
    size_t peer_;
    uint64_t length_;
    uint16_t localPort_ = 0;
    uint64_t written_ = 0;
};

// What arrived on one accepted connection, checked against its peer's stream as it comes.
struct ReadAheadReceipt {
    std::mutex mutex;
    uint64_t delivered = 0;
    bool intact = true;
    bool failed = false;
};

struct NetworkReadAhead : ::testing::Test {
    static constexpr size_t peers = 64;
    static constexpr uint64_t largestReceive = 1 << 20;  // as the session's bulk and drive channels read
    // Each peer sends more than one connection ever reads ahead.
    static constexpr uint64_t streamLength = (5 << 20) / 4 + 1;

    std::shared_ptr<LiveNetwork> network =
        LiveNetwork::make({std::make_shared<InProcessServiceDirectory>(), nullptr, 2});
    LiveDispatchQueueFactory queues{2};
    std::shared_ptr<DispatchQueue> ownerQueue = queues.makeQueue("read-ahead owner");
    std::shared_ptr<Listener> listener;
    std::shared_ptr<nettest::Recorder<std::shared_ptr<Connection>>> accepted =
        std::make_shared<nettest::Recorder<std::shared_ptr<Connection>>>();
    uint16_t port = 0;

    void SetUp() override { listen(); }

    // Listens on the network, anew when a test made a network of its own.
    void listen() {
        if (listener)
            listener->cancel();
        NetworkParameters parameters = NetworkParameters::tcp(nullptr);
        parameters.localHost = "127.0.0.1";
        parameters.acceptLimits.maxUnfinished = 2 * peers;
        parameters.acceptLimits.maxUnfinishedPerAddress = 2 * peers;
        listener = network->makeListener(parameters, 0);
        listener->setNewConnectionHandler(
            [accepted = accepted, queue = ownerQueue](std::shared_ptr<Connection> c) {
                c->start(queue);
                accepted->add(c);
            });
        listener->start(ownerQueue);
        port = *listener->port();
    }

    void TearDown() override {
        listener->cancel();
        for (auto& connection : accepted->values())
            connection->cancel();
    }

    // One receive of at most `largestReceive` bytes on `connection`, checked into `receipt`; `done`
    // hears of it.
    static void receiveOnce(const std::shared_ptr<Connection>& connection, size_t peer,
                            const std::shared_ptr<ReadAheadReceipt>& receipt,
                            const std::shared_ptr<nettest::Recorder<size_t>>& done) {
        connection->receive(1, largestReceive,
                            [peer, receipt, done](NetworkBytes data, bool, std::error_code error) {
                                {
                                    std::lock_guard lock(receipt->mutex);
                                    for (size_t i = 0; i < data.size(); ++i)
                                        if (data[i] != readAheadStreamByte(peer, receipt->delivered + i))
                                            receipt->intact = false;
                                    receipt->delivered += data.size();
                                    receipt->failed = receipt->failed || static_cast<bool>(error);
                                }
                                done->add(data.size());
                            });
    }

    // Receives on `connection` until its peer's whole stream has come, `pump` run while it waits.
    static void drain(const std::shared_ptr<Connection>& connection, size_t peer,
                      const std::shared_ptr<ReadAheadReceipt>& receipt,
                      const std::shared_ptr<nettest::Recorder<size_t>>& done,
                      const std::function<void()>& pump) {
        for (;;) {
            const size_t before = done->size();
            receiveOnce(connection, peer, receipt, done);
            ASSERT_TRUE(waitFor([&] {
                pump();
                return done->size() > before;
            }));
            std::lock_guard lock(receipt->mutex);
            ASSERT_FALSE(receipt->failed);
            if (receipt->delivered == streamLength)
                return;
        }
    }
};

TEST_F(NetworkReadAhead, StalledOwnersHoldTheNetworksBoundInAllAndEveryByteArrivesOnceTheyRead) {
    const size_t bound = LiveNetwork::Options{}.readAheadBytes;
    ASSERT_LT(bound, peers * largestReceive) << "the test needs more peers than the bound holds read-aheads";
    const auto memoryBefore = ferrovel::testsupport::memorySize();

    std::vector<std::unique_ptr<ReadAheadPeer>> senders;
    for (size_t i = 0; i < peers; ++i) {
        senders.push_back(std::make_unique<ReadAheadPeer>(i, port, streamLength));
        ASSERT_TRUE(senders.back()->connected()) << "peer " << i;
        senders.back()->writeOn(1);
    }
    ASSERT_TRUE(accepted->waitForCount(peers));
    // Each accepted connection is its peer's, by the peer's port.
    std::map<uint16_t, size_t> peerOfPort;
    for (size_t i = 0; i < peers; ++i)
        peerOfPort[senders[i]->localPort()] = i;
    std::vector<std::shared_ptr<Connection>> connections(peers);
    for (const auto& connection : accepted->values()) {
        ASSERT_TRUE(waitFor([&] { return connection->remoteEndpoint().has_value(); }));
        connections[peerOfPort.at(connection->remoteEndpoint()->port)] = connection;
    }

    // Every owner takes the first byte, with room for a megabyte, and then stops reading for now.
    std::vector<std::shared_ptr<ReadAheadReceipt>> receipts;
    auto done = std::make_shared<nettest::Recorder<size_t>>();
    for (size_t i = 0; i < peers; ++i) {
        receipts.push_back(std::make_shared<ReadAheadReceipt>());
        receiveOnce(connections[i], i, receipts[i], done);
    }
    ASSERT_TRUE(done->waitForCount(peers));

    // What the network has read from its sockets and handed to no receive: what the peers wrote less
    // what was delivered and what still sits in either side's kernel queue.
    auto heldAhead = [&] {
        int64_t held = 0;
        for (size_t i = 0; i < peers; ++i) {
            std::lock_guard lock(receipts[i]->mutex);
            held += static_cast<int64_t>(senders[i]->written() - receipts[i]->delivered);
        }
        for (const auto& row : ferrovel::testsupport::ipv4TcpSockets())
            if (row.state == 1 && (row.localPort == port || row.remotePort == port))
                held -= static_cast<int64_t>(row.localPort == port ? row.receiveQueue : row.sendQueue);
        return held;
    };
    auto writeOn = [&] {
        for (auto& sender : senders)
            sender->writeOn(streamLength);
    };

    // The peers send on: the network reads ahead up to its bound, and no further.
    int64_t held = 0;
    const bool reachedBound = waitFor([&] {
        writeOn();
        held = heldAhead();
        return held == static_cast<int64_t>(bound);
    });
    const auto memoryAtBound = ferrovel::testsupport::memorySize();
    const uint64_t grown = memoryAtBound.data - std::min(memoryAtBound.data, memoryBefore.data);
    std::cout << "[ figures  ] " << peers << " stalled owners: read ahead " << held << " bytes, data size +"
              << grown << " bytes, resident +"
              << memoryAtBound.resident - std::min(memoryAtBound.resident, memoryBefore.resident)
              << " bytes\n";
    // The bound, each connection's own buffers and the copies a vector makes while it grows.
    EXPECT_LT(grown, 2 * bound + peers * (256u << 10)) << "data size grew by " << grown << " bytes";
    ASSERT_TRUE(reachedBound) << "read ahead in all: " << held << " bytes, the bound " << bound;

    // The owners read everything, one peer after another: each whole stream arrives intact, the bytes
    // the paused connections left to the kernel included.
    for (size_t i = 0; i < peers; ++i) {
        SCOPED_TRACE("peer " + std::to_string(i));
        drain(connections[i], i, receipts[i], done, writeOn);
        std::lock_guard lock(receipts[i]->mutex);
        EXPECT_TRUE(receipts[i]->intact);
    }
}

// Room a drained connection gives back goes to a connection that waited for it: with the bound
// spent by A, B reads nothing of what its peer sent until A's owner takes A's bytes; then B reads
// them ahead. (A bound below a direct read's size, so that A reads ahead until it is spent.)
TEST_F(NetworkReadAhead, RoomGivenBackGoesToTheConnectionThatWaitedForIt) {
    constexpr size_t bound = 48 << 10;
    network = LiveNetwork::make({std::make_shared<InProcessServiceDirectory>(), nullptr, 2, bound});
    listen();
    ReadAheadPeer peerA(0, port, 1 + bound), peerB(1, port, 1 + 20'000);
    ASSERT_TRUE(peerA.connected() && peerB.connected());
    peerA.writeOn(1);
    peerB.writeOn(1);
    ASSERT_TRUE(accepted->waitForCount(2));
    std::shared_ptr<Connection> a, b;
    for (const auto& connection : accepted->values()) {
        ASSERT_TRUE(waitFor([&] { return connection->remoteEndpoint().has_value(); }));
        (connection->remoteEndpoint()->port == peerA.localPort() ? a : b) = connection;
    }
    ASSERT_TRUE(a && b);
    auto receiptA = std::make_shared<ReadAheadReceipt>(), receiptB = std::make_shared<ReadAheadReceipt>();
    auto done = std::make_shared<nettest::Recorder<size_t>>();
    receiveOnce(a, 0, receiptA, done);
    receiveOnce(b, 1, receiptB, done);
    ASSERT_TRUE(done->waitForCount(2));

    // What the network holds read ahead, from the kernel's queues of both peers' sockets.
    auto heldAhead = [&] {
        int64_t held = static_cast<int64_t>(peerA.written() + peerB.written());
        {
            std::lock_guard lockA(receiptA->mutex);
            std::lock_guard lockB(receiptB->mutex);
            held -= static_cast<int64_t>(receiptA->delivered + receiptB->delivered);
        }
        for (const auto& row : ferrovel::testsupport::ipv4TcpSockets())
            if (row.state == 1 && (row.localPort == port || row.remotePort == port))
                held -= static_cast<int64_t>(row.localPort == port ? row.receiveQueue : row.sendQueue);
        return held;
    };
    int64_t held = 0;
    ASSERT_TRUE(waitFor([&] {
        peerA.writeOn(1 + bound);
        return peerA.written() == 1 + bound && (held = heldAhead()) == static_cast<int64_t>(bound);
    })) << "A read ahead "
        << held;
    ASSERT_TRUE(waitFor([&] {
        peerB.writeOn(1 + 20'000);
        return peerB.written() == 1 + 20'000;
    }));
    // B reads none of its peer's bytes while A holds the room: they all wait in B's socket.
    EXPECT_TRUE(waitFor([&] {
        for (const auto& row : ferrovel::testsupport::ipv4TcpSockets())
            if (row.state == 1 && row.localPort == port && row.remotePort == peerB.localPort())
                return row.receiveQueue == 20'000;
        return false;
    }));
    EXPECT_TRUE(waitFor([&] { return (held = heldAhead()) == static_cast<int64_t>(bound); })) << held;

    receiveOnce(a, 0, receiptA, done);
    ASSERT_TRUE(done->waitForCount(3));
    EXPECT_TRUE(waitFor([&] { return (held = heldAhead()) == 20'000; })) << "B read ahead " << held;
    receiveOnce(b, 1, receiptB, done);
    ASSERT_TRUE(done->waitForCount(4));
    std::lock_guard lockA(receiptA->mutex);
    std::lock_guard lockB(receiptB->mutex);
    EXPECT_EQ(receiptA->delivered, 1 + bound);
    EXPECT_EQ(receiptB->delivered, 1u + 20'000);
    EXPECT_TRUE(receiptA->intact && receiptB->intact);
}

}  // namespace

// The manager dialing a Mac that takes its pinned connections over TLS 1.3 on loopback and never
// answers, on the manual clock: the one-way pin it then suspects, and the unpair farewell.
#include <gtest/gtest.h>

#include <mutex>

#include "FerrovelNet/Channels/LengthPrefixCodec.h"
#include "FerrovelNet/tests/ManagerTestSupport.h"
#include "FerrovelNet/tests/PinnedLoopback.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Wait.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::second;

// A peer that reads each connection's purpose header and then nothing, keeping every connection.
class SilentPeer {
public:
    SilentPeer() {
        // The handler keeps each accepted connection by storing it, so the dialer sees an open
        // link on which nothing arrives. The header's purpose picks the list, and only control
        // connections count as dials.
        port_ = loopback.listen([this](const SessionPurposeHeader& header,
                                       std::shared_ptr<platform::Connection> connection,
                                       std::shared_ptr<platform::DispatchQueue>) {
            std::lock_guard lock(mutex_);
            if (header.purpose == SessionPurpose::control)
                controls_.push_back(std::move(connection));
            else
                others_.push_back(std::move(connection));
        });
    }
    // Shut down while mutex_ and both lists still exist: they are declared after loopback, so they
    // are destroyed before it, and the accept handler writes to them.
    ~SilentPeer() { loopback.shutDown(); }

    platform::NetworkEndpoint endpoint() const {
        return platform::NetworkEndpoint::hostPort("127.0.0.1", port_);
    }
    // Entries are never removed, so this is the number of control connections accepted so far,
    // closed ones included.
    size_t controlDials() {
        std::lock_guard lock(mutex_);
        return controls_.size();
    }
    // Throws for an index not yet accepted, so wait on controlDials() first.
    std::shared_ptr<platform::Connection> control(size_t index) {
        std::lock_guard lock(mutex_);
        return controls_.at(index);
    }

    nettest::PinnedLoopback loopback;

private:
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<std::shared_ptr<platform::Connection>> controls_, others_;
};

class ManagerLoopback : public ::testing::Test {
protected:
    SilentPeer peer;
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    std::shared_ptr<PeerSessionManager> manager;
    std::mutex mutex;
    std::vector<std::string> retired;

    void SetUp() override {
        managertest::ManagerStores stores;
        stores.pins->add(PinnedPeer{"machine-b", peer.loopback.tls().server.fingerprint, "Mac B"});
        manager = managertest::makeManager("machine-a", queues, peer.loopback.tls().network(), stores,
                                           peer.loopback.tls().client);
        manager->callbacks().onPeerSessionRetired.set([this](const std::string& key) {
            std::lock_guard lock(mutex);
            retired.push_back(key);
        });
    }
    // Sessions stop first and the queues run what that left behind. The second drain takes
    // whatever closing the loopback queued.
    void TearDown() override {
        for (auto& session : manager->registeredSessions())
            session->stop(false, false);
        queues->runUntilIdle();
        peer.loopback.shutDown();
        queues->runUntilIdle();
    }
    // The sockets work in real time but the manager's queues run only when pumped, so each poll
    // drains them before it asks the predicate. The manual clock does not move here.
    template <typename P>
    bool pumpUntil(P predicate) {
        return testsupport::waitFor([&] {
            queues->runUntilIdle();
            return predicate();
        });
    }
    size_t retiredCount() {
        std::lock_guard lock(mutex);
        return retired.size();
    }
};

TEST_F(ManagerLoopback, ThreeSilentDialsSuspectAOneWayPinAndHoldTheNextDialForTwoMinutes) {
    // False also when the manager has no such session, which is the case once it has been retired.
    auto established = [&] {
        auto session = manager->session("machine-b");
        return session &&
               session->withLock([](PeerSession::Core& core) { return core.sessionControlEstablished(); });
    };
    manager->connect("machine-b", peer.endpoint(), std::nullopt);
    for (size_t dial = 1; dial <= 3; ++dial) {
        // The count must equal the dial number exactly: an extra redial would make it overshoot
        // and fail the wait.
        ASSERT_TRUE(pumpUntil([&] { return established() && peer.controlDials() == dial; }))
            << "dial " << dial;
        // Checked with zero, one and then two silent losses behind it, so two are not yet enough
        // to suspect the peer.
        EXPECT_FALSE(manager->peerIsNotAnsweringOurDials("machine-b")) << "dial " << dial;
        // The peer says nothing: the link dies of silence...
        for (int elapsed = 0; elapsed < 15 && established(); ++elapsed) {
            // One second at a time, so the loop stops on the step that ends the link and does not
            // run on into the backoff.
            queues->advance(second);
            queues->runUntilIdle();
        }
        ASSERT_FALSE(established()) << "dial " << dial;
        // ...and the session redials after its backoff. Time moves only while no dial is in flight,
        // so every dial completes its real handshake.
        for (int elapsed = 0; elapsed < 30 && !established() && retiredCount() == 0; ++elapsed) {
            queues->advance(second);
            // The result is dropped because the loop's own condition decides. After the third loss
            // there is no new link, and the retirement ends the loop.
            pumpUntil([&] { return !manager->controlDialInFlight("machine-b"); });
        }
    }
    ASSERT_TRUE(pumpUntil([&] { return retiredCount() == 1; })) << "a suspected peer was redialed";
    EXPECT_EQ(peer.controlDials(), 3u);
    EXPECT_TRUE(manager->peerIsNotAnsweringOurDials("machine-b"));
    EXPECT_EQ(manager->troubleOutcome("machine-b"), OneWayPinDetector::Outcome::peerDoesNotHaveUsPaired);
    EXPECT_TRUE(manager->autoDialSuppressedByOneWayPin("machine-b"));
    // The hold began at or before this moment, so two minutes from here are enough to outlast it.
    queues->advance(120 * second);
    EXPECT_FALSE(manager->autoDialSuppressedByOneWayPin("machine-b"));
    // The count rises with the loss, not when the peer accepts a redial: three losses make 3,
    // though the peer saw one first dial and only two redials.
    EXPECT_EQ(manager->linkHealthSnapshot()["machine-b"].redials, 3u);
}

TEST_F(ManagerLoopback, APeerClosingTheControlConnectionIsALossBeforeTheLivenessWindow) {
    manager->connect("machine-b", peer.endpoint(), std::nullopt);
    // Both ends are awaited: this Mac can be connected before the peer's handler has stored the
    // connection that control(0) needs.
    ASSERT_TRUE(pumpUntil([&] {
        return manager->localStatus("machine-b") == PeerStatus::connected && peer.controlDials() == 1;
    }));
    auto session = manager->session("machine-b");
    ASSERT_TRUE(session);
    peer.control(0)->cancel();
    // No virtual time passes: only the close itself can end the link (as a clean end of stream or, when
    // the TLS layer reports it so, as a failed connection).
    EXPECT_TRUE(pumpUntil([&] {
        return !session->withLock([](PeerSession::Core& core) { return core.sessionControlEstablished(); });
    }));
    EXPECT_EQ(manager->linkHealthSnapshot()["machine-b"].redials, 1u) << "redialed before its backoff";
}

TEST_F(ManagerLoopback, UnpairSendsOneFramedUnpairAndRetiresTheSessionOnce) {
    manager->connect("machine-b", peer.endpoint(), std::nullopt);
    ASSERT_TRUE(pumpUntil([&] {
        return manager->localStatus("machine-b") == PeerStatus::connected && peer.controlDials() == 1;
    }));
    manager->unpairAndDisconnect("machine-b");
    ASSERT_TRUE(pumpUntil([&] { return retiredCount() == 1; }));
    // Gives a late timer the chance to retire the session a second time; the count has to stay at
    // 1.
    queues->advance(3 * second);
    queues->runUntilIdle();
    EXPECT_EQ(retiredCount(), 1u);
    EXPECT_EQ(manager->session("machine-b"), nullptr);

    // Everything the peer was sent after the purpose header, up to the close.
    std::mutex readMutex;
    Bytes received;
    bool ended = false;
    std::function<void()> readMore;
    auto control = peer.control(0);
    // Each delivery asks for the next one while readMutex is held, so this relies on receive
    // calling back later, not from inside the call. The lambdas hold the locals by reference,
    // hence the wait for ended below.
    readMore = [&] {
        control->receive(1, 65'536, [&](platform::NetworkBytes data, bool complete, std::error_code error) {
            std::lock_guard lock(readMutex);
            received.insert(received.end(), data.begin(), data.end());
            // An error or an empty delivery ends the reading too, so a close counts however it is
            // reported.
            if (complete || error || data.empty())
                ended = true;
            else
                readMore();
        });
    };
    readMore();
    // The manual queues are not pumped here, so the farewell must already have left the manager.
    ASSERT_TRUE(testsupport::waitFor([&] {
        std::lock_guard lock(readMutex);
        return ended;
    }));
    std::lock_guard lock(readMutex);
    int unpairs = 0;
    // Each pass takes one whole frame off the front of received, and the loop ends when none is
    // left. Other messages add 0 and an unpair adds 1, so a second farewell would give 2.
    while (auto payload = LengthPrefixCodec::parse(received, 4096))
        unpairs += std::holds_alternative<control::Unpair>(ControlMessage::decode(*payload).payload);
    EXPECT_EQ(unpairs, 1);
    EXPECT_TRUE(received.empty()) << "a partial frame was left";
}

}  // namespace
}  // namespace ferrovel

#pragma once
// Two Macs on loopback for the peer session tests: each has its own identity, pins the other, owns a
// recording session owner and a listener whose inbound acceptor reads each connection's purpose header;
// the connection is then adopted into the peer's session, as the manager does. Every queue comes from one
// ManualDispatchQueueFactory that the test pumps; the network's I/O thread only posts onto those queues.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelNet/Manager/InboundAcceptor.h"
#include "FerrovelNet/Session/PeerSession.h"
#include "FerrovelNet/tests/PeerSessionRecorders.h"
#include "FerrovelSecurityTransport/tests/SecurityHandshakeLoopback.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Network/Network.h"

namespace ferrovel::sessiontest {

struct Mac {
    explicit Mac(std::string id);
    std::string machineID;
    testing::TestIdentity identity;
    // What this Mac's listener presents (its main identity unless a test swaps in another key).
    testing::TestIdentity presented;
    std::shared_ptr<InMemoryPinStore> pins = std::make_shared<InMemoryPinStore>();
    std::shared_ptr<InMemoryPinStore> loginWindowPins = std::make_shared<InMemoryPinStore>();
    std::shared_ptr<RecordingOwner> owner;
    std::shared_ptr<platform::Listener> listener;
    std::shared_ptr<InboundAcceptor> acceptor;
    // Every connection the listener accepted, so teardown can wait for each to close.
    std::vector<std::shared_ptr<platform::Connection>> accepted;
    std::mutex acceptedMutex;

    uint16_t port() const;
};

class TwoMacHarness {
public:
    // Manual queues pumped by the test, or (live) queues on their own threads against each other.
    std::shared_ptr<platform::ManualDispatchQueueFactory> manual;
    std::shared_ptr<platform::LiveDispatchQueueFactory> live;
    std::shared_ptr<platform::DispatchQueueFactory> queues;
    std::shared_ptr<platform::LiveNetwork> network =
        platform::LiveNetwork::make({std::make_shared<platform::InProcessServiceDirectory>(), nullptr, 1});
    Mac a{"machine-a"};
    Mac b{"machine-b"};

    explicit TwoMacHarness(bool live = false);
    ~TwoMacHarness();

    void listen(Mac& mac);

    // An acceptor on the harness's queues. Its deadlines are far off: tests move the manual clock by many
    // seconds while a connection may still be in its handshake on the network thread.
    std::shared_ptr<InboundAcceptor> makeAcceptor(InboundAcceptor::Handlers handlers);

    // Keeps an accepted connection so teardown can wait for it to close.
    static void keep(Mac& mac, const std::shared_ptr<platform::Connection>& connection);

    // A pinned outbound session of `from` toward `to`'s listener, registered and started.
    std::shared_ptr<PeerSession> dial(Mac& from, Mac& to);

    // Pumps the queues until the predicate holds; false after the bounded wait.
    template <typename P>
    bool pumpUntil(P predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (manual)
                manual->runUntilIdle();
            if (predicate())
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    static PeerSession::Core snapshot(const std::shared_ptr<PeerSession>& session);

    void shutDown();

    static bool closed(const std::shared_ptr<platform::Connection>& connection);

    static std::vector<std::shared_ptr<platform::Connection>> acceptedOf(Mac& mac);

    bool allClosed();

private:
    void setUp(Mac& mac);

    // What the manager does with a connection whose purpose header was read: a pinned peer's
    // connection joins that peer's session (made when there is none), anything else is closed.
    void adopt(Mac& mac, const SessionPurposeHeader& header, std::shared_ptr<platform::Connection> connection,
               std::shared_ptr<platform::DispatchQueue> queue);
};

}  // namespace ferrovel::sessiontest

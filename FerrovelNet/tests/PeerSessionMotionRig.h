#pragma once
// Two peer sessions whose control channels run over fake connections, so a test reads every control
// message a session sends and hands it to the other session's handler; their motion listeners and
// send channels use the network the test chooses (real UDP on loopback, or fake flows). All queues
// are manual and pumped by the test.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    std::vector<ControlMessage> takeSent();
    PeerSession::Core core();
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
              std::string peerHost = "127.0.0.1");
    ~MotionRig();

    // Hands every message each side sent to the other, until neither sends more.
    void relay();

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

    void advance(uint64_t nanos);

    // Starts both sides' motion path setup and relays and steps time until both motion channels are
    // ready; false when they do not come up within the pump's bound.
    bool bringUpMotionPaths();

private:
    void setUp(MotionSide& side, const std::string& peerID, const std::string& peerHost);

    static void deliver(const ControlMessage& message, MotionSide& to, std::vector<ControlMessage>& received);
};

}  // namespace ferrovel::sessiontest

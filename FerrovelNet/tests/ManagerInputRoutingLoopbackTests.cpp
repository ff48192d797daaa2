// Two managers over real loopback TLS and UDP, Mac A driving Mac B: input routed on A's manager
// reaches B's effect sink whichever road carries it, and leaving B with a key and a button down
// leaves nothing held there. Queues are manual, so the input stream is paced in virtual time while
// the sockets run for real.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelNet/tests/ManagerDrivingLink.h"
#include "FerrovelNet/tests/PeerSessionInputEvents.h"
#include "testsupport/LossyUdpRelay.h"
#include "testsupport/TcpRelay.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::ms;

namespace input = sessiontest::input;
using Action = testsupport::LossyUdpRelay::Action;

enum class Road { cleanLoopback, lossyUdp, reliableOnlySlowed };

struct RoadCase {
    const char* name;
    Road road;
};

PeerSession::Core snapshot(const std::shared_ptr<PeerSession>& session) {
    return managertest::DrivingLink::snapshot(session);
}

// One datagram in four dropped, one in ten sent twice, and two held back behind the next two.
Action lossySchedule(size_t index) {
    if (index % 4 == 3)
        return Action::drop;
    if (index % 10 == 4)
        return Action::duplicate;
    if (index == 40 || index == 41)
        return Action::delayTwo;
    return Action::forward;
}

// Keys pressed and released, with clicks and scroll phases among them.
std::vector<Bytes> keysClicksAndScrolls() {
    std::vector<Bytes> script;
    for (uint8_t code = 1; code <= 12; ++code) {
        script.push_back(input::key(code, true));
        script.push_back(input::key(code, false));
        if (code % 3 == 0) {
            script.push_back(input::click(0, true));
            script.push_back(input::click(0, false));
        }
        if (code % 4 == 0) {
            script.push_back(input::scroll(true));
            script.push_back(input::scroll(false));
        }
    }
    return script;
}

void driveAcross(const RoadCase& row) {
    // The relays outlive the harness, so no flow or connection through them is cut while it shuts down.
    sessiontest::ScheduledUdp lossyUdp(lossySchedule);
    sessiontest::DroppedUdp droppedUdp;
    std::unique_ptr<testsupport::TcpRelay> reliableRelay;
    managertest::ManagerHarness h(false);
    auto& a = h.a();
    auto& b = h.b();
    b.sink->transitionFor = [](const Bytes& event) { return input::heldTransition(event); };
    if (row.road == Road::lossyUdp)
        a.network->routeUdp(lossyUdp.route());
    if (row.road == Road::reliableOnlySlowed) {
        a.network->routeUdp(droppedUdp.route());
        // The control connection goes straight to B; every later dial (the reliable-input
        // connection) through the relay.
        reliableRelay = std::make_unique<testsupport::TcpRelay>(b.port());
        a.network->routeTcp(
            [port = reliableRelay->port()](const platform::NetworkEndpoint&,
                                           size_t index) -> std::optional<platform::NetworkEndpoint> {
                if (index == 0)
                    return std::nullopt;
                return platform::NetworkEndpoint::hostPort("127.0.0.1", port);
            });
    }

    auto link = managertest::linkAndDrive(h, row.road != Road::reliableOnlySlowed);
    ASSERT_TRUE(link) << "the link did not come up driven";
    auto driving = link->driving;
    auto driven = link->driven;
    if (row.road == Road::reliableOnlySlowed)
        reliableRelay->setChunk(512, std::chrono::milliseconds(2));

    // 500 motion events a millisecond apart, with the keys, clicks and scrolls spread among them.
    auto script = keysClicksAndScrolls();
    constexpr size_t motionEvents = 500;
    size_t next = 0;
    // Virtual time runs far faster than the sockets, so after each key the test waits for A's reliable
    // road to take it, as a typist slower than the link would: motion sent after the key then carries
    // its number, and no key queue builds that would shed the motion waiting behind it.
    auto reliableRoadIdle = [&] {
        auto core = snapshot(driving);
        return core.outgoing.empty() && !core.reliableSendInFlight;
    };
    for (size_t m = 0; m < motionEvents; ++m) {
        if (next < script.size() && m % (motionEvents / script.size()) == 0) {
            a.manager->routeOutgoingInput(b.machineID, script[next++], false);
            ASSERT_TRUE(h.pumpUntil(reliableRoadIdle, std::chrono::seconds(10)));
        }
        a.manager->routeOutgoingInput(b.machineID, input::motion(2, 1), false);
        h.manual->advance(1 * ms);
    }
    while (next < script.size())
        a.manager->routeOutgoingInput(b.machineID, script[next++], false);
    // A leaves with a key and a button still down.
    const Bytes keyDown = input::key(40, true);
    const Bytes buttonDown = input::click(1, true);
    a.manager->routeOutgoingInput(b.machineID, keyDown, false);
    a.manager->routeOutgoingInput(b.machineID, buttonDown, true);
    h.manual->advance(20 * ms);  // past the last coalescing gap and fallback pause

    // Done when A holds nothing more, B has admitted every numbered frame A sent (a duplicate would
    // have been applied by then) and both are held on B.
    ASSERT_TRUE(h.pumpUntil(
        [&] {
            auto sent = snapshot(driving);
            auto received = snapshot(driven);
            return sent.outgoing.empty() && !sent.reliableSendInFlight && !sent.pendingFallbackEvent &&
                   received.reliableAdmissionGate.nextExpected == sent.reliableSendSeq + 1 &&
                   received.tracker.held[a.machineID].size() == 2;
        },
        std::chrono::seconds(30)));

    auto sent = snapshot(driving);
    std::vector<Bytes> expected = script;
    expected.push_back(keyDown);
    expected.push_back(buttonDown);
    std::vector<Bytes> nonMotion;
    size_t motionInjected = 0;
    int64_t largestDX = 0, largestDY = 0;
    {
        std::lock_guard lock(b.sink->mutex);
        for (auto& injected : b.sink->injected) {
            if (injected.motionEpoch != sent.motionEpoch)
                continue;
            // Motion only ever moves right and down here, so the largest totals are the latest.
            largestDX = std::max(largestDX, injected.cumulativeDX);
            largestDY = std::max(largestDY, injected.cumulativeDY);
            if (EventCodec::isCompactMotion(injected.event))
                ++motionInjected;
            else
                nonMotion.push_back(injected.event);
        }
    }
    // Keys, clicks and scrolls exactly once and in order among themselves; motion arrived, and B was
    // placed at A's totals. Over UDP a datagram B reads only after a later click has been applied is
    // dropped by the click fence (the click already placed the pointer at its totals, which include that
    // motion), and the virtual clock runs far ahead of the sockets, so on a loaded machine every motion
    // datagram can trail a click: there B must have taken motion in, not necessarily injected it. On the
    // reliable road motion and clicks share one ordered stream, so motion is injected.
    EXPECT_EQ(nonMotion, expected);
    if (row.road == Road::reliableOnlySlowed)
        EXPECT_GT(motionInjected, 0u);
    else
        EXPECT_TRUE(snapshot(driven).motionStats.recvLastLocalNanos.has_value()) << "no motion datagram reached B";
    EXPECT_GT(sent.cumulativeDX, 0);
    EXPECT_EQ(largestDX, sent.cumulativeDX);
    EXPECT_EQ(largestDY, sent.cumulativeDY);
    EXPECT_EQ(snapshot(driven).reliableAdmissionGate.bufferedCount(), 0u);
    if (row.road == Road::reliableOnlySlowed) {
        EXPECT_EQ(sent.motionStats.sentUDP, 0u);
        EXPECT_GT(sent.motionStats.udpFallback, 0u);
        EXPECT_GT(reliableRelay->forwardedBytes(), 0u);
    } else {
        EXPECT_GT(sent.motionStats.sentUDP, 0u);
    }

    // A leaves B: B releases the key and the button, once each, and holds nothing afterwards.
    a.manager->edge(b.machineID, ControlInput::edgeExit());
    ASSERT_TRUE(h.pumpUntil([&] {
        auto received = snapshot(driven);
        return !received.controlledBy && !snapshot(driving).controlOwnership.isRemote() &&
               b.sink->called("clearBeingControlled " + a.machineID);
    }));
    auto received = snapshot(driven);
    EXPECT_TRUE(received.tracker.held[a.machineID].empty());
    EXPECT_FALSE(received.tracker.scrollOpen.count(a.machineID));
    EXPECT_FALSE(received.dragGuard.buttonDown);
    std::lock_guard lock(b.sink->mutex);
    std::vector<ReleaseAction> released = b.sink->released;
    std::sort(released.begin(), released.end(),
              [](const ReleaseAction& x, const ReleaseAction& y) { return x.kind() < y.kind(); });
    EXPECT_EQ(released, (std::vector<ReleaseAction>{ReleaseAction::keyUp(40), ReleaseAction::buttonUp(1)}));
}

TEST(ManagerInputRoutingLoopback, RoutedInputReachesTheDrivenMacOnEveryRoadAndLeavingItHoldsNothing) {
    const RoadCase rows[] = {
        {"clean loopback", Road::cleanLoopback},
        {"UDP through a lossy relay", Road::lossyUdp},
        {"UDP lost, the reliable road slowed", Road::reliableOnlySlowed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        driveAcross(row);
    }
}

size_t keysInjected(sessiontest::RecordingSink& sink) {
    std::lock_guard lock(sink.mutex);
    return static_cast<size_t>(
        std::count_if(sink.injected.begin(), sink.injected.end(),
                      [](const auto& injected) { return !EventCodec::isCompactMotion(injected.event); }));
}

// Live queues: the input thread routes motion and keys without pause while the sessions' control
// queues flush held motion and the test's thread re-registers the peer three times, each time driving
// the new session once it is up. Routing ends at the last session, and leaving holds nothing on B.
TEST(ManagerInputRoutingThreads, RoutingGoesOnWhileMotionFlushesAndThePeerIsReRegistered) {
    managertest::ManagerHarness h(true);
    auto& a = h.a();
    auto& b = h.b();
    b.sink->transitionFor = [](const Bytes& event) { return input::heldTransition(event); };
    auto drivingAnew = [&] {
        bool up = testsupport::waitFor(
            [&] {
                return a.statusOf(b) == PeerStatus::inputReady && b.statusOf(a) == PeerStatus::inputReady;
            },
            std::chrono::milliseconds(15'000));
        if (!up)
            return false;
        a.manager->edge(b.machineID, ControlInput::edgeCross(Point{0, 0}));
        size_t before = keysInjected(*b.sink);
        // Driving, and B takes this session's keys.
        return testsupport::waitFor([&] {
            auto driven = b.manager->session(a.machineID);
            return driven && snapshot(driven).controlledBy == a.machineID &&
                   keysInjected(*b.sink) > before + 4;
        });
    };
    a.manager->connect(b.machineID, b.endpoint(), std::nullopt);
    std::atomic<bool> stop{false};
    std::atomic<size_t> routed{0};
    std::thread inputThread([&] {
        uint8_t code = 1;
        while (!stop.load()) {
            for (int m = 0; m < 3; ++m)
                a.manager->routeOutgoingInput(b.machineID, input::motion(2, 1), false);
            a.manager->routeOutgoingInput(b.machineID, input::key(code, true), false);
            a.manager->routeOutgoingInput(b.machineID, input::key(code, false), false);
            code = static_cast<uint8_t>(code % 60 + 1);
            ++routed;
            std::this_thread::yield();
        }
    });
    bool everyLinkDriven = drivingAnew();
    auto firstDriving = a.manager->session(b.machineID);
    for (int i = 0; i < 3 && everyLinkDriven; ++i) {
        a.manager->connect(b.machineID, b.endpoint(), std::nullopt);
        everyLinkDriven = drivingAnew();
    }
    stop = true;
    inputThread.join();
    ASSERT_TRUE(everyLinkDriven);
    EXPECT_GT(routed.load(), 0u);
    auto driving = a.manager->session(b.machineID);
    ASSERT_TRUE(driving);
    EXPECT_NE(driving, firstDriving) << "the peer was not re-registered";
    EXPECT_GT(snapshot(driving).motionStats.sentTCP, 0u);

    a.manager->edge(b.machineID, ControlInput::edgeExit());
    EXPECT_TRUE(testsupport::waitFor([&] {
        auto driven = b.manager->session(a.machineID);
        if (!driven)
            return false;
        auto core = snapshot(driven);
        return !core.controlledBy && core.tracker.held[a.machineID].empty();
    }));
    h.shutDown();
}

}  // namespace
}  // namespace ferrovel

// The manager's routing of forwarded input: one registry lookup per event and the event handed to
// the peer's session as it is, never waiting on a registration in progress; and the motion sums a
// stored acceleration curve cannot push past the 64-bit limits.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "FerrovelCore/Input/PointerAcceleration.h"
#include "FerrovelNet/Channels/ReliableInputChannel.h"
#include "FerrovelNet/tests/ManagerTestSupport.h"
#include "FerrovelNet/tests/PeerSessionInputEvents.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Condition.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::ms;

namespace input = sessiontest::input;
constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();

// A session of `peer` registered with the manager and driving it: control and reliable-input channels
// over fake connections, input ready, and control claimed through the manager's edge.
struct DrivenPeer {
    managertest::ChannelSession channel;
    std::shared_ptr<testsupport::FakeConnection> reliableConn =
        std::make_shared<testsupport::FakeConnection>();

    DrivenPeer(const std::shared_ptr<PeerSessionManager>& manager, const std::string& peer,
               platform::DispatchQueueFactory& queues)
        : channel(managertest::ChannelSession::make(manager, peer, 0)) {
        auto reliable = ReliableInputChannel::make(reliableConn, queues);
        reliable->start([](const ReliableInputFrame&) {});
        session()->withLock([&](PeerSession::Core& core) {
            core.reliable = reliable;
            core.link = LinkState::inputReady;
        });
        manager->edge(peer, ControlInput::edgeCross(Point{0, 0}));
    }
    const std::shared_ptr<PeerSession>& session() const { return channel.session; }
    PeerSession::Core core() const {
        return session()->withLock([](PeerSession::Core& core) { return core; });
    }
    // The events of the reliable frames this session wrote, oldest first; forgets them.
    std::vector<Bytes> takeSentEvents() {
        std::vector<Bytes> events;
        for (auto& frame : testing::takeSentReliableFrames(*reliableConn))
            events.push_back(frame.event);
        return events;
    }
};

struct ManagerInputRouting : ::testing::Test {
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    std::shared_ptr<PeerSessionManager> manager = managertest::makeManager("machine-a", queues);

    void TearDown() override {
        for (auto& session : manager->registeredSessions())
            session->stop(false, false);
        queues->runUntilIdle();
    }
};

TEST_F(ManagerInputRouting, EventsGoToTheSessionRegisteredNowAndNowhereWithoutOne) {
    DrivenPeer first(manager, "machine-b", *queues);
    ASSERT_TRUE(first.core().controlOwnership.isRemote());
    first.takeSentEvents();

    // No session under these IDs: nothing is sent anywhere, and nothing counts as gated.
    for (const std::string unknown : {"machine-z", "", "machine-b "}) {
        manager->routeOutgoingInput(unknown, input::key(1, true), true);
        manager->routeOutgoingInput(unknown, input::motion(4, 4), false);
    }
    queues->runUntilIdle();
    EXPECT_TRUE(first.takeSentEvents().empty());
    EXPECT_EQ(first.core().motionStats.sendGated, 0u);
    EXPECT_EQ(first.core().cumulativeDX, 0);

    manager->routeOutgoingInput("machine-b", input::key(1, true), false);
    queues->runUntilIdle();
    EXPECT_EQ(first.takeSentEvents(), std::vector<Bytes>{input::key(1, true)});

    // The peer's session is replaced between two events: the second reaches the new one only, though
    // the displaced one still drives and would send it.
    DrivenPeer second(manager, "machine-b", *queues);
    ASSERT_EQ(manager->session("machine-b"), second.session());
    ASSERT_TRUE(first.core().controlOwnership.isRemote());
    second.takeSentEvents();
    auto before = first.core();
    manager->routeOutgoingInput("machine-b", input::key(2, true), false);
    queues->runUntilIdle();
    EXPECT_EQ(second.takeSentEvents(), std::vector<Bytes>{input::key(2, true)});
    // Its first frame is still in flight, so anything routed to it would wait in its queue.
    auto after = first.core();
    EXPECT_TRUE(first.takeSentEvents().empty());
    EXPECT_EQ(after.outgoing.size(), before.outgoing.size());
    EXPECT_EQ(after.reliableSendSeq, before.reliableSendSeq);
    EXPECT_EQ(after.motionStats.sendGated, before.motionStats.sendGated);
    first.session()->stop(false, false);
}

TEST_F(ManagerInputRouting, ALookupDoesNotWaitForARegistrationInProgress) {
    DrivenPeer peer(manager, "machine-b", *queues);
    peer.takeSentEvents();
    // Another thread holds the life-cycle lock, as a registration or a retirement does meanwhile.
    testsupport::Condition condition;
    bool held = false;
    bool release = false;
    std::thread registrar([&] {
        std::lock_guard lifeCycle(manager->lifeCycleLock());
        condition.change([&] { held = true; });
        condition.waitFor([&] { return release; });
    });
    ASSERT_TRUE(condition.waitFor([&] { return held; }));
    auto routed = std::async(std::launch::async,
                             [&] { manager->routeOutgoingInput("machine-b", input::key(3, true), false); });
    bool finished = routed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    condition.change([&] { release = true; });
    registrar.join();
    routed.wait();
    EXPECT_TRUE(finished) << "routing waited for the life-cycle lock";
    queues->runUntilIdle();
    EXPECT_EQ(peer.takeSentEvents(), std::vector<Bytes>{input::key(3, true)});
}

// The acceleration gain comes from a curve in the settings; whatever it holds, the cumulative sums
// stay defined: a gain that is not finite counts as 1.0, and products and sums saturate.
TEST(ManagerMotionSumsFuzz, AStoredCurveOrALongStreamNeverOverflowsTheCumulativeSums) {
    struct Row {
        const char* name;
        double gain;     // what the stored curve answers for every sample after the first
        int32_t dx, dy;  // both events' raw deltas
        int64_t startX, startY;
        int64_t expectX, expectY;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Row rows[] = {
        {"NaN gain counts as 1", nan, 3, -3, 0, 0, 1536, -1536},
        {"+infinity gain counts as 1", inf, 3, -3, 0, 0, 1536, -1536},
        {"-infinity gain counts as 1", -inf, 3, -3, 0, 0, 1536, -1536},
        {"a gain of 1e300 saturates the product", 1e300, 3, -3, 0, 0, int64Max, int64Min},
        {"the largest raw deltas at 1e300", 1e300, std::numeric_limits<int32_t>::min(),
         std::numeric_limits<int32_t>::max(), 0, 0, int64Min, int64Max},
        {"sums at the limit stay there", 1.0, 1, -1, int64Max - 100, int64Min + 100, int64Max, int64Min},
        {"a sum at the limit comes back", 1.0, -1, 1, int64Max, int64Min, int64Max - 512, int64Min + 512},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto queues = std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
        auto manager = managertest::makeManager("machine-a", queues);
        auto curve = PointerAcceleration::Curve::disabled();
        curve.sensitivity = row.gain;  // acceleration off: the gain is the sensitivity
        manager->callbacks().readPointerCurve.set([curve] { return curve; });
        {
            DrivenPeer peer(manager, "machine-b", *queues);
            peer.session()->withLock([&](PeerSession::Core& core) {
                core.cumulativeDX = row.startX;
                core.cumulativeDY = row.startY;
                core.sentIntX = row.startX >> 8;
                core.sentIntY = row.startY >> 8;
            });
            manager->routeOutgoingInput("machine-b", input::motion(row.dx, row.dy), false);  // gain 1
            queues->advance(2 * ms);
            manager->routeOutgoingInput("machine-b", input::motion(row.dx, row.dy), false);  // the curve
            queues->runUntilIdle();
            auto core = peer.core();
            EXPECT_EQ(core.cumulativeDX, row.expectX);
            EXPECT_EQ(core.cumulativeDY, row.expectY);
            EXPECT_EQ(core.sentIntX, row.expectX >> 8);
            EXPECT_EQ(core.sentIntY, row.expectY >> 8);
            // The first event left on the reliable road at once, carrying the sums of that moment.
            auto frames = testing::takeSentReliableFrames(*peer.reliableConn);
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].event, input::motion(row.dx, row.dy));
        }
        for (auto& session : manager->registeredSessions())
            session->stop(false, false);
        queues->runUntilIdle();
    }
}

}  // namespace
}  // namespace ferrovel

#include <gtest/gtest.h>

#include <thread>

#include "FerrovelInput/Topology/DisplayTopology.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"
#include "platform/Dispatch/ManualDispatch.h"

using namespace ferrovel;
using platform::EventSystem;

namespace {

EventSystem::DisplayInfo display(uint32_t id, double x, double width,
                                 std::optional<EventSystem::DisplayMode> mode, bool active = true,
                                 uint32_t mirrors = 0) {
    return EventSystem::DisplayInfo{id, x, 0, width, 900, mode, mirrors, active};
}

struct TopologyFixture {
    std::shared_ptr<platform::SimulatedEventSystem> system = platform::SimulatedEventSystem::make();
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<CGDisplayTopology> topology = CGDisplayTopology::make(MachineID("mac-a"), queues, system);
    std::vector<Machine> seen;
    void observe() {
        topology->observe([this](const Machine& m) { seen.push_back(m); });
        seen.clear();
    }
};

}  // namespace

TEST(DisplayTopology, ReadsTheLiveConfiguration) {
    TopologyFixture f;
    f.system->setDisplays(
        {display(7, 0, 1440, EventSystem::DisplayMode{2880, 1440}), display(3, 1440, 1920, std::nullopt)});
    auto machine = f.topology->current();
    EXPECT_EQ(machine.id, MachineID("mac-a"));
    ASSERT_EQ(machine.displays.size(), 2u);
    EXPECT_EQ(machine.displays[0], (Display{DisplayID(7), Rect(0, 0, 1440, 900), 2.0}));
    EXPECT_EQ(machine.displays[1], (Display{DisplayID(3), Rect(1440, 0, 1920, 900), 1.0}));

    // A mode narrower than one point counts as no mode.
    f.system->setDisplays({display(7, 0, 1440, EventSystem::DisplayMode{2880, 0})});
    EXPECT_EQ(f.topology->current().displays.at(0).scale, 1.0);

    // No active display: the online ones that mirror nothing.
    f.system->setDisplays(
        {display(1, 0, 100, std::nullopt, false), display(2, 0, 100, std::nullopt, false, 1)});
    machine = f.topology->current();
    ASSERT_EQ(machine.displays.size(), 1u);
    EXPECT_EQ(machine.displays[0].id, DisplayID(1));

    f.system->setDisplays({});
    EXPECT_TRUE(f.topology->current().displays.empty());
}

TEST(DisplayTopology, ResolvesDisplayIDs) {
    EXPECT_EQ(resolveDisplayIDs({}, {1, 2, 3}, [](uint32_t id) { return id == 2; }),
              (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(resolveDisplayIDs({5}, {1, 2, 3}, [](uint32_t) { return false; }), std::vector<uint32_t>{5});
    EXPECT_TRUE(resolveDisplayIDs({}, {}, [](uint32_t) { return false; }).empty());
}

TEST(DisplayTopology, ABurstOfChangesNotifiesOnce150msAfterTheLast) {
    TopologyFixture f;
    f.topology->observe([&](const Machine& m) { f.seen.push_back(m); });
    ASSERT_EQ(f.seen.size(), 1u);  // called at once with the current machine
    f.seen.clear();
    f.system->setDisplays({display(1, 0, 100, std::nullopt)});  // begin, then end
    f.queues.advance(25'000'000);
    f.system->setDisplays({display(1, 0, 200, std::nullopt)});  // begin, then end
    EXPECT_EQ(f.topology->reconfigurationGeneration(), 4);
    f.queues.advance(149'000'000);
    EXPECT_TRUE(f.seen.empty());
    f.queues.advance(1'000'000);
    ASSERT_EQ(f.seen.size(), 1u);
    EXPECT_EQ(f.seen[0].displays.at(0).frame.width, 200);
    f.queues.advance(1'000'000'000);
    EXPECT_EQ(f.seen.size(), 1u);
}

TEST(DisplayTopology, WakeNoticesCountAndNotify) {
    TopologyFixture f;
    f.observe();
    f.system->workspaceNotificationCenter().post(platform::WorkspaceNotification::screensDidWake);
    EXPECT_EQ(f.topology->reconfigurationGeneration(), 1);
    f.queues.advance(150'000'000);
    EXPECT_EQ(f.seen.size(), 1u);
    f.system->workspaceNotificationCenter().post(platform::WorkspaceNotification::didWake);
    f.queues.advance(150'000'000);
    EXPECT_EQ(f.seen.size(), 2u);
}

TEST(DisplayTopology, StopSilencesEverythingAndIsSafeTwice) {
    TopologyFixture f;
    f.observe();
    f.system->setDisplays({display(1, 0, 100, std::nullopt)});
    f.topology->stop();
    f.topology->stop();
    f.system->setDisplays({display(1, 0, 300, std::nullopt)});
    f.system->workspaceNotificationCenter().post(platform::WorkspaceNotification::didWake);
    f.queues.advance(1'000'000'000);
    EXPECT_TRUE(f.seen.empty());
    EXPECT_EQ(f.system->workspaceNotificationCenter().observerCount(), 0u);
}

TEST(DisplayTopology, MockSignalsAsTold) {
    Machine a{MachineID("a"), {}};
    Machine b{MachineID("b"), {Display{DisplayID(1), Rect(0, 0, 10, 10), 1.0}}};
    MockDisplayTopology mock(a);
    std::vector<Machine> seen;
    mock.observe([&](const Machine& m) { seen.push_back(m); });
    EXPECT_TRUE(seen.empty());
    mock.simulate(b);
    EXPECT_EQ(seen, std::vector<Machine>{b});
    std::thread::id observerThread;
    mock.observe([&](const Machine&) { observerThread = std::this_thread::get_id(); });
    mock.simulateFromBackgroundQueue(a);
    EXPECT_NE(observerThread, std::thread::id());
    EXPECT_NE(observerThread, std::this_thread::get_id());
    mock.changeCurrentAndSignalWithoutDebouncedNotify(b);
    mock.changeCurrentWithoutAnySignal(a);
    EXPECT_EQ(mock.reconfigurationGeneration(), 3);
    EXPECT_EQ(mock.current(), a);
    mock.stop();
    mock.simulate(b);
    EXPECT_EQ(mock.stopCallCountForTesting, 1);
}

TEST(ScreenWakeBridge, CallsForEitherNameUntilStopped) {
    auto center = std::make_shared<platform::NotificationCenter>();
    int wakes = 0;
    {
        ScreenWakeBridge bridge(center, {"one", "two"}, [&] { ++wakes; });
        center->post("one");
        center->post("two");
        center->post("three");
        EXPECT_EQ(wakes, 2);
        bridge.stop();
        bridge.stop();
        center->post("one");
        EXPECT_EQ(wakes, 2);
        ScreenWakeBridge released(center, {"one"}, [&] { ++wakes; });
    }
    center->post("one");
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(center->observerCount(), 0u);
}

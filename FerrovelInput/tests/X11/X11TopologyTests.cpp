/*
 * Runs the live display topology against an Xvfb server and checks how monitor layouts, resizes
 * and removals reach it. A separate client connection rearranges the monitors, then a sync waits
 * until the event system has handled what the server announced, so the assertions need no polling.
 * Reconfiguration callbacks are collected under a mutex as pairs of display and flags, while the
 * topology's debounce runs on a manual queue that moves only when a test advances it.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "FerrovelInput/Topology/DisplayTopology.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/CoreGraphics/X11/tests/XvfbRandr.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using namespace ferrovel::x11test;
using platform::DisplayChangeFlags::beginConfiguration;

namespace {

// Large enough for every arrangement below: Xvfb only shrinks below its first size.
constexpr int serverWidth = 3840, serverHeight = 2160;

// The live topology over an X server's monitors, in virtual time; the server is reconfigured
// through a client of its own, as a display settings tool would.
class X11TopologyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!XvfbDisplay::available())
            GTEST_SKIP() << "Xvfb is not installed";
        if (auto started = XvfbDisplay::start(serverWidth, serverHeight))
            server.emplace(std::move(*started));
        ASSERT_TRUE(server);
        std::string failure;
        system = platform::X11EventSystem::open({server->name(), nullptr}, &failure);
        ASSERT_TRUE(system) << failure;
        settings = xcb_connect(server->name().c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(settings), 0);
        // These atoms name the two monitors, and their values come back as the display ids the
        // tests compare with.
        left = internAtom(settings, "FERROVEL_LEFT");
        right = internAtom(settings, "FERROVEL_RIGHT");
        callbackToken = system->registerReconfigurationCallback([this](uint32_t display, uint32_t flags) {
            std::lock_guard lock(mutex);
            calls.emplace_back(display, flags);
        });
    }
    // A skip or failed assertion can leave SetUp early, hence the null checks. The callback must
    // be removed here: mutex and calls are declared after system and so are destroyed before it,
    // and the lambda uses both.
    void TearDown() override {
        if (topology)
            topology->stop();
        if (system)
            system->removeReconfigurationCallback(callbackToken);
        if (settings)
            xcb_disconnect(settings);
    }

    // Arranges the monitors and waits until the system has handled what the server announced.
    void arrange(const std::vector<MonitorSpec>& monitors, std::optional<size_t> primary = std::nullopt) {
        setMonitors(settings, monitors, primary);
        ASSERT_TRUE(system->sync());
    }
    // Empties the list as it returns it, so a test can discard the calls of its setup and then see
    // just what its next step caused.
    std::vector<std::pair<uint32_t, uint32_t>> takeCalls() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }

    std::optional<XvfbDisplay> server;
    std::shared_ptr<platform::X11EventSystem> system;
    xcb_connection_t* settings = nullptr;
    xcb_atom_t left = 0, right = 0;
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<CGDisplayTopology> topology;
    uint64_t callbackToken = 0;
    std::mutex mutex;
    std::vector<std::pair<uint32_t, uint32_t>> calls;
};

TEST_F(X11TopologyTest, TwoMonitorsSideBySideBecomeTwoDisplaysWithTheirBounds) {
    arrange({{left, 0, 0, 960, 1080}, {right, 960, 0, 960, 1080}});
    topology = CGDisplayTopology::make(MachineID("mac-x"), queues, system);
    const auto machine = topology->current();
    ASSERT_EQ(machine.displays.size(), 2u);
    EXPECT_EQ(machine.displays[0], (Display{DisplayID(left), Rect(0, 0, 960, 1080), 1.0}));
    EXPECT_EQ(machine.displays[1], (Display{DisplayID(right), Rect(960, 0, 960, 1080), 1.0}));

    // The primary holds the origin (and RandR lists it first).
    arrange({{left, 0, 0, 960, 1080}, {right, 960, 0, 960, 1080}}, 1);
    // With the right monitor as primary, positions shift by its old x of 960: left goes from 0 to
    // -960 and right from 960 to 0. The map compares by id, independent of list order.
    std::map<uint32_t, Rect> frames;
    for (const auto& display : topology->current().displays)
        frames[display.id.raw] = display.frame;
    EXPECT_EQ(frames,
              (std::map<uint32_t, Rect>{{left, Rect(-960, 0, 960, 1080)}, {right, Rect(0, 0, 960, 1080)}}));
}

TEST_F(X11TopologyTest, AResizeGivesBeginThenEndAndOneDebouncedNotification) {
    arrange({{left, 0, 0, 960, 1080}, {right, 960, 0, 960, 1080}});
    topology = CGDisplayTopology::make(MachineID("mac-x"), queues, system);
    std::vector<Machine> seen;
    topology->observe([&](const Machine& m) { seen.push_back(m); });
    // Observing delivers the current machine at once; that first call is cleared so that seen
    // holds later changes only.
    ASSERT_EQ(seen.size(), 1u);
    seen.clear();
    takeCalls();
    const auto generation = topology->reconfigurationGeneration();

    arrange({{left, 0, 0, 960, 1080}, {right, 960, 0, 1280, 1080}});
    const auto changes = takeCalls();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0], (std::pair<uint32_t, uint32_t>{right, beginConfiguration}));
    EXPECT_EQ(changes[1].first, right);
    EXPECT_EQ(changes[1].second & beginConfiguration, 0u);
    EXPECT_NE(changes[1].second & platform::DisplayChangeFlags::setMode, 0u);
    // The generation rises once for the begin call and once for the end call.
    EXPECT_EQ(topology->reconfigurationGeneration(), generation + 2);

    // The reader thread only posted; the notice comes 150 ms after the last signal, once.
    queues.advance(CGDisplayTopology::debounceNanos - 1'000'000);
    // One millisecond before the debounce is over nothing may have arrived; the next advance lands
    // exactly on it.
    EXPECT_TRUE(seen.empty());
    queues.advance(1'000'000);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].displays.at(1).frame, Rect(960, 0, 1280, 1080));
    // A further virtual second shows that no second notice was queued.
    queues.advance(1'000'000'000);
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(X11TopologyTest, DeletingADefinedMonitorThenAResizeRemovesItsDisplay) {
    arrange({{left, 0, 0, 960, 1080}, {right, 960, 0, 960, 1080}});
    takeCalls();
    deleteMonitor(settings, left);
    ASSERT_TRUE(system->sync());
    EXPECT_TRUE(takeCalls().empty()) << "defining monitors is announced by nothing";
    // The resize is what the server announces, and handling it is when the missing left monitor is
    // noticed; right gets no call.
    resize(settings);
    ASSERT_TRUE(system->sync());
    EXPECT_EQ(takeCalls(), (std::vector<std::pair<uint32_t, uint32_t>>{
                               {left, beginConfiguration}, {left, platform::DisplayChangeFlags::removed}}));
    EXPECT_EQ(system->activeDisplayList(), std::vector<uint32_t>{right});
}

}  // namespace

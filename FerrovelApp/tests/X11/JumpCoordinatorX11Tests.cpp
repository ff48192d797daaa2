// The jump coordinator asking the real edge-crossing driver for a jump between two X servers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/JumpCoordinator/JumpCoordinator.h"
#include "FerrovelApp/tests/X11/EdgeCrossingRig.h"
#include "platform/Dispatch/ManualDispatch.h"

using namespace ferrovel;
using namespace ferrovel::x11test;

namespace {

// These are virtual key codes, not X keycodes. The test passes them to the rig as they are and
// converts them through evdev codes before comparing them with what B's window received.
constexpr uint16_t jumpKeyH = 4, keyI = 34, backslash = 42, controlKey = 59, optionKey = 58;

class QuietSwitcher final : public JumpSwitcherPanelControlling {
public:
    int shows = 0;
    void show(std::vector<JumpSwitcherPeer>, std::string) override { ++shows; }
    // Calls onDismiss before returning, so whoever hides the panel is called back while still
    // inside its own hide call.
    void hide() override {
        if (onDismiss)
            onDismiss();
    }
};

class JumpCoordinatorX11 : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp at once, leaving coordinator null, which the reset in
        // TearDown accepts.
        if (!XvfbDisplay::available())
            GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_TRUE(rig.start(EdgeCrossingRig::crossingConfig())) << rig.failure;
        rig.arrange();

        const std::string self = rig.macs->harness.a.machineID, b = rig.macs->harness.b.machineID;
        // The closures below hold the driver weakly, so the coordinator does not keep it alive.
        // Each call locks it afresh and answers with no placement or a refused jump once it is
        // gone.
        std::weak_ptr<EdgeCrossingDriver> driver = rig.driver;
        JumpCoordinator::Dependencies d;
        d.selfMachineID = [self] { return self; };
        d.selfDisplayName = [] { return std::string("Mac A"); };
        d.pairedPeers = [b] { return std::vector<PinnedPeer>{{b, TLSFingerprint{{1}}, "Mac B"}}; };
        d.displayName = [](const PinnedPeer& peer) { return peer.deviceName; };
        // B is the one paired peer and counts as both connected and online, so the hotkey has a
        // single candidate and no need to ask which.
        d.isConnected = [b](const std::string& id) { return id == b; };
        d.isOnline = [b](const std::string& id) { return id == b; };
        d.isInputSharingPaused = [] { return false; };
        // The layout the driver was arranged with.
        d.composedPlacement = [driver]() -> std::optional<LayoutPlacement> {
            auto live = driver.lock();
            if (!live)
                return std::nullopt;
            return live->withState([](EdgeCrossingDriver::State& s) { return s.composed; });
        };
        d.reconfigureMesh = [] {};
        d.requestJump = [driver](const std::string& id) {
            auto live = driver.lock();
            // No landing point is passed with the jump; the test expects the pointer at the centre
            // of B's screen.
            return live && live->jump(id, std::nullopt);
        };
        // With no wake token and no wake endpoint, waking a peer cannot stand in for the jump.
        d.wake = [](const PinnedPeer&) { return std::optional<WakeAttemptToken>(); };
        d.isWakeCoolingDown = [](const std::string&) { return false; };
        d.hasWakeEndpoint = [](const PinnedPeer&) { return false; };
        d.connect = [](const std::string&) {};
        // Scheduled work waits on the manual queue until the test calls runUntilIdle, so the state
        // changes happen at a known point.
        d.schedule = JumpCoordinator::scheduleOn(queues->mainQueue());
        d.queues = queues;
        d.jumpHotkeyDisplay = [] { return std::string("⌃⌥J"); };
        d.forceSwitcher = [] { return false; };
        d.isBeingControlled = [] { return false; };
        d.releaseControlFromPeer = [] {};
        d.forwardJumpSelection = [](const std::string&, const std::string&) { return false; };
        d.onStateChange = [this](const JumpCoordinator::State& s) { states.push_back(s); };
        coordinator = std::make_unique<JumpCoordinator>(std::move(d), switcher);
    }
    // The coordinator goes first, while the states vector its callback writes to, the queues and
    // the rig still exist.
    void TearDown() override { coordinator.reset(); }

    EdgeCrossingRig rig;
    // The coordinator's main queue runs on the test's thread.
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>();
    std::shared_ptr<QuietSwitcher> switcher = std::make_shared<QuietSwitcher>();
    std::vector<JumpCoordinator::State> states;
    std::unique_ptr<JumpCoordinator> coordinator;
};

TEST_F(JumpCoordinatorX11, TheHotkeyJumpsToBsCentreTypingLandsThereAndTheReturnComboBringsItHome) {
    rig.systemA->warpCursor({200, 200});
    // The warp takes effect in the X server, so the test waits until the probe reads the new
    // position before it jumps.
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.probeA->pointer() == std::pair<int, int>{200, 200}; }));
    coordinator->toggleSwitcher(JumpCoordinator::SwitcherOrigin::local());
    queues->runUntilIdle();
    EXPECT_EQ(switcher->shows, 0) << "B is the one Mac to go to";
    EXPECT_EQ(coordinator->state(), JumpCoordinator::State::idle());
    // An ASSERT, because the next line indexes the vector and must not run on an empty one.
    ASSERT_EQ(states.size(), 2u) << "jumping, then idle once the driver took the jump";
    EXPECT_EQ(states[0], JumpCoordinator::State::jumping(rig.macs->harness.b.machineID, "Mac B"));

    ASSERT_FALSE(rig.pointerHome());
    ASSERT_TRUE(testsupport::waitFor([&] {
        return rig.probeB->pointer() ==
               std::pair<int, int>{EdgeCrossingRig::widthB / 2, EdgeCrossingRig::heightB / 2};
    })) << rig.probeB->pointer().first
        << "," << rig.probeB->pointer().second;
    // The pointer's arrival on B does not prove that A's grab is in place. Keys typed before the
    // grab could reach A's window and break the zero count below.
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.systemA->isGrabbed(); }));

    rig.appA->reset();
    rig.appB->reset();
    rig.type({jumpKeyH, keyI});
    // Each key's press comes before its release, so once two releases have been counted both
    // presses are recorded and the list can be compared exactly.
    ASSERT_TRUE(rig.appB->waitFor([](auto& counts) { return counts[XCB_KEY_RELEASE] >= 2; }));
    // Both lookups are dereferenced unchecked, so pass only keys that the two maps know.
    auto xKey = [](uint16_t key) {
        return *platform::KeyCodeMap::xKeycodeForEvdev(*platform::KeyCodeMap::evdevForVirtualKey(key));
    };
    EXPECT_EQ(rig.appB->pressedKeycodes(), (std::vector<uint8_t>{xKey(jumpKeyH), xKey(keyI)}));
    EXPECT_EQ(rig.appA->count(XCB_KEY_PRESS), 0u) << "A's window saw nothing";

    rig.appB->reset();
    // The modifiers go down before backslash and come up after it, so the combination is complete
    // at the moment backslash is pressed.
    rig.hardwareA->key(controlKey, true);
    rig.hardwareA->key(optionKey, true);
    rig.hardwareA->key(backslash, true);
    rig.hardwareA->key(backslash, false);
    rig.hardwareA->key(optionKey, false);
    rig.hardwareA->key(controlKey, false);
    rig.hardwareA->roundTrip();
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.pointerHome(); }));
    // Waited for separately, since the pointer being home does not show that A's input is let
    // through again.
    ASSERT_TRUE(testsupport::waitFor([&] { return !rig.sinkA->isSwallowing(); }));
    // Control and Option may reach B before backslash completes the combination, so only backslash
    // is ruled out here.
    for (auto code : rig.appB->pressedKeycodes())
        EXPECT_NE(code, xKey(backslash)) << "B got the Return key";
    // Control and Option can still be held on A when control comes home. Any press B received
    // needs its release there too, or the key would stay down.
    EXPECT_TRUE(testsupport::waitFor([&] { return !rig.probeB->anythingDown(); }))
        << "a key stayed down on B";
}

}  // namespace

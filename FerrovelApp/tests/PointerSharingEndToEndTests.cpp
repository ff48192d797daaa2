// Two app models over loopback TLS, each on an in-process event system: the pointer pushed at A's
// shared edge crosses to B, what is typed and clicked on A lands on B, the hotkeys bring control home,
// and the driver is rebuilt, reset or left alone as the mesh changes.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "FerrovelApp/JumpCoordinator/JumpCoordinator.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/PointerSharing/EdgeCrossingDriver.h"
#include "FerrovelApp/PointerSharing/RemoteControlSink.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/tests/EdgePushes.h"
#include "FerrovelApp/tests/RemoteControlSinkFixture.h"
#include "FerrovelApp/tests/TwoModelsOverLoopback.h"
#include "FerrovelSecurityTransport/TXTRecord/DiscoveryTXT.h"

using namespace ferrovel;
using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;

namespace {

constexpr uint64_t controlFlag = platform::InputEventFlags::control;

// The keys and buttons still down after the events, by name ("k4", "b0").
std::set<std::string> stillHeldAfter(const std::vector<InputEvent>& events) {
    std::map<std::string, int> downs;
    for (const InputEvent& e : events) {
        const std::string key = "k" + std::to_string(e.integerField(InputEventField::keyboardKeycode));
        switch (e.type()) {
            case InputEventType::keyDown:
                downs[key] = 1;
                break;
            case InputEventType::keyUp:
                downs[key] = 0;
                break;
            case InputEventType::leftMouseDown:
                downs["b0"] = 1;
                break;
            case InputEventType::leftMouseUp:
                downs["b0"] = 0;
                break;
            case InputEventType::rightMouseDown:
                downs["b1"] = 1;
                break;
            case InputEventType::rightMouseUp:
                downs["b1"] = 0;
                break;
            default:
                break;
        }
    }
    std::set<std::string> held;
    for (const auto& [name, down] : downs)
        if (down)
            held.insert(name);
    return held;
}

struct PointerSharingEndToEnd : modeltest::TwoModelsOverLoopback {
    PointerSharingEndToEnd() {
        giveOneScreen(testA, "UUID-A");
        giveOneScreen(testB, "UUID-B");
        // Keys a Linux keyboard can press: control with backslash returns, control with j jumps.
        testA.defaults->set(SettingsKey::controlHotkey,
                            HotkeyCombo{HotkeyCombo::Modifiers::control, "\\"}.encoded());
        testA.defaults->set(SettingsKey::jumpHotkey,
                            HotkeyCombo{HotkeyCombo::Modifiers::control, "j"}.encoded());
    }
    // Both linked and their drivers route over planes that agree on where each Mac is. Each seats a
    // new peer on a side of its own until the arrangement they exchange settles it, and a push made
    // before that can cross at an edge that is gone a moment later.
    void linkAndArrange() {
        makeModels();
        ASSERT_TRUE(linked());
        ASSERT_TRUE(pumpUntil([&] { return modeltest::planesAgree(*a, "m-a", *b, "m-b"); }))
            << "the two planes agree";
    }
    // Pushes at A's edge towards B until B is driven from A; the dwell keeps the first pushes home. The
    // hand never draws back: the first crossing must hold.
    void crossToB() {
        const std::optional<modeltest::EdgePush> push = modeltest::edgePushTowards(*a, "m-b");
        ASSERT_TRUE(push);
        testA.events->injectHardwareEvent(modeltest::edgePushEvent(modeltest::EdgePush{push->at, 0, 0}));
        ASSERT_TRUE(pumpUntil([&] {
            if (b->beingDrivenByMachineID() == "m-a" && a->remoteSink()->activePeer() == "m-b")
                return true;
            testA.events->injectHardwareEvent(modeltest::edgePushEvent(*push));
            return false;
        })) << "the push crossed after the dwell; A routes over a plane: "
            << modeltest::routesOverAPlane(*a)
            << ", A's status of B: " << ::testing::PrintToString(a->peerStatuses())
            << ", B driven by: " << b->beingDrivenByMachineID().value_or("none")
            << ", A drives: " << a->remoteSink()->activePeer().value_or("none")
            << ", A's engine: " << a->edgeDriver()->withState([](EdgeCrossingDriver::State& s) {
                   return s.engine
                              ? s.engine->router().active().raw + " suppressed=" +
                                    std::to_string(s.engine->isCrossSuppressedUntilRetreat()) +
                                    " notAccepting=" + std::to_string(s.peersNotAcceptingControl.size()) +
                                    " confirm=" +
                                    std::to_string(s.engine->confirmationDeadlineNanos().has_value())
                              : std::string("none");
               });
    }
    bool home() {
        return pumpUntil(
            [&] { return !b->beingDrivenByMachineID() && a->remoteSink()->activePeer() != "m-b"; });
    }
};

}  // namespace

TEST_F(PointerSharingEndToEnd,
       APushAtTheSharedEdgeDrivesBAndTheReturnHotkeyBringsControlHomeWithNothingHeld) {
    linkAndArrange();
    crossToB();
    testB.events->clearDelivered();
    testA.events->clearDelivered();

    const Point at = a->remoteSink()->parkedPoint().value_or(Point{500, 400});
    testA.events->injectHardwareEvent(sinktest::keyEvent(InputEventType::keyDown, 4));
    testA.events->injectHardwareEvent(sinktest::keyEvent(InputEventType::keyUp, 4));
    testA.events->injectHardwareEvent(sinktest::mouseEvent(InputEventType::leftMouseDown, at.x, at.y));
    testA.events->injectHardwareEvent(sinktest::mouseEvent(InputEventType::leftMouseUp, at.x, at.y));
    testA.events->injectHardwareEvent(sinktest::keyEvent(InputEventType::keyDown, 5));
    // Held while control goes home: B must not keep it down.
    testA.events->injectHardwareEvent(sinktest::keyEvent(InputEventType::keyDown, 6));
    const std::vector<std::string> typed{"10 k4", "11 k4", "1 b0", "2 b0", "10 k5"};
    ASSERT_TRUE(pumpUntil([&] {
        const auto seen = sinktest::keysAndButtons(testB.events->delivered());
        return seen.size() >= typed.size() + 1;
    })) << ::testing::PrintToString(sinktest::keysAndButtons(testB.events->delivered()));
    std::vector<std::string> seen = sinktest::keysAndButtons(testB.events->delivered());
    seen.resize(typed.size());
    EXPECT_EQ(seen, typed) << "in the order typed";
    EXPECT_TRUE(sinktest::keysAndButtons(testA.events->delivered()).empty())
        << "nothing typed for B lands on A";
    EXPECT_EQ(a->remoteSink()->activePeer(), "m-b") << "the crossing held";

    testA.events->injectHardwareEvent(sinktest::keyEvent(InputEventType::keyDown, 42, controlFlag));
    ASSERT_TRUE(home()) << "the Return hotkey";
    EXPECT_TRUE(pumpUntil([&] { return stillHeldAfter(testB.events->delivered()).empty(); }))
        << ::testing::PrintToString(sinktest::keysAndButtons(testB.events->delivered()));
    EXPECT_FALSE(a->remoteSink()->isSwallowing());
}

TEST_F(PointerSharingEndToEnd, TheJumpHotkeyWhileDrivingOpensTheSwitcherOnTheDrivenMac) {
    linkAndArrange();
    crossToB();
    // B's switcher has one Mac to go to, the one driving it, so choosing it ends that control there.
    testA.events->injectHardwareEvent(sinktest::keyEvent(InputEventType::keyDown, 38, controlFlag));
    EXPECT_TRUE(home());
    EXPECT_EQ(a->jumpCoordinator()->state(), JumpCoordinator::State::idle()) << "nothing opened on A";
}

TEST_F(PointerSharingEndToEnd, TheDriverIsResetOnceWhenNoLiveMacIsLeftAndNotRebuiltWhilePaused) {
    linkAndArrange();
    const auto mark = [&] {
        a->edgeDriver()->withState(
            [](EdgeCrossingDriver::State& s) { s.peerNames[MachineID("marker")] = "x"; });
    };
    const auto marked = [&] {
        return a->edgeDriver()->withState(
            [](EdgeCrossingDriver::State& s) { return s.peerNames.count(MachineID("marker")) == 1; });
    };

    // The same mesh again leaves the driver alone.
    mark();
    a->reconcileMeshEdges();
    EXPECT_TRUE(marked());

    // Sharing paused: the driver forgets its plane and a reconcile does not rebuild it.
    a->changeInputSharingPaused(true);
    pump();
    EXPECT_FALSE(modeltest::routesOverAPlane(*a));
    a->reconcileMeshEdges();
    EXPECT_FALSE(modeltest::routesOverAPlane(*a));
    a->changeInputSharingPaused(false);
    EXPECT_TRUE(modeltest::routesOverAPlane(*a)) << "resuming rebuilds from the live mesh";

    // B goes away and stays away: one reset, and a second reconcile finds nothing configured.
    networkA->setHidden(DiscoveryTXT::serviceInstanceName("m-b"), true);
    b->sessionManager()->disconnect("m-a");
    ASSERT_TRUE(pumpUntil([&] { return !modeltest::routesOverAPlane(*a); }));
    mark();
    a->reconcileMeshEdges();
    EXPECT_TRUE(marked()) << "no second reset";
}

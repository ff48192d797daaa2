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
#include "FerrovelApp/tests/RemoteControlSinkFixture.h"
#include "FerrovelApp/tests/TwoModelsOverLoopback.h"
#include "FerrovelSecurityTransport/TXTRecord/DiscoveryTXT.h"

using namespace ferrovel;
using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;

namespace {

constexpr uint64_t controlFlag = platform::InputEventFlags::control;

bool routesOverAPlane(const PairingViewModel& model) {
    const auto driver = model.edgeDriver();
    return driver && driver->withState([](EdgeCrossingDriver::State& s) { return s.engine.has_value(); });
}

// The plane is composed from the peer's placement as it arrives: the first one may not seat the peer yet.
bool routesOverAPlaneHolding(const PairingViewModel& model, const std::string& peer) {
    const auto driver = model.edgeDriver();
    return driver && driver->withState([&](EdgeCrossingDriver::State& s) {
        return s.engine && s.engine->router().placement().machines.count(MachineID(peer)) == 1 &&
               s.engine->router().placement().machines.count(s.selfID) == 1;
    });
}

// Where the peer sits from this Mac in the plane its driver routes over; none without such a plane.
std::optional<Point> peerOffsetIn(const PairingViewModel& model, const std::string& peer) {
    if (!routesOverAPlaneHolding(model, peer))
        return std::nullopt;
    return model.edgeDriver()->withState([&](EdgeCrossingDriver::State& s) {
        const LayoutPlacement& plane = s.engine->router().placement();
        const auto offset = [&](const MachineID& id) {
            const auto found = plane.offsets.find(id);
            return found == plane.offsets.end() ? Point{} : found->second;
        };
        const Point self = offset(s.selfID);
        const Point other = offset(MachineID(peer));
        return std::optional<Point>(Point{other.x - self.x, other.y - self.y});
    });
}

// Where on A's screen a push reaches B, and which way, from the plane A's driver was built with.
struct EdgePush {
    Point at;
    double dx = 0;
    double dy = 0;
};
std::optional<EdgePush> edgePushTowards(const PairingViewModel& model, const std::string& peer) {
    return model.edgeDriver()->withState([&](EdgeCrossingDriver::State& s) -> std::optional<EdgePush> {
        if (!s.engine)
            return std::nullopt;
        const LayoutPlacement& plane = s.engine->router().placement();
        if (!plane.machines.count(s.selfID) || !plane.machines.count(MachineID(peer)))
            return std::nullopt;
        const auto frame = [&](const MachineID& id) {
            const Rect local = plane.machines.at(id).localUnion();
            const auto offset = plane.offsets.find(id);
            const Point o = offset == plane.offsets.end() ? Point{} : offset->second;
            return Rect(local.minX() + o.x, local.minY() + o.y, local.width, local.height);
        };
        const Rect self = frame(s.selfID);
        const Rect other = frame(MachineID(peer));
        const double midY = (std::max(self.minY(), other.minY()) + std::min(self.maxY(), other.maxY())) / 2;
        const double midX = (std::max(self.minX(), other.minX()) + std::min(self.maxX(), other.maxX())) / 2;
        if (other.minX() >= self.maxX() - 1)
            return EdgePush{{self.maxX() - 1, midY}, 8, 0};
        if (other.maxX() <= self.minX() + 1)
            return EdgePush{{self.minX(), midY}, -8, 0};
        if (other.minY() >= self.maxY() - 1)
            return EdgePush{{midX, self.maxY() - 1}, 0, 8};
        return EdgePush{{midX, self.minY()}, 0, -8};
    });
}

InputEvent edgePushEvent(const EdgePush& push) {
    InputEvent e(InputEventType::mouseMoved);
    e.setLocation({push.at.x, push.at.y});
    e.setIntegerField(InputEventField::mouseDeltaX, static_cast<int64_t>(push.dx));
    e.setIntegerField(InputEventField::mouseDeltaY, static_cast<int64_t>(push.dy));
    return e;
}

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
        ASSERT_TRUE(pumpUntil([&] {
            const std::optional<Point> bFromA = peerOffsetIn(*a, "m-b");
            const std::optional<Point> aFromB = peerOffsetIn(*b, "m-a");
            return bFromA && aFromB && bFromA->x == -aFromB->x && bFromA->y == -aFromB->y;
        })) << "the two planes agree";
    }
    // Pushes at A's edge towards B until B is driven from A; the dwell keeps the first pushes home. The
    // hand never draws back: the first crossing must hold.
    void crossToB() {
        const std::optional<EdgePush> push = edgePushTowards(*a, "m-b");
        ASSERT_TRUE(push);
        testA.events->injectHardwareEvent(edgePushEvent(EdgePush{push->at, 0, 0}));
        ASSERT_TRUE(pumpUntil([&] {
            if (b->beingDrivenByMachineID() == "m-a" && a->remoteSink()->activePeer() == "m-b")
                return true;
            testA.events->injectHardwareEvent(edgePushEvent(*push));
            return false;
        })) << "the push crossed after the dwell; A routes over a plane: "
            << routesOverAPlane(*a) << ", A's status of B: " << ::testing::PrintToString(a->peerStatuses())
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
    EXPECT_FALSE(routesOverAPlane(*a));
    a->reconcileMeshEdges();
    EXPECT_FALSE(routesOverAPlane(*a));
    a->changeInputSharingPaused(false);
    EXPECT_TRUE(routesOverAPlane(*a)) << "resuming rebuilds from the live mesh";

    // B goes away and stays away: one reset, and a second reconcile finds nothing configured.
    networkA->setHidden(DiscoveryTXT::serviceInstanceName("m-b"), true);
    b->sessionManager()->disconnect("m-a");
    ASSERT_TRUE(pumpUntil([&] { return !routesOverAPlane(*a); }));
    mark();
    a->reconcileMeshEdges();
    EXPECT_TRUE(marked()) << "no second reset";
}

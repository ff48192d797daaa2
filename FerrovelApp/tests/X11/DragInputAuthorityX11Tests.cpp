// The drag input authority between two X servers: a committed claim makes A's sink drive B over the
// live session with A's button still held, and the one physical release on A reaches B once.
#include <gtest/gtest.h>

#include "FerrovelApp/DragGestureOwner/DragInputAuthority.h"
#include "FerrovelApp/tests/X11/EdgeCrossingRig.h"

using namespace ferrovel;
using namespace ferrovel::x11test;

namespace {

class DragInputAuthorityX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!XvfbDisplay::available())
            GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_TRUE(rig.start(EdgeCrossingRig::crossingConfig())) << rig.failure;
        rig.arrange();
    }
    void TearDown() override {
        if (rig.hardwareA) {
            rig.hardwareA->button(1, false);
            rig.hardwareA->roundTrip();
        }
    }
    // The session manager's drag verbs, over A's live session of B.
    PeerSessionDragPeerControl::Perform sessionPerform() {
        std::weak_ptr<PeerSession> weak = rig.macs->dialer;
        return [weak](const PeerSessionDragPeerControl::Verb& verb) {
            using Kind = PeerSessionDragPeerControl::Verb::Kind;
            const auto session = weak.lock();
            const bool claim = verb.kind == Kind::claim || verb.kind == Kind::claimForGesture;
            if (!session)
                return !claim;
            if (claim)
                session->applyControlInput(ControlInput::edgeCross(verb.entry), false,
                                           ControlFeedOrigin::nativeDragHandoff());
            else
                session->applyControlInput(ControlInput::edgeExit(), false,
                                           ControlFeedOrigin::nativeDragHandoff());
            return !claim ||
                   session->withLock([](PeerSession::Core& c) { return c.controlOwnership.isRemote(); });
        };
    }
    EdgeCrossingRig rig;
};

TEST_F(DragInputAuthorityX11, ACommittedClaimDrivesBAndTheHardwareReleaseReachesItAsOneMouseUp) {
    const std::string b = rig.macs->harness.b.machineID;
    const DragSessionID gesture{9, 1};
    auto claimer = std::make_shared<PeerSessionDragPeerControl>(sessionPerform());
    auto authority = std::make_shared<RemoteControlDragInputAuthority>(
        std::make_shared<RemoteControlSinkDragEffectApplier>(rig.sinkA, claimer),
        DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord), claimer);
    // The drag owner's part: the physical release of the drag goes to the authority on A's main queue.
    std::weak_ptr<RemoteControlDragInputAuthority> weak = authority;
    rig.sinkA->setOnDragPhysicalMouseUp([weak, gesture, main = rig.mainA] {
        main->async([weak, gesture] {
            if (auto a = weak.lock())
                a->routeMouseUp(gesture, 1);
        });
    });

    // A drag in progress on A: the pointer well inside A, the primary button held by A's hardware. No
    // window of A's takes the press's implicit grab (on a Mac the seam capture has ended the source's
    // drag by now).
    rig.appA.reset();
    rig.systemA->warpCursor({600, 300});
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.probeA->pointer() == std::pair<int, int>{600, 300}; }));
    rig.hardwareA->button(1, true);
    rig.hardwareA->roundTrip();
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.systemA->buttonIsDown(0); }));

    std::atomic<bool> arrived{false};
    rig.macs->sinkB->setOnControlArrived([&](const std::string&, Point) { arrived = true; });
    authority->commitControl(MachineID(b), {0, 300}, gesture, 1, false);
    ASSERT_EQ(authority->committedGestureID(), gesture);
    ASSERT_TRUE(testsupport::waitFor([&] { return arrived.load(); })) << "B never saw the claim";
    EXPECT_EQ(rig.sinkA->activePeer(), b);
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.systemA->isGrabbed(); }))
        << "A's input is not held for B with the button down";
    EXPECT_TRUE(rig.systemA->buttonIsDown(0)) << "the primary button is left intact on A";
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.probeB->pointer() == std::pair<int, int>{0, 300}; }));
    rig.hardwareA->moveBy(40, 0);
    rig.hardwareA->roundTrip();
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.probeB->pointer().first >= 40; }))
        << "A's hardware does not drive B";

    // On B the drag holds the button as the ghost drag's press would, through B's injector.
    rig.macs->send(*platform::InputEvent::makeMouseEvent(platform::InputEventType::leftMouseDown, {0, 0}, 0));
    ASSERT_TRUE(rig.appB->waitFor([](auto& counts) { return counts[XCB_BUTTON_PRESS] >= 1; }));
    rig.appB->reset();

    rig.hardwareA->button(1, false);
    rig.hardwareA->roundTrip();
    ASSERT_TRUE(rig.appB->waitFor([](auto& counts) { return counts[XCB_BUTTON_RELEASE] >= 1; }))
        << "the release never reached B";
    // Nothing further arrives: the same release is routed once.
    rig.mainA->sync([] {});
    authority->routeMouseUp(gesture, 1);
    rig.hardwareA->moveBy(5, 0);
    rig.hardwareA->roundTrip();
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.probeB->pointer().first >= 45; }));
    EXPECT_EQ(rig.appB->count(XCB_BUTTON_RELEASE), 1u);
    EXPECT_EQ(rig.appB->pressedButtons(), std::vector<uint8_t>{}) << "no press was added on B";

    EXPECT_TRUE(authority->releaseCommittedDrag(gesture, {600, 300}));
    claimer->releaseKeepingBulkTransfers(b);
    EXPECT_TRUE(testsupport::waitFor([&] { return !rig.systemA->isGrabbed(); }));
    EXPECT_TRUE(testsupport::waitFor([&] {
        return !rig.probeA->anythingDown() && !rig.probeB->anythingDown();
    })) << "a button stayed down";
    rig.sinkA->setOnDragPhysicalMouseUp(nullptr);
}

}  // namespace

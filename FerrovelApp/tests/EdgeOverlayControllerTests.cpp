/*
 * Checks where the edge peek is placed, how it fades and when it goes away, with recording panels
 * and a hand-driven clock. A showing puts the one panel on a screen's edge and, unless it is
 * persistent, arms a dismissal 550 ms later; the dismissal or a call to hidePeek() starts a fade,
 * and the panel is ordered out when the fade ends. Time moves only through queues.advance(), so
 * the tests can stop one millisecond before a step and then take it. The last test sends signals
 * through the bridge from another thread and runs them on the main queue.
 */
#include <gtest/gtest.h>

#include <thread>

#include "FerrovelApp/EdgeOverlays/EdgeOverlayController.h"
#include "FerrovelApp/tests/RecordingOverlayPanel.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::ms;

// Two screens stand side by side, meeting at x 1440, and the first in the list is the primary. The
// controller is declared last, so the fixture lets go of it before the queues, screens and panel
// log it was built with.
class EdgeOverlayControllerTest : public ::testing::Test {
protected:
    EdgeOverlayControllerTest() {
        screens->list = {Rect(0, 0, 1440, 900), Rect(1440, 0, 1920, 1080)};
        controller = EdgeOverlayController::make({queues.mainQueue(), screens, panels.maker()});
    }
    EdgeOverlayController::Peek peek() const { return controller->peek(); }

    platform::ManualDispatchQueueFactory queues;
    // Shared with the controller, so a test can change the list after the controller has been
    // made.
    std::shared_ptr<FixedOverlayScreens> screens = std::make_shared<FixedOverlayScreens>();
    RecordingOverlayPanels panels;
    std::shared_ptr<EdgeOverlayController> controller;
};

// The peek is a strip 44 thick along the whole edge. On the primary the right strip starts at 1440
// - 44 = 1396 and the bottom one at 900 - 44 = 856; on the second screen the bottom one starts at
// 1080 - 44 = 1036. A point at x 1440 already belongs to the second screen, as a screen's far edge
// is not part of it.
TEST_F(EdgeOverlayControllerTest, ThePeekGoesOnTheScreenOfThePointElseThePrimaryAlongItsEdge) {
    struct Case {
        const char* what;
        OverlayEdge edge;
        Point at;
        Rect frame;
    };
    const Case cases[] = {
        {"top of the primary", OverlayEdge::top, {700, 0}, Rect(0, 0, 1440, 44)},
        {"bottom of the primary", OverlayEdge::bottom, {700, 899}, Rect(0, 856, 1440, 44)},
        {"right of the primary", OverlayEdge::right, {1439, 400}, Rect(1396, 0, 44, 900)},
        {"left of the second screen", OverlayEdge::left, {1440, 400}, Rect(1440, 0, 44, 1080)},
        {"bottom of the second screen", OverlayEdge::bottom, {2000, 1079}, Rect(1440, 1036, 1920, 44)},
        {"a point on no screen: the primary", OverlayEdge::right, {5000, 5000}, Rect(1396, 0, 44, 900)},
        {"past the primary's far edge", OverlayEdge::right, {1000, 950}, Rect(1396, 0, 44, 900)},
    };
    // The controller is kept across the cases, so from the second one on a visible panel is moved
    // to another edge or screen.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        controller->showPeek(c.edge, false, c.at);
        EXPECT_EQ(peek().frame, c.frame);
        EXPECT_EQ(panels.log->frames.back(), c.frame) << "the panel is moved there";
        EXPECT_EQ(panels.log->properties.value("edge").toString().toStdString(),
                  EdgeOverlayController::edgeName(c.edge));
        EXPECT_TRUE(peek().visible);
    }
    EXPECT_EQ(panels.made, 1) << "one panel, kept";
}

// The list is emptied after the controller was made, which shows that the screens are looked up at
// each showing. No dismissal may be armed either, as there is nothing to dismiss.
TEST_F(EdgeOverlayControllerTest, WithNoScreensNothingIsShownOrMade) {
    screens->list.clear();
    controller->showPeek(OverlayEdge::left, false, {10, 10});
    controller->hidePeek(0.4);
    queues.advance(2'000 * ms);
    EXPECT_EQ(panels.made, 0);
    EXPECT_FALSE(peek().visible);
    EXPECT_FALSE(peek().dismissPending);
}

// The maker's failure is remembered: the second showing does not ask again, and hiding must cope
// with having no panel.
TEST_F(EdgeOverlayControllerTest, APanelThatCannotBeMadeIsAskedForOnceAndNothingShows) {
    int asked = 0;
    auto without = EdgeOverlayController::make({queues.mainQueue(), screens, [&] {
                                                    ++asked;
                                                    return std::unique_ptr<OverlayPanel>();
                                                }});
    without->showPeek(OverlayEdge::left, false, {0, 10});
    without->showPeek(OverlayEdge::left, false, {0, 10});
    without->hidePeek(0.22);
    queues.advance(2'000 * ms);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(without->peek().visible);
}

// A hidden panel is set to clear at once, brought to the front and then faded in over 160 ms; in
// another order it could flash at its old level. Moves are logged in frames and not in events, so
// the second showing leaves a single entry here.
TEST_F(EdgeOverlayControllerTest, AHiddenPeekFadesInFromClearAndAShownOneOnlyMoves) {
    controller->showPeek(OverlayEdge::right, false, {1439, 10});
    EXPECT_EQ(panels.log->events, (std::vector<std::string>{"level 0 over 0", "front", "level 1 over 160"}));
    panels.log->events.clear();
    controller->showPeek(OverlayEdge::top, false, {10, 0});
    EXPECT_EQ(panels.log->events, (std::vector<std::string>{"level 1 over 160"})) << "no flash back to clear";
}

// The showings come at 0, 300 and 600 ms, so the dismissal is due at 600 + 550 = 1150 ms and not
// at 550 or 850. The fade then runs for 400 ms and the panel goes out at 1550 ms. opacity is the
// level being faded to, which is why it is 0 while visible is still true.
TEST_F(EdgeOverlayControllerTest, RepeatedShowingsKeepThePeekAndMoveItsDismissalToAfterTheLast) {
    controller->showPeek(OverlayEdge::right, false, {1439, 10});
    queues.advance(300 * ms);
    controller->showPeek(OverlayEdge::right, false, {1439, 20});
    queues.advance(300 * ms);
    controller->showPeek(OverlayEdge::right, false, {1439, 30});
    queues.advance(549 * ms);
    EXPECT_EQ(peek().opacity, 1) << "0.55 s after the last showing, not the first";
    EXPECT_TRUE(peek().dismissPending);
    queues.advance(1 * ms);
    EXPECT_EQ(peek().opacity, 0);
    EXPECT_EQ(peek().fadeSeconds, 0.4);
    EXPECT_FALSE(peek().dismissPending);
    EXPECT_TRUE(peek().visible) << "still fading";
    queues.advance(399 * ms);
    EXPECT_TRUE(peek().visible);
    queues.advance(1 * ms);
    EXPECT_FALSE(peek().visible) << "ordered out when the fade ends";
    EXPECT_EQ(panels.log->outs, 1);
}

TEST_F(EdgeOverlayControllerTest, APersistentPeekStaysUntilALaterOrdinaryShowingMakesItDismissible) {
    controller->showPeek(OverlayEdge::left, false, {0, 10});
    controller->showPeek(OverlayEdge::left, true, {0, 10});
    EXPECT_FALSE(peek().dismissPending) << "a persistent showing stops the pending dismissal";
    queues.advance(60'000 * ms);
    EXPECT_TRUE(peek().visible);
    EXPECT_EQ(peek().opacity, 1);
    controller->showPeek(OverlayEdge::left, false, {0, 10});
    // 550 ms until the dismissal plus 400 ms of fade.
    queues.advance(950 * ms);
    EXPECT_FALSE(peek().visible);
}

// Each fade leaves an order-out waiting for its end. The showing 200 ms into the second fade must
// make that one void, or the panel would vanish at 400 ms. The showings are persistent, so no
// dismissal of their own can hide the peek during the long waits.
TEST_F(EdgeOverlayControllerTest, HidingAHiddenPeekDoesNothingAndAShowDuringTheFadeKeepsIt) {
    controller->hidePeek(0.22);
    EXPECT_EQ(panels.made, 0) << "nothing made to hide";

    controller->showPeek(OverlayEdge::bottom, true, {10, 899});
    controller->hidePeek(0.4);
    queues.advance(400 * ms);
    ASSERT_FALSE(peek().visible);
    panels.log->events.clear();
    controller->hidePeek(0.22);
    queues.advance(1'000 * ms);
    EXPECT_TRUE(panels.log->events.empty()) << "the hidden panel is not touched";
    EXPECT_EQ(panels.log->outs, 1);

    controller->showPeek(OverlayEdge::bottom, true, {10, 899});
    controller->hidePeek(0.4);
    queues.advance(200 * ms);
    controller->showPeek(OverlayEdge::bottom, true, {10, 899});
    queues.advance(10'000 * ms);
    EXPECT_TRUE(peek().visible) << "the first fade's end leaves the peek shown again";
    EXPECT_EQ(peek().opacity, 1);
    EXPECT_EQ(panels.log->outs, 1);
}

TEST_F(EdgeOverlayControllerTest, TheBridgeHandsSignalsFromAnyThreadToTheMainQueueInOrder) {
    EdgeOverlayBridge bridge(controller, queues.mainQueue());
    std::thread tap([&] {
        bridge.showPeek(OverlayEdge::right, {1439, 10});
        bridge.hidePeek();
        bridge.showPeek(OverlayEdge::top, {10, 0});
    });
    // Joining first means all three signals are queued before anything is checked, and the panel
    // count is not read while the other thread runs.
    tap.join();
    EXPECT_EQ(panels.made, 0) << "nothing happens on the signalling thread";
    queues.runUntilIdle();
    EXPECT_EQ(peek().edge, OverlayEdge::top);
    EXPECT_EQ(peek().opacity, 1) << "the last signal wins";
    EXPECT_TRUE(peek().dismissPending);

    bridge.hidePeek();
    queues.runUntilIdle();
    EXPECT_FALSE(peek().dismissPending) << "the bridge's hide stops the dismissal";
    EXPECT_EQ(peek().fadeSeconds, 0.22);
    queues.advance(220 * ms);
    EXPECT_FALSE(peek().visible);
    // Goes well past the 550 ms at which the last showing's dismissal would have come.
    queues.advance(2'000 * ms);
    EXPECT_EQ(panels.log->outs, 1) << "no second hide from a dismissal left behind";

    // From here on peek() must not be called, as it reads through this pointer.
    controller.reset();
    bridge.showPeek(OverlayEdge::left, {0, 0});
    EXPECT_NO_FATAL_FAILURE(queues.runUntilIdle()) << "a signal after the controller is gone does nothing";
}

}  // namespace
}  // namespace ferrovel

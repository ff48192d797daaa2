/*
 * Checks the edge glow and the arrival ripple as they are really drawn: the tests load the QML
 * views and read back window flags, item geometry, opacity and pixels. Two clocks are at work. QML
 * animations run in real time and are waited for with qWaitFor, while the controller's own work
 * sits on a manual queue that moves when a test advances it.
 */
#include <gtest/gtest.h>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "FerrovelApp/ArrivalCue/ArrivalCue.h"
#include "FerrovelApp/ArrivalCue/RippleRings.h"
#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/EdgeOverlays/EdgeOverlayController.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "platform/Dispatch/ManualDispatch.h"

namespace ferrovel {
namespace {

class OverlayView : public ::testing::Test {
protected:
    OverlayView() { appearance.setMode(Appearance::Mode::light); }
    Appearance appearance{nullptr};
    // The harness is built from appearance, so appearance has to stay declared above it: members
    // are built in that order and destroyed in the reverse.
    ViewHarness harness{appearance};
    platform::ManualDispatchQueueFactory queues;
};

TEST_F(OverlayView, PanelsAreClickThroughToolWindowsAboveTheRestThatNeverTakeTheFocus) {
    for (const char* view : {"EdgePeekGlowView", "ArrivalRippleView"}) {
        SCOPED_TRACE(view);
        auto panel = QuickOverlayPanel::make(harness.engine(), view);
        ASSERT_TRUE(panel);
        const Qt::WindowFlags flags = panel->window()->flags();
        // The window type is a value spread over several bits, so it is masked out and compared
        // whole. testFlag(Qt::Tool) would also accept Qt::SplashScreen, whose bits include those
        // of Tool.
        EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
        for (const Qt::WindowType flag :
             {Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint, Qt::WindowDoesNotAcceptFocus,
              Qt::WindowTransparentForInput, Qt::NoDropShadowWindowHint})
            EXPECT_TRUE(flags.testFlag(flag)) << std::hex << flag;
        EXPECT_EQ(panel->window()->color(), QColor(Qt::transparent));
        EXPECT_FALSE(panel->isVisible()) << "made hidden";
    }
    EXPECT_FALSE(QuickOverlayPanel::make(harness.engine(), "NoSuchView")) << "a view that is not there";
}

TEST_F(OverlayView, ThePeekPanelSitsOnTheEdgeWithItsLineOnTheScreenEdge) {
    auto screens = std::make_shared<FixedOverlayScreens>();
    screens->list = {Rect(0, 0, 1440, 900)};
    QuickOverlayPanel* panel = nullptr;
    auto controller = EdgeOverlayController::make({queues.mainQueue(), screens, [&] {
                                                       auto made = QuickOverlayPanel::make(
                                                           harness.engine(), "EdgePeekGlowView");
                                                       // The move below gives the panel to the controller,
                                                       // so a plain pointer is kept for the test to look at
                                                       // it. It can be used while the controller keeps that
                                                       // panel.
                                                       panel = made.get();
                                                       return std::unique_ptr<OverlayPanel>(std::move(made));
                                                   }});
    struct Case {
        OverlayEdge edge;
        QRect window;
        QRectF line;  // in the panel
    };
    const Case cases[] = {
        {OverlayEdge::left, QRect(0, 0, 44, 900), QRectF(0, 0, 2, 900)},
        {OverlayEdge::right, QRect(1396, 0, 44, 900), QRectF(42, 0, 2, 900)},
        {OverlayEdge::top, QRect(0, 0, 1440, 44), QRectF(0, 0, 1440, 2)},
        {OverlayEdge::bottom, QRect(0, 856, 1440, 44), QRectF(0, 42, 1440, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(EdgeOverlayController::edgeName(c.edge));
        controller->showPeek(c.edge, true, {700, 450});
        ASSERT_TRUE(panel);
        EXPECT_EQ(panel->window()->geometry(), c.window);
        EXPECT_TRUE(panel->window()->isVisible());
        QQuickItem* line = panel->view()->findChild<QQuickItem*>("peekLine");
        ASSERT_TRUE(line);
        EXPECT_EQ(line->mapRectToScene(QRectF(0, 0, line->width(), line->height())), c.line);
        EXPECT_EQ(panel->view()->property("edge").toString().toStdString(),
                  EdgeOverlayController::edgeName(c.edge));
    }
    // The fade runs in the view: it reaches clear, and the panel goes once the controller's fade ends.
    controller->hidePeek(0.05);
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel->view()->opacity() == 0; }, 2000));
    // 0.05 s is 50,000,000 ns on the manual queue. The real time spent waiting for the view's fade
    // does not move this queue, so the controller hides the panel in this step.
    queues.advance(50'000'000);
    EXPECT_FALSE(panel->window()->isVisible());
}

TEST_F(OverlayView, TheBandIsStrongestJustInsideTheEdgeAndFadesInwards) {
    // Blue channel: the window behind the view is 0xE1, the glass 0xFF.
    for (const char* edge : {"left", "right", "top", "bottom"}) {
        SCOPED_TRACE(edge);
        const bool acrossX = QString(edge) == "left" || QString(edge) == "right";
        const bool far = QString(edge) == "right" || QString(edge) == "bottom";
        ASSERT_TRUE(harness.loadComponent("EdgePeekGlowView", {{"edge", edge}},
                                          acrossX ? QSize(44, 60) : QSize(60, 44)))
            << harness.errors().toStdString();
        const QImage image = harness.grab();
        auto blueAt = [&](int inwards) {
            // Mirrors the reading for the right and bottom edges, so 0 is the pixel on the screen
            // edge for all four: there blueAt(6) reads pixel 43 - 6 = 37.
            const int d = far ? 43 - inwards : inwards;
            return acrossX ? image.pixelColor(d, 30).blue() : image.pixelColor(30, d).blue();
        };
        EXPECT_EQ(blueAt(0), 0xFF) << "the line on the edge";
        // With 225 behind the view and glass of 255, blue rises by 30 times the opacity: 225 + 15
        // = 240 at half strength, 225 + 6 = 231 at a fifth.
        EXPECT_NEAR(blueAt(6), 0xE1 + 0.5 * 30, 3) << "half strength 14 % in";
        EXPECT_NEAR(blueAt(18), 0xE1 + 0.2 * 30, 3) << "a fifth at 42 %";
        EXPECT_NEAR(blueAt(43), 0xE1, 1) << "clear on the inner side";
        EXPECT_LT(blueAt(3), blueAt(6)) << "rising from the edge to its strongest";
        EXPECT_GT(blueAt(12), blueAt(24)) << "then fading inwards";
    }
}

TEST_F(OverlayView, TheRippleDrawsItsThreeRingsAsTheGeometryGivesThem) {
    struct Case {
        const char* what;
        QVariantMap properties;
        std::vector<std::tuple<const char*, double, double, double>> rings;  // name, width, radius, opacity
    };
    // Takes the expected values from RippleRings itself, so the test compares the QML drawing with
    // the C++ geometry instead of fixing the numbers a second time.
    auto ring = [](int index, double t, bool still) {
        const RingFrame f = RippleRings::frame(RippleRings::rings()[static_cast<size_t>(index)], t, still);
        return std::make_tuple(RippleRings::rings()[static_cast<size_t>(index)].name,
                               RippleRings::rings()[static_cast<size_t>(index)].lineWidth, f.radius,
                               f.opacity);
    };
    const Case cases[] = {
        {"at the peak",
         {{"ripple", 1}, {"animating", false}, {"elapsed", 0.2}},
         {ring(0, 0.2, false), ring(1, 0.2, false), ring(2, 0.2, false)}},
        {"still",
         {{"ripple", 1}, {"reduceMotion", true}},
         {ring(0, 0, true), ring(1, 0, true), ring(2, 0, true)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(harness.loadComponent("ArrivalRippleView", c.properties))
            << harness.errors().toStdString();
        EXPECT_EQ(harness.window()->size(), QSize(152, 152));
        for (const auto& [name, lineWidth, radius, opacity] : c.rings) {
            SCOPED_TRACE(name);
            QQuickItem* item = harness.item(name);
            ASSERT_TRUE(item);
            EXPECT_DOUBLE_EQ(item->property("border").value<QObject*>()->property("width").toDouble(),
                             lineWidth);
            EXPECT_NEAR(item->opacity(), opacity, 1e-6);
            const QRectF box = harness.geometry(item);
            // The stroke is centred on the radius, so half the line width lies outside it on both
            // sides. The still mask ring is 73 across its path with a line of 8, which gives 81.
            EXPECT_NEAR(box.width(), 2 * radius + lineWidth, 1e-6);
            EXPECT_NEAR(box.center().x(), 76, 1e-6) << "centred on the pointer";
            EXPECT_NEAR(box.center().y(), 76, 1e-6);
        }
    }
    // Reads the view left loaded by the loop's last case, the still one. A case added after it
    // would change what this line measures.
    EXPECT_NEAR(harness.item("maskRing")->width(), 81, 1e-6)
        << "the still mask ring spans (39.5, 39.5, 73, 73)";

    ASSERT_TRUE(harness.loadComponent("ArrivalRippleView", {{"ripple", 0}}));
    for (const char* name : {"maskRing", "outerRing", "fineRing"})
        EXPECT_FALSE(harness.item(name)->isVisible()) << "no ripple, no rings";
}

TEST_F(OverlayView, ARippleRunsOnItsOwnAndEndsWithTheRingsGone) {
    ASSERT_TRUE(harness.loadComponent("ArrivalRippleView", {{"ripple", 1}}));
    QObject* view = harness.rootObject();
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->property("elapsed").toDouble() > 0.1; }, 3000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->property("elapsed").toDouble() >= 0.65; }, 3000));
    for (const char* name : {"maskRing", "outerRing", "fineRing"})
        EXPECT_EQ(harness.item(name)->opacity(), 0) << name;
    // elapsed is read right after the new count is set, with no event loop turn in between, so the
    // property change itself must reset it, not a later frame.
    view->setProperty("ripple", 2);
    EXPECT_LT(view->property("elapsed").toDouble(), 0.1) << "a new ripple starts from its first frame";
}

}  // namespace
}  // namespace ferrovel

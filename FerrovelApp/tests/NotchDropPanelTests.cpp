/*
 * Exercises the notch drop panel from its geometry up to real Qt events: shape, hit map, panel
 * controller, drag destination, row content, and finally the two Qt Quick items. The controller
 * and destination run against recording fakes, so most of their checks read what the fake was told
 * and in which order. Their delayed work sits on a manual dispatch queue and happens only when a
 * test calls runUntilIdle or advance, which lets a test stop one nanosecond before a deadline.
 * Each test builds its own rig or objects, so no recorded state carries over between tests. The
 * shape item is drawn through a view harness and sampled by pixel, while the target item gets its
 * drag events through a window.
 */
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDragMoveEvent>
#include <QMimeData>
#include <QQuickWindow>
#include <QPainterPath>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/SymbolTable.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/Notch/NotchDropContent.h"
#include "FerrovelApp/Notch/NotchDropDestination.h"
#include "FerrovelApp/Notch/NotchDropPanelController.h"
#include "FerrovelApp/Notch/NotchShape.h"
#include "FerrovelApp/Notch/NotchShapeItem.h"
#include "FerrovelApp/Notch/NotchTargetHitMap.h"
#include "FerrovelApp/Notch/NotchTargetMetrics.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/TraceCapture.h"

using namespace ferrovel;

namespace {

// ---- Shape -----------------------------------------------------------------------------------------

TEST(NotchShape, ClampsItsRadiiToTheRectangle) {
    struct Case {
        const char* what;
        double top, bottom, width, height;
        NotchShape::Radii expected;
    };
    // The expected values fit one order: the bottom radius is cut to the smaller of half the width
    // and the height, then the top radius gets at most what half the width leaves. For 40/22 in
    // 100 x 100 the bottom stays 22 and the top becomes 50 - 22 = 28. For 13/22 in 40 x 100 the
    // bottom takes all 20, so the top drops to 0.
    const Case cases[] = {
        {"fits", 13, 22, 300, 100, {13, 22}},
        {"bottom over half the width", 13, 80, 100, 200, {0, 50}},
        {"bottom over the height", 13, 40, 300, 30, {13, 30}},
        {"top over what half the width leaves", 40, 22, 100, 100, {28, 22}},
        {"narrower than twice the bottom radius has no flares", 13, 22, 40, 100, {0, 20}},
        {"zero size", 13, 22, 0, 0, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The extra parentheses are required: the preprocessor doesn't treat braces as grouping,
        // so the comma in the braced initializer would otherwise split the macro argument.
        EXPECT_EQ((NotchShape{c.top, c.bottom}.clampedRadii(QSizeF(c.width, c.height))), c.expected);
    }
}

TEST(NotchShape, HangsABodyWithFlaresAlongTheTopEdge) {
    const QPainterPath path = NotchShape{13, 22}.path(QSizeF(300, 100));
    // The flares reach the full width only at the top edge; the body is 300 - 2 × 13 wide.
    EXPECT_EQ(path.boundingRect(), QRectF(0, 0, 300, 100));
    EXPECT_TRUE(path.contains(QPointF(150, 50)));
    // With a top radius of 13 the body runs from x 13 to x 287, so 14 is just inside its left
    // side, while 5 and 295 below are outside although they lie within the bounding rectangle.
    EXPECT_TRUE(path.contains(QPointF(14, 50)));
    EXPECT_FALSE(path.contains(QPointF(5, 50)));    // beside the body, below the flare
    EXPECT_FALSE(path.contains(QPointF(295, 50)));
    EXPECT_TRUE(path.contains(QPointF(8, 0.5)));     // inside the left flare at the top
    EXPECT_FALSE(path.contains(QPointF(2, 0.5)));    // left of the flare's curve
    EXPECT_FALSE(path.contains(QPointF(15, 99)));    // cut off by the rounded bottom-left corner
    EXPECT_TRUE(path.contains(QPointF(150, 99)));
    // Quadratic corners: each curve is one control point between two ends, so the path has four.
    int curves = 0;
    // QPainterPath stores a curve as one CurveToElement followed by CurveToDataElement entries, so
    // counting only the first type counts curves rather than stored points.
    for (int i = 0; i < path.elementCount(); ++i)
        curves += path.elementAt(i).type == QPainterPath::CurveToElement;
    EXPECT_EQ(curves, 4);
}

// ---- Hit map ---------------------------------------------------------------------------------------

TEST(NotchTargetHitMap, HoldsItsFramesHalfOpen) {
    const auto a = NotchTarget::peer("A");
    NotchTargetHitMap map;
    // The two frames touch at x 110: A covers x 10 up to but not including 110 and y 20 up to but
    // not including 70, and the other starts exactly at 110. Half-open frames give a point on the
    // shared edge one owner, whatever order the map is searched in.
    map.frames[a] = Rect{10, 20, 100, 50};
    map.frames[NotchTarget::all()] = Rect{110, 20, 100, 50};
    struct Case {
        const char* what;
        Point at;
        std::optional<NotchTarget> expected;
    };
    // The edge cases use exact sums: 20 + 50 = 70 is already below both frames, and 110 + 100 =
    // 210 is already past the last one.
    const Case cases[] = {
        {"inside", {50, 40}, a},
        {"left edge", {10, 40}, a},
        {"top edge", {50, 20}, a},
        {"right edge belongs to the neighbour", {110, 40}, NotchTarget::all()},
        {"bottom edge", {50, 70}, std::nullopt},
        {"right edge of the last", {210, 40}, std::nullopt},
        {"outside", {5, 5}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(map.target(c.at), c.expected);
    }
    // An empty map has to answer with no target, which is what a drag meets before any frames have
    // been reported.
    EXPECT_EQ(NotchTargetHitMap{}.target({0, 0}), std::nullopt);
}

TEST(NotchTargetHitMap, ATargetReportedTwiceKeepsTheLaterFrame) {
    const auto a = NotchTarget::peer("A");
    // A is listed first at x 0 and again at x 40. Only the later frame may survive, so the point
    // (5, 5), inside the earlier one, must hit nothing.
    const auto map = NotchTargetHitMap::merged(
        {{a, Rect{0, 0, 10, 10}}, {NotchTarget::all(), Rect{20, 0, 10, 10}}, {a, Rect{40, 0, 10, 10}}});
    EXPECT_EQ(map.frames.size(), 2u);
    EXPECT_EQ(map.frames.at(a), (Rect{40, 0, 10, 10}));
    EXPECT_EQ(map.target({5, 5}), std::nullopt);
}

// ---- Controller ------------------------------------------------------------------------------------

// A panel window that records what the controller does to it.
class RecordingSurface final : public NotchDropPanelSurface {
public:
    bool visible = false;
    Rect currentFrame;
    int frameSets = 0;
    // Optional, so a test can tell "never told" from "told false".
    std::optional<bool> ignoresMouse;
    Rect shapeHitRect;
    // Keeps each input in the order it arrived, so back() is what the panel shows now and size()
    // tells whether a render pushed anything.
    std::vector<NotchDropViewInput> roots;
    int fronts = 0;
    int outs = 0;
    // Filled in by ControllerRig when the controller asks for a surface. Tests call these to play
    // the part of the view.
    NotchDropPanelSurfaceCallbacks callbacks;

    bool isVisible() const override { return visible; }
    Rect frame() const override { return currentFrame; }
    // Counts each call even when the frame is unchanged, so a test can see a skipped call that
    // comparing frames would not reveal.
    void setFrame(const Rect& frame) override {
        currentFrame = frame;
        ++frameSets;
    }
    void setIgnoresMouse(bool ignores) override { ignoresMouse = ignores; }
    void setShapeHitRect(const Rect& rect) override { shapeHitRect = rect; }
    // Discards the delegate, since the controller tests send no drags. The destination has its own
    // rig further down.
    void setDestinationDelegate(std::weak_ptr<NotchDropDestinationDelegate>) override {}
    void updateRootView(const NotchDropViewInput& input) override { roots.push_back(input); }
    void orderFrontWithoutActivating() override {
        visible = true;
        ++fronts;
    }
    void orderOut() override {
        visible = false;
        ++outs;
    }
};

// Builds a 1440 x 900 screen whose visible frame is 25 points shorter. The x offset places a
// second screen beside the first: x = 1440 starts where the default one ends.
NotchPanelScreen screenNamed(const std::string& id, double x = 0) {
    NotchScreenSnapshot snapshot;
    snapshot.frame = Rect{x, 0, 1440, 900};
    snapshot.visibleFrame = Rect{x, 0, 1440, 875};
    return {id, snapshot};
}

// Two calls with the same generation build the same state, which the unchanged-render test depends
// on. Pass another generation when the controller must see a new state.
NotchDropViewState inviting(uint64_t generation = 1) {
    NotchDropViewState state;
    state.generation = generation;
    state.phase = NotchDropPhase::inviting;
    state.route = DropRoute::files(3);
    return state;
}

// Wires a controller to a manual queue and one recording surface. The lambdas capture this, so a
// rig must stay where it was built and not be copied or moved.
struct ControllerRig {
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>();
    // The same surface is handed out for each request, so its counters span the whole test.
    // surfacesMade tells how often the controller asked for one.
    std::shared_ptr<RecordingSurface> surface = std::make_shared<RecordingSurface>();
    int surfacesMade = 0;
    bool reduceMotion = false;
    // Declared last and so destroyed first. Releasing the controller orders its surface out, and
    // the fields its lambdas read are still alive at that point.
    std::shared_ptr<NotchDropPanelController> controller;

    ControllerRig() {
        NotchDropPanelController::Parts parts;
        parts.queues = queues;
        parts.makeSurface = [this](NotchDropPanelSurfaceCallbacks callbacks) {
            ++surfacesMade;
            surface->callbacks = std::move(callbacks);
            return std::static_pointer_cast<NotchDropPanelSurface>(surface);
        };
        // Reads the field at call time, so a test can switch reduced motion on after the
        // controller exists.
        parts.reduceMotion = [this] { return reduceMotion; };
        // Takes one unit of width per byte of the label and ignores the second argument, which
        // keeps layouts independent of the fonts installed on the machine.
        parts.measure = [](const std::string& label, double) { return static_cast<double>(label.size()); };
        controller = NotchDropPanelController::make(std::move(parts));
    }
    // Renders and lets the reveal tick run.
    void shown(const NotchDropViewState& state, const NotchPanelScreen& screen = screenNamed("A")) {
        // The render alone leaves the panel folded when motion is not reduced. Draining the queue
        // runs the pending reveal, so callers start from an unfolded panel with nothing queued.
        controller->render(state, screen, NotchApproach::reaching);
        queues->runUntilIdle();
    }
};

TEST(NotchDropPanelController, RevealsFoldedThenUnfoldsOneTurnLater) {
    ControllerRig rig;
    // Has to exist before the render, because the reveal message is traced during that call and
    // not at the later tick.
    testsupport::TraceCapture trace;
    rig.controller->render(inviting(), screenNamed("A"), NotchApproach::reaching);
    ASSERT_EQ(rig.surfacesMade, 1);
    // The placeholder root, then the folded state.
    ASSERT_EQ(rig.surface->roots.size(), 2u);
    // The placeholder counts as revealed but carries the hidden phase. The folded root after it
    // has to reach the view in its own turn, so that the unfold one turn later is a change from a
    // shown state.
    EXPECT_TRUE(rig.surface->roots[0].revealed);
    EXPECT_EQ(rig.surface->roots[0].state.phase, NotchDropPhase::hidden);
    EXPECT_FALSE(rig.surface->roots[1].revealed);
    EXPECT_TRUE(rig.controller->revealPending());
    EXPECT_TRUE(rig.surface->visible);
    EXPECT_EQ(rig.surface->ignoresMouse, false);
    const NotchLayout layout = rig.surface->roots[1].layout;
    // The window takes the whole envelope, while only the smaller shape inside it is given as the
    // hit rectangle.
    EXPECT_EQ(rig.surface->currentFrame, layout.envelopeFrame);
    EXPECT_EQ(rig.surface->shapeHitRect, notchShapeHitRect(layout));
    int reveals = 0;
    // rfind with position 0 tests for a prefix, and its bool result adds 0 or 1. messages("notch")
    // yields the text without its category, whereas has() below expects the "notch: " prefix.
    for (const auto& message : trace.messages("notch"))
        reveals += message.rfind("reveal ", 0) == 0;
    EXPECT_EQ(reveals, 1);
    EXPECT_TRUE(trace.has("notch: " + notchRevealTraceMessage(layout)));

    rig.queues->runUntilIdle();
    ASSERT_EQ(rig.surface->roots.size(), 3u);
    EXPECT_TRUE(rig.surface->roots[2].revealed);
    EXPECT_FALSE(rig.controller->revealPending());
}

TEST(NotchDropPanelController, AnUnchangedStateWhileRevealedOnlyReappliesMouseHandling) {
    ControllerRig rig;
    rig.shown(inviting());
    const size_t roots = rig.surface->roots.size();
    const int frames = rig.surface->frameSets;
    // Same state and screen, but the approach changes from reaching to away. For the inviting
    // phase that alone flips mouse handling to ignored, with no new root, frame, ordering or
    // queued task.
    rig.controller->render(inviting(), screenNamed("A"), NotchApproach::away);
    EXPECT_EQ(rig.surface->ignoresMouse, true);
    EXPECT_EQ(rig.surface->roots.size(), roots);
    EXPECT_EQ(rig.surface->frameSets, frames);
    EXPECT_EQ(rig.surface->fronts, 1);
    EXPECT_EQ(rig.queues->pendingTaskCount(), 0u);
}

TEST(NotchDropPanelController, TwoRendersInOneTurnShowTheSecondAtTheRevealTick) {
    ControllerRig rig;
    rig.controller->render(inviting(1), screenNamed("A"), NotchApproach::reaching);
    auto secondOne = inviting(1);
    // Keeps generation 1 and changes only the phase, while the first reveal is still pending.
    secondOne.phase = NotchDropPhase::choosing;
    rig.controller->render(secondOne, screenNamed("A"), NotchApproach::reaching);
    EXPECT_EQ(rig.surface->roots.size(), 2u);  // placeholder and the first, folded
    // The tick has to show the state current when it runs. Had it kept the state from the render
    // that queued it, the panel would unfold as inviting and the choosing state would be lost.
    rig.queues->runUntilIdle();
    ASSERT_EQ(rig.surface->roots.size(), 3u);
    EXPECT_TRUE(rig.surface->roots.back().revealed);
    EXPECT_EQ(rig.surface->roots.back().state.phase, NotchDropPhase::choosing);
}

TEST(NotchDropPanelController, ARenderOnAnotherScreenOrdersOutAndRevealsAgain) {
    for (const bool reduceMotion : {false, true}) {
        SCOPED_TRACE(reduceMotion ? "reduced motion" : "animated");
        ControllerRig rig;
        rig.shown(inviting());
        // Set after the first reveal, so both runs start from the same animated one and only the
        // move to screen B differs. It also shows that the controller asks for the setting again
        // at each reveal.
        rig.reduceMotion = reduceMotion;
        rig.controller->render(inviting(), screenNamed("B", 1440), NotchApproach::reaching);
        // One order-out with the panel visible afterwards means it left the old screen and came to
        // the front again, instead of sliding across while shown.
        EXPECT_EQ(rig.surface->outs, 1);
        EXPECT_TRUE(rig.surface->visible);
        // With reduced motion the new root is unfolded at once and nothing is pending. Otherwise
        // it is folded and waits for the tick.
        EXPECT_EQ(rig.surface->roots.back().revealed, reduceMotion);
        EXPECT_EQ(rig.controller->revealPending(), !reduceMotion);
        EXPECT_EQ(rig.surface->currentFrame.minX() >= 1440, true);
    }
}

TEST(NotchDropPanelController, SetsTheFrameAgainOnlyWhenItMovedMoreThanHalfAPoint) {
    ControllerRig rig;
    rig.shown(inviting(1));
    // The frame the controller last asked for. It is the reference for each offset below and holds
    // a value because shown() has rendered.
    const Rect envelope = *rig.controller->lastRenderedFrame();
    struct Case {
        const char* what;
        double dx, dy;
        bool setsAgain;
    };
    const Case cases[] = {
        {"0.4 point off in mid x", 0.4, 0, false},
        {"0.4 point off at the top", 0, 0.4, false},
        {"0.6 point off in mid x", 0.6, 0, true},
        {"0.6 point off at the top", 0, -0.6, true},
    };
    // A new generation for each case keeps the render from taking the unchanged-state path, which
    // never looks at the frame and would make the first two cases pass for the wrong reason.
    uint64_t generation = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Moves the window without the controller's knowledge. Width and height stay equal, so a
        // shift in minX moves mid x by the same amount: 0.4 stays under the half-point limit and
        // 0.6 exceeds it.
        rig.surface->currentFrame = Rect{envelope.minX() + c.dx, envelope.minY() + c.dy, envelope.width,
                                         envelope.height};
        const int before = rig.surface->frameSets;
        rig.controller->render(inviting(generation++), screenNamed("A"), NotchApproach::reaching);
        EXPECT_EQ(rig.surface->frameSets - before, c.setsAgain ? 1 : 0);
    }
}

TEST(NotchDropPanelController, FoldsBackBeforeOrderingOutUnlessARenderComesFirst) {
    {
        ControllerRig rig;
        rig.shown(inviting());
        // Hiding has two stages: the fold-back and the mouse change happen at once, while the
        // window stays visible until the settle delay has passed.
        rig.controller->hide();
        EXPECT_TRUE(rig.controller->isHiding());
        EXPECT_FALSE(rig.surface->roots.back().revealed);
        EXPECT_EQ(rig.surface->ignoresMouse, true);
        EXPECT_TRUE(rig.surface->visible);
        // Stopping one nanosecond early and then adding one pins the deadline exactly, so both a
        // shorter and a longer delay would fail.
        rig.queues->advance(NotchDropPanelController::defaultHideSettleDelayNanos - 1);
        EXPECT_TRUE(rig.surface->visible);
        rig.queues->advance(1);
        EXPECT_FALSE(rig.surface->visible);
        EXPECT_FALSE(rig.controller->isHiding());
    }
    {
        SCOPED_TRACE("a render during the fold-back");
        ControllerRig rig;
        rig.shown(inviting(1));
        rig.controller->hide();
        rig.controller->render(inviting(2), screenNamed("A"), NotchApproach::reaching);
        EXPECT_FALSE(rig.controller->isHiding());
        // Runs past the time at which the earlier hide would have ordered the window out. The
        // render must have cancelled that step, and the same advance also runs the new reveal.
        rig.queues->advance(NotchDropPanelController::defaultHideSettleDelayNanos);
        EXPECT_TRUE(rig.surface->visible);
        EXPECT_TRUE(rig.surface->roots.back().revealed);
    }
    {
        SCOPED_TRACE("reduced motion hides at once");
        ControllerRig rig;
        rig.reduceMotion = true;
        rig.controller->render(inviting(), screenNamed("A"), NotchApproach::reaching);
        EXPECT_TRUE(rig.surface->roots.back().revealed);
        EXPECT_FALSE(rig.controller->revealPending());
        rig.controller->hide();
        EXPECT_FALSE(rig.surface->visible);
        // The latched session bounds are dropped once the panel is out, so the next session does
        // not inherit them.
        EXPECT_FALSE(rig.controller->latchedSessionBounds().has_value());
        rig.controller->hide();  // safe to repeat
    }
}

TEST(NotchDropPanelController, RendersNothingWithoutAScreenOrAWindow) {
    ControllerRig rig;
    // Without a screen there is nothing to lay out on, so the controller must return before it
    // even asks for a surface.
    rig.controller->render(inviting(), std::nullopt, NotchApproach::reaching);
    EXPECT_EQ(rig.surfacesMade, 0);

    // These parts leave makeSurface and reduceMotion unset. render and hide both have to cope with
    // having no window, and the panel must not count as revealed.
    NotchDropPanelController::Parts parts;
    parts.queues = rig.queues;
    parts.measure = [](const std::string&, double) { return 10.0; };
    auto headless = NotchDropPanelController::make(std::move(parts));
    headless->render(inviting(), screenNamed("A"), NotchApproach::reaching);
    headless->hide();
    EXPECT_FALSE(headless->revealed());
}

TEST(NotchDropPanelController, TakesTheViewsReportsAndCancelAndOrdersOutWhenReleased) {
    ControllerRig rig;
    int cancels = 0;
    rig.controller->setOnCancel([&] { ++cancels; });
    rig.shown(inviting());
    const auto map = NotchTargetHitMap::merged({{NotchTarget::all(), Rect{0, 0, 10, 10}}});
    // Called as the view would call it after laying out its targets. The controller keeps the map
    // as reported.
    rig.surface->callbacks.onHitFrames(map);
    EXPECT_EQ(rig.controller->hitMap(), map);
    rig.surface->callbacks.onCancel();
    EXPECT_EQ(cancels, 1);
    // Drops the rig's reference to the controller while the rig still holds the surface. The
    // surface going out shows that the callbacks stored in it do not keep the controller alive.
    rig.controller.reset();
    EXPECT_FALSE(rig.surface->visible);
    rig.surface->callbacks.onCancel();  // the controller is gone: nothing happens
    EXPECT_EQ(cancels, 1);
}

TEST(NotchDropPanelController, IgnoresTheMouseByPhaseAndApproach) {
    NotchDropViewState settled;
    settled.children[{"A", 1}] = NotchChildState::delivered(WireNotchDropReceipt::delivered);
    // Adds a child that is still sending to the delivered one. The two bases let the table vary
    // unfinished work separately from phase and approach.
    NotchDropViewState live = settled;
    live.children[{"B", 2}] = NotchChildState::sending(1, 2);
    struct Case {
        NotchDropPhase phase;
        const NotchDropViewState* base;
        NotchApproach approach;
        bool ignores;
    };
    // Approach decides only for some phases: inviting ignores the mouse when away but not when
    // armed, while sending and receiving take it even when away. A partial delivery with a live
    // child also takes it, yet a notice ignores it despite that same child.
    const Case cases[] = {
        {NotchDropPhase::inviting, &settled, NotchApproach::away, true},
        {NotchDropPhase::inviting, &settled, NotchApproach::armed, false},
        {NotchDropPhase::choosing, &settled, NotchApproach::reaching, false},
        {NotchDropPhase::hidden, &settled, NotchApproach::away, true},
        {NotchDropPhase::sending, &settled, NotchApproach::away, false},
        {NotchDropPhase::receiving, &settled, NotchApproach::away, false},
        {NotchDropPhase::delivered, &settled, NotchApproach::reaching, true},
        {NotchDropPhase::partiallyDelivered, &live, NotchApproach::away, false},
        {NotchDropPhase::notice, &live, NotchApproach::reaching, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(notchDropPhaseTitleKey(c.phase));
        // Copies the base before setting the phase, because several cases point at the same one.
        NotchDropViewState state = *c.base;
        state.phase = c.phase;
        EXPECT_EQ(notchPanelIgnoresMouse(state, c.approach), c.ignores);
    }
}

TEST(NotchDropPanelController, TracesTheRevealWithTheFormFactor) {
    NotchLayout layout;
    // The fractions show that sizes are cut and not rounded: 316.7 prints as 316 and 260.9 as 260.
    // The physical form's numbers keep one decimal instead.
    layout.envelopeFrame = Rect{0, 0, 316.7, 120.2};
    layout.panelFrame = Rect{0, 0, 260.9, 64.5};
    EXPECT_EQ(notchRevealTraceMessage(layout), "reveal envelope=316x120 shape=260x64 form=floating");
    layout.formFactor = NotchFormFactor::physical(185, 32);
    EXPECT_EQ(notchRevealTraceMessage(layout),
              "reveal envelope=316x120 shape=260x64 form=physical(neckWidth: 185.0, hardwareHeight: 32.0)");
    layout.envelopeFrame = Rect{0, 0, 400, 100};
    layout.panelFrame = Rect{0, 0, 300, 80};
    // The shape is centred in the envelope and starts at its top: (400 - 300) / 2 = 50. The 50
    // can't come from the frames' origins, as both are 0.
    EXPECT_EQ(notchShapeHitRect(layout), (Rect{50, 0, 300, 80}));
}

// ---- Drag destination ------------------------------------------------------------------------------

class FixtureReader final : public DropPasteboardReading {
public:
    // Serves a fixed inventory and nothing else. That is enough to classify a drag into a route,
    // which is as far as these tests read.
    explicit FixtureReader(DropInventory inventory) : inventory_(std::move(inventory)) {}
    DropInventory inventory() override { return inventory_; }
    std::vector<std::string> fileURLs() override { return {}; }
    std::vector<std::shared_ptr<FilePromiseReceiving>> filePromiseReceivers() override { return {}; }
    std::optional<Bytes> imageData(const std::string&) override { return std::nullopt; }

private:
    DropInventory inventory_;
};

class RecordingDelegate final : public NotchDropDestinationDelegate {
public:
    DropInventory inventory;
    // The delegate answers target() from this map, so a test places targets by filling in frames.
    NotchTargetHitMap map;
    std::vector<std::optional<NotchTarget>> hovers;
    int leaves = 0;
    int readersMade = 0;
    struct Drop {
        DropRoute route;
        NotchTarget target;
        std::shared_ptr<DropPasteboardReading> reader;
    };
    std::vector<Drop> drops;
    std::shared_ptr<DropPasteboardReading> lastReader;

    // Ignores the mime data and reads from the inventory field, so a test changes what a drag
    // offers by setting inventory. Each call makes a new reader and remembers it, letting a test
    // check which one a drop was given.
    std::shared_ptr<DropPasteboardReading> pasteboardReader(const QMimeData*) override {
        ++readersMade;
        lastReader = std::make_shared<FixtureReader>(inventory);
        return lastReader;
    }
    std::optional<NotchTarget> target(Point at) override { return map.target(at); }
    void hover(const std::optional<NotchTarget>& target) override { hovers.push_back(target); }
    void leaveChooser() override { ++leaves; }
    bool drop(const DropRoute& route, const NotchTarget& target,
              std::shared_ptr<DropPasteboardReading> reader) override {
        drops.push_back({route, target, std::move(reader)});
        return true;
    }
};

struct DestinationRig {
    // Declared before the destination, which is built on its main queue, and therefore destroyed
    // after it.
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<NotchDropDestination> destination = NotchDropDestination::make(queues.mainQueue());
    QMimeData data;
    DestinationRig() {
        delegate->inventory.plainText = "hello";
        // Covers x and y from 10 up to but not including 60. With the plain text above, a drag
        // inside has both a route and a target.
        delegate->map.frames[NotchTarget::peer("A")] = Rect{10, 10, 50, 50};
        destination->setDelegate(delegate);
    }
};

TEST(NotchDropDestination, HoversTheTargetUnderADragThatHasARoute) {
    DestinationRig rig;
    EXPECT_TRUE(rig.destination->dragMoved(&rig.data, {20, 20}));
    // Off the target the move is refused but still reported as a hover over nothing. Without that
    // second report the earlier highlight would stay on.
    EXPECT_FALSE(rig.destination->dragMoved(&rig.data, {100, 20}));
    ASSERT_EQ(rig.delegate->hovers.size(), 2u);
    EXPECT_EQ(rig.delegate->hovers[0], NotchTarget::peer("A"));
    EXPECT_EQ(rig.delegate->hovers[1], std::nullopt);

    // With an empty inventory there is no route, so the same point that was accepted above is
    // refused. No hover is reported either, leaving the count at 2.
    rig.delegate->inventory = {};  // nothing usable, as a ghost drag's board reads
    EXPECT_FALSE(rig.destination->dragMoved(&rig.data, {20, 20}));
    EXPECT_FALSE(rig.destination->dropped(&rig.data, {20, 20}));
    EXPECT_EQ(rig.delegate->hovers.size(), 2u);
    EXPECT_TRUE(rig.delegate->drops.empty());

    // A destination without a delegate has nobody to ask for a reader or a target and must refuse
    // both calls.
    auto alone = NotchDropDestination::make(rig.queues.mainQueue());
    EXPECT_FALSE(alone->dragMoved(&rig.data, {20, 20}));
    EXPECT_FALSE(alone->dropped(&rig.data, {20, 20}));
}

TEST(NotchDropDestination, ALeaveRevertsAfterAQuarterSecondUnlessTheDragComesBack) {
    DestinationRig rig;
    rig.destination->dragMoved(&rig.data, {20, 20});
    rig.destination->dragLeft();
    // 200 ms is still inside the quarter second, so the returning drag must cancel the pending
    // revert. The next 500 ms would expose a timer that was left running.
    rig.queues.advance(200'000'000);
    rig.destination->dragMoved(&rig.data, {20, 20});
    rig.queues.advance(500'000'000);
    EXPECT_EQ(rig.delegate->leaves, 0);

    rig.destination->dragLeft();
    rig.queues.advance(NotchDropDestination::exitRevertDelayNanos - 1);
    EXPECT_EQ(rig.delegate->leaves, 0);
    rig.queues.advance(1);
    EXPECT_EQ(rig.delegate->leaves, 1);
}

TEST(NotchDropDestination, ADropNeedsATargetAndReadsAFreshBoard) {
    DestinationRig rig;
    // Outside the frame the drop is refused although the text gives it a route.
    EXPECT_FALSE(rig.destination->dropped(&rig.data, {100, 100}));
    EXPECT_TRUE(rig.delegate->drops.empty());

    // Taken after the refused drop, so readers made for that one don't count.
    const int before = rig.delegate->readersMade;
    // The frame ends at 10 + 50 = 60 on both axes, so (59, 59) is still inside.
    EXPECT_TRUE(rig.destination->dropped(&rig.data, {59, 59}));
    EXPECT_EQ(rig.delegate->readersMade - before, 2);  // one to classify, a fresh one to send
    ASSERT_EQ(rig.delegate->drops.size(), 1u);
    EXPECT_EQ(rig.delegate->drops[0].route, DropRoute::text("hello"));
    EXPECT_EQ(rig.delegate->drops[0].target, NotchTarget::peer("A"));
    // Compares pointers: the drop must carry the second, fresh reader and not the one already used
    // to classify.
    EXPECT_EQ(rig.delegate->drops[0].reader, rig.delegate->lastReader);
}

}  // namespace

namespace {

// ---- Row content -----------------------------------------------------------------------------------

TEST(NotchDropContent, TheRouteRowBadgesTwoOrMoreItems) {
    const auto three = NotchRouteRow::of(DropRoute::files(3));
    EXPECT_TRUE(three.showsBadge);
    EXPECT_EQ(three.accessibilityLabel, "Items, 3, Drop to send");
    const auto one = NotchRouteRow::of(DropRoute::files(1));
    // A single item loses both the badge and the count in the label, and is named in the singular.
    EXPECT_FALSE(one.showsBadge);
    EXPECT_EQ(one.accessibilityLabel, "File or folder, Drop to send");
}

TEST(NotchDropContent, ChildRowsShowAPercentageOnlyWhileSendingWithATotal) {
    NotchDropViewState state;
    state.phase = NotchDropPhase::sending;
    state.route = DropRoute::text("x");
    // Only A is listed, so the rows for B and C have no peer to draw on. B's row shows the
    // fallback: its id as the name and the laptop symbol. The tags in A's name must come through
    // unchanged as plain text.
    state.peers = {{"A", "Studio <b>Mac</b>", "desktopcomputer"}};
    state.children[{"A", 1}] = NotchChildState::sending(1, 2);
    state.children[{"A", 2}] = NotchChildState::sending(1, 200);  // 0.5 % rounds away from zero
    // With a total of 0 no share can be computed, so the row has to be indeterminate with an empty
    // percentage, and its label ends after "Sending".
    state.children[{"B", 3}] = NotchChildState::sending(5, 0);
    state.children[{"C", 4}] = NotchChildState::delivered(WireNotchDropReceipt::delivered);
    const auto rows = NotchChildRow::of(state);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].percent, "50%");
    EXPECT_TRUE(rows[0].determinate);
    EXPECT_EQ(rows[0].name, "Studio <b>Mac</b>");
    EXPECT_EQ(rows[0].symbol, "desktopcomputer");
    EXPECT_EQ(rows[0].accessibilityLabel, "Studio <b>Mac</b>, Text, Sending, 50%");
    EXPECT_EQ(rows[1].percent, "1%");
    EXPECT_FALSE(rows[2].determinate);
    EXPECT_EQ(rows[2].percent, "");
    EXPECT_EQ(rows[2].name, "B");
    EXPECT_EQ(rows[2].symbol, "laptopcomputer");
    EXPECT_EQ(rows[2].accessibilityLabel, "B, Text, Sending");
    EXPECT_FALSE(rows[3].determinate);
}

TEST(NotchDropContent, IncomingRowsShowABarOnlyOnceLandedClampedToAWhole) {
    NotchDropViewState state;
    state.phase = NotchDropPhase::receiving;
    // The rows give 5 of 10, 3 of 0 and 30 of 10. Once landed they read 50 %, 0 % for the missing
    // total, and 100 % because the threefold value is clamped to 1.
    state.incoming = {{"1", "a.txt", 5, 10, {}}, {"2", "b.txt", 3, 0, {}}, {"3", "c.txt", 30, 10, {}}};
    auto rows = NotchIncomingRow::of(state);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_FALSE(rows[0].showsBar);
    EXPECT_EQ(rows[0].accessibilityLabel, "a.txt");
    // The same items gain their bar and the longer label from this flag alone. Before it is set,
    // the label is just the file name.
    state.incomingLanded = true;
    rows = NotchIncomingRow::of(state);
    EXPECT_TRUE(rows[0].showsBar);
    EXPECT_EQ(rows[0].accessibilityLabel, "a.txt, Receiving, 50%");
    EXPECT_EQ(rows[1].fraction, 0);
    EXPECT_EQ(rows[1].percent, "0%");
    EXPECT_EQ(rows[2].fraction, 1);
    EXPECT_EQ(rows[2].percent, "100%");
}

TEST(NotchDropContent, OutcomeRowsByPhase) {
    struct Case {
        NotchDropPhase phase;
        std::optional<std::string> message;
        QString text;
        NotchOutcomeTint tint;
        QString symbol;
    };
    // A message replaces the default text for failed but not for delivered. A notice has no
    // default, so its text is empty when no message is set.
    const Case cases[] = {
        {NotchDropPhase::delivered, "ignored", "Delivered", NotchOutcomeTint::green, "checkmark.circle.fill"},
        {NotchDropPhase::partiallyDelivered, {}, "Partially delivered", NotchOutcomeTint::yellow,
         "exclamationmark.circle.fill"},
        {NotchDropPhase::failed, {}, "Failed", NotchOutcomeTint::red, "exclamationmark.triangle.fill"},
        {NotchDropPhase::failed, "Disk full", "Disk full", NotchOutcomeTint::red, "exclamationmark.triangle.fill"},
        {NotchDropPhase::canceled, {}, "Canceled", NotchOutcomeTint::gray, "xmark.circle.fill"},
        {NotchDropPhase::unconfirmed, {}, "Sent — unconfirmed", NotchOutcomeTint::orange,
         "clock.badge.questionmark"},
        {NotchDropPhase::received, {}, "Received", NotchOutcomeTint::green, "checkmark.circle.fill"},
        {NotchDropPhase::notice, {}, "", NotchOutcomeTint::secondary, "info.circle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(notchDropPhaseTitleKey(c.phase));
        NotchDropViewState state;
        state.phase = c.phase;
        state.message = c.message;
        const auto row = NotchOutcomeRow::of(state);
        // Asserted, because the lines below dereference the row and going on without one would be
        // undefined behaviour.
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->text, c.text);
        EXPECT_EQ(row->tint, c.tint);
        EXPECT_EQ(row->symbol, c.symbol);
        EXPECT_EQ(row->maximumLines, c.phase == NotchDropPhase::notice ? 2 : 0);
    }
    // A phase that is still in progress has no outcome, so no row may come back.
    NotchDropViewState sending;
    sending.phase = NotchDropPhase::sending;
    EXPECT_FALSE(NotchOutcomeRow::of(sending).has_value());
}

TEST(NotchDropContent, CellsNameTheTargetTheRouteAndThePhase) {
    NotchDropViewState state;
    state.phase = NotchDropPhase::choosing;
    state.peers = {{"A", "Mac A", "laptopcomputer"}};
    // The route is not set yet, so its place in the label stays empty between two commas.
    EXPECT_EQ(notchCellAccessibilityLabel(NotchTarget::peer("A"), state), "Mac A, , Choosing target");
    state.route = DropRoute::files(2);
    EXPECT_EQ(notchCellAccessibilityLabel(NotchTarget::all(), state), "All, Items, Choosing target");
}

// Every symbol a row or a cell names is drawn by the shared symbol table.
TEST(NotchDropContent, EverySymbolTheRowsNameIsDrawn) {
    // Collects names from the functions that choose them instead of repeating the names here, so a
    // new choice for one of these inputs is checked against the table without editing the test.
    std::vector<std::string> names;
    for (const DropRoute& route : {DropRoute::files(1), DropRoute::files(3), DropRoute::promises(2),
                                   DropRoute::image("public.png"), DropRoute::links({"https://a.example/"}),
                                   DropRoute::links({"https://a.example/", "https://b.example/"}),
                                   DropRoute::text("x")})
        names.push_back(NotchRouteRow::of(route).symbol.toStdString());
    for (const NotchDropPhase phase :
         {NotchDropPhase::delivered, NotchDropPhase::partiallyDelivered, NotchDropPhase::failed,
          NotchDropPhase::canceled, NotchDropPhase::unconfirmed, NotchDropPhase::received, NotchDropPhase::notice}) {
        NotchDropViewState state;
        state.phase = phase;
        // Dereferenced unchecked, which relies on each phase in this list having an outcome row,
        // as the table test above asserts. A phase without one must not be added here.
        names.push_back(NotchOutcomeRow::of(state)->symbol.toStdString());
    }
    const std::vector<NotchPeer> peers = {{"d", "Studio", "desktopcomputer"}, {"l", "Air", "laptopcomputer"}};
    // The unlisted peer covers the fallback glyph, and the child row below does the same for a
    // peer missing from the state.
    for (const NotchTarget& target : {NotchTarget::all(), NotchTarget::peer("d"), NotchTarget::peer("l"),
                                      NotchTarget::peer("unlisted")})
        names.push_back(notchTargetGlyph(target, peers));
    NotchDropViewState sending;
    sending.phase = NotchDropPhase::sending;
    sending.children[{"unlisted", 1}] = NotchChildState::of(NotchChildState::Kind::waiting);
    names.push_back(NotchChildRow::of(sending).front().symbol.toStdString());
    // These two names come from none of the calls above, so they are added by hand.
    names.insert(names.end(), {"arrow.down.circle", "xmark"});
    for (const auto& name : names)
        EXPECT_TRUE(SymbolTable::glyph(name).has_value()) << name;
}

}  // namespace

namespace {

TEST(NotchShapeItem, DrawsTheBlackBodyAndTheHairlineOnlyWhenStroked) {
    Appearance appearance{nullptr};
    ViewHarness harness{appearance};
    // Two equal shapes differ only in the stroke. They span x 0 to 140 and 160 to 300, leaving a
    // 20-point gap in which the background can be sampled.
    const QByteArray source = R"(
        import QtQuick
        import Ferrovel.Design
        Item {
            width: 300; height: 100
            NotchShapeItem { objectName: "plain"; x: 0; y: 0; width: 140; height: 100
                topRadius: 13; bottomRadius: 22 }
            NotchShapeItem { objectName: "stroked"; x: 160; y: 0; width: 140; height: 100
                topRadius: 13; bottomRadius: 22; strokeColor: Qt.rgba(1, 1, 1, 0.15); strokeWidth: 1 }
        })";
    ASSERT_TRUE(harness.loadQml(source, {}, QSize(300, 100))) << harness.errors().toStdString();
    // The grab is useful only once a frame has been drawn, so a timeout ends the test here instead
    // of producing misleading pixel failures.
    ASSERT_TRUE(harness.waitForFrame());
    const QImage image = harness.grab().convertToFormat(QImage::Format_ARGB32);
    const double dpr = image.devicePixelRatio();
    // Takes logical coordinates and scales them by the pixel ratio, since the image is in device
    // pixels. At a ratio of 2, x 13.2 reads pixel 26.
    const auto at = [&](double x, double y) { return image.pixelColor(int(x * dpr), int(y * dpr)); };
    EXPECT_EQ(at(70, 50), QColor(Qt::black));
    // Outside the shapes the harness window's own background shows (between the two bodies).
    const QColor background = at(150, 50);
    EXPECT_NE(background, QColor(Qt::black));
    EXPECT_EQ(at(4, 60), background);   // beside the body, below the flare
    // Two points in from the body's left side at 13 and two up from the bottom, which a corner of
    // radius 22 cuts away.
    EXPECT_EQ(at(15, 98), background);  // outside the rounded bottom-left corner
    EXPECT_EQ(at(160 + 70, 50), QColor(Qt::black));
    // The left side of the body: black when plain, lighter under the hairline.
    EXPECT_EQ(at(13.2, 50), QColor(Qt::black));
    // The same spot relative to the second shape. White at 15 % opacity over black lifts red above
    // 0, and the check avoids an exact value because edge blending can vary it.
    EXPECT_GT(at(160 + 13.2, 50).red(), 0);
}

TEST(NotchDropTargetItem, AnswersDragEventsThroughItsDestination) {
    platform::ManualDispatchQueueFactory queues;
    auto delegate = std::make_shared<RecordingDelegate>();
    // The route comes from this inventory, not from the text put into the mime data below, because
    // the recording delegate never looks at the mime data.
    delegate->inventory.plainText = "hello";
    delegate->map.frames[NotchTarget::peer("A")] = Rect{10, 10, 50, 50};
    auto destination = NotchDropDestination::make(queues.mainQueue());
    destination->setDelegate(delegate);

    QQuickWindow window;
    window.resize(200, 100);
    auto* item = new NotchDropTargetItem(window.contentItem());
    // Fills the window, so the move to x 150 below is still over the item and is refused only
    // because no target lies there.
    item->setSize(QSizeF(200, 100));
    item->setDestination(destination);
    window.show();

    QMimeData data;
    data.setText("hello");
    // Drags have to begin with an enter event, since Qt Quick uses it to find the items that take
    // the moves and the drop that follow.
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
    QDragMoveEvent away(QPoint(150, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &away);
    EXPECT_FALSE(away.isAccepted());
    // Comes straight after a refused move. Refusal at one point must not end the drag, so a drop
    // back over the target still succeeds.
    QDropEvent drop(QPointF(30, 30), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &drop);
    EXPECT_TRUE(drop.isAccepted());
    ASSERT_EQ(delegate->drops.size(), 1u);
    EXPECT_EQ(delegate->drops[0].target, NotchTarget::peer("A"));
    // A lower bound, so the test doesn't depend on how many moves Qt Quick delivers for each
    // event. Only the first hover is checked, which must be the target under the enter.
    ASSERT_GE(delegate->hovers.size(), 2u);
    EXPECT_EQ(delegate->hovers.front(), NotchTarget::peer("A"));
}

}  // namespace

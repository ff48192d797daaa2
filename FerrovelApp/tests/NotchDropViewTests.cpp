/*
 * Renders states of the drop panel in QML and checks what comes out: texts, pixel colours, item
 * sizes and the cell frames reported back for hit testing. The fixture turns a state and a screen
 * into a layout, the layout into a property map, and loads the root item with that map; tests then
 * read items through the harness or sample a grabbed image. A later state is either loaded afresh
 * or pushed into the running root through its view property, which is how the animation is put to
 * the test. The last test runs the live panel under its controller instead, to check the hit map
 * and the region that takes clicks.
 */
#include <gtest/gtest.h>
#include <QImage>
#include <QRegion>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <string>
#include <vector>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/Notch/NotchDropViewProperties.h"
#include "FerrovelApp/Notch/NotchLabelWidthCache.h"
#include "FerrovelApp/Notch/QuickNotchDropPanel.h"
#include "platform/Dispatch/ManualDispatch.h"

using namespace ferrovel;

namespace {

// Leaves the safe area and the auxiliary widths at their defaults, which makes the layout take the
// floating form.
NotchScreenSnapshot plainScreen() {
    NotchScreenSnapshot screen;
    screen.frame = Rect{0, 0, 1440, 900};
    screen.visibleFrame = Rect{0, 0, 1440, 875};
    return screen;
}

// A screen with a camera housing: the physical notch form.
NotchScreenSnapshot notchedScreen() {
    NotchScreenSnapshot screen;
    screen.frame = Rect{0, 0, 1512, 982};
    screen.visibleFrame = Rect{0, 0, 1512, 945};
    // Equals the height taken off the visible frame: 982 - 945 = 37.
    screen.safeAreaTop = 37;
    // The two side widths leave 1512 - 660 - 659 = 193 for the housing between them.
    screen.auxiliaryTopLeftWidth = 660;
    screen.auxiliaryTopRightWidth = 659;
    screen.scale = 2;
    return screen;
}

// The IDs run from m0, and the tests rely on that when they look up cells such as "cell:peer:m0".
std::vector<NotchPeer> viewPeers(size_t count) {
    std::vector<NotchPeer> list;
    for (size_t i = 0; i < count; ++i)
        list.push_back({"m" + std::to_string(i), "Mac " + std::to_string(i), "laptopcomputer"});
    return list;
}

// Loads the panel's view offscreen with the properties of a state, as the live panel does.
class NotchView : public ::testing::Test {
protected:
    // Set before a view is loaded, since the colours compared below are those of the dark mode.
    NotchView() { appearance.setMode(Appearance::Mode::dark); }

    // Follows the path from state to layout to property map. The same width cache serves both
    // steps, so the layout and the view agree on how wide a label is.
    QVariantMap properties(const NotchDropViewState& state, bool revealed = true, bool reduceMotion = true,
                           const NotchScreenSnapshot& screen = plainScreen()) {
        // Starts empty on each call, so no session bounds carry over from an earlier state of the
        // same test.
        std::optional<NotchSessionBounds> latched;
        const NotchLayout layout = notchPanelLayout(state, screen, latched, layouts, widths);
        return notchDropViewProperties(NotchDropViewInput{state, layout, reduceMotion, revealed}, widths);
    }
    // By default the view is revealed under reduced motion, so the first frame already shows the
    // final state and tests need not wait for an animation. ASSERT macros return from the
    // enclosing function, so this has to stay void.
    void load(const NotchDropViewState& state, bool revealed = true, bool reduceMotion = true,
              const NotchScreenSnapshot& screen = plainScreen()) {
        const QVariantMap view = properties(state, revealed, reduceMotion, screen);
        // The window takes the envelope's size, not the body's, which leaves room below the body
        // for the shadow that a later test samples.
        const QSize size(int(view["envelopeWidth"].toDouble()), int(view["envelopeHeight"].toDouble()));
        ASSERT_TRUE(harness.loadQml("import QtQuick\nimport Ferrovel.App\nNotchDropView { objectName: \"root\" }\n",
                                    {{"view", view}}, size))
            << harness.errors().toStdString();
        // Geometry and grabbed pixels are read straight after loading, so a frame has to be drawn
        // first.
        ASSERT_TRUE(harness.waitForFrame());
    }
    // Takes a point in the view's units, while a grabbed image counts device pixels: at a ratio of
    // 2, the point (10, 5) reads pixel (20, 10).
    QColor pixel(const QImage& image, QPointF at) {
        const double dpr = image.devicePixelRatio();
        return image.pixelColor(int(at.x() * dpr), int(at.y() * dpr));
    }

    // Must be declared before the harness, which is constructed from it; members are built in
    // declaration order and destroyed in reverse.
    Appearance appearance{nullptr};
    ViewHarness harness{appearance};
    NotchLayoutCache layouts;
    NotchLabelWidthCache widths{NotchLabelWidthCache::systemFontMeasure()};
};

TEST_F(NotchView, InvitingWithThreeItemsBadgesTheCount) {
    NotchDropViewState state;
    state.phase = NotchDropPhase::inviting;
    state.route = DropRoute::files(3);
    load(state);
    QQuickItem* badge = harness.item("countBadge");
    ASSERT_NE(badge, nullptr);
    EXPECT_TRUE(badge->isVisible());
    EXPECT_TRUE(harness.visibleTexts().contains("Items"));
    EXPECT_TRUE(harness.visibleTexts().contains("3"));
    // The label joins the kind, the count and the hint into one string, so a screen reader gets
    // the badge's number too.
    EXPECT_EQ(harness.find("routeRow")->property("route").toMap()["accessibilityLabel"].toString(),
              "Items, 3, Drop to send");
    // The black body at the top centre.
    const QImage image = harness.grab();
    const QRectF body = harness.geometry("notchShape");
    EXPECT_EQ(pixel(image, {body.center().x(), body.top() + 3}), QColor(Qt::black));
}

TEST_F(NotchView, ChoosingReportsEachCellsFrameAndHighlightsTheHoveredOne) {
    // One peer gives a single target without All, and the larger counts add All: three peers make
    // four cells.
    for (const size_t count : {1u, 3u, 6u, 9u}) {
        SCOPED_TRACE(count);
        NotchDropViewState state;
        state.phase = NotchDropPhase::choosing;
        state.route = DropRoute::text("x");
        state.peers = viewPeers(count);
        state.targetLayout = NotchTargetLayout::from(state.peers);
        state.hoveredTarget = NotchTarget::peer("m0");
        load(state);
        QObject* root = harness.find("root");
        QSignalSpy reports(root, SIGNAL(hitFramesReported(QVariant)));
        // The frames arrive from the view some time after loading, so this waits, for up to 5
        // seconds, until there is one per target.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return size_t(root->property("hitFrames").toMap().size()) == state.targetLayout.targets.size(); }, 5000));
        const auto map = notchHitMapFromView(root->property("hitFrames").toMap());
        for (const auto& target : state.targetLayout.targets) {
            const QString name = "cell:" + notchTargetKey(target);
            SCOPED_TRACE(name.toStdString());
            const QRectF cell = harness.geometry(name);
            ASSERT_TRUE(map.frames.count(target));
            // Exact equality: the frames must be in the same coordinates as the drawn cells, or a
            // pointer would hit a neighbour. The next check goes the other way, from a cell's
            // centre back to its target.
            EXPECT_EQ(map.frames.at(target), (Rect{cell.x(), cell.y(), cell.width(), cell.height()}));
            EXPECT_EQ(map.target({cell.center().x(), cell.center().y()}), target);
        }
        // The hovered cell carries the accent; the others nothing.
        QQuickItem* hovered = harness.item("cell:peer:m0");
        ASSERT_NE(hovered, nullptr);
        EXPECT_TRUE(hovered->property("hovered").toBool());
        // A cell that is not hovered has a highlight as well, at opacity 0, so the checks compare
        // opacity and not presence.
        const auto highlight = [](QQuickItem* cell) { return cell->findChild<QQuickItem*>("highlight"); };
        ASSERT_NE(highlight(hovered), nullptr);
        EXPECT_DOUBLE_EQ(highlight(hovered)->opacity(), 0.28);
        EXPECT_EQ(highlight(hovered)->property("color").value<QColor>(), appearance.accent());
        // With a single peer there is no cell m1 to compare with.
        if (count > 1) {
            QQuickItem* other = harness.item("cell:peer:m1");
            EXPECT_FALSE(other->property("hovered").toBool());
            EXPECT_EQ(highlight(other)->opacity(), 0);
        }
    }
}

TEST_F(NotchView, SendingShowsAPercentageOnlyForADeterminateChild) {
    NotchDropViewState state;
    state.phase = NotchDropPhase::sending;
    state.route = DropRoute::files(2);
    state.peers = viewPeers(2);
    state.children[{"m0", 1}] = NotchChildState::sending(50, 100);
    // A preparing child has no amounts to divide, so its row shows the name without a number.
    state.children[{"m1", 2}] = NotchChildState::of(NotchChildState::Kind::preparing);
    load(state);
    const QStringList texts = harness.visibleTexts();
    EXPECT_TRUE(texts.contains("50%"));
    EXPECT_TRUE(texts.contains("Mac 0"));
    EXPECT_TRUE(texts.contains("Mac 1"));
    // filter keeps the texts that contain "%", so a size of 1 proves that the second peer shows
    // none.
    EXPECT_EQ(texts.filter("%").size(), 1);
}

// Qt Quick's Text guesses the format by default and may take tags for styling. A peer chooses its
// own name, so the tags and the entity have to appear literally.
TEST_F(NotchView, APeerNameHoldingMarkupRendersAsItsCharacters) {
    NotchDropViewState state;
    state.phase = NotchDropPhase::choosing;
    state.peers = {{"m0", "<b>Bold</b> &amp;", "laptopcomputer"}};
    state.targetLayout = NotchTargetLayout::from(state.peers);
    load(state);
    EXPECT_TRUE(harness.visibleTexts().contains("<b>Bold</b> &amp;"));
}

TEST_F(NotchView, HiddenUntilRevealedAndTheOutcomeSymbolInItsColour) {
    NotchDropViewState state;
    state.phase = NotchDropPhase::delivered;
    load(state, false);
    // The offscreen platform draws windows without alpha: nothing drawn leaves the window's own colour.
    QImage image = harness.grab().convertToFormat(QImage::Format_ARGB32);
    const QColor background = harness.window()->color();
    // The scan stops at the first pixel that differs from the window's colour. rgb() leaves alpha
    // out of the comparison.
    bool anything = false;
    for (int y = 0; y < image.height() && !anything; ++y)
        for (int x = 0; x < image.width() && !anything; ++x)
            anything = image.pixelColor(x, y).rgb() != background.rgb();
    EXPECT_FALSE(anything) << "revealed false draws nothing";

    load(state, true);
    EXPECT_TRUE(harness.visibleTexts().contains("Delivered"));
    image = harness.grab();
    const QRectF symbol = harness.geometry("outcomeSymbol");
    // One matching pixel inside the symbol's box is enough, as much of the box is background. The
    // limits are loose because edges are blended: the delivered green #30d158 is (48, 209, 88) and
    // lies well within them.
    bool green = false;
    for (double y = symbol.top(); y < symbol.bottom() && !green; y += 1)
        for (double x = symbol.left(); x < symbol.right() && !green; x += 1) {
            const QColor c = pixel(image, {x, y});
            green = c.green() > 150 && c.red() < 100 && c.blue() < 150;
        }
    EXPECT_TRUE(green);
}

TEST_F(NotchView, WithReducedMotionAPhaseChangeShowsTheFinalSizeAtOnce) {
    NotchDropViewState state;
    state.phase = NotchDropPhase::inviting;
    state.route = DropRoute::files(1);
    load(state, false, true);
    QObject* root = harness.find("root");
    // Pushes the new properties into the loaded root and does not load again, so the view sees a
    // change it could animate. With reduced motion one frame must be enough to reach the full
    // size.
    root->setProperty("view", properties(state, true, true));
    ASSERT_TRUE(harness.waitForFrame());
    EXPECT_EQ(harness.item("body")->width(), root->property("panelWidth").toDouble());
    EXPECT_EQ(harness.item("body")->height(), root->property("panelHeight").toDouble());
}

TEST_F(NotchView, IncomingRowsShowABarAndAPercentageOnlyOnceLanded) {
    NotchDropViewState state;
    state.phase = NotchDropPhase::receiving;
    // The counts test the edges of the division: 150 of 100 is held at 100%, and 0 of 0 gives 0%
    // with no division by zero.
    state.incoming = {{"a", "photo.png", 150, 100}, {"b", "<i>notes</i>.txt", 0, 0}};
    load(state);
    QStringList texts = harness.visibleTexts();
    EXPECT_TRUE(texts.contains("photo.png"));
    EXPECT_TRUE(texts.contains("<i>notes</i>.txt")) << "a peer's file name is plain text";
    EXPECT_TRUE(texts.filter("%").isEmpty());

    // The rows stay the same, so the percentages can come from this flag alone.
    state.incomingLanded = true;
    load(state);
    texts = harness.visibleTexts();
    EXPECT_TRUE(texts.contains("100%")) << "clamped to a whole";
    EXPECT_TRUE(texts.contains("0%")) << "nothing to count";
    EXPECT_EQ(texts.filter("%").size(), 2);
}

// Each outcome: its text, and its symbol drawn in the phase's colour.
TEST_F(NotchView, EachOutcomeShowsItsSymbolInItsColour) {
    struct Case {
        NotchDropPhase phase;
        const char* text;
        QColor colour;
    };
    // Delivered and received share one green; their texts tell them apart.
    const Case cases[] = {
        {NotchDropPhase::delivered, "Delivered", QColor("#30d158")},
        {NotchDropPhase::partiallyDelivered, "Partially delivered", QColor("#ffd60a")},
        {NotchDropPhase::failed, "Failed", QColor("#ff453a")},
        {NotchDropPhase::canceled, "Canceled", QColor("#98989d")},
        {NotchDropPhase::unconfirmed, "Sent \u2014 unconfirmed", QColor("#ff9f0a")},
        {NotchDropPhase::received, "Received", QColor("#30d158")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        NotchDropViewState state;
        state.phase = c.phase;
        load(state);
        EXPECT_TRUE(harness.visibleTexts().contains(QString::fromUtf8(c.text)));
        const QImage image = harness.grab();
        const QRectF symbol = harness.geometry("outcomeSymbol");
        // An empty box would let the scan below run zero times and fail as if the colour were
        // wrong.
        ASSERT_FALSE(symbol.isEmpty());
        bool found = false;
        for (double y = symbol.top(); y < symbol.bottom() && !found; y += 1)
            for (double x = symbol.left(); x < symbol.right() && !found; x += 1) {
                const QColor p = pixel(image, {x, y});
                // Less than 24 off per channel allows for blended edges and still separates the
                // closest pair: #ffd60a and #ff9f0a differ by 55 in green, more than both margins
                // together.
                found = std::abs(p.red() - c.colour.red()) < 24 && std::abs(p.green() - c.colour.green()) < 24 &&
                        std::abs(p.blue() - c.colour.blue()) < 24;
            }
        EXPECT_TRUE(found);
    }
}

// The floating form draws the hairline and a shadow below the body; a physical notch neither.
TEST_F(NotchView, FloatingDrawsTheHairlineAndTheShadowAPhysicalNotchNeither) {
    NotchDropViewState state;
    state.phase = NotchDropPhase::inviting;
    state.route = DropRoute::files(1);
    load(state);
    QQuickItem* shape = harness.item("notchShape");
    EXPECT_EQ(shape->property("strokeWidth").toDouble(), 1);
    EXPECT_EQ(shape->property("strokeColor").value<QColor>(), QColor::fromRgbF(1, 1, 1, 0.15));
    EXPECT_TRUE(harness.item("shadow")->isVisible());
    const QRectF body = harness.geometry("body");
    QImage image = harness.grab();
    const QColor background = harness.window()->color();
    // Six units below the body is outside its outline but still inside the window, so darkening
    // there can come from the shadow.
    EXPECT_LT(pixel(image, {body.center().x(), body.bottom() + 6}).lightness(), background.lightness())
        << "the shadow darkens what lies below the body";

    // The state is unchanged and just the screen differs, so the differences below come from the
    // physical notch form.
    load(state, true, true, notchedScreen());
    // Looked up again because the item found before belongs to the view loaded first.
    shape = harness.item("notchShape");
    EXPECT_EQ(shape->property("strokeWidth").toDouble(), 0);
    EXPECT_FALSE(harness.item("shadow")->isVisible());
}

// The live panel's first view is revealed without reduced motion, so its fade and size start to
// spring; a render under reduced motion right after shows the final state in its first frame.
TEST_F(NotchView, ReducedMotionShowsTheFinalStateOverASpringAlreadyRunning) {
    NotchDropViewState state;
    state.phase = NotchDropPhase::inviting;
    state.route = DropRoute::files(1);
    load(state, false, false);
    QObject* root = harness.find("root");
    // Starts the springs. No frame is awaited before the next push, so they are still under way
    // when reduced motion comes in.
    root->setProperty("view", properties(state, true, false));
    // The phase and the peers change too, so the body gets a new size to reach while the old
    // spring is running.
    state.phase = NotchDropPhase::choosing;
    state.peers = viewPeers(3);
    state.targetLayout = NotchTargetLayout::from(state.peers);
    root->setProperty("view", properties(state, true, true));
    ASSERT_TRUE(harness.waitForFrame());
    // Exact values, after a single frame: a spring that kept running would still be short of them.
    EXPECT_EQ(harness.item("panel")->opacity(), 1.0);
    EXPECT_EQ(harness.item("body")->width(), root->property("panelWidth").toDouble());
    EXPECT_EQ(harness.item("body")->height(), root->property("panelHeight").toDouble());
}

}  // namespace

namespace {

// The live panel under the controller: the chooser's reported frames reach the hit map, and only the
// body takes clicks.
TEST_F(NotchView, TheLivePanelReportsItsCellsAndLimitsClicksToTheBody) {
    auto queues = std::make_shared<platform::ManualDispatchQueueFactory>();
    // Filled by makeSurface below, when the controller asks for its surface; the test keeps this
    // second owner so that it can inspect the panel directly.
    std::shared_ptr<QuickNotchDropPanel> live;
    NotchDropPanelController::Parts parts;
    parts.queues = queues;
    parts.reduceMotion = [] { return true; };
    parts.measure = NotchLabelWidthCache::systemFontMeasure();
    parts.makeSurface = [&](NotchDropPanelSurfaceCallbacks callbacks) {
        // The screen rectangle handed to the panel matches the frame of plainScreen. The two must
        // agree, because the window's expected centre, 720, is half of 1440.
        live = std::make_shared<QuickNotchDropPanel>(harness.engine(), queues->mainQueue(), std::move(callbacks),
                                                     NotchLabelWidthCache::systemFontMeasure(),
                                                     [] { return QRect(0, 0, 1440, 900); });
        return std::static_pointer_cast<NotchDropPanelSurface>(live);
    };
    auto controller = NotchDropPanelController::make(std::move(parts));

    NotchDropViewState state;
    state.phase = NotchDropPhase::choosing;
    state.route = DropRoute::text("x");
    state.peers = viewPeers(3);
    state.targetLayout = NotchTargetLayout::from(state.peers);
    controller->render(state, NotchPanelScreen{"primary", plainScreen()}, NotchApproach::reaching);
    ASSERT_NE(live, nullptr);
    ASSERT_TRUE(live->errors().isEmpty()) << live->errors().toStdString();
    // Three peers and All make four frames. They travel from the view through the callbacks to the
    // controller, so they have to be waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->hitMap().frames.size() == 4; }, 5000));
    const QRect window = live->window()->geometry();
    EXPECT_EQ(window.top(), 0);
    // QRect works in whole numbers and rounds its centre, hence the tolerance of 1.
    EXPECT_NEAR(window.center().x(), 720, 1);
    // The body takes clicks; below it, over the shadow, they pass through.
    const Rect body = notchShapeHitRect(controller->layout(state, plainScreen()));
    const QRegion mask = live->inputRegion();
    EXPECT_FALSE(mask.isEmpty());
    EXPECT_TRUE(mask.contains(QPoint(window.width() / 2, 5)));
    // One unit inside the lower left corner, paired with the last check of this group, one unit
    // below the same edge. Together they pin the region to the body's bottom and would notice one
    // that also took in the shadow.
    EXPECT_TRUE(mask.contains(QPoint(int(body.minX()) + 1, int(body.maxY()) - 1)));
    EXPECT_FALSE(mask.contains(QPoint(window.width() / 2, int(body.maxY()) + 10)));
    EXPECT_FALSE(mask.contains(QPoint(int(body.minX()) + 1, int(body.maxY()) + 1)));

    // The same state and screen again with just the approach changed, so the chooser's content is
    // not what empties the region.
    controller->render(state, NotchPanelScreen{"primary", plainScreen()}, NotchApproach::away);
    EXPECT_TRUE(live->inputRegion().isEmpty()) << "the pointer away: every click goes through";
    controller->hide();
    EXPECT_FALSE(live->isVisible());
}

}  // namespace

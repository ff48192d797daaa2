#include <gtest/gtest.h>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QRect>
#include <QScreen>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Design/Type.h"
#include "FerrovelApp/Notch/NotchLabelWidthCache.h"
#include "FerrovelApp/Notch/NotchLayout.h"
#include "FerrovelApp/Notch/NotchLayoutCache.h"
#include "FerrovelApp/Notch/NotchScreenSnapshot.h"
#include "FerrovelApp/Notch/NotchTargetMetrics.h"

using namespace ferrovel;

namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

// A 1512-point screen whose housing sits between menu-bar areas of 660 and 659 points.
NotchScreenSnapshot notchedScreen() {
    NotchScreenSnapshot screen;
    screen.frame = Rect{0, 0, 1512, 982};
    screen.visibleFrame = Rect{0, 0, 1512, 945};
    screen.safeAreaTop = 37;
    screen.auxiliaryTopLeftWidth = 660;
    screen.auxiliaryTopRightWidth = 659;
    screen.scale = 2;
    return screen;
}

NotchScreenSnapshot plainScreen() {
    NotchScreenSnapshot screen;
    screen.frame = Rect{0, 0, 1440, 900};
    screen.visibleFrame = Rect{0, 0, 1440, 875};
    return screen;
}

// One point a byte: "Mac 1" is 5 points wide at any size.
double pointPerByte(const std::string& label, double) {
    return static_cast<double>(label.size());
}

NotchDropViewState choosingAmong(size_t peerCount) {
    NotchDropViewState state;
    state.phase = NotchDropPhase::choosing;
    for (size_t i = 0; i < peerCount; ++i)
        state.peers.push_back({"m-" + std::to_string(i), "Mac " + std::to_string(i), "laptopcomputer"});
    state.targetLayout = NotchTargetLayout::from(state.peers);
    return state;
}

}  // namespace

TEST(NotchGeometry, HardwareNotchNeedsASafeAreaBothSideAreasAndANeck) {
    struct Case {
        const char* what;
        double safeAreaTop;
        std::optional<double> left;
        std::optional<double> right;
        std::optional<NotchHardware> expected;
    };
    const Case cases[] = {
        {"a housing between 660 and 659", 37, 660, 659, NotchHardware{193, 37}},
        {"one side area only", 37, 660, std::nullopt, std::nullopt},
        {"side areas that leave no neck", 37, 800, 712, std::nullopt},
        {"side areas wider than the screen", 37, 800, 800, std::nullopt},
        {"no safe area", 0, 660, 659, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NotchScreenSnapshot screen = notchedScreen();
        screen.safeAreaTop = c.safeAreaTop;
        screen.auxiliaryTopLeftWidth = c.left;
        screen.auxiliaryTopRightWidth = c.right;
        EXPECT_EQ(screen.hardwareNotch(), c.expected);
        EXPECT_EQ(NotchLayout::make(screen, 100, 64, {380, 108}).formFactor.isFloating(), !c.expected);
    }
}

TEST(NotchGeometry, PhysicalLayoutHangsTheBodyAroundTheHousing) {
    const NotchLayout layout = NotchLayout::make(notchedScreen(), 100, 64, {380, 108});
    EXPECT_EQ(layout.formFactor, NotchFormFactor::physical(193, 37));
    EXPECT_EQ(layout.panelFrame, (Rect{611.5, 849, 289, 133})) << "at least the neck + 96, content + 69 tall";
    EXPECT_EQ(layout.bodyFrame, (Rect{0, 0, 289, 133}));
    EXPECT_EQ(layout.envelopeFrame, (Rect{566, 805, 380, 177}));
    EXPECT_EQ(layout.shadowPad, 0);
    EXPECT_EQ(layout.notchStartSize, (NotchSize{193, 37}));
    EXPECT_EQ(layout.deviceNotchRect, (Rect{48, 0, 193, 37}));
    EXPECT_EQ(layout.contentInsets, (NotchInsets{53, 29, 16, 29}));
    EXPECT_EQ(layout.topCornerRadius, 13);
    EXPECT_EQ(layout.bottomRadius, 22);
}

TEST(NotchGeometry, FloatingBodyWidthBetweenItsFloorAndTheScreensMaximum) {
    struct Case {
        double intrinsic;
        double width;
    };
    const Case cases[] = {{100, 220}, {500, 500}, {5000, 1008}, {notANumber, 220}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.intrinsic);
        const NotchLayout layout = NotchLayout::make(plainScreen(), c.intrinsic, 36, {380, 108});
        EXPECT_EQ(layout.formFactor, NotchFormFactor::floating());
        EXPECT_EQ(layout.panelFrame, (Rect{720 - c.width / 2, 900 - 68, c.width, 68}));
        EXPECT_EQ(layout.envelopeFrame, (Rect{530, 732, 380, 168}))
            << "the session's body and a 28-point shadow";
        EXPECT_EQ(layout.shadowPad, 28);
        EXPECT_EQ(layout.notchStartSize, (NotchSize{std::min(c.width, 120.0), 18}));
        EXPECT_EQ(layout.deviceNotchRect, Rect{});
        EXPECT_EQ(layout.contentInsets, (NotchInsets{16, 29, 16, 29}));
    }
    const NotchLayout unbounded =
        NotchLayout::make(plainScreen(), 260, 64, {std::numeric_limits<double>::infinity(), 284});
    EXPECT_EQ(unbounded.envelopeFrame.width, 1008);
}

TEST(NotchGeometry, MaximumBodyWidthByVisibleWidth) {
    EXPECT_EQ(notchMaximumBodyWidth(1000), 720);
    EXPECT_EQ(notchMaximumBodyWidth(1200), 840);
    EXPECT_EQ(notchMaximumBodyWidth(600), 576);
    EXPECT_EQ(notchMaximumBodyWidth(200), 220);
}

TEST(NotchGeometry, FramesRoundToDevicePixelsHalvesAwayFromZero) {
    struct Case {
        double value;
        double scale;
        double expected;
    };
    const Case cases[] = {
        {300.3, 2, 300.5}, {10.26, 2, 10.5}, {10.24, 2, 10},   {10.25, 2, 10.5},
        {300.5, 1, 301},   {-10.5, 1, -11},  {-0.25, 2, -0.5}, {7.2, 0, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " at " + std::to_string(c.scale));
        EXPECT_EQ(notchPixelRounded(c.value, c.scale), c.expected);
    }
    // The same rounding inside a layout: the width, then the origin from the rounded width.
    NotchScreenSnapshot screen;
    screen.frame = Rect{-339.49, 0, 1000, 800};
    screen.visibleFrame = screen.frame;
    screen.scale = 2;
    const NotchLayout layout = NotchLayout::make(screen, 300.3, 36, {380, 108});
    EXPECT_EQ(layout.panelFrame.width, 300.5);
    EXPECT_EQ(layout.panelFrame.minX(), 10.5);
}

TEST(NotchGeometry, LayoutIsComputedOncePerInput) {
    NotchLabelWidthCache widths(pointPerByte);
    NotchLayoutCache cache;
    std::optional<NotchSessionBounds> latched;
    const auto state = choosingAmong(2);
    const NotchLayout first = notchPanelLayout(state, plainScreen(), latched, cache, widths);
    const NotchLayout again = notchPanelLayout(state, plainScreen(), latched, cache, widths);
    EXPECT_EQ(again, first);
    EXPECT_EQ(cache.computations, 1);
    auto inviting = state;
    inviting.phase = NotchDropPhase::inviting;
    EXPECT_NE(notchPanelLayout(inviting, plainScreen(), latched, cache, widths), first);
    EXPECT_EQ(cache.computations, 2);
    notchPanelLayout(state, notchedScreen(), latched, cache, widths);
    EXPECT_EQ(cache.computations, 3) << "another screen";
}

TEST(NotchGeometry, HiddenStateIsMeasuredAsInviting) {
    NotchLabelWidthCache widths(pointPerByte);
    for (const auto& screen : {plainScreen(), notchedScreen()}) {
        auto hidden = choosingAmong(3);
        hidden.phase = NotchDropPhase::hidden;
        auto inviting = hidden;
        inviting.phase = NotchDropPhase::inviting;
        NotchLayoutCache hiddenCache, invitingCache;
        std::optional<NotchSessionBounds> hiddenLatch, invitingLatch;
        EXPECT_EQ(notchPanelLayout(hidden, screen, hiddenLatch, hiddenCache, widths),
                  notchPanelLayout(inviting, screen, invitingLatch, invitingCache, widths));
    }
}

TEST(NotchGeometry, SessionBoundsStayLatchedUntilTheOwnerDropsThem) {
    // Two peers: a three-tile grid of 3 × 96 + 16; eleven: a list of 3 columns of 160 and 238 high.
    NotchLabelWidthCache widths(pointPerByte);
    NotchLayoutCache cache;
    std::optional<NotchSessionBounds> latched;
    const NotchLayout few = notchPanelLayout(choosingAmong(2), plainScreen(), latched, cache, widths);
    EXPECT_EQ(latched, (NotchSessionBounds{380, 108}));
    EXPECT_EQ(few.envelopeFrame, (Rect{530, 732, 380, 168}));

    const NotchLayout many = notchPanelLayout(choosingAmong(11), plainScreen(), latched, cache, widths);
    EXPECT_EQ(many.panelFrame.width, 3 * 160 + 28 + 58);
    EXPECT_EQ(many.envelopeFrame, few.envelopeFrame) << "one window for the session";

    latched.reset();
    const NotchLayout next = notchPanelLayout(choosingAmong(11), plainScreen(), latched, cache, widths);
    EXPECT_EQ(next.envelopeFrame, (Rect{437, 602, 566, 298}));
}

TEST(NotchGeometry, QtGeometryOfTwoScreensWithThePrimaryBelowLeft) {
    // Qt's space: y down from the primary's top left; the second screen stands above and to the right.
    const QRect primary(0, 0, 1440, 900);
    const QRect upper(1440, -1080, 1920, 1080);
    const NotchScreenSnapshot primarySnapshot =
        NotchScreenSnapshot::fromQt(primary, QRect(0, 28, 1440, 872), 1, primary);
    EXPECT_EQ(primarySnapshot.frame, (Rect{0, 0, 1440, 900}));
    EXPECT_EQ(primarySnapshot.visibleFrame, (Rect{0, 0, 1440, 872})) << "a top panel lowers the visible top";

    const NotchScreenSnapshot upperSnapshot = NotchScreenSnapshot::fromQt(upper, upper, 2, primary);
    EXPECT_EQ(upperSnapshot.frame, (Rect{1440, 900, 1920, 1080}));
    EXPECT_EQ(upperSnapshot.scale, 2);
    EXPECT_EQ(upperSnapshot.safeAreaTop, 0);
    EXPECT_EQ(upperSnapshot.hardwareNotch(), std::nullopt);
    EXPECT_EQ(notchQtWindowGeometry(upperSnapshot.frame, primary), upper);
    EXPECT_EQ(notchQtWindowGeometry(primarySnapshot.frame, primary), primary);

    const NotchLayout layout = NotchLayout::make(upperSnapshot, 380, 36, {380, 108});
    EXPECT_EQ(notchQtWindowGeometry(layout.panelFrame, primary), QRect(2210, -1080, 380, 68))
        << "the body hangs from the upper screen's top edge";
    EXPECT_EQ(notchQtWindowGeometry(layout.envelopeFrame, primary), QRect(2210, -1080, 380, 168));
    EXPECT_EQ(notchQtWindowGeometry(Rect{notANumber, 0, 10, 10}, primary), QRect());
}

TEST(NotchGeometry, LiveScreenIsFloating) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const NotchScreenSnapshot snapshot = NotchScreenSnapshot::of(*screen);
    EXPECT_EQ(snapshot.frame.origin, (Point{0, 0})) << "the primary screen is the space's origin";
    EXPECT_EQ(snapshot.frame.width, screen->geometry().width());
    EXPECT_GE(snapshot.scale, 1);
    EXPECT_EQ(snapshot.hardwareNotch(), std::nullopt);
    EXPECT_TRUE(NotchLayout::make(snapshot, 380, 36, {380, 108}).formFactor.isFloating());
}

TEST(NotchTargetMetrics, TitlesAndGlyphs) {
    const std::vector<NotchPeer> peers = {{"m-studio", "Studio", "desktopcomputer"},
                                          {"m-air", "", "laptopcomputer"}};
    struct Case {
        NotchTarget target;
        const char* title;
        const char* glyph;
    };
    const Case cases[] = {
        {NotchTarget::all(), "All", "square.grid.2x2"},
        {NotchTarget::peer("m-studio"), "Studio", "desktopcomputer"},
        {NotchTarget::peer("m-air"), "", "laptopcomputer"},
        {NotchTarget::peer("m-gone"), "m-gone", "laptopcomputer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.peerID);
        EXPECT_EQ(notchTargetTitle(c.target, peers), c.title);
        EXPECT_EQ(notchTargetGlyph(c.target, peers), c.glyph);
    }
}

TEST(NotchTargetMetrics, FittedWidthsShareWhatIsAvailable) {
    struct Case {
        const char* what;
        std::vector<double> desired;
        double available;
        std::vector<double> expected;
    };
    const double third = 184.0 / 3;
    const Case cases[] = {
        {"small ones keep theirs, the rest share", {100, 300, 400}, 616, {100, 250, 250}},
        {"below the minimum: an even split", {100, 300, 400}, 200, {third, third, third}},
        {"everything fits", {100, 300, 400}, 900, {100, 300, 400}},
        {"no room after the gaps", {100, 300}, 8, {0, 0}},
        {"nothing to fit", {}, 500, {}},
        {"one pass fixes both small ones", {50, 60, 500, 500}, 8 * 3 + 600, {50, 60, 245, 245}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(notchFittedWidths(c.desired, c.available, 8, 88), c.expected);
    }
}

TEST(NotchTargetMetrics, RowAndColumnWidthsFromTitles) {
    NotchLabelWidthCache widths(pointPerByte);
    const std::vector<NotchPeer> peers = {{"m-a", "Studio", "laptopcomputer"},
                                          {"m-b", "Air", "laptopcomputer"}};
    const std::vector<NotchTarget> targets = {NotchTarget::peer("m-a"), NotchTarget::peer("m-b"),
                                              NotchTarget::all()};
    EXPECT_EQ(notchRowWidth(targets, peers, widths), (6 + 52) + (3 + 52) + (3 + 52) + 2 * 8);
    EXPECT_EQ(notchRowWidth({}, peers, widths), 0);
    EXPECT_EQ(notchColumnWidths(targets, peers, 400, widths), (std::vector<double>{58, 55, 55}));
    EXPECT_EQ(notchColumnWidths(targets, peers, 100, widths), (std::vector<double>{28, 28, 28}));
}

TEST(NotchLabelWidthCache, MeasuresOncePerLabelAndSizeRoundingUp) {
    int measured = 0;
    NotchLabelWidthCache widths([&](const std::string& label, double size) {
        ++measured;
        return label == "bad" ? notANumber : static_cast<double>(label.size()) * size + 0.2;
    });
    EXPECT_EQ(widths.width("Air", 2), 7);
    EXPECT_EQ(widths.width("Air", 2), 7);
    EXPECT_EQ(widths.width("Air", 0.0), 1);
    EXPECT_EQ(widths.width("Air", -0.0), 1);
    EXPECT_EQ(measured, 2) << "0 and -0 are one size";
    EXPECT_EQ(widths.width("bad", 13), 0) << "a measure that is not a number counts as nothing";
}

TEST(NotchLabelWidthCache, EmptiesWhenFull) {
    NotchLabelWidthCache widths(pointPerByte);
    for (size_t i = 0; i < NotchLabelWidthCache::capacity; ++i)
        widths.width("label " + std::to_string(i), 13);
    EXPECT_EQ(widths.count(), NotchLabelWidthCache::capacity);
    widths.width("label 0", 13);
    EXPECT_EQ(widths.count(), NotchLabelWidthCache::capacity) << "a label it holds is no new entry";
    widths.width("one more", 13);
    EXPECT_EQ(widths.count(), 1u);
}

TEST(NotchLabelWidthCache, SystemFontMeasureIsTypesFontRoundedUp) {
    NotchLabelWidthCache widths(NotchLabelWidthCache::systemFontMeasure());
    const double studio = widths.width("Studio", 13);
    EXPECT_EQ(studio, std::ceil(QFontMetricsF(Type().font(13)).horizontalAdvance(QStringLiteral("Studio"))));
    EXPECT_GT(studio, 0);
    EXPECT_GT(widths.width("WWWW", 13), widths.width("iiii", 13));
    EXPECT_GT(widths.width("Studio", 26), studio);
    EXPECT_EQ(widths.width("", 13), 0);
}

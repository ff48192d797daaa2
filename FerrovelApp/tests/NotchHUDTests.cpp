// The notch HUD: where each notice goes on a screen with and without a notch, how a new notice
// replaces the one on screen, how it moves, and what the view draws offscreen.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QTest>

#include <memory>
#include <string>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/BrandPalette.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/NotchHUD/NotchHUD.h"
#include "FerrovelApp/tests/RecordingOverlayPanel.h"
#include "platform/Dispatch/ManualDispatch.h"

namespace ferrovel {
namespace {

constexpr uint64_t millis = 1'000'000;

// A 1512 x 982 screen whose camera housing is 185 points wide and 32 tall.
NotchScreenSnapshot notchedScreen() {
    NotchScreenSnapshot screen;
    screen.frame = Rect{0, 0, 1512, 982};
    screen.visibleFrame = Rect{0, 0, 1512, 950};
    screen.safeAreaTop = 32;
    screen.auxiliaryTopLeftWidth = 663.5;
    screen.auxiliaryTopRightWidth = 663.5;
    screen.scale = 2;
    return screen;
}

NotchScreenSnapshot plainScreen() {
    NotchScreenSnapshot screen = notchedScreen();
    screen.safeAreaTop = 0;
    screen.auxiliaryTopLeftWidth.reset();
    screen.auxiliaryTopRightWidth.reset();
    return screen;
}

TEST(NotchHUDGeometry, TheNotchFormHangsFromTheHousingAndTheCapsuleSitsBelowTheTopOrTheNotch) {
    const NotchScreenSnapshot notched = notchedScreen();
    ASSERT_EQ(notched.hardwareNotch(), (NotchHardware{185, 32}));
    const NotchHUDPlacement notch = NotchHUDGeometry::notch(notched, *notched.hardwareNotch());
    EXPECT_TRUE(notch.notchMode);
    EXPECT_EQ(notch.panelFrame, (Rect{664, 892, 185, 90})) << "663.5 rounds away from zero";
    EXPECT_EQ(notch.pillFrame, (Rect{0, 22, 185, 68}));
    EXPECT_EQ(notch.contentOffsetY, 16) << "the middle of the band below the housing";
    EXPECT_EQ(notch.cornerRadius, 14);
    EXPECT_FALSE(notch.roundsTopCorners);
    EXPECT_EQ(notch.shadowOpacity, 0);

    struct Case {
        const char* what;
        NotchScreenSnapshot screen;
        double width;
        Rect frame;
    };
    // The screens are named first: GCC 12 at -O2 fails with an internal error inlining a call that
    // returns one straight into an element of this table.
    const NotchScreenSnapshot plain = plainScreen();
    const Case cases[] = {
        {"4 below the notch", notched, 118, Rect{697, 914, 118, 32}},
        {"3 below a plain top", plain, 118, Rect{697, 947, 118, 32}},
        {"an odd width centres away from zero", plain, 119, Rect{697, 947, 119, 32}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const NotchHUDPlacement capsule = NotchHUDGeometry::capsule(c.screen, c.width);
        EXPECT_FALSE(capsule.notchMode);
        EXPECT_EQ(capsule.panelFrame, c.frame);
        EXPECT_EQ(capsule.pillFrame, (Rect{0, 0, c.width, 32}));
        EXPECT_EQ(capsule.cornerRadius, 16);
        EXPECT_TRUE(capsule.roundsTopCorners);
        EXPECT_DOUBLE_EQ(capsule.shadowOpacity, 0.22);
    }
    EXPECT_EQ(NotchHUDGeometry::capsuleWidth(83.2), 118) << "rounded up, plus 34";
    EXPECT_EQ(NotchHUDGeometry::capsuleWidth(84), 118);
    EXPECT_EQ(NotchHUDGeometry::capsuleWidth(std::nan("")), 34);
}

TEST(NotchHUDMotion, ReducedMotionOnlyFades) {
    using M = NotchHUDMotion;
    EXPECT_EQ(M::of(true, false), (M{M::Enter::slideDown, 0.12, 200, 15, 36, M::Exit::slideUp, 0.2, 0.18}));
    EXPECT_EQ(M::of(false, false), (M{M::Enter::pop, 0.16, 340, 22, 0.92, M::Exit::shrink, 0.2, 0.18}));
    EXPECT_EQ(M::of(true, true), (M{M::Enter::none, 0, 0, 0, 0, M::Exit::fade, 0.12, 0}));
    EXPECT_EQ(M::of(false, true), (M{M::Enter::fade, 0.16, 0, 0, 0, M::Exit::fade, 0.12, 0}));
}

TEST(FakeNotchHUD, RecordsEveryNoticeInOrderAndCopiesAsTheCopiedNotice) {
    FakeNotchHUD fake;
    fake.show(NotchHUDContent::pointerLocked());
    fake.flashCopied();
    EXPECT_EQ(fake.flashCount, 2);
    EXPECT_EQ(fake.contents,
              (std::vector<NotchHUDContent>{NotchHUDContent::pointerLocked(), NotchHUDContent::copied()}));
    EXPECT_EQ(NotchHUDContent::copied(),
              (NotchHUDContent{"checkmark", BrandEntry::systemGreen, "Copied", false, 1.6}));
}

struct HUD : ::testing::Test {
    std::shared_ptr<NotchHUD> make() {
        return NotchHUD::make({queues.mainQueue(),
                               [this]() -> std::optional<NotchHUD::Screen> {
                                   if (!screen)
                                       return std::nullopt;
                                   return NotchHUD::Screen{*screen, QRect(0, 0, 1512, 982)};
                               },
                               // Seven points a byte, so a longer text is a wider row.
                               [](const NotchHUDContent& content) { return 17 + 7.0 * content.text.size(); },
                               [this] { return reduceMotion; }, panels.maker()});
    }
    void advanceMillis(uint64_t stepMs) { queues.advance(stepMs * millis); }
    int outs() const { return panels.log->outs; }
    bool hiding() const { return panels.log->properties.value("hiding").toBool(); }

    platform::ManualDispatchQueueFactory queues;
    RecordingOverlayPanels panels;
    std::optional<NotchScreenSnapshot> screen = notchedScreen();
    bool reduceMotion = false;
};

TEST_F(HUD, CopiesUseTheNotchOnANotchedScreenAndPointerLockNoticesAlwaysTheCapsule) {
    const auto hud = make();
    hud->flashCopied();
    EXPECT_TRUE(hud->presentation().placement.notchMode);
    EXPECT_EQ(hud->presentation().placement.panelFrame, (Rect{664, 892, 185, 90}));
    ASSERT_EQ(panels.log->frames.size(), 1u);
    EXPECT_EQ(panels.log->frames.back(), (Rect{664, 0, 185, 90})) << "the window, top-left space";
    EXPECT_EQ(panels.log->properties.value("pillY").toDouble(), 0) << "the clear room is below the pill";
    EXPECT_EQ(panels.log->properties.value("pillHeight").toDouble(), 68);
    EXPECT_EQ(panels.log->properties.value("tintName").toString(), "systemGreen");
    EXPECT_EQ(panels.log->events, (std::vector<std::string>{"front"}));

    struct Case {
        NotchHUDContent content;
        double width;  // 17 + 7 per byte, plus 34
    };
    const Case cases[] = {
        {NotchHUDContent::pointerLocked(), 17 + 7 * 31 + 34},
        {NotchHUDContent::pointerUnlocked(), 17 + 7 * 16 + 34},
        {NotchHUDContent::arrival("Studio"), 17 + 7 * 11 + 34},
        {NotchHUDContent::arrival("The Mac in the Back Office"), 17 + 7 * 31 + 34},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.text);
        hud->show(c.content);
        const NotchHUDPlacement& placement = hud->presentation().placement;
        EXPECT_FALSE(placement.notchMode);
        EXPECT_EQ(placement.panelFrame.width, c.width) << "a longer text widens the capsule";
        EXPECT_EQ(placement.panelFrame.maxY(), 982 - 32 - 4) << "4 below the notch";
        EXPECT_EQ(panels.log->properties.value("text").toString().toStdString(), c.content.text);
    }
    EXPECT_EQ(panels.made, 1) << "one window, kept";

    // The notch form keeps the neck's width whatever the text.
    hud->show({"checkmark", BrandEntry::systemGreen, "Copied to the clipboard of every Mac", false, 1.6});
    EXPECT_EQ(hud->presentation().placement.panelFrame.width, 185);

    screen = plainScreen();
    hud->flashCopied();
    EXPECT_FALSE(hud->presentation().placement.notchMode) << "no notch: the capsule";
    EXPECT_EQ(hud->presentation().placement.panelFrame, (Rect{710, 947, 93, 32}))
        << "3 below the top, 709.5 rounded away from zero";
}

TEST_F(HUD, ANewNoticeReplacesTheOneOnScreenAndHoldsForItsOwnTime) {
    const auto hud = make();
    hud->flashCopied();  // holds 1.6 s
    advanceMillis(500);
    hud->show(NotchHUDContent::pointerLocked());  // holds 1.8 s from here
    EXPECT_EQ(hud->presentation().serial, 2u);
    advanceMillis(1300);  // 1.8 s after the first: its hide would have run by now
    EXPECT_EQ(hud->presentation().phase, NotchHUD::Phase::shown);
    EXPECT_FALSE(hiding());
    advanceMillis(499);
    EXPECT_EQ(hud->presentation().phase, NotchHUD::Phase::shown);
    advanceMillis(1);
    EXPECT_EQ(hud->presentation().phase, NotchHUD::Phase::hiding);
    EXPECT_TRUE(hiding());
    EXPECT_EQ(outs(), 0) << "ordered out once the fade has run";
    advanceMillis(200);
    EXPECT_EQ(hud->presentation().phase, NotchHUD::Phase::hidden);
    EXPECT_EQ(outs(), 1);
    queues.advance(10'000 * millis);
    EXPECT_EQ(outs(), 1) << "the first notice's hide never runs";

    // A notice during the fade-out cancels it and shows at once.
    hud->show(NotchHUDContent::pointerUnlocked());
    advanceMillis(1200);
    EXPECT_TRUE(hiding());
    advanceMillis(100);
    hud->flashCopied();
    EXPECT_FALSE(hiding());
    advanceMillis(500);
    EXPECT_EQ(outs(), 1);
    EXPECT_EQ(hud->presentation().phase, NotchHUD::Phase::shown);
}

TEST_F(HUD, ReducedMotionFadesOutFasterAndWithoutAScreenNothingShows) {
    reduceMotion = true;
    const auto hud = make();
    hud->show(NotchHUDContent::pointerUnlocked());
    EXPECT_EQ(panels.log->properties.value("enterMotion").toString(), "fade");
    EXPECT_EQ(panels.log->properties.value("exitMotion").toString(), "fade");
    advanceMillis(1200 + 120);
    EXPECT_EQ(outs(), 1) << "a 0.12 s fade";

    screen.reset();
    const auto lonely = make();
    lonely->flashCopied();
    EXPECT_EQ(lonely->presentation().phase, NotchHUD::Phase::hidden);
    EXPECT_EQ(panels.made, 1) << "no window is made without a screen";
}

// The view, drawn offscreen.
class NotchHUDView : public ::testing::Test {
protected:
    NotchHUDView() { appearance.setMode(Appearance::Mode::light); }

    // The capsule of a notice as the HUD lays it out, drawn still.
    QImage draw(const NotchHUDContent& content, const char* file) {
        const double width = NotchHUDGeometry::capsuleWidth(NotchHUD::fittingRowWidth(content));
        const bool loaded =
            harness.loadComponent("NotchHUD",
                                  {{"symbol", QString::fromStdString(content.symbol)},
                                   {"tintName", QString::fromUtf8(BrandPalette::name(content.tint).data())},
                                   {"text", QString::fromStdString(content.text)},
                                   {"pillWidth", width},
                                   {"pillHeight", 32},
                                   {"cornerRadius", 16},
                                   {"shadowOpacity", 0.22}},
                                  QSize(int(width), 32));
        EXPECT_TRUE(loaded) << harness.errors().toStdString();
        if (!loaded || !harness.waitForFrame())
            return {};
        QImage image = harness.grab();
        EXPECT_TRUE(image.save(QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(file)));
        return image;
    }

    Appearance appearance{nullptr};
    ViewHarness harness{appearance};
};

TEST_F(NotchHUDView, CapsulesAreBlackWithWhiteTextAndTheSymbolInItsTint) {
    struct Case {
        NotchHUDContent content;
        const char* file;
    };
    const Case cases[] = {
        {NotchHUDContent::copied(), "notch-hud-copied.png"},
        {NotchHUDContent::pointerLocked(), "notch-hud-pointer-locked.png"},
        {NotchHUDContent::arrival("<b>Studio</b>"), "notch-hud-arrival.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const QImage image = draw(c.content, c.file);
        ASSERT_FALSE(image.isNull());
        const double scale = image.devicePixelRatio();
        const QRectF row = harness.geometry("notchHUDRow");
        const QRectF symbol = harness.geometry("notchHUDSymbol");
        const QRectF label = harness.geometry("notchHUDLabel");
        EXPECT_NEAR(row.center().x(), image.width() / scale / 2, 0.51) << "the row is centred";
        EXPECT_NEAR(row.center().y(), 16, 0.51);
        EXPECT_EQ(harness.find("notchHUDLabel")->property("text").toString().toStdString(), c.content.text)
            << "plain text, as typed";
        EXPECT_EQ(harness.find("notchHUDLabel")->property("truncated").toBool(), false)
            << "the capsule fits it";

        // The body beside the row is black, the text has white in it, the symbol its tint.
        const QColor body = image.pixelColor(QPoint(int(8 * scale), int(16 * scale)));
        EXPECT_LT(body.lightness(), 20) << body.name().toStdString();
        int white = 0;
        for (int x = int(label.left() * scale); x < int(label.right() * scale); ++x)
            for (int y = int(label.top() * scale); y < int(label.bottom() * scale); ++y)
                white += image.pixelColor(x, y).lightness() > 230;
        EXPECT_GT(white, 10);
        // The symbol's strokes are thin and blend into the black: their hue is the tint's.
        const BrandColor tint = BrandPalette::resolve(c.content.tint, false);
        const int tintHue = QColor(tint.red, tint.green, tint.blue).hsvHue();
        int tinted = 0;
        for (int x = int(symbol.left() * scale); x < int(symbol.right() * scale); ++x)
            for (int y = int(symbol.top() * scale); y < int(symbol.bottom() * scale); ++y) {
                const QColor pixel = image.pixelColor(x, y);
                const int hueGap = std::abs(pixel.hsvHue() - tintHue);
                tinted +=
                    pixel.value() > 60 && pixel.hsvSaturation() > 100 && std::min(hueGap, 360 - hueGap) < 20;
            }
        EXPECT_GT(tinted, 4) << "the symbol is drawn in " << int(tint.red) << "," << int(tint.green) << ","
                             << int(tint.blue);
    }
}

TEST_F(NotchHUDView, EachNoticeMovesInAndOutAsItsMotionSays) {
    ASSERT_TRUE(harness.loadComponent("NotchHUD", {{"symbol", "lock.fill"}, {"text", "Pointer unlocked"}},
                                      QSize(150, 32)))
        << harness.errors().toStdString();
    QObject* view = harness.rootObject();
    QObject* pill = harness.find("notchHUDPill");
    ASSERT_TRUE(pill);
    const auto start = [&](const NotchHUDMotion& motion, int serial) {
        view->setProperty("enterMotion", motion.enter == NotchHUDMotion::Enter::pop    ? "pop"
                                         : motion.enter == NotchHUDMotion::Enter::fade ? "fade"
                                                                                       : "none");
        view->setProperty("enterFadeSeconds", motion.enterFadeSeconds);
        view->setProperty("springStiffness", motion.springStiffness);
        view->setProperty("springDamping", motion.springDamping);
        view->setProperty("springFrom", motion.springFrom);
        view->setProperty("exitMotion", motion.exit == NotchHUDMotion::Exit::shrink ? "shrink" : "fade");
        view->setProperty("exitFadeSeconds", motion.exitFadeSeconds);
        view->setProperty("exitMoveSeconds", motion.exitMoveSeconds);
        view->setProperty("hiding", false);
        view->setProperty("serial", serial);
    };
    const auto opacity = [&] { return pill->property("opacity").toDouble(); };
    const auto scale = [&] { return pill->property("scale").toDouble(); };

    start(NotchHUDMotion::of(false, false), 1);
    EXPECT_DOUBLE_EQ(scale(), 0.92) << "the capsule grows in from 0.92";
    EXPECT_DOUBLE_EQ(opacity(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return scale() == 1 && opacity() == 1; }, 5000)) << scale();
    view->setProperty("hiding", true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return opacity() == 0; }, 5000));
    EXPECT_NEAR(scale(), 0.94, 0.001) << "and shrinks a little on its way out";

    start(NotchHUDMotion::of(false, true), 2);
    EXPECT_DOUBLE_EQ(scale(), 1) << "reduced motion: no growing";
    EXPECT_DOUBLE_EQ(opacity(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return opacity() == 1; }, 5000));
    view->setProperty("hiding", true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return opacity() == 0; }, 5000));
    EXPECT_DOUBLE_EQ(scale(), 1) << "and no shrinking";

    start(NotchHUDMotion::of(true, true), 3);
    EXPECT_DOUBLE_EQ(opacity(), 1) << "the notch form without motion is there at once";
}

TEST_F(NotchHUDView, TheNotchFormSquaresItsTopCornersAndRoundsItsBottomOnes) {
    ASSERT_TRUE(harness.loadComponent("NotchHUD",
                                      {{"symbol", "checkmark"},
                                       {"tintName", "systemGreen"},
                                       {"text", "Copied"},
                                       {"notchMode", true},
                                       {"pillWidth", 185},
                                       {"pillHeight", 68},
                                       {"contentOffsetY", 16},
                                       {"cornerRadius", 14},
                                       {"roundsTopCorners", false}},
                                      QSize(185, 90)))
        << harness.errors().toStdString();
    ASSERT_TRUE(harness.waitForFrame());
    const QImage image = harness.grab();
    ASSERT_TRUE(
        image.save(QDir(QCoreApplication::applicationDirPath()).absoluteFilePath("notch-hud-notch.png")));
    const double scale = image.devicePixelRatio();
    const auto at = [&](double x, double y) {
        return image.pixelColor(QPoint(int(x * scale), int(y * scale)));
    };
    // Below the shape the window's own background shows.
    const QColor background = at(92, 85);
    EXPECT_GT(background.lightness(), 100);
    EXPECT_LT(at(0.5, 0.5).lightness(), 20) << "a square top corner";
    EXPECT_LT(at(184.5, 0.5).lightness(), 20);
    EXPECT_EQ(at(0.5, 67.5), background) << "a round bottom corner";
    EXPECT_EQ(at(184.5, 67.5), background);
    EXPECT_LT(at(8, 60).lightness(), 20) << "inside the shape";
    EXPECT_EQ(at(92, 75), background) << "the room below stays clear";
    EXPECT_NEAR(harness.geometry("notchHUDRow").center().y(), 34 + 16, 0.51)
        << "in the band below the housing";
}

}  // namespace
}  // namespace ferrovel

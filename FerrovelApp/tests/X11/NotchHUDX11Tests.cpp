// The pointer-lock notice on a real X server, shown through the app model: the capsule at the top
// centre of the screen under the pointer, drawn over an application's window without taking its
// clicks.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QQmlEngine>
#include <QScreen>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/NotchHUD/NotchHUD.h"
#include "FerrovelApp/PointerSharing/EdgeCrossingDriver.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/tests/X11/QtDisplay.h"
#include "platform/CoreGraphics/X11/tests/X11Hardware.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/Environment/Environment.h"
#include "testsupport/LineProcess.h"

using namespace ferrovel;
using namespace ferrovel::x11test;

namespace {

// Moves the pointer over a short-lived connection of its own, to root coordinates on the display's
// first screen. With no source window named, the warp is unconditional.
void warpPointer(const std::string& display, int16_t x, int16_t y) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_warp_pointer(c, XCB_NONE, root, 0, 0, 0, 0, x, y);
    // The focus itself is not used: waiting for this reply makes the server work through the warp
    // sent before it, so the pointer has moved by the time the connection closes. The caller owns
    // an xcb reply, hence the free.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

// How many pixels of the area are near white, and how many near the colour.
struct Counts {
    int white = 0;
    int tinted = 0;
};
// Both edges are included, as a QRect's right and bottom are its last column and row. The two
// tallies are independent, so with a pale tint one pixel can land in both. The area has to lie
// inside the image.
Counts countTinted(const QImage& image, const QRect& area, QColor tint) {
    Counts counts;
    for (int x = area.left(); x <= area.right(); ++x)
        for (int y = area.top(); y <= area.bottom(); ++y) {
            const QColor pixel = image.pixelColor(x, y);
            counts.white += pixel.lightness() > 230;
            // Every channel must be less than 40 away: for a tint of 200, 100, 0 a pixel of 170,
            // 120, 30 counts, while 160, 100, 0 does not, its red being exactly 40 off.
            counts.tinted += std::abs(pixel.red() - tint.red()) < 40 &&
                             std::abs(pixel.green() - tint.green()) < 40 &&
                             std::abs(pixel.blue() - tint.blue()) < 40;
        }
    return counts;
}

class NotchHUDX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!XvfbDisplay::available())
            GTEST_SKIP() << "Xvfb is not installed";
        std::string why;
        display = QtDisplay::get(&why);
        ASSERT_TRUE(display) << why;
    }
    void TearDown() override {
        // This runs after a skipped or failed SetUp too, when model, test and engine are still
        // empty. The model goes first, the queues then run whatever is left on them, and the
        // engine goes last because the notice maker was given a reference to it.
        model.reset();
        if (test)
            test->queues->runUntilIdle();
        engine.reset();
    }

    const QtDisplay* display = nullptr;
    std::optional<platform::TestEnvironment> test;
    std::unique_ptr<QQmlEngine> engine;
    std::shared_ptr<PairingViewModel> model;
};

TEST_F(NotchHUDX11, APointerLockNoticeShowsAtTheTopCentreAndLetsClicksThrough) {
    AppWindow window(display->name());
    X11Hardware hardware(display->name());
    ASSERT_TRUE(hardware.ready());
    warpPointer(display->name(), 900, 500);

    Appearance appearance(nullptr);
    engine = std::make_unique<QQmlEngine>();
    DesignModule::install(*engine, appearance);
    test.emplace(platform::makeTestEnvironment());
    SettingsDefaults::registerInto(*test->defaults);
    PairingViewModel::Options options{[] { return std::optional<std::string>("Studio"); }};
    options.makeNotchHUD = NotchHUD::maker(*engine, test->queues->mainQueue(), [] { return false; });
    model = PairingViewModel::make(test->environment(), "m-model", options);
    test->queues->runUntilIdle();
    ASSERT_TRUE(model->edgeDriver());

    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    // Taken with the application's window made and the lock not yet set, as the reference for the
    // strip below the capsule.
    const QImage before = screen->grabWindow(0).toImage();
    model->edgeDriver()->setPointerLockedToScreen(true);
    test->queues->runUntilIdle();

    // The capsule: centred on the screen, 3 points below its top, as wide as its row plus 34.
    const NotchHUDContent notice = NotchHUDContent::pointerLocked();
    const int width = int(NotchHUDGeometry::capsuleWidth(NotchHUD::fittingRowWidth(notice)));
    // On a screen 1600 wide starting at 0, a width of 201 gives 800 - 100.5 = 699.5, rounded to
    // 700. The rows run from 3 to 34.
    const QRect capsule(
        int(std::round(screen->geometry().x() + screen->geometry().width() / 2.0 - width / 2.0)), 3, width,
        32);
    const QColor orange = [] {
        const BrandColor c = BrandPalette::resolve(BrandEntry::systemOrange, false);
        return QColor(c.red, c.green, c.blue);
    }();
    QImage shot;
    // Qt draws from its event loop, which this wait keeps running, so the screen is grabbed again
    // until both the white and the orange show. The last grab stays in shot for the checks that
    // follow.
    const bool drawn = QTest::qWaitFor(
        [&] {
            shot = screen->grabWindow(0).toImage();
            const Counts inside = countTinted(shot, capsule, orange);
            return inside.white > 20 && inside.tinted > 4;
        },
        5000);
    ASSERT_TRUE(drawn) << "the notice is on screen at " << capsule.x() << "," << capsule.y();
    // Its body is black, and nothing of it reaches below the capsule.
    EXPECT_LT(shot.pixelColor(capsule.left() + 8, capsule.center().y()).lightness(), 20);
    // Forty down, the strip covers rows 43 to 74, leaving eight rows free under the capsule's last
    // row, 34.
    const QRect below = capsule.translated(0, 40);
    EXPECT_EQ(shot.copy(below), before.copy(below));
    EXPECT_EQ(countTinted(shot, below, orange).tinted, 0);

#ifdef FERROVEL_SCREEN_GRAB
    // The same as another client sees it, kept beside the test program.
    const QString file = QDir(QCoreApplication::applicationDirPath()).absoluteFilePath("notch-hud-x11.png");
    // The grabber is a separate process with its own connection to the display, so its picture
    // does not depend on what this process believes it has drawn.
    auto grab = testsupport::LineProcess::start(
        FERROVEL_SCREEN_GRAB, {FERROVEL_SCREEN_GRAB, file.toStdString()}, {"DISPLAY=" + display->name()});
    ASSERT_TRUE(grab);
    EXPECT_EQ(grab->waitExit(std::chrono::seconds(20)), 0) << grab->tail();
    const QImage saved(file);
    ASSERT_FALSE(saved.isNull());
    const Counts seen = countTinted(saved, capsule, orange);
    EXPECT_GT(seen.white, 20);
    EXPECT_GT(seen.tinted, 4);
#endif

    window.reset();
    warpPointer(display->name(), int16_t(capsule.center().x()), int16_t(capsule.center().y()));
    hardware.button(1, true);
    hardware.button(1, false);
    hardware.roundTrip();
    // The server sends the press before the release, so once a release is counted the press has
    // arrived too and the list of pressed buttons can be compared exactly.
    EXPECT_TRUE(window.waitFor([](auto& counts) { return counts[XCB_BUTTON_RELEASE] >= 1; }))
        << "the click went through the notice";
    EXPECT_EQ(window.pressedButtons(), (std::vector<uint8_t>{1}));
}

}  // namespace

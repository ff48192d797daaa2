// The menu-bar panel's controls on a real X server, through the panel's feed over the app model as
// the program wires them: the header's lock button and the banner's Unlock move the
// edge-crossing driver's lock, which keeps a push at the edge shared with another Mac on this screen
// until it is let go, and "Pair <name>…" dials the Mac the banner names; and the first frame the
// panel puts on the screen, read back from the server, already holds its symbols.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/BrandPalette.h"
#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/Design/SymbolTable.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Panel/MenuBarPanelFeed.h"
#include "FerrovelApp/Panel/MenuBarPanelModel.h"
#include "FerrovelApp/PointerSharing/EdgeCrossingDriver.h"
#include "FerrovelApp/PointerSharing/RemoteControlSink.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/Shell/MenuBarPanel.h"
#include "FerrovelApp/tests/EdgePushes.h"
#include "FerrovelApp/tests/TwoModelsOverLoopback.h"
#include "FerrovelApp/tests/ViewTestSupport.h"
#include "FerrovelApp/tests/X11/QtDisplay.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelSecurityTransport/TXTRecord/DiscoveryTXT.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/Environment/Environment.h"

using namespace ferrovel;
using namespace ferrovel::x11test;

namespace {

// The pixels of the first frame a window swaps onto the X server, as the server holds them. They are
// read on the thread that swapped the frame, as it announces the swap and before it can draw another,
// over the connection the frame went out on, so the read comes after the frame and before any later
// one: what a user sees the moment the window opens, not a frame drawn again for the asking.
class FirstSwappedFrame {
public:
    explicit FirstSwappedFrame(QQuickWindow& window) : taken_(std::make_shared<Taken>()) {
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
        const auto id = static_cast<xcb_window_t>(window.winId());
        // The slot holds what it writes, so a swap still being announced as this goes finds it.
        swaps_ = QObject::connect(
            &window, &QQuickWindow::frameSwapped, &window,
            [taken = taken_, connection, id] {
                if (!taken->done.load(std::memory_order_acquire) && connection)
                    taken->take(connection, id);
            },
            Qt::DirectConnection);
    }
    ~FirstSwappedFrame() { QObject::disconnect(swaps_); }
    FirstSwappedFrame(const FirstSwappedFrame&) = delete;
    FirstSwappedFrame& operator=(const FirstSwappedFrame&) = delete;

    bool taken() const { return taken_->done.load(std::memory_order_acquire); }
    // Null until taken, or when the server could not give it.
    QImage image() const { return taken() ? taken_->image : QImage(); }

private:
    struct Taken {
        QImage image;
        std::atomic<bool> done{false};

        void take(xcb_connection_t* connection, xcb_window_t window) {
            if (xcb_get_geometry_reply_t* geometry =
                    xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr)) {
                if (xcb_get_image_reply_t* pixels = xcb_get_image_reply(
                        connection,
                        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, geometry->width,
                                      geometry->height, ~0u),
                        nullptr)) {
                    // 24- and 32-bit visuals both hold four bytes a pixel, blue first.
                    if (xcb_get_image_data_length(pixels) >= geometry->width * geometry->height * 4)
                        image = QImage(xcb_get_image_data(pixels), geometry->width, geometry->height,
                                       geometry->width * 4, QImage::Format_RGB32)
                                    .copy();
                    std::free(pixels);
                }
                std::free(geometry);
            }
            done.store(true, std::memory_order_release);
        }
    };

    std::shared_ptr<Taken> taken_;
    QMetaObject::Connection swaps_;
};

// Whether the item is one of the design module's symbols naming a glyph of the table.
bool drawsAKnownSymbol(const QQuickItem* item) {
    const QMetaObject* type = item->metaObject();
    if (type->indexOfProperty("pointSize") < 0 || type->indexOfProperty("paths") < 0)
        return false;
    const QByteArray name = item->property("name").toString().toUtf8();
    return SymbolTable::glyph(std::string_view(name.constData(), static_cast<size_t>(name.size()))).has_value();
}

// The panel's model, its feed over an app model and its view in the panel window, as the status item
// controller puts them together (the item itself needs a widget application).
class PanelOverModel {
public:
    PanelOverModel(QQmlEngine& engine, std::shared_ptr<PairingViewModel> pairing,
                   std::shared_ptr<platform::EventSystem> events,
                   std::shared_ptr<platform::DispatchQueue> mainQueue, std::function<void()> openSettings)
        : pairing_(std::move(pairing)) {
        model_ = std::make_unique<MenuBarPanelModel>();
        model_->setPanelActions(
            MenuBarPanelActions{std::move(openSettings), [this] { panel_->window().hide(); }});
        MenuBarPanelFeed::Dependencies feed;
        feed.pairing = pairing_;
        feed.eventSystem = std::move(events);
        feed.mainQueue = std::move(mainQueue);
        feed_ = std::make_unique<MenuBarPanelFeed>(*model_, std::move(feed));
        component_ = std::make_unique<QQmlComponent>(&engine);
        component_->setData("import Ferrovel.App\nFerrovelMenuPlaceholderView {}\n", QUrl());
        QString error;
        panel_ = MenuBarPanel::make(*component_, visibility_, MenuBarPanelPlacement::cardInset, {}, &error);
        error_ = error.toStdString();
        if (!panel_)
            return;
        panel_->content()->setProperty("panel", QVariant::fromValue(static_cast<QObject*>(model_.get())));
        panel_->content()->setProperty("pairing", QVariant::fromValue(static_cast<QObject*>(pairing_.get())));
    }
    ~PanelOverModel() {
        panel_.reset();
        component_.reset();
        feed_.reset();
        model_.reset();
    }

    // Why the panel was not made; empty when it was.
    const std::string& error() const { return error_; }
    MenuBarPanel& panel() { return *panel_; }

    // The panel's window and card as the status item opens them: sized to fit, not yet shown.
    void place() {
        QQuickWindow& window = panel_->window();
        window.resize(panel_->measuredFittingSize());
        panel_->setLiveHeight(panel_->measuredFittingSize().height());
        window.setPosition(600, 30);
    }
    // Shows the panel and waits until its content is on screen.
    bool open() {
        QQuickWindow& window = panel_->window();
        place();
        window.show();
        return QTest::qWaitForWindowExposed(&window, 5000) && panel_->content();
    }
    // Clicks the centre of the named control once it is shown and laid out.
    bool click(const char* name) {
        QQuickItem* content = panel_->content();
        QQuickItem* item = content ? content->findChild<QQuickItem*>(name) : nullptr;
        if (!item || !QTest::qWaitFor(
                         [&] { return item->isVisible() && item->width() > 0 && item->height() > 0; }, 5000))
            return false;
        QTest::mouseClick(&panel_->window(), Qt::LeftButton, {},
                          item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
        return true;
    }
    bool driverLocked() const {
        return pairing_->edgeDriver()->withState(
            [](EdgeCrossingDriver::State& s) { return s.pointerLockedToScreen; });
    }

private:
    std::shared_ptr<PairingViewModel> pairing_;
    std::unique_ptr<MenuBarPanelModel> model_;
    std::unique_ptr<MenuBarPanelFeed> feed_;
    std::unique_ptr<QQmlComponent> component_;
    MenuBarPanelVisibility visibility_;
    std::unique_ptr<MenuBarPanel> panel_;
    std::string error_;
};

class PanelControlsX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!XvfbDisplay::available())
            GTEST_SKIP() << "Xvfb is not installed";
        std::string why;
        display = QtDisplay::get(&why);
        ASSERT_TRUE(display) << why;
        SettingsDefaults::registerInto(*test.defaults);
        // Made once the display's application exists.
        engine = std::make_unique<QQmlEngine>();
        DesignModule::install(*engine, appearance);
        DesignModule::installDefaults(*engine, *test.defaults);
        pairing = PairingViewModel::make(test.environment(), "m-self",
                                         {[] { return std::optional<std::string>("Here"); }});
        test.queues->runUntilIdle();
        panel = std::make_unique<PanelOverModel>(*engine, pairing, test.events, test.queues->mainQueue(),
                                                 [this] { ++settingsOpened; });
        ASSERT_TRUE(panel->error().empty()) << panel->error();
    }
    void TearDown() override {
        panel.reset();
        pairing.reset();
        test.queues->runUntilIdle();
        engine.reset();
    }

    const QtDisplay* display = nullptr;
    platform::TestEnvironment test = platform::makeTestEnvironment();
    Appearance appearance{nullptr};
    std::unique_ptr<QQmlEngine> engine;
    std::shared_ptr<PairingViewModel> pairing;
    std::unique_ptr<PanelOverModel> panel;
    int settingsOpened = 0;
};

TEST_F(PanelControlsX11, TheLockButtonAndUnlockMoveTheDriversLock) {
    ASSERT_TRUE(pairing->edgeDriver());
    pairing->setPairedPeers({PinnedPeer{"m-studio", TLSFingerprint{Bytes(32, 7)}, "Studio"}});
    ASSERT_TRUE(panel->open());

    ASSERT_TRUE(panel->click("panelPointerLockButton"));
    EXPECT_TRUE(panel->driverLocked()) << "the header's button locks the pointer to this screen";
    test.queues->runUntilIdle();
    EXPECT_TRUE(pairing->pointerLockedToScreen());
    ASSERT_TRUE(panel->click("unlockButton")) << "the lock banner shows";
    EXPECT_FALSE(panel->driverLocked());
    test.queues->runUntilIdle();
    EXPECT_FALSE(pairing->pointerLockedToScreen());

    // Locked by the hotkey's path, the header's button unlocks.
    pairing->edgeDriver()->setPointerLockedToScreen(true);
    test.queues->runUntilIdle();
    ASSERT_TRUE(panel->click("panelPointerLockButton"));
    EXPECT_FALSE(panel->driverLocked());
}

TEST_F(PanelControlsX11, PairOnAChangedIdentityBannerDialsThatMacAndClosesThePanel) {
    const std::string service = DiscoveryTXT::serviceInstanceName("m-desk");
    pairing->setDiscoveredPeers({DiscoveredPeer{
        service, "Desk", platform::NetworkEndpoint::service("nobody", PairingViewModel::serviceType),
        platform::NetworkEndpoint::hostPort("127.0.0.1", 9)}});
    pairing->setTrustTrouble(
        TrustTrouble::Notice{"m-desk", "Desk", TrustTrouble::Cause::introductionIdentityChanged});
    ASSERT_TRUE(panel->open());
    ASSERT_EQ(pairing->sessionManager()->session(service), nullptr);

    ASSERT_TRUE(panel->click("trustTroubleButton"));
    EXPECT_NE(pairing->sessionManager()->session(service), nullptr) << "the pairing dial goes to Desk";
    EXPECT_FALSE(panel->panel().window().isVisible()) << "the panel closes";
    EXPECT_EQ(settingsOpened, 0);
}

// The first time the panel opens, the first frame it shows already draws every symbol, mark and
// avatar it holds, on a card as tall as its content: none waits on something made only once the
// window's scene is ready, nor on a layout done only as the window draws, showing up a frame or more
// later.
TEST_F(PanelControlsX11, TheFirstFrameShownDrawsEverySymbolMarkAndAvatar) {
    pairing->setPairedPeers({PinnedPeer{"m-studio", TLSFingerprint{Bytes(32, 7)}, "Studio"}});
    test.queues->runUntilIdle();
    QQuickWindow& window = panel->panel().window();
    panel->place();
    FirstSwappedFrame first(window);
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.taken(); }, 10000)) << "the panel drew no frame";
    const QImage frame = first.image();
    ASSERT_FALSE(frame.isNull()) << "the server gave no pixels of the panel's window";
    const QRect card = panel->panel().cardRect().toAlignedRect().intersected(frame.rect());
    const auto squareOf = [&](const QQuickItem* item) {
        return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
    };
    const auto pixelsNear = [&](const QRect& square, const QColor& colour) {
        int near = 0;
        for (int y = square.top(); y <= square.bottom(); ++y)
            for (int x = square.left(); x <= square.right(); ++x) {
                const QColor pixel = frame.pixelColor(x, y);
                near += std::abs(pixel.red() - colour.red()) + std::abs(pixel.green() - colour.green()) +
                                    std::abs(pixel.blue() - colour.blue()) <
                                60
                            ? 1
                            : 0;
            }
        return near;
    };
    // Pixels of a gradient between two entries of the palette.
    const auto pixelsOfGradient = [&](const QRect& square, BrandEntry from, BrandEntry to) {
        const BrandColor a = BrandPalette::resolve(from, appearance.dark());
        const BrandColor b = BrandPalette::resolve(to, appearance.dark());
        int near = 0;
        for (int y = square.top(); y <= square.bottom(); ++y)
            for (int x = square.left(); x <= square.right(); ++x)
                for (const double t : {0.0, 0.25, 0.5, 0.75, 1.0}) {
                    const QColor mix(int(a.red + (b.red - a.red) * t), int(a.green + (b.green - a.green) * t),
                                     int(a.blue + (b.blue - a.blue) * t));
                    if (pixelsNear(QRect(x, y, 1, 1), mix) > 0) {
                        ++near;
                        break;
                    }
                }
        return near;
    };
    struct Drawn {
        const char* name;
        BrandEntry from, to;
        // The share of its square the drawing covers at least.
        double share;
    };
    const Drawn gradients[] = {{"markTile", BrandEntry::markTileCentre, BrandEntry::markTileEdge, 0.5},
                               {"markGlyph", BrandEntry::g1, BrandEntry::g2, 0.12},
                               {"avatarTile", BrandEntry::g1, BrandEntry::g2, 0.5}};

    int symbols = 0, tiles = 0;
    for (QQuickItem* item : viewtest::descendants(window.contentItem())) {
        if (!item->isVisible())
            continue;
        const QRect square = squareOf(item);
        if (square.width() < 6 || square.height() < 6)
            continue;
        if (drawsAKnownSymbol(item)) {
            ++symbols;
            // The card is as tall as its content from the first frame: nothing is cut off below.
            EXPECT_TRUE(card.contains(square)) << item->property("name").toString().toStdString() << " at "
                                               << square.x() << "," << square.y() << " lies past the card's edge";
            // Pixels of the symbol's own colour in its square: its strokes, drawn.
            EXPECT_GT(pixelsNear(square, item->property("color").value<QColor>()), 2)
                << item->property("name").toString().toStdString() << " at " << square.x() << "," << square.y()
                << " is not drawn in the first frame";
        } else {
            for (const Drawn& drawn : gradients) {
                if (item->objectName() != drawn.name)
                    continue;
                ++tiles;
                EXPECT_GE(pixelsOfGradient(square, drawn.from, drawn.to),
                          drawn.share * square.width() * square.height())
                    << drawn.name << " at " << square.x() << "," << square.y() << " is not drawn in the first frame";
            }
        }
    }
    EXPECT_GE(symbols, 4) << "the panel shows its header's and its Mac's symbols";
    EXPECT_GE(tiles, 3) << "the panel shows the mark on its tile and the Mac's avatar";
    if (HasFailure())
        frame.save(QString::fromStdString((std::filesystem::current_path() / "panel-first-frame.png").string()));
}

// Two app models linked over loopback TLS, each on an in-process event system, A's panel on the X
// server: what A's panel locks is what A's pointer does at the edge it shares with B.
class PanelLockAtTheSeamX11 : public modeltest::TwoModelsOverLoopback {
protected:
    void SetUp() override {
        if (!XvfbDisplay::available())
            GTEST_SKIP() << "Xvfb is not installed";
        std::string why;
        display = QtDisplay::get(&why);
        ASSERT_TRUE(display) << why;
        giveOneScreen(testA, "UUID-A");
        giveOneScreen(testB, "UUID-B");
        // No friction at the edge: one push crosses, so a push that stays home was kept there.
        testA.defaults->set(SettingsKey::pushThroughFriction, false);
        engine = std::make_unique<QQmlEngine>();
        DesignModule::install(*engine, appearance);
        DesignModule::installDefaults(*engine, *testA.defaults);
        makeModels();
        ASSERT_TRUE(linked());
        ASSERT_TRUE(pumpUntil([&] { return modeltest::planesAgree(*a, "m-a", *b, "m-b"); }))
            << "the two planes agree";
        panel = std::make_unique<PanelOverModel>(*engine, a, testA.events, live->mainQueue(), [] {});
        ASSERT_TRUE(panel->error().empty()) << panel->error();
    }
    void TearDown() override {
        panel.reset();
        shutDown();
        engine.reset();
    }

    bool bDrivenFromA() const {
        return b->beingDrivenByMachineID() == "m-a" && a->remoteSink()->activePeer() == "m-b";
    }
    bool aHome() const {
        return a->edgeDriver()->withState([](EdgeCrossingDriver::State& s) { return s.isHome(); }) &&
               a->remoteSink()->activePeer() != "m-b";
    }
    // One push at the shared edge, backed away from first so that no refused push before it keeps
    // the next from crossing; true once A's taps have passed it and its main queue has run.
    bool pushOnce(const modeltest::EdgePush& push) {
        const modeltest::EdgePush away{
            {push.at.x - push.dx * 8, push.at.y - push.dy * 8}, -push.dx, -push.dy};
        testA.events->injectHardwareEvent(modeltest::edgePushEvent(away));
        testA.events->injectHardwareEvent(modeltest::edgePushEvent(modeltest::EdgePush{push.at, 0, 0}));
        testA.events->injectHardwareEvent(modeltest::edgePushEvent(push));
        const bool passed = testA.events->waitUntilIdle(5'000'000'000);
        pump();
        return passed;
    }

    const QtDisplay* display = nullptr;
    Appearance appearance{nullptr};
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<PanelOverModel> panel;
};

TEST_F(PanelLockAtTheSeamX11, LockedFromThePanelAPushAtTheSharedEdgeStaysHereAndUnlockedItCrosses) {
    const std::optional<modeltest::EdgePush> push = modeltest::edgePushTowards(*a, "m-b");
    ASSERT_TRUE(push);
    ASSERT_TRUE(panel->open());

    ASSERT_TRUE(panel->click("panelPointerLockButton"));
    ASSERT_TRUE(panel->driverLocked());
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pushOnce(*push));
        EXPECT_TRUE(aHome()) << "push " << i << " left this screen while it was locked";
    }
    EXPECT_NE(b->beingDrivenByMachineID(), "m-a");

    ASSERT_TRUE(panel->click("unlockButton")) << "the lock banner shows";
    ASSERT_FALSE(panel->driverLocked());
    EXPECT_TRUE(pushOnce(*push));
    EXPECT_FALSE(aHome()) << "the first push after Unlock starts the crossing";
    EXPECT_TRUE(pumpUntil([&] { return bDrivenFromA(); })) << "B is driven from A";
}

}  // namespace

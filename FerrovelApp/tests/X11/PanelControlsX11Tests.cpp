// The menu-bar panel's controls on a real X server, through the panel's feed over the app model as
// the program wires them: the header's lock button and the banner's Unlock move the
// edge-crossing driver's lock, which keeps a push at the edge shared with another Mac on this screen
// until it is let go, and "Pair <name>…" dials the Mac the banner names.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/DesignModule.h"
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
#include "FerrovelApp/tests/X11/QtDisplay.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelSecurityTransport/TXTRecord/DiscoveryTXT.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/Environment/Environment.h"

using namespace ferrovel;
using namespace ferrovel::x11test;

namespace {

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

    // Shows the panel and waits until its content is on screen.
    bool open() {
        QQuickWindow& window = panel_->window();
        window.resize(panel_->measuredFittingSize());
        window.setPosition(600, 30);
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

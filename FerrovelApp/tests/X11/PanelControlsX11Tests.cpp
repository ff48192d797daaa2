// The menu-bar panel's controls on a real X server, through the panel's feed over the app model as
// the program wires them: the header's lock button and the banner's Unlock move the
// edge-crossing driver's lock, and "Pair <name>…" dials the Mac the banner names.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <memory>
#include <optional>
#include <string>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Panel/MenuBarPanelModel.h"
#include "FerrovelApp/PointerSharing/EdgeCrossingDriver.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Panel/MenuBarPanelFeed.h"
#include "FerrovelApp/Shell/MenuBarPanel.h"
#include "FerrovelApp/tests/X11/QtDisplay.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelSecurityTransport/TXTRecord/DiscoveryTXT.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/Environment/Environment.h"

using namespace ferrovel;
using namespace ferrovel::x11test;

namespace {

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
        // The panel's model, its feed over the app model and its view in the panel window, as the
        // status item controller puts them together (the item itself needs a widget application).
        panelModel = std::make_unique<MenuBarPanelModel>();
        panelModel->setPanelActions(
            MenuBarPanelActions{[this] { ++settingsOpened; }, [this] { panel->window().hide(); }});
        MenuBarPanelFeed::Dependencies feed;
        feed.pairing = pairing;
        feed.eventSystem = test.events;
        feed.mainQueue = test.queues->mainQueue();
        panelFeed = std::make_unique<MenuBarPanelFeed>(*panelModel, std::move(feed));
        component = std::make_unique<QQmlComponent>(engine.get());
        component->setData("import Ferrovel.App\nFerrovelMenuPlaceholderView {}\n", QUrl());
        QString error;
        panel = MenuBarPanel::make(*component, visibility, MenuBarPanelPlacement::cardInset, {}, &error);
        ASSERT_TRUE(panel) << error.toStdString();
        panel->content()->setProperty("panel", QVariant::fromValue(static_cast<QObject*>(panelModel.get())));
        panel->content()->setProperty("pairing", QVariant::fromValue(static_cast<QObject*>(pairing.get())));
    }
    void TearDown() override {
        panel.reset();
        component.reset();
        panelFeed.reset();
        panelModel.reset();
        pairing.reset();
        test.queues->runUntilIdle();
        engine.reset();
    }

    // Shows the panel and waits until its content is on screen.
    QQuickItem* openPanel() {
        QQuickWindow& window = panel->window();
        window.resize(panel->measuredFittingSize());
        window.setPosition(600, 30);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window, 5000))
            return nullptr;
        return panel->content();
    }
    // Clicks the centre of the named control once it is shown and laid out.
    bool click(const char* name) {
        QQuickItem* content = panel->content();
        QQuickItem* item = content ? content->findChild<QQuickItem*>(name) : nullptr;
        if (!item ||
            !QTest::qWaitFor([&] { return item->isVisible() && item->width() > 0 && item->height() > 0; }, 5000))
            return false;
        QQuickWindow& window = panel->window();
        QTest::mouseClick(&window, Qt::LeftButton, {},
                          item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
        return true;
    }
    bool driverLocked() const {
        return pairing->edgeDriver()->withState(
            [](EdgeCrossingDriver::State& s) { return s.pointerLockedToScreen; });
    }

    const QtDisplay* display = nullptr;
    platform::TestEnvironment test = platform::makeTestEnvironment();
    Appearance appearance{nullptr};
    std::unique_ptr<QQmlEngine> engine;
    std::shared_ptr<PairingViewModel> pairing;
    std::unique_ptr<MenuBarPanelModel> panelModel;
    std::unique_ptr<MenuBarPanelFeed> panelFeed;
    std::unique_ptr<QQmlComponent> component;
    MenuBarPanelVisibility visibility;
    std::unique_ptr<MenuBarPanel> panel;
    int settingsOpened = 0;
};

TEST_F(PanelControlsX11, TheLockButtonAndUnlockMoveTheDriversLock) {
    ASSERT_TRUE(pairing->edgeDriver());
    pairing->setPairedPeers({PinnedPeer{"m-studio", TLSFingerprint{Bytes(32, 7)}, "Studio"}});
    ASSERT_TRUE(openPanel());

    ASSERT_TRUE(click("panelPointerLockButton"));
    EXPECT_TRUE(driverLocked()) << "the header's button locks the pointer to this screen";
    test.queues->runUntilIdle();
    EXPECT_TRUE(pairing->pointerLockedToScreen());
    ASSERT_TRUE(click("unlockButton")) << "the lock banner shows";
    EXPECT_FALSE(driverLocked());
    test.queues->runUntilIdle();
    EXPECT_FALSE(pairing->pointerLockedToScreen());

    // Locked by the hotkey's path, the header's button unlocks.
    pairing->edgeDriver()->setPointerLockedToScreen(true);
    test.queues->runUntilIdle();
    ASSERT_TRUE(click("panelPointerLockButton"));
    EXPECT_FALSE(driverLocked());
}

TEST_F(PanelControlsX11, PairOnAChangedIdentityBannerDialsThatMacAndClosesThePanel) {
    const std::string service = DiscoveryTXT::serviceInstanceName("m-desk");
    pairing->setDiscoveredPeers({DiscoveredPeer{
        service, "Desk", platform::NetworkEndpoint::service("nobody", PairingViewModel::serviceType),
        platform::NetworkEndpoint::hostPort("127.0.0.1", 9)}});
    pairing->setTrustTrouble(
        TrustTrouble::Notice{"m-desk", "Desk", TrustTrouble::Cause::introductionIdentityChanged});
    ASSERT_TRUE(openPanel());
    ASSERT_EQ(pairing->sessionManager()->session(service), nullptr);

    ASSERT_TRUE(click("trustTroubleButton"));
    EXPECT_NE(pairing->sessionManager()->session(service), nullptr) << "the pairing dial goes to Desk";
    EXPECT_FALSE(panel->window().isVisible()) << "the panel closes";
    EXPECT_EQ(settingsOpened, 0);
}

}  // namespace

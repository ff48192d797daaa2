/*
 * Drives the application's windows, tray item and panel through an AppDelegate built over
 * in-memory services, and checks when each window opens, how it looks, what closing it does and
 * whether the keyboard alone can work it. The fixture's launch replaces the delegate but keeps the
 * defaults, status bar, application and QML engine, so a second launch sees what the first one
 * stored. Work is queued on manual queues, and tests call settle before they look at its results.
 * The two AppWindowsRule tests need no delegate: they feed tables of cases to static functions.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Ferrovel/AppDelegate.h"
#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/LoginScreen/QuitConfirmation.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Onboarding/OnboardingGate.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/SettingsWindow/GeneralPaneModel.h"
#include "FerrovelApp/Shell/AppWindows.h"
#include "platform/AppKit/AppActivation.h"
#include "FerrovelApp/Shell/FerrovelStatusItemController.h"
#include "FerrovelApp/Shell/LoginItem.h"
#include "FerrovelApp/Shell/MenuBarPanel.h"
#include "FerrovelApp/tests/FocusWalk.h"
#include "FerrovelSecurityTransport/TXTRecord/DiscoveryTXT.h"
#include "platform/Log/Logger.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;
using platform::ActivationPolicy;
using Kind = AppWindows::Kind;

namespace {

// Small stand-alone contents that let a test look at the window's frame without the real views.
// The object names prove that the given content was loaded.
constexpr const char* onboardingFixture =
    "import QtQuick\nRectangle { objectName: \"fixtureOnboarding\"; color: \"transparent\" }\n";
constexpr const char* settingsFixture = "import QtQuick\nItem { objectName: \"fixtureSettings\" }\n";

// A delegate launched over the in-memory status bar, with fixture window contents.
struct WindowsFixture : testing::Test {
    // Holds the defaults and the manual queues. It outlives each delegate, which is how completed
    // onboarding carries from one launch to the next within a test.
    platform::TestEnvironment test = platform::makeTestEnvironment();
    std::shared_ptr<platform::InMemoryStatusBar> bar = std::make_shared<platform::InMemoryStatusBar>();
    std::shared_ptr<platform::Application> application =
        std::make_shared<platform::Application>([] {}, [] { return false; });
    Appearance appearance{nullptr};
    QQmlEngine engine;
    std::shared_ptr<platform::ManualAppActivation> activation =
        std::make_shared<platform::ManualAppActivation>();
    std::shared_ptr<LoginItem> loginItem;
    std::shared_ptr<AppDelegate> delegate;

    // The design module and its defaults go into the engine before a launch loads any QML with it,
    // and the settings' defaults are registered before a delegate can read them.
    WindowsFixture() {
        DesignModule::install(engine, appearance);
        DesignModule::installDefaults(engine, *test.defaults);
        SettingsDefaults::registerInto(*test.defaults);
    }
    // The delegate is torn down while the engine, queues and status bar it was given still exist.
    // Settling afterwards deletes the windows it let go before the members are destroyed.
    ~WindowsFixture() override {
        if (delegate)
            delegate->tearDown();
        settle();
    }

    // Each call acts as a new start of the application. The previous delegate is torn down and its
    // windows are deleted first, so that window lookups and the status item count concern the new
    // one. The fields seeThroughMargins, desktopInput and loginItem are copied into the
    // dependencies here, so a test must set them before calling.
    void launch(QByteArray onboarding = onboardingFixture, QByteArray settings = settingsFixture) {
        if (delegate)
            delegate->tearDown();
        settle();
        AppDelegate::Dependencies deps;
        deps.environment = test.environment();
        deps.machineID = "m-self";
        deps.application = application;
        deps.statusBar = bar;
        deps.menuTracking = std::make_shared<platform::MenuTracking>();
        deps.notifications = std::make_shared<platform::NotificationCenter>();
        deps.loginItem = loginItem;
        deps.modelOptions.localizedHostName = [] { return std::optional<std::string>("Here"); };
        deps.iconColour = [] { return QColor(Qt::black); };
        deps.viewEngine = &engine;
        deps.onboardingContent = onboarding;
        deps.settingsContent = settings;
        deps.activation = activation;
        deps.seeThroughMargins = seeThroughMargins;
        deps.desktopInput = desktopInput;
        // A previous launch may have left the application regular. Starting from accessory means
        // that a regular policy seen later was set by this launch.
        application->setActivationPolicy(ActivationPolicy::accessory);
        delegate = AppDelegate::make(std::move(deps));
        delegate->applicationDidFinishLaunching();
        test.queues->runUntilIdle();
    }
    // Lets closed windows go and queued work run.
    void settle() {
        // Objects passed to deleteLater wait for a DeferredDelete event, which is sent explicitly
        // here because the test does not return to an event loop. Queued work runs after that, so
        // it already finds those objects gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        test.queues->runUntilIdle();
    }
    // Null both when the delegate has no windows object and when no window of the kind exists. A
    // launch must have come first, since the delegate itself is not checked.
    QQuickWindow* window(Kind kind) const {
        return delegate->windows() ? delegate->windows()->window(kind) : nullptr;
    }
    bool shown(Kind kind) const { return window(kind) && window(kind)->isVisible(); }
    // The window must exist. After settling it may have been deleted, so references to it or its
    // items taken earlier must not be used again.
    void close(Kind kind) {
        window(kind)->close();
        settle();
    }
    // Builds a new gate over the stored defaults, so the answer is what a following launch would
    // read rather than state kept in a window.
    bool completed() const { return OnboardingGate(test.defaults).hasCompleted(); }
    bool seeThroughMargins = true;
    bool desktopInput = true;
};

}  // namespace

TEST_F(WindowsFixture, AFirstLaunchInstallsTheItemAndOpensOnboardingAsARegularApplication) {
    launch();
    ASSERT_TRUE(delegate->statusItemController());
    EXPECT_EQ(bar->items().size(), 1u);
    ASSERT_TRUE(shown(Kind::onboarding));
    EXPECT_FALSE(shown(Kind::settings));
    EXPECT_EQ(application->activationPolicy(), ActivationPolicy::regular);
    // A lower bound, because what matters is that the application was brought forward, not how
    // many times it asked.
    EXPECT_GE(application->activationCount(), 1u);

    QQuickWindow& onboarding = *window(Kind::onboarding);
    EXPECT_EQ(onboarding.objectName(), "onboarding");
    EXPECT_EQ(onboarding.title(), "Set Up Ferrovel");
    EXPECT_TRUE(onboarding.flags().testFlag(Qt::FramelessWindowHint));
    EXPECT_FALSE(onboarding.flags().testFlag(Qt::WindowMinMaxButtonsHint));
    QQuickItem* card = onboarding.findChild<QQuickItem*>("onboardingCard");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->size(), QSizeF(520, 560));
    EXPECT_EQ(card->property("radius").toReal(), 26);
    EXPECT_NE(onboarding.findChild<QQuickItem*>("fixtureOnboarding"), nullptr);
    // The frame's own close button: 10 right and 10 below the title bar's spot.
    QQuickItem* closeButton = onboarding.findChild<QQuickItem*>("onboardingCloseButton");
    ASSERT_NE(closeButton, nullptr);
    EXPECT_EQ(closeButton->position(), QPointF(18, 17));
}

// Without a compositing manager the shadow's margin would paint black: the window is the card alone.
TEST_F(WindowsFixture, WithoutSeeThroughMarginsTheOnboardingWindowIsItsCard) {
    // With margins the card is inset by 28 on each side: 520 + 2 x 28 = 576 wide and 560 + 2 x 28
    // = 616 high. Without them the window is exactly 520 x 560 and the card sits at its origin.
    for (const bool margins : {true, false}) {
        SCOPED_TRACE(margins ? "compositing" : "no compositor");
        seeThroughMargins = margins;
        launch();
        ASSERT_TRUE(shown(Kind::onboarding));
        QQuickWindow& onboarding = *window(Kind::onboarding);
        QQuickItem* card = onboarding.findChild<QQuickItem*>("onboardingCard");
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->size(), QSizeF(520, 560));
        EXPECT_EQ(card->position(), margins ? QPointF(28, 28) : QPointF(0, 0));
        EXPECT_EQ(onboarding.size(), margins ? QSize(576, 616) : QSize(520, 560));
        close(Kind::onboarding);
        // Closing the window marked onboarding as completed. Without removing the key the second
        // round would open no onboarding window to measure.
        test.defaults->remove(OnboardingGate::completedKey);
    }
}

TEST_F(WindowsFixture, TheApplicationsOwnOnboardingOpensCentredOverItsModelsAndClosingCompletesIt) {
    launch(QByteArray(), settingsFixture);
    ASSERT_TRUE(shown(Kind::onboarding));
    QQuickWindow& onboarding = *window(Kind::onboarding);
    QQuickItem* caption = onboarding.findChild<QQuickItem*>("onboardingStepCaption");
    ASSERT_NE(caption, nullptr) << "the onboarding view is the window's content";
    EXPECT_EQ(caption->property("text").toString(), "Step 1 of 4");
    // The caption is somewhere inside the view, so the walk goes up through the parents to the
    // nearest object that has a "model" property. It ends at null if there is none, which the
    // assertion after it catches.
    QObject* view = caption;
    while (view && !view->property("model").isValid())
        view = view->parent();
    ASSERT_NE(view, nullptr);
    EXPECT_NE(view->property("model").value<QObject*>(), nullptr) << "the shell's onboarding view model";
    EXPECT_EQ(view->property("pairing").value<QObject*>(), delegate->pairing().get());
    // Centred once the frame has its size, so the whole card is on screen.
    const QRect area = onboarding.screen()->availableGeometry();
    EXPECT_TRUE(area.contains(onboarding.geometry()));
    // Halving odd sizes rounds, and QRect::center works in whole pixels, so up to 2 pixels of
    // offset in total across both axes still counts as centred.
    EXPECT_LE((onboarding.geometry().center() - area.center()).manhattanLength(), 2);

    close(Kind::onboarding);
    EXPECT_TRUE(completed());
}

TEST_F(WindowsFixture, TheCardsBorderFollowsTheAppearance) {
    launch();
    QQuickItem* card = window(Kind::onboarding)->findChild<QQuickItem*>("onboardingCard");
    ASSERT_NE(card, nullptr);
    const struct {
        Appearance::Mode mode;
        QColor border;
    } cases[] = {{Appearance::Mode::light, QColor(234, 227, 214)},
                 {Appearance::Mode::dark, QColor(44, 40, 51)}};
    // The same card is read after each change of mode, so a border colour fixed when the window
    // was created would fail on one of the two cases. The border is a grouped QML property and is
    // reached as an object with its own colour and width.
    for (const auto& c : cases) {
        appearance.setMode(c.mode);
        EXPECT_EQ(card->property("border").value<QObject*>()->property("color").value<QColor>(), c.border);
        EXPECT_EQ(card->property("border").value<QObject*>()->property("width").toReal(), 1);
    }
}

TEST_F(WindowsFixture, ClosingOnboardingByItsButtonCompletesItAndTheNextLaunchOpensNone) {
    launch();
    QQuickWindow* onboarding = window(Kind::onboarding);
    ASSERT_TRUE(onboarding && onboarding->isVisible());
    QQuickItem* closeButton = onboarding->findChild<QQuickItem*>("onboardingCloseButton");
    // The click needs window coordinates, while the button's size is in its own. Mapping its
    // middle to the scene gives them, wherever the button sits within the card.
    const QPointF centre =
        closeButton->mapToScene(QPointF(closeButton->width() / 2, closeButton->height() / 2));
    QTest::mouseClick(onboarding, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
    EXPECT_TRUE(completed());
    // Null rather than just hidden: after settling, the closed window is no longer held under its
    // kind.
    EXPECT_EQ(window(Kind::onboarding), nullptr);
    EXPECT_EQ(application->activationPolicy(), ActivationPolicy::accessory) << "the last window closed";
    EXPECT_EQ(bar->items().size(), 1u) << "the status item stays";

    // The second start reads the same defaults, where the click has just recorded completion. With
    // the icon shown there is something to reach the application by, so no window is needed.
    launch();
    EXPECT_FALSE(shown(Kind::onboarding));
    EXPECT_FALSE(shown(Kind::settings)) << "the menu-bar icon is on";
    EXPECT_EQ(application->activationPolicy(), ActivationPolicy::accessory);
}

TEST_F(WindowsFixture, ALaterLaunchOpensSettingsOnlyWithTheMenuBarIconOff) {
    // Marked up front so that neither round opens onboarding, which would itself make the
    // application regular and hide the effect of the icon setting.
    OnboardingGate(test.defaults).markCompleted();
    for (const bool icon : {true, false}) {
        SCOPED_TRACE(icon ? "icon on" : "icon off");
        test.defaults->set(SettingsKey::showMenuBarIcon, platform::DefaultsValue(icon));
        launch();
        EXPECT_EQ(shown(Kind::settings), !icon);
        EXPECT_FALSE(shown(Kind::onboarding));
        EXPECT_EQ(application->activationPolicy(),
                  icon ? ActivationPolicy::accessory : ActivationPolicy::regular);
    }
    // The loop ends with the icon off, so the window examined from here on is the one opened by
    // that last launch.
    QQuickWindow& settings = *window(Kind::settings);
    EXPECT_EQ(settings.objectName(), "settings");
    EXPECT_EQ(settings.title(), "Settings");
    // As designed, or narrower where the work area is (the test screen is 800 wide), its borders
    // inside it too.
    const QRect area = settings.screen()->availableGeometry();
    // The 8 is the left and right borders, 4 each. With an 800 wide work area the width is
    // min(820, 792) = 792. The margins added in the next check are those borders plus 30 above for
    // the title bar and 4 below.
    EXPECT_EQ(settings.size(), QSize(std::min(820, area.width() - 8), 560));
    EXPECT_TRUE(area.contains(settings.geometry().marginsAdded(QMargins(4, 30, 4, 4))));
    EXPECT_EQ(settings.minimumSize(), QSize(720, 480));
    EXPECT_FALSE(settings.flags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(settings.flags().testFlag(Qt::WindowMinMaxButtonsHint));
    EXPECT_NE(settings.findChild<QQuickItem*>("fixtureSettings"), nullptr);
}

// A desktop without a tray shows no icon: the launch opens Settings as for a hidden icon, and so
// does a second start.
TEST_F(WindowsFixture, WithoutATrayALaterLaunchAndAReopenOpenSettings) {
    OnboardingGate(test.defaults).markCompleted();
    // Set before the launch, because the launch itself decides whether Settings must open.
    bar->setHasTray(false);
    launch();
    EXPECT_TRUE(shown(Kind::settings)) << "nothing shows without a tray";
    EXPECT_EQ(application->activationPolicy(), ActivationPolicy::regular);
    close(Kind::settings);
    // The false says that no window is visible, as when the application is started again while it
    // has nothing on screen.
    delegate->applicationShouldHandleReopen(false, std::nullopt);
    settle();
    EXPECT_TRUE(shown(Kind::settings)) << "a second start shows nothing";
}

TEST_F(WindowsFixture, TheLastOrdinaryWindowClosingReturnsToTheMenuBarUnlessARestartIsHeld) {
    launch();
    delegate->showSettingsWindow();
    ASSERT_TRUE(shown(Kind::onboarding) && shown(Kind::settings));
    // Two ordinary windows are open, so closing one must leave the policy alone. Closing Settings
    // must not count as finishing onboarding either, which is why completion is checked before and
    // after the second close.
    close(Kind::settings);
    EXPECT_EQ(application->activationPolicy(), ActivationPolicy::regular) << "onboarding is still open";
    EXPECT_FALSE(completed());
    close(Kind::onboarding);
    EXPECT_EQ(application->activationPolicy(), ActivationPolicy::accessory);
    EXPECT_TRUE(completed()) << "closed by any means";

    delegate->showSettingsWindow();
    EXPECT_EQ(application->activationPolicy(), ActivationPolicy::regular);
    // The delegate's own flag, as the restart watch sets it.
    delegate->quitConfirmation()->setHoldingRestartForPassword(true);
    // The same close that returned to accessory with onboarding now leaves the application
    // regular; the held restart is the difference.
    close(Kind::settings);
    EXPECT_EQ(application->activationPolicy(), ActivationPolicy::regular) << "a restart waits for a password";
}

TEST_F(WindowsFixture, ShowingTwiceFocusesTheOneWindowAndReopenFollowsOnboarding) {
    launch();
    QQuickWindow* first = window(Kind::onboarding);
    delegate->showOnboardingWindow();
    // Comparing the pointers shows that the second call found the existing window and did not
    // replace it with an equal one.
    EXPECT_EQ(window(Kind::onboarding), first) << "one window per kind";
    delegate->showSettingsWindow();
    QQuickWindow* settings = window(Kind::settings);
    settings->showMinimized();
    delegate->showSettingsWindow();
    EXPECT_EQ(window(Kind::settings), settings);
    EXPECT_FALSE(settings->windowStates() & Qt::WindowMinimized) << "shown normal again";
    close(Kind::settings);
    close(Kind::onboarding);
    ASSERT_TRUE(completed());

    // With visible windows a reopen does nothing; without, Settings once onboarding is done, and
    // onboarding before.
    EXPECT_TRUE(delegate->applicationShouldHandleReopen(true, std::nullopt));
    EXPECT_FALSE(shown(Kind::settings));
    delegate->applicationShouldHandleReopen(false, std::nullopt);
    EXPECT_TRUE(shown(Kind::settings));
    EXPECT_FALSE(shown(Kind::onboarding));
    close(Kind::settings);
    // Puts the gate back to a first start without a new launch, so the reopen has to look at the
    // gate again at the time it is called.
    OnboardingGate(test.defaults).reset();
    delegate->applicationShouldHandleReopen(false, std::nullopt);
    EXPECT_TRUE(shown(Kind::onboarding));
    EXPECT_FALSE(shown(Kind::settings));
}

TEST_F(WindowsFixture, WithoutAContentViewNothingOpensAndTheLineIsLogged) {
    platform::LogCapture logs;
    // Both contents name QML types that do not exist, so neither view can be created. The failure
    // must leave no empty window behind, and the policy must stay accessory even after Settings is
    // asked for explicitly.
    launch("import Ferrovel.App\nNoSuchOnboardingView {}\n", "import Ferrovel.App\nNoSuchSettingsView {}\n");
    EXPECT_EQ(window(Kind::onboarding), nullptr);
    EXPECT_TRUE(logs.contains("showOnboardingWindow: the onboarding view is not available"));
    delegate->showSettingsWindow();
    EXPECT_EQ(window(Kind::settings), nullptr);
    EXPECT_TRUE(logs.contains("showSettingsWindow: the Settings view is not available"));
    EXPECT_EQ(application->activationPolicy(), ActivationPolicy::accessory);
}

TEST(AppWindowsRule, AnOpenWindowKeepsTheApplicationRegularOnlyWhenOrdinary) {
    struct Case {
        const char* what;
        Qt::WindowFlags flags;
        QString title;
        bool minimised;
        bool shown;
        bool keeps;
    };
    // The columns are the description, flags, title, minimised, shown and the expected answer. The
    // rows expected to be false each change one thing about the first row, so a failure points to
    // the condition that broke.
    const Case cases[] = {
        {"a titled window", Qt::Window, "Settings", false, true, true},
        {"a dialog", Qt::Dialog, "Alert", false, true, true},
        {"hidden", Qt::Window, "Settings", false, false, false},
        {"minimised", Qt::Window, "Settings", true, true, false},
        {"a tool window (the panel)", Qt::Tool, "Ferrovel", false, true, false},
        {"a pop-up", Qt::Popup, "Menu", false, true, false},
        {"no focus", Qt::Window | Qt::WindowDoesNotAcceptFocus, "Settings", false, true, false},
        {"untitled", Qt::Window, "", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QWindow window;
        window.setFlags(c.flags);
        window.setTitle(c.title);
        window.resize(100, 100);
        // A hidden window is left as created, so the minimised column matters only in rows that
        // are shown. A plain QWindow is enough here, since the rule looks at the window and not at
        // its content.
        if (c.shown)
            c.minimised ? window.showMinimized() : window.show();
        EXPECT_EQ(AppWindows::keepsApplicationRegular(window), c.keeps);
    }
}

// Where a window opens: whole inside the work area with its title bar, shrunk no further than its
// minimum where the area is small.
TEST(AppWindowsRule, AWindowOpensInsideTheWorkAreaWithItsFrame) {
    struct Case {
        const char* what;
        QRect area;
        QRect placed;
    };
    const QSize settings(820, 560);
    const QSize minimum(720, 480);
    const QMargins frame(4, 30, 4, 4);
    // The frame takes 4 + 4 across and 30 + 4 down. In the first row the framed window is 828 x
    // 594, so x = (1920 - 828) / 2 + 4 = 550 and y = (1080 - 594) / 2 + 30 = 273. In the second
    // the height left is 572 - 34 = 538, and y = 28 + 30 = 58. In the last, 632 x 366 would fit
    // but is under the minimum, so 720 x 480 is kept and placed at the area's top left, inside the
    // frame: (4, 54).
    const Case cases[] = {
        {"room to spare: centred", QRect(0, 0, 1920, 1080), QRect(550, 273, 820, 560)},
        {"1024x600 under a top panel", QRect(0, 28, 1024, 572), QRect(102, 58, 820, 538)},
        {"1024x600 over a bottom panel", QRect(0, 0, 1024, 572), QRect(102, 30, 820, 538)},
        {"narrower than the window", QRect(0, 0, 760, 900), QRect(4, 183, 752, 560)},
        {"smaller than the minimum: the title bar stays on it", QRect(0, 24, 640, 400),
         QRect(4, 54, 720, 480)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QRect placed = AppWindows::placedInWorkArea(settings, minimum, c.area, frame);
        EXPECT_EQ(placed, c.placed) << placed.x() << "," << placed.y() << " " << placed.width() << "x"
                                    << placed.height();
        // Containment is checked only where the result can fit with its frame: 8 is the borders'
        // width and 34 their height. The last case has 720 > 640 - 8, so it is judged by its
        // expected rectangle alone.
        if (placed.size().width() <= c.area.width() - 8 && placed.height() <= c.area.height() - 34) {
            EXPECT_TRUE(c.area.contains(placed.marginsAdded(frame)));
        }
    }
}

TEST_F(WindowsFixture, TheSettingsWindowHostsItsOwnViewAtTheAskedPaneOverTheAppModel) {
    OnboardingGate(test.defaults).markCompleted();
    launch(onboardingFixture, "");
    ASSERT_FALSE(shown(Kind::settings));
    // The target is set before the window exists, so the view has to pick it up while it is being
    // created.
    delegate->pairing()->setSettingsTargetTab(SettingsTab::privacy);
    delegate->showSettingsWindow();
    ASSERT_TRUE(shown(Kind::settings));
    QQuickWindow& settings = *window(Kind::settings);
    auto* root = settings.findChild<QQuickItem*>("settingsContent")->property("item").value<QQuickItem*>();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->property("pairing").value<QObject*>(), delegate->pairing().get());
    EXPECT_EQ(root->property("selection").toString(), "privacy");
    // The target is used up once the view has followed it. If it stayed set, a later opening would
    // be sent to the same pane again.
    EXPECT_EQ(delegate->pairing()->settingsTargetTab(), std::nullopt);
    EXPECT_EQ(application->activationPolicy(), ActivationPolicy::regular);
    // The Privacy pane has a permission model of its own from the delegate, so every row has a status.
    // The pane's rows are a Repeater's delegates, found by walking the items.
    const std::function<QQuickItem*(QQuickItem*, const QString&)> find = [&](QQuickItem* at,
                                                                             const QString& name) {
        if (at->objectName() == name)
            return at;
        // Goes depth first and stops at the first match. It follows childItems, the visual tree,
        // because a Repeater's delegates are placed there while findChild goes by QObject
        // ownership.
        for (QQuickItem* child : at->childItems())
            if (QQuickItem* found = find(child, name))
                return found;
        // The cast keeps all return statements at the same type. A bare nullptr has a type of its
        // own, and the lambda's return type could not be deduced.
        return static_cast<QQuickItem*>(nullptr);
    };
    for (const char* kind : {"accessibility", "inputMonitoring", "localNetwork", "location"}) {
        const auto* row = find(root, QStringLiteral("permissionRow.") + kind);
        ASSERT_NE(row, nullptr) << kind;
        EXPECT_FALSE(row->property("status").toString().isEmpty()) << kind;
    }

    // Asked again while minimised: surfaced now and once more a turn later; the target switches it.
    settings.showMinimized();
    // This time the view already exists and shows Privacy, so the changed selection proves that an
    // open window follows a new target too.
    delegate->pairing()->setSettingsTargetTab(SettingsTab::macs);
    delegate->showSettingsWindow();
    settle();
    // The same address shows that the minimised window was brought back and not replaced, which
    // also keeps root valid for the next check.
    EXPECT_EQ(window(Kind::settings), &settings);
    EXPECT_FALSE(settings.windowStates() & Qt::WindowMinimized);
    EXPECT_EQ(root->property("selection").toString(), "macs");

    close(Kind::settings);
    EXPECT_EQ(application->activationPolicy(), ActivationPolicy::accessory)
        << "through the frame's presenter";
}

// The Settings window from the keyboard alone: on every pane Tab reaches every control and each
// shows its ring; Up and Down move through the sidebar with the keyboard on it; Escape and Ctrl+W
// close the window as its close button does.
TEST_F(WindowsFixture, TheSettingsWindowIsUsableFromTheKeyboard) {
    OnboardingGate(test.defaults).markCompleted();
    launch(onboardingFixture, "");
    delegate->showSettingsWindow();
    ASSERT_TRUE(shown(Kind::settings));
    QQuickWindow* settings = window(Kind::settings);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(settings));
    auto* root = settings->findChild<QQuickItem*>("settingsContent")->property("item").value<QQuickItem*>();
    ASSERT_NE(root, nullptr);
    // The pane names in the order the sidebar lists them; the arrow key checks further down rely
    // on that order. The size check also makes panes[1] valid.
    const QStringList panes = root->property("listed").toStringList();
    ASSERT_GE(panes.size(), 8);
    for (const QString& pane : panes) {
        SCOPED_TRACE(pane.toStdString());
        root->setProperty("selection", pane);
        settle();
        // Keyboard focus needs a window that is on screen, so the walk starts only after exposure
        // is confirmed for this pane.
        ASSERT_TRUE(QTest::qWaitFor([&] { return settings->isExposed(); }, 2000));
        // The walk records the controls that Tab visits. The helpers return the offending names as
        // text, so an empty result passes and a failure says which control lacks a ring or was
        // missed.
        const std::vector<viewtest::FocusStop> stops = viewtest::tabWalk(*settings, appearance.accent());
        EXPECT_EQ(viewtest::withoutRing(stops), "");
        EXPECT_EQ(viewtest::unreached(viewtest::tabbable(settings->contentItem()), stops), "");
        // Each pane has its own row name, so this also shows that the sidebar's Tab stop moved
        // along with the selection.
        EXPECT_TRUE(std::any_of(stops.begin(), stops.end(), [&](const viewtest::FocusStop& stop) {
            return stop.name == "sidebarRow_" + pane.toStdString();
        })) << "the sidebar is one stop, on the selected pane";
    }

    // The selection goes from pane 0 by Down to 1, by Down to 2 and by Up back to 1. Two more Ups
    // give 0 and then 0 again, so the list stops at its top and does not wrap round to the last
    // pane.
    root->setProperty("selection", panes.front());
    QQuickItem* first = viewtest::descendant(settings->contentItem(), "sidebarRow_" + panes.front());
    ASSERT_NE(first, nullptr);
    first->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(settings, Qt::Key_Down);
    EXPECT_EQ(root->property("selection").toString(), panes[1]);
    ASSERT_TRUE(settings->activeFocusItem());
    EXPECT_EQ(settings->activeFocusItem()->objectName(), "sidebarRow_" + panes[1]) << "the keyboard went along";
    QTest::keyClick(settings, Qt::Key_Down);
    QTest::keyClick(settings, Qt::Key_Up);
    EXPECT_EQ(root->property("selection").toString(), panes[1]);
    QTest::keyClick(settings, Qt::Key_Up);
    QTest::keyClick(settings, Qt::Key_Up);
    EXPECT_EQ(root->property("selection").toString(), panes.front()) << "the first pane stays first";

    QTest::keyClick(settings, Qt::Key_Escape);
    settle();
    EXPECT_FALSE(shown(Kind::settings)) << "Escape closes";
    EXPECT_EQ(application->activationPolicy(), ActivationPolicy::accessory) << "as the close button does";

    delegate->showSettingsWindow();
    ASSERT_TRUE(shown(Kind::settings));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window(Kind::settings)));
    // The window is looked up again because Escape closed the earlier one, and the old settings
    // pointer no longer refers to the window now open.
    QTest::keyClick(window(Kind::settings), Qt::Key_W, Qt::ControlModifier);
    settle();
    EXPECT_FALSE(shown(Kind::settings)) << "Ctrl+W closes";
}

// The panel from the keyboard alone, with a paired computer's row and one to pair: Tab reaches every
// control, each with its ring and in sight (the panel scrolls to it); Shift+Tab walks back; Return
// and Space press the control Tab is on; Escape closes.
TEST_F(WindowsFixture, ThePanelIsUsableFromTheKeyboard) {
    OnboardingGate(test.defaults).markCompleted();
    launch(onboardingFixture, "");
    const auto& pairing = delegate->pairing();
    // The identifier m-studio ties the pinned peer to its status, which gives the row of a paired
    // computer. The discovered peer has a different identifier, m-desk, and so appears as one
    // still to be paired.
    pairing->setPairedPeers({PinnedPeer{"m-studio", TLSFingerprint{Bytes(32, 7)}, "Studio"}});
    pairing->setPeerStatuses({{"m-studio", PeerStatus::inputReady}});
    pairing->setDiscoveredPeers(
        {DiscoveredPeer{DiscoveryTXT::serviceInstanceName("m-desk"), "Desk",
                        platform::NetworkEndpoint::service("nobody", PairingViewModel::serviceType),
                        platform::NetworkEndpoint::hostPort("127.0.0.1", 9)}});
    settle();
    const auto& controller = delegate->statusItemController();
    ASSERT_TRUE(controller && bar->item());
    // Stands for a click on the tray icon, with the point where it happened. The panel opens
    // through queued work, so its visibility is checked after settling.
    bar->item()->activate(platform::StatusItemActivation::trigger, {}, QPoint(700, 10));
    settle();
    ASSERT_TRUE(controller->isPanelVisible());
    QQuickWindow& panel = controller->panel()->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    // The window takes the content's exact size once it settles.
    test.queues->advance(FerrovelStatusItemController::panelSettleNanos);
    settle();

    // The walk comes after the settling time has passed, because the check against the card's
    // rectangle needs the panel at its final size.
    const std::vector<viewtest::FocusStop> stops = viewtest::tabWalk(panel, appearance.accent());
    EXPECT_EQ(viewtest::withoutRing(stops), "");
    EXPECT_EQ(viewtest::unreached(viewtest::tabbable(panel.contentItem()), stops), "");
    EXPECT_EQ(viewtest::outside(stops, controller->panel()->cardRect()), "");
    // Looks a control up by name and gives the end of the list when Tab did not reach it. The
    // positions can be compared with < because stops is a vector in the order of the walk, so a
    // smaller iterator was visited earlier.
    const auto at = [&](const std::string& name) {
        return std::find_if(stops.begin(), stops.end(),
                            [&](const viewtest::FocusStop& stop) { return stop.name == name; });
    };
    for (const char* name : {"panelPauseButton", "rowButton-jump", "settingsRow", "quitRow"})
        EXPECT_NE(at(name), stops.end()) << name;
    EXPECT_LT(at("panelPauseButton"), at("settingsRow")) << "in the order they are drawn";
    EXPECT_LT(at("settingsRow"), at("quitRow"));

    // Shift+Tab goes back the way Tab came.
    ASSERT_GE(stops.size(), 3u);
    // Starting from the third stop, one step back must land on the second. The items are compared
    // rather than names, so two controls with the same name could not be mistaken for each other.
    stops[2].item->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(&panel, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(panel.activeFocusItem(), stops[1].item);

    // Return presses the control Tab is on: "Settings" opens Settings and closes the panel. Space
    // presses the pause button.
    const bool paused = pairing->inputSharingPaused();
    at("panelPauseButton")->item->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(&panel, Qt::Key_Space);
    settle();
    // Compared with the value read before the key press, so the check does not depend on whether
    // sharing starts out paused.
    EXPECT_NE(pairing->inputSharingPaused(), paused) << "Space";
    at("settingsRow")->item->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(&panel, Qt::Key_Return);
    settle();
    EXPECT_TRUE(shown(Kind::settings)) << "Return";
    EXPECT_FALSE(controller->isPanelVisible());
    close(Kind::settings);

    // Opened again it starts with no ring, and Escape closes it from any control.
    bar->item()->activate(platform::StatusItemActivation::trigger, {}, QPoint(700, 10));
    settle();
    ASSERT_TRUE(controller->isPanelVisible());
    // The reference taken at the first opening is used again, so this part relies on the
    // controller keeping one panel window and only hiding it in between.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    // The rings were visible during the earlier walk. Looking through all the items finds one left
    // over on any control, not just on the one that had the focus last.
    for (QQuickItem* item : viewtest::descendants(panel.contentItem())) {
        if (item->objectName() == "focusRing") {
            EXPECT_FALSE(item->isVisible()) << viewtest::stopName(item->parentItem());
        }
    }
    // Two Tabs move the focus into the controls, so Escape is tried with the keyboard on one of
    // them instead of on a freshly opened panel.
    QTest::keyClick(&panel, Qt::Key_Tab);
    QTest::keyClick(&panel, Qt::Key_Tab);
    QTest::keyClick(&panel, Qt::Key_Escape);
    settle();
    EXPECT_FALSE(controller->isPanelVisible());
}

// Onboarding from the keyboard alone, its input found or missing: on every step Tab reaches every
// control of the window (its close button too), each with its ring and in sight, the step scrolling
// to it; Return presses the control Tab is on, else the step's primary button. The welcome step shows
// its capability cards whole, with or without its line that nothing is to be set up.
TEST_F(WindowsFixture, OnboardingIsUsableFromTheKeyboard) {
    for (const bool input : {false, true}) {
        SCOPED_TRACE(input ? "nothing to set up" : "input missing");
        // Must come before launch, which passes it on to the delegate. With input found,
        // onboarding leaves out step 1, so the two rounds take different paths.
        desktopInput = input;
        launch(QByteArray(), settingsFixture);
        ASSERT_TRUE(shown(Kind::onboarding));
        QQuickWindow& onboarding = *window(Kind::onboarding);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&onboarding));
        const auto item = [&](const char* name) {
            return viewtest::descendant(onboarding.contentItem(), name);
        };
        // Gives an item's rectangle in the coordinates of the window's scene, so that items with
        // different parents can be compared with each other.
        const auto place = [](QQuickItem* at) {
            return at->mapRectToScene(QRectF(0, 0, at->width(), at->height()));
        };
        QQuickItem* scroller = item("onboardingStepScroller");
        QQuickItem* card = item("onboardingCard");
        ASSERT_TRUE(scroller && card && item("welcomeChips") && item("welcomeNothingToGrant"));
        ASSERT_EQ(item("welcomeNothingToGrant")->isVisible(), input);
        EXPECT_TRUE(place(scroller).contains(place(item("welcomeChips"))))
            << "the cards end at " << place(item("welcomeChips")).bottom() << ", the step's view at "
            << place(scroller).bottom();
        // Still at the top, so the cards were seen to fit without any scrolling having helped.
        EXPECT_EQ(scroller->property("contentY").toReal(), 0);

        // The loop stops at the object that has a "model" property, and the variable is then set
        // to that property's value, the view model itself. Its step number and goNext are used
        // below.
        QObject* model = item("onboardingStepCaption");
        while (model && !model->property("model").isValid())
            model = model->parent();
        ASSERT_NE(model, nullptr);
        model = model->property("model").value<QObject*>();
        ASSERT_NE(model, nullptr);
        const auto step = [&] { return model->property("step").toInt(); };
        // The steps shown, and the control whose Return leaves each (none: Return with the keyboard
        // on no control, which presses the primary button).
        struct Step {
            int step;
            const char* leaveBy;
        };
        // With input missing the steps are 0, 1, 2, 3. Return on step 0 leads to 1, and Back on
        // step 1 returns to 0, so step 2 has to be reached by other means. With input found,
        // Return on step 0 leads straight to 2.
        std::vector<Step> steps{{0, nullptr}};
        if (!input)
            steps.push_back({1, "onboardingBackButton"});
        steps.push_back({2, "skipPairingButton"});
        steps.push_back({3, "onboardingCloseButton"});
        for (const Step& s : steps) {
            SCOPED_TRACE(s.step);
            // Entered only after Back from step 1 has led to step 0: the first goNext gives 1 and
            // the second gives 2. For any other step a mismatch means that Return did not do its
            // work, and the assertion stops the test.
            if (step() != s.step) {
                ASSERT_EQ(s.step, 2) << "only the permissions step is left by Back, then passed by";
                QMetaObject::invokeMethod(model, "goNext");
                if (step() == 1)
                    QMetaObject::invokeMethod(model, "goNext");
            }
            ASSERT_EQ(step(), s.step);
            settle();
            ASSERT_TRUE(QTest::qWaitFor([&] { return onboarding.isExposed(); }, 2000));
            const std::vector<viewtest::FocusStop> stops = viewtest::tabWalk(onboarding, appearance.accent());
            EXPECT_EQ(viewtest::withoutRing(stops), "");
            EXPECT_EQ(viewtest::unreached(viewtest::tabbable(onboarding.contentItem()), stops), "");
            EXPECT_EQ(viewtest::outside(stops, place(card)), "");
            for (const viewtest::FocusStop& stop : stops) {
                // Controls outside the scroller, such as the window's close button, do not move
                // with it; they are covered by the check against the card. For the others the
                // place noted during the walk must lie wholly inside the visible part.
                if (scroller->isAncestorOf(stop.item)) {
                    EXPECT_TRUE(place(scroller).contains(stop.place)) << stop.name << " scrolled into sight";
                }
            }
            if (s.leaveBy) {
                QQuickItem* button = item(s.leaveBy);
                ASSERT_NE(button, nullptr);
                button->forceActiveFocus(Qt::TabFocusReason);
            } else {
                // Focus on the content item means that no control holds the keyboard, so Return
                // has to fall through to the step's primary button.
                onboarding.contentItem()->forceActiveFocus();
            }
            QTest::keyClick(&onboarding, Qt::Key_Return);
            settle();
        }
        EXPECT_EQ(window(Kind::onboarding), nullptr) << "Return on the close button closed the window";
        EXPECT_TRUE(completed());
        // Closing the window completed onboarding. The key is removed so that the next round, and
        // the launch after the loop, start with onboarding again.
        test.defaults->remove(OnboardingGate::completedKey);
    }
    // Escape closes it as its close button does.
    launch(QByteArray(), settingsFixture);
    ASSERT_TRUE(shown(Kind::onboarding));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window(Kind::onboarding)));
    QTest::keyClick(window(Kind::onboarding), Qt::Key_Escape);
    settle();
    EXPECT_EQ(window(Kind::onboarding), nullptr) << "Escape closed the window";
}

// Closing Settings with its close button hands the application back to the tray: the next click on
// the item opens the panel at once, as does the one after the panel was closed from the keyboard.
TEST_F(WindowsFixture, TheFirstTrayClickAfterClosingSettingsOpensThePanel) {
    OnboardingGate(test.defaults).markCompleted();
    launch(onboardingFixture, "");
    const auto& controller = delegate->statusItemController();
    ASSERT_TRUE(controller);
    // The first round opens the panel for the first time. The second repeats the sequence with a
    // panel that Escape has closed before, so state left by that closing would show as a click
    // that opens nothing.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        delegate->showSettingsWindow();
        ASSERT_TRUE(shown(Kind::settings));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window(Kind::settings)));
        // The activation is driven by hand: the application counts as active while Settings is
        // open and resigns after it has closed. The click then arrives after the loss of focus,
        // which must not be taken as a reason to keep the panel shut.
        activation->activate();
        close(Kind::settings);
        // The desktop takes the focus back as the last window goes.
        activation->resign();
        settle();
        ASSERT_TRUE(bar->item());
        bar->item()->activate(platform::StatusItemActivation::trigger, {}, QPoint(700, 10));
        settle();
        EXPECT_TRUE(controller->isPanelVisible());
        ASSERT_TRUE(controller->panel());
        // The controller's flag and the window's own visibility are checked separately, since they
        // could disagree after a focus change.
        EXPECT_TRUE(controller->panel()->window().isVisible()) << "shown, not only marked shown";
        // Escape closes it; the next click opens it again.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&controller->panel()->window()));
        QTest::keyClick(&controller->panel()->window(), Qt::Key_Escape);
        settle();
        EXPECT_FALSE(controller->isPanelVisible());
        EXPECT_FALSE(controller->panel()->window().isVisible());
    }
}

TEST_F(WindowsFixture, TheSettingsWindowOpensOnGeneralOverTheLoginItemAndTheHostName) {
    testsupport::TemporaryFolder home;
    // Points the login item at a temporary folder, so the real autostart folder is not touched. It
    // has to be created before launch, which hands it to the delegate.
    loginItem = std::make_shared<LoginItem>(home.path() / "autostart", "/usr/bin/ferrovel");
    loginItem->setEnabled(true);
    OnboardingGate(test.defaults).markCompleted();
    launch(onboardingFixture, "");
    delegate->showSettingsWindow();
    ASSERT_TRUE(shown(Kind::settings));
    QQuickItem* content = window(Kind::settings)->findChild<QQuickItem*>("settingsContent");
    auto* root = content->property("item").value<QQuickItem*>();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->property("selection").toString(), "general");
    // The pane is loaded content, so the path goes from the settingsPane object through its "item"
    // to the pane and from there to the model. Each step is checked for null before the next one
    // uses it.
    auto* pane = root->findChild<QObject*>("settingsPane")->property("item").value<QObject*>();
    ASSERT_NE(pane, nullptr);
    auto* general = pane->property("model").value<GeneralPaneModel*>();
    ASSERT_NE(general, nullptr);
    // True because the login item was enabled before the launch, so the model must have read its
    // state. The host name is the one that launch supplies through its model options.
    EXPECT_TRUE(general->launchAtLogin());
    EXPECT_EQ(general->hostName(), "Here");
    // Turning the switch off in the model must change the same LoginItem the test holds, and an
    // empty error text shows that the change was reported as successful.
    general->setLaunchAtLogin(false);
    EXPECT_FALSE(loginItem->isEnabled());
    EXPECT_TRUE(general->loginError().isEmpty());
    close(Kind::settings);
}

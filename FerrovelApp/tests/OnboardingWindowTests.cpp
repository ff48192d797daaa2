// The onboarding window's content: its footer and step rules without a display, then the view
// offscreen over a view model with injected checks and an app model in the test environment.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QQuickItem>
#include <QTest>
#include <QWindow>

#include <memory>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Onboarding/OnboardingViewModel.h"
#include "FerrovelApp/Onboarding/OnboardingWindowModel.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/tests/ViewTestSupport.h"
#include "FerrovelSecurityTransport/Pins/KeychainPinStore.h"
#include "platform/AppKit/AppActivation.h"
#include "platform/AppKit/Workspace.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"
#include "platform/Environment/Environment.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {
namespace {

using S = OnboardingStep;

// The grant state matters on the permissions step, where false expects a disabled button at
// opacity 0.4 and true an enabled one at 1.0. The other rows pass false and still expect an
// enabled button, so missing grants must not block those steps.
TEST(OnboardingWindowRules, FooterPerStepAndPermissionState) {
    struct Case {
        S step;
        bool canAdvance;
        OnboardingFooter footer;
    };
    const Case cases[] = {
        {S::welcome, false, {false, "Get Started", true, 1.0}},
        {S::permissions, false, {true, "Continue", false, 0.4}},
        {S::permissions, true, {true, "Continue", true, 1.0}},
        {S::pair, false, {false, "Continue", true, 1.0}},
        {S::done, false, {false, "Open from the Tray", true, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        EXPECT_EQ(onboardingFooter(c.step, c.canAdvance), c.footer);
    }
    // The caption counts from one over the full list of steps, so the first step reads 1 and the
    // last reads 4.
    EXPECT_EQ(onboardingStepCaption(S::welcome), "Step 1 of 4");
    EXPECT_EQ(onboardingStepCaption(S::done), "Step 4 of 4");
}

TEST(OnboardingWindowRules, DoneTextsByPairedCount) {
    struct Case {
        int count;
        int clamped;
        const char* subtitle;
        const char* pill;
    };
    const char* none = "You can pair a computer any time from the tray icon.";
    const char* some = "Move your pointer to the screen edge toward your other computer to start sharing.";
    // The raw count goes into each function, so a negative one has to be handled inside: -1 clamps
    // to 0 and gets the same subtitle as 0. The rows for 1 and 2 pin the singular and plural
    // wording.
    const Case cases[] = {
        {-1, 0, none, nullptr},
        {0, 0, none, nullptr},
        {1, 1, some, "1 computer paired"},
        {2, 2, some, "2 computers paired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(clampedPairedCount(c.count), c.clamped);
        EXPECT_EQ(onboardingDoneSubtitle(c.count), c.subtitle);
        // A null pill marks a count for which no pill wording is checked.
        if (c.pill) {
            EXPECT_EQ(pairedPillText(c.count), c.pill);
        }
    }
}

TEST(OnboardingWindowRules, TheLastButtonStoresTheFlagThenClosesTheFocusedWindow) {
    auto defaults = std::make_shared<platform::InMemoryDefaultsStore>();
    OnboardingGate gate(defaults);
    finishOnboarding(gate, nullptr);
    EXPECT_TRUE(gate.hasCompleted()) << "stored even with no focused window";

    // Clears the flag set by the first call. Otherwise completedAtClose would read true whatever
    // order the second call used.
    gate.reset();
    QWindow window;
    window.resize(40, 40);
    window.show();
    // The window has to be on screen first, since visibleChanged(false) fires only when a visible
    // window goes away.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    bool completedAtClose = false;
    // Samples the flag at the moment the window hides. Checking it after finishOnboarding returns
    // would show that both things happened, but not which came first.
    QObject::connect(&window, &QWindow::visibleChanged, [&](bool visible) {
        if (!visible)
            completedAtClose = gate.hasCompleted();
    });
    finishOnboarding(gate, &window);
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(completedAtClose) << "the flag is stored before the window closes";
}

// What the view model's checks answer.
struct Facts {
    bool accessibility = false;
    bool inputMonitoring = false;
    // With inputMonitoring true and this false, the model reports needsRelaunch instead of a full
    // grant.
    bool tapOpens = false;
    // Counts calls of the accessibility check, which stands for one refresh of the model; the
    // polling test compares its values.
    int refreshes = 0;
};

// The window's content offscreen, over a view model on the test environment's queues and a real app
// model.
class OnboardingWindowView : public ::testing::Test {
protected:
    OnboardingWindowView() {
        SettingsDefaults::registerInto(*test.defaults);
        // A fixed mode gives the pixel checks a known palette, the one viewtest::lightEntry reads
        // from.
        appearance.setMode(Appearance::Mode::light);
        harness.useDefaults(*test.defaults);
        pairing = PairingViewModel::make(test.environment(), "m-self", {});
        pump();
        OnboardingViewModel::Checks checks;
        // The comma expression counts the call and then returns the answer. The lambda holds its
        // own shared pointer to the facts, so a test that changes them later changes what the next
        // refresh sees.
        checks.accessibilityGranted = [f = facts] { return ++f->refreshes, f->accessibility; };
        checks.inputMonitoringGranted = [f = facts] { return f->inputMonitoring; };
        checks.tapStartSucceeds = [f = facts] { return f->tapOpens; };
        // The local network answers stay constant, so the three facts alone decide what is
        // missing.
        checks.localNetworkDenied = [] { return false; };
        checks.supportsLocalNetworkPane = [] { return false; };
        // The gate is built over test.defaults, so a second gate made from the same store in a
        // test sees what the model has stored.
        model = std::make_unique<OnboardingViewModel>(
            S::welcome, OnboardingGate(test.defaults), std::move(checks),
            OnboardingViewModel::Services{test.queues->mainQueue(), activation, workspace, system, {},
                                          [this] { ++menuBarAppOpenings; }});
    }
    // The order matters: the view holds plain pointers to both models, so it is replaced by an
    // empty item before they are released. The last pump runs work they left behind while the
    // queues still exist.
    ~OnboardingWindowView() override {
        harness.loadQml("import QtQuick\nItem {}\n");
        model.reset();
        pairing.reset();
        pump();
    }
    void pump() { test.queues->runUntilIdle(); }
    int menuBarAppOpenings = 0;
    void load() {
        // The view gets plain QObject pointers; ownership stays with the fixture's smart pointers.
        ASSERT_TRUE(harness.loadComponent("OnboardingWindowView",
                                          {{"model", QVariant::fromValue<QObject*>(model.get())},
                                           {"pairing", QVariant::fromValue<QObject*>(pairing.get())}},
                                          QSize(520, 560)))
            << harness.errors().toStdString();
        ASSERT_TRUE(harness.waitForFrame());
    }
    QQuickItem* primary() const { return harness.item("onboardingPrimaryButton"); }
    // An item that doesn't exist counts as not shown, so a misspelt name would satisfy an
    // EXPECT_FALSE. isVisible also takes the parents into account, so an item inside a hidden step
    // is not shown.
    bool shown(const char* name) const {
        QQuickItem* item = harness.item(name);
        return item && item->isVisible();
    }
    // The picture once the progress has come to rest on the current step.
    void save(const char* name) {
        // The capsule's name ends in the step's number; on the permissions step this gives
        // progressCapsule1.
        const QString current = "progressCapsule" + QString::number(static_cast<int>(model->step()));
        // The current capsule ends up 26 wide and gets there over time, so the width is polled for
        // up to five seconds.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return viewtest::descendant(harness.item("onboardingProgress"), current)->width() == 26; },
            5000));
        ASSERT_TRUE(harness.waitForFrame());
        // Pictures land beside the test executable, whatever the working directory is.
        EXPECT_TRUE(harness.grab().save(QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(name)));
    }

    // Members are built from top to bottom and destroyed in reverse, so the environment outlives
    // everything that uses its queues, and appearance exists before the harness that is built from
    // it.
    platform::TestEnvironment test = platform::makeTestEnvironment();
    std::shared_ptr<Facts> facts = std::make_shared<Facts>();
    std::shared_ptr<platform::ManualAppActivation> activation =
        std::make_shared<platform::ManualAppActivation>();
    std::shared_ptr<platform::InMemoryWorkspace> workspace = std::make_shared<platform::InMemoryWorkspace>();
    std::shared_ptr<platform::SimulatedEventSystem> system = platform::SimulatedEventSystem::make();
    std::shared_ptr<PairingViewModel> pairing;
    std::unique_ptr<OnboardingViewModel> model;
    Appearance appearance{nullptr};
    ViewHarness harness{appearance};
};

TEST_F(OnboardingWindowView, WalksTheStepsWithTheFooterAndReturn) {
    load();
    EXPECT_TRUE(shown("welcomeStepView"));
    // All facts start false, so the line about having nothing to grant has to stay hidden.
    EXPECT_FALSE(shown("welcomeNothingToGrant")) << "the X server's input is still missing";
    EXPECT_EQ(harness.item("onboardingStepCaption")->property("text").toString(), "Step 1 of 4");
    EXPECT_FALSE(shown("onboardingBackButton"));
    EXPECT_EQ(primary()->property("text").toString(), "Get Started");
    save("onboarding-welcome.png");

    // Return on welcome is "Get Started".
    harness.key(Qt::Key_Return);
    ASSERT_EQ(model->step(), S::permissions);
    // The model changes step at once, but the view may follow later, so visibility is waited for
    // and not read straight away.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("permissionsStepView"); }, 5000));

    // Input Monitoring waiting for a relaunch: Continue is dimmed and Return does nothing.
    facts->accessibility = true;
    facts->inputMonitoring = true;
    facts->tapOpens = false;
    // Changing the facts does nothing by itself; the model asks the checks again when it
    // refreshes.
    model->refresh();
    ASSERT_EQ(model->permission().inputMonitoring, GrantStatus::needsRelaunch);
    EXPECT_FALSE(primary()->isEnabled());
    EXPECT_DOUBLE_EQ(primary()->opacity(), 0.4);
    save("onboarding-permissions.png");
    harness.key(Qt::Key_Return);
    EXPECT_EQ(model->step(), S::permissions);

    // The progress at index 1: the wide gradient capsule there, brand before, line after.
    QQuickItem* progress = harness.item("onboardingProgress");
    const QList<QQuickItem*> capsules = viewtest::descendants(progress);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return viewtest::descendant(progress, "progressCapsule1")->width() == 26; }, 5000));
    const struct {
        const char* name;
        double width;
        const char* fill;
    } expected[] = {{"progressCapsule0", 9, "brand"},
                    {"progressCapsule1", 26, "gradient"},
                    {"progressCapsule2", 9, "line"},
                    {"progressCapsule3", 9, "line"}};
    // One picture, taken after the widths have settled, serves all four samples, so they show the
    // same state.
    const QImage picture = harness.grab();
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        QQuickItem* capsule = viewtest::descendant(progress, e.name);
        ASSERT_NE(capsule, nullptr);
        EXPECT_EQ(capsule->width(), e.width);
        EXPECT_EQ(capsule->height(), 5);
        EXPECT_EQ(capsule->property("fill").toString(), e.fill);
        // The centre of the capsule is sampled to stay clear of its edges, as it is just 5 high.
        const QPointF centre = harness.geometry(capsule).center();
        const QColor drawn = picture.pixelColor(centre.toPoint());
        // The brand capsule must match its colour exactly. The gradient and line capsules are
        // merely required to differ from it, which is enough to tell them apart from a completed
        // step.
        if (QString(e.fill) == "brand") {
            EXPECT_EQ(drawn.rgb(), viewtest::lightEntry(BrandEntry::brand).rgb());
        } else {
            EXPECT_NE(drawn.rgb(), viewtest::lightEntry(BrandEntry::brand).rgb());
        }
    }

    // Both granted: Continue at full strength, and Return answers.
    facts->tapOpens = true;
    model->refresh();
    EXPECT_TRUE(primary()->isEnabled());
    EXPECT_DOUBLE_EQ(primary()->opacity(), 1.0);

    // Back returns to welcome, which now says nothing is left to set up; Return passes the
    // permissions step by.
    harness.click(QStringLiteral("onboardingBackButton"));
    EXPECT_EQ(model->step(), S::welcome);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("welcomeNothingToGrant"); }, 5000));
    harness.key(Qt::Key_Return);
    ASSERT_EQ(model->step(), S::pair);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("pairStepView"); }, 5000));
    EXPECT_FALSE(shown("onboardingBackButton"));
    EXPECT_EQ(primary()->property("text").toString(), "Continue");
    save("onboarding-pair.png");
    // Collected once, and joined into the failure message so that a missing text can be compared
    // with what was on screen.
    const QStringList texts = harness.visibleTexts();
    for (const char* text :
         {"PAIR", "Pair a computer", "Skip for now", "PAIRED", "No paired computers yet.", "Step 3 of 4"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(text)))
            << text << " in " << texts.join("|").toStdString();

    // "Continue" reaches done; so does "Skip for now", once per press.
    harness.click(QStringLiteral("onboardingPrimaryButton"));
    EXPECT_EQ(model->step(), S::done);
    // The done step has no Back button in its footer, so the test goes back through the model to
    // reach the skip button on the pair step.
    model->goBack();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("skipPairingButton"); }, 5000));
    // A fresh frame lets the returning step be laid out before the click is aimed at the button.
    ASSERT_TRUE(harness.waitForFrame());
    harness.click(QStringLiteral("skipPairingButton"));
    EXPECT_EQ(model->step(), S::done);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("doneStepView"); }, 5000));
    EXPECT_FALSE(shown("pairedPill")) << "no Mac paired";
    EXPECT_EQ(harness.item("onboardingStepCaption")->property("text").toString(), "Step 4 of 4");
    EXPECT_EQ(primary()->property("text").toString(), "Open from the Tray");
}

// Where nothing is missing, the welcome says so in one line and Get Started goes on to pairing.
TEST_F(OnboardingWindowView, WithNothingToGrantTheWelcomeSaysSoAndGetStartedLeadsToPairing) {
    facts->accessibility = facts->inputMonitoring = facts->tapOpens = true;
    // The model was built while all facts were false, so it has to read them again before the view
    // loads.
    model->refresh();
    load();
    ASSERT_TRUE(shown("welcomeNothingToGrant"));
    EXPECT_TRUE(
        harness.visibleTexts().contains("Nothing to set up: the X server gives Ferrovel the keyboard and "
                                        "pointer, and the mDNS daemon is running."));
    harness.key(Qt::Key_Return);
    EXPECT_EQ(model->step(), S::pair);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("pairStepView"); }, 5000));
    // The caption gives the step's place in the full list and not the number of screens visited,
    // so it reads 3 although permissions was passed by.
    EXPECT_EQ(harness.item("onboardingStepCaption")->property("text").toString(), "Step 3 of 4");
}

TEST_F(OnboardingWindowView, APairedMacShowsOnDoneAndTheLastButtonCompletes) {
    load();
    // Three calls lead from welcome through permissions and pair to done, although nothing is
    // granted: goNext itself does not wait for the grants that the footer button waits for.
    model->goNext();
    model->goNext();
    model->goNext();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("doneStepView"); }, 5000));
    EXPECT_FALSE(shown("pairedPill"));
    pairing->pinStore()->add(PinnedPeer{"m-desk", TLSFingerprint{Bytes(32, 1)}, "Desk"});
    // The pin went straight into the store, so the view model has to read the store again before
    // the pill can appear.
    pairing->refreshPairedPeers();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("pairedPill"); }, 5000));
    EXPECT_EQ(harness.item("pairedPillText")->property("text").toString(), "1 computer paired");
    EXPECT_TRUE(harness.visibleTexts().contains(
        "Move your pointer to the screen edge toward your other computer to start sharing."));
    save("onboarding-done.png");

    // A new gate reads the flag from the store, so this check and the one after Return test what
    // was saved and not state kept in the model.
    EXPECT_FALSE(OnboardingGate(test.defaults).hasCompleted());
    // Finishing closes the focused window, so this one asks for focus before Return is pressed.
    harness.window()->requestActivate();
    harness.key(Qt::Key_Return);
    EXPECT_TRUE(OnboardingGate(test.defaults).hasCompleted());
    EXPECT_FALSE(harness.window()->isVisible()) << "the focused window closes";
    EXPECT_EQ(menuBarAppOpenings, 1) << "the menu-bar panel opens";
}

TEST_F(OnboardingWindowView, PollsOnlyWhileShown) {
    load();
    // Loading may already have caused refreshes, so later counts are compared with this value and
    // not with zero.
    const int before = facts->refreshes;
    // The queues take nanoseconds, so this is 1.5 s on the test clock, one polling interval, with
    // no real waiting.
    test.queues->advance(1'500'000'000ull);
    const int shownTick = facts->refreshes;
    EXPECT_GT(shownTick, before) << "a refresh every 1.5 s while shown";
    harness.window()->hide();
    // Three seconds cover two intervals, so a timer that was still running would show up in the
    // count.
    test.queues->advance(3'000'000'000ull);
    EXPECT_EQ(facts->refreshes, shownTick) << "stopped once hidden";
    harness.window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(harness.window()));
    // Read after the window is back, so that a refresh made on showing is not mistaken for a timer
    // tick.
    const int again = facts->refreshes;
    test.queues->advance(1'500'000'000ull);
    EXPECT_GT(facts->refreshes, again);
}

}  // namespace
}  // namespace ferrovel

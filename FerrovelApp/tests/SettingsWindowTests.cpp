// The Settings window's rules: what each pane's reset removes, and how the window is found, surfaced
// and let go of (over a fake driver, and over real offscreen windows).
#include <gtest/gtest.h>
#include <QWindow>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/Settings/SettingsSyncCoordinator.h"
#include "FerrovelApp/SettingsWindow/SettingsResetPlan.h"
#include "FerrovelApp/SettingsWindow/SettingsWindowPresenter.h"
#include "FerrovelApp/Shell/QtSettingsWindowDriver.h"
#include "platform/AppKit/Application.h"
#include "platform/Dispatch/ManualDispatch.h"

using namespace ferrovel;
using platform::ActivationPolicy;
using platform::DefaultsValue;

namespace {

namespace Key = SettingsKey;

// Each call builds a fresh store, so values that one case stores or removes cannot reach the next.
std::shared_ptr<platform::InMemoryDefaultsStore> registeredDefaults() {
    auto store = std::make_shared<platform::InMemoryDefaultsStore>();
    SettingsDefaults::registerInto(*store);
    return store;
}

// Only the names of persisted values are collected. A key whose value changed but which is still
// stored looks the same before and after.
std::set<std::string> storedKeys(const platform::DefaultsStore& defaults) {
    std::set<std::string> keys;
    for (const auto& [key, value] : defaults.persistentValues())
        keys.insert(key);
    return keys;
}

}  // namespace

// The first loop gathers the keys of the panes in the table. The second stores that whole union in
// a new store before resetting one pane, so a reset that also took a key of another pane would
// show up as an extra removal.
TEST(SettingsResetPlan, EachPaneRemovesExactlyItsKeysAndOnlyGeneralDoesTheExtras) {
    const struct {
        SettingsTab tab;
        // The number of keys the pane's list must hold, written by hand. Adding a resettable key
        // to a pane means raising its number here.
        size_t keys;
    } cases[] = {{SettingsTab::general, 5},   {SettingsTab::macs, 0},         {SettingsTab::wakeSleep, 9},
                 {SettingsTab::lockLogin, 0}, {SettingsTab::network, 0},      {SettingsTab::controlEdges, 12},
                 {SettingsTab::sharing, 14},  {SettingsTab::selectToCopy, 4}, {SettingsTab::privacy, 2},
                 {SettingsTab::about, 1}};
    // Every pane's keys together, each listed once.
    std::set<std::string> everyKey;
    size_t listed = 0;
    for (const auto& c : cases) {
        const std::vector<std::string> keys = SettingsResetPlan::keys(c.tab);
        // Counts every listing, while the set counts distinct keys. With the sizes above, 47 are
        // listed; a key shared by two panes would leave at most 46 in the set.
        listed += keys.size();
        everyKey.insert(keys.begin(), keys.end());
    }
    EXPECT_EQ(everyKey.size(), listed) << "a key belongs to one pane";

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(settingsTabName(c.tab)));
        auto defaults = registeredDefaults();
        for (const std::string& key : everyKey)
            defaults->set(key, DefaultsValue("stored"));
        // These come after the loop so that their values win over "stored" where a key is also in
        // the union. One that the pane does not list must survive its reset, apart from the
        // language override in General.
        defaults->set(Key::appearance, DefaultsValue("dark"));
        defaults->set(SettingsResetPlan::interfaceLanguageOverride, DefaultsValue("fr"));
        defaults->set(Key::inputSharingPaused, DefaultsValue(true));
        defaults->set(SettingsSyncCoordinator::stampsKey, DefaultsValue(DefaultsValue::Dictionary{}));
        // Taken after all the seeding and before the reset, so the difference below is the work of
        // the reset alone.
        const std::set<std::string> before = storedKeys(*defaults);
        std::vector<std::string> applied, posted;

        // The reset hands over the appearance text and the notification name through callbacks, so
        // both can be recorded here without a window or a menu bar.
        SettingsResetPlan::reset(
            c.tab, *defaults, [&](const std::string& text) { applied.push_back(text); },
            [&](const std::string& name) { posted.push_back(name); });

        const std::vector<std::string> keys = SettingsResetPlan::keys(c.tab);
        EXPECT_EQ(keys.size(), c.keys);
        std::set<std::string> removed;
        // A key counts as removed when it was stored before and is absent now. Keys that a reset
        // might add would not be noticed by this loop.
        for (const std::string& key : before)
            if (!storedKeys(*defaults).count(key))
                removed.insert(key);
        std::set<std::string> expected(keys.begin(), keys.end());
        const bool general = c.tab == SettingsTab::general;
        // The name is spelled out rather than taken from interfaceLanguageOverride, which pins the
        // very key that must go. It is added here because the reset removes it beyond what keys()
        // has to list.
        if (general)
            expected.insert("AppleLanguages");
        EXPECT_EQ(removed, expected);
        // "dark" was stored, yet the callback must receive "system": the text has to be read after
        // the stored key is gone.
        EXPECT_EQ(applied, general ? std::vector<std::string>{"system"} : std::vector<std::string>{})
            << "the appearance reads its default again";
        EXPECT_EQ(posted, general ? std::vector<std::string>{"app.ferrovel.resetMenuBarIcon"}
                                  : std::vector<std::string>{});
    }
}

// A reset is an ordinary local change for the settings sync: the shared keys whose value it changed
// go to the other Macs, a local-only key does not.
TEST(SettingsResetPlan, ResettingControlAndEdgesSendsTheSharedKeysItChanged) {
    platform::ManualDispatchQueueFactory queues;
    // The clock is moved by hand, 5 seconds for the starting state and 9 seconds for the reset, so
    // a stamp made by the reset can be told from an earlier one.
    queues.manualClock()->setWallClockMs(5'000);
    auto defaults = registeredDefaults();
    // Stored before the coordinator exists, so these values belong to its starting state and are
    // not changes it observes.
    defaults->set(Key::edgePeek, DefaultsValue(false));
    defaults->set(Key::easyEdgeCrossing, DefaultsValue(false));
    defaults->set(Key::arrivalRipple, DefaultsValue(true));  // its default: unchanged by the reset
    defaults->set(Key::scrollRemoteSensitivity, DefaultsValue(2.5));
    auto coordinator = SettingsSyncCoordinator::make(defaults, "mac-a", queues.clock(), queues.mainQueue());
    // Guards effects, which the callback fills. It is not recursive, so the queues must not be run
    // while the test itself holds it.
    std::mutex lock;
    std::vector<SettingsSyncCoordinator::Effect> effects;
    coordinator->setOnEffect([&](const SettingsSyncCoordinator::Effect& effect) {
        std::lock_guard guard(lock);
        effects.push_back(effect);
    });
    coordinator->startObserving();
    // Lets the work queued by starting finish, so that the stamps copied next are settled ones.
    queues.runUntilIdle();
    const auto stampsBefore = coordinator->currentSnapshot().entries;

    queues.manualClock()->setWallClockMs(9'000);
    // Empty callbacks will do here, since this pane neither applies an appearance nor posts a
    // name.
    SettingsResetPlan::reset(SettingsTab::controlEdges, *defaults, {}, {});
    queues.runUntilIdle();

    std::lock_guard guard(lock);
    // back() on an empty vector is undefined, so the test has to stop here if nothing was sent.
    ASSERT_FALSE(effects.empty());
    const auto* broadcast = effects.back().asBroadcast();
    ASSERT_TRUE(broadcast);
    std::set<std::string> restamped;
    // The document may also carry entries that did not change. An entry counts as restamped only
    // if it is new or its stamp differs from the one copied before the reset.
    for (const auto& [key, entry] : broadcast->document.entries) {
        const auto was = stampsBefore.find(key);
        if (was == stampsBefore.end() || was->second.stamp != entry.stamp)
            restamped.insert(key);
    }
    // edgePeek and easyEdgeCrossing went from false back to their defaults. arrivalRipple was
    // stored as true and still reads true once removed, so its stamp must stay.
    EXPECT_EQ(restamped, (std::set<std::string>{Key::edgePeek, Key::easyEdgeCrossing}));
    EXPECT_EQ(broadcast->document.entries.at(Key::edgePeek).value,
              *MeshSettingsCodec::encode(MeshSettingsCodec::Value(true)));
    EXPECT_FALSE(broadcast->document.entries.count(Key::scrollRemoteSensitivity));
    EXPECT_FALSE(defaults->persistentValues().count(Key::scrollRemoteSensitivity)) << "removed all the same";
}

namespace {

// The windowing system as the presenter sees it, with what it was asked.
struct FakeDriver : SettingsWindowPresentationDriving {
    // What settingsWindow() hands out; null stands for no window found. The test owns the window,
    // the driver only points to it.
    QWindow* found = nullptr;
    int others = 0;
    // Mutable because the counting method is const. It shows whether the presenter asked at all,
    // not just what it was told.
    mutable int counted = 0;
    std::vector<QWindow*> surfaced;
    int deferredFocus = 0;

    QWindow* settingsWindow() const override { return found; }
    void bringToFront(QWindow& window) override { surfaced.push_back(&window); }
    int countOtherUserFacingWindows() const override {
        ++counted;
        return others;
    }
    void focusSettingsWindowAfterCurrentTurn() override { ++deferredFocus; }
};

struct PresenterFixture : ::testing::Test {
    std::shared_ptr<platform::Application> application =
        std::make_shared<platform::Application>([] {}, [] { return false; });
    // Read through the lambda at the moment of the call, so a test can change it after make() and
    // the close rule sees the new value.
    bool holdingRestart = false;
    int reasserts = 0;

    std::unique_ptr<SettingsWindowPresenter> make(std::shared_ptr<SettingsWindowPresentationDriving> driver) {
        // Starting from accessory means that a regular policy seen later comes from the presenter
        // and is not left over from an earlier case.
        application->setActivationPolicy(ActivationPolicy::accessory);
        SettingsWindowPresenter::Dependencies deps;
        deps.driver = std::move(driver);
        deps.application = application;
        deps.closeRule =
            WindowCloseRule{application, [this] { return holdingRestart; }, [this] { ++reasserts; }};
        return std::make_unique<SettingsWindowPresenter>(std::move(deps));
    }
};

}  // namespace

TEST_F(PresenterFixture, AttachingNamesTheWindowMakesTheApplicationRegularAndSurfacesIt) {
    auto driver = std::make_shared<FakeDriver>();
    QWindow window;
    window.setTitle("Settings");
    driver->found = &window;
    auto presenter = make(driver);
    // Read after make(), so that only activations caused by attached() are counted.
    const size_t activations = application->activationCount();

    presenter->attached(&window);

    EXPECT_EQ(window.objectName(), "settings");
    EXPECT_EQ(application->activationPolicy(), ActivationPolicy::regular);
    EXPECT_EQ(application->activationCount(), activations + 1);
    EXPECT_EQ(driver->surfaced, std::vector<QWindow*>{&window});

    // The same window is attached again, but the driver no longer finds it. What is surfaced is
    // therefore the driver's answer, not the pointer passed in.
    driver->found = nullptr;
    presenter->attached(&window);
    EXPECT_EQ(driver->surfaced.size(), 1u) << "no Settings window found: nothing to surface";
}

TEST_F(PresenterFixture, ClosingReturnsToTheMenuBarOnlyWithNothingHoldingTheApplication) {
    const struct {
        const char* what;
        int others;
        bool holding;
        ActivationPolicy after;
        // Zero in the last row means the driver must not be asked: a held restart settles the
        // matter before any windows are counted.
        int counted;
    } cases[] = {
        {"another user-facing window", 1, false, ActivationPolicy::regular, 1},
        {"nothing else", 0, false, ActivationPolicy::accessory, 1},
        {"a restart held for a password, asked first", 0, true, ActivationPolicy::regular, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto driver = std::make_shared<FakeDriver>();
        driver->others = c.others;
        auto presenter = make(driver);
        // A null window is accepted. The first and last cases still end regular although make()
        // set accessory.
        presenter->attached(nullptr);
        holdingRestart = c.holding;
        // The fixture outlives the loop's cases, so this count is cleared by hand; the driver's
        // count starts at zero because each case makes a new driver.
        reasserts = 0;
        presenter->willClose();
        EXPECT_EQ(application->activationPolicy(), c.after);
        EXPECT_EQ(driver->counted, c.counted);
        // The reassert callback runs once when the application drops to accessory and not at all
        // when it stays regular.
        EXPECT_EQ(reasserts, c.after == ActivationPolicy::accessory ? 1 : 0);
    }
}

namespace {

// Real top-level windows on the offscreen platform, with the Qt driver over them.
struct QtDriverFixture : PresenterFixture {
    // Declared before the driver, whose initialiser takes the main queue from it.
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<QtSettingsWindowDriver> driver =
        std::make_shared<QtSettingsWindowDriver>(queues.mainQueue());
    std::vector<std::unique_ptr<QWindow>> windows;

    QWindow& window(const QString& title, Qt::WindowFlags flags = Qt::Window, bool shown = true) {
        // The vector holds pointers, so a returned reference stays valid as more windows are
        // added. Windows live until the test ends, and earlier ones still take part in later
        // counts.
        windows.push_back(std::make_unique<QWindow>());
        QWindow& made = *windows.back();
        made.setFlags(flags);
        made.setTitle(title);
        made.resize(200, 100);
        if (shown)
            made.show();
        return made;
    }
};

}  // namespace

TEST_F(QtDriverFixture, TheSettingsWindowIsFoundByItsIdentifierThenByItsTitle) {
    EXPECT_EQ(driver->settingsWindow(), nullptr);
    QWindow& titled = window("Settings");
    // Created after the titled window, so finding it first cannot be a matter of creation order.
    QWindow& named = window("Preferences");
    named.setObjectName("settings");
    EXPECT_EQ(driver->settingsWindow(), &named) << "the identifier first";
    named.setObjectName("");
    EXPECT_EQ(driver->settingsWindow(), &titled) << "the identifier was lost: the title";
}

TEST_F(QtDriverFixture, ClosingKeepsTheApplicationRegularOnlyForAnotherUserFacingWindow) {
    QWindow& settings = window("Settings");
    auto presenter = make(driver);
    presenter->attached(&settings);
    ASSERT_EQ(application->activationPolicy(), ActivationPolicy::regular);

    // Neither a panel, an untitled, a minimised, a hidden nor a focusless window keeps it.
    window("Panel", Qt::Tool);
    window("");
    window("Minimised").showMinimized();
    window("Hidden", Qt::Window, false);
    window("No focus", Qt::Window | Qt::WindowDoesNotAcceptFocus);
    // The Settings window is visible and titled as well, so a count of zero also shows that it
    // leaves itself out.
    EXPECT_EQ(driver->countOtherUserFacingWindows(), 0);
    presenter->willClose();
    EXPECT_EQ(application->activationPolicy(), ActivationPolicy::accessory);

    // Closing left the application accessory, so attaching again has to make it regular before the
    // second close is tried.
    presenter->attached(&settings);
    QWindow& onboarding = window("Set Up Ferrovel", Qt::Dialog);
    // The five windows from above still exist, so the one counted is the dialog.
    EXPECT_EQ(driver->countOtherUserFacingWindows(), 1);
    presenter->willClose();
    EXPECT_EQ(application->activationPolicy(), ActivationPolicy::regular) << "onboarding still shows";
    onboarding.hide();
}

TEST_F(QtDriverFixture, TheDeferredFocusRestoresTheSettingsWindowOneTurnLater) {
    QWindow& settings = window("Settings");
    settings.setObjectName("settings");
    settings.showMinimized();
    // Without a window that is really minimised, the checks below would show nothing about
    // restoring it.
    ASSERT_TRUE(settings.windowStates() & Qt::WindowMinimized);
    // The work goes to the manual main queue, which runs nothing until runUntilIdle() is called;
    // that is what makes the turn visible to the test.
    driver->focusSettingsWindowAfterCurrentTurn();
    EXPECT_TRUE(settings.windowStates() & Qt::WindowMinimized) << "not within this turn";
    queues.runUntilIdle();
    EXPECT_FALSE(settings.windowStates() & Qt::WindowMinimized);
    EXPECT_TRUE(settings.isVisible());
}

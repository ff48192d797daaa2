/*
 * Drives the tray item's controller against an in-memory status bar: model state and stored
 * settings go in, and the tests read back the item's icon, title, label, tooltip and menu, or the
 * bar's trace of operations. The fixture shares its model, bar, settings and tracking notifier
 * with the controller it builds, so a test can change them before or after the controller exists.
 * Changes reach the item through the test's main queue, so a test runs or advances that queue
 * before it looks at the item, while appearance() answers from the current state at once. The
 * remaining tests need no controller: they check the drawn icons, the theme's SVG files and the
 * glyph's contrast with the panel.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QActionGroup>
#include <QDir>
#include <QMenu>
#include <QPainter>

#include <filesystem>
#include <fstream>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/Shell/FerrovelStatusItemController.h"
#include "FerrovelApp/Shell/MenuBarExtraInsertionPolicy.h"
#include "FerrovelApp/Shell/StatusIcons.h"
#include "FerrovelApp/Shell/TrayGlyphColour.h"
#include "FerrovelApp/tests/ViewTestSupport.h"
#include "FerrovelApp/Transfers/TransferProgressModel.h"
#include "platform/Foundation/ProcessRunner.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;
using platform::InMemoryStatusBar;
using platform::StatusItem;

namespace {

// Where the icon pictures drawn for a person to look at go: a folder of the system's temporary
// space, never the working directory (a checkout, whose files the tests must leave as they are).
QString pictureFolder() {
    // GoogleTest's TempDir() ends with a path separator, so the folder name is appended directly.
    // More than one test calls this, and mkpath also succeeds when the folder is already there.
    const QString folder = QString::fromStdString(::testing::TempDir()) + "ferrovel-status-icons";
    QDir().mkpath(folder);
    return folder;
}

// The items made and removed, in order, among everything done to the bar.
std::vector<std::string> itemsMadeAndRemoved(const platform::InMemoryStatusBar& bar) {
    // The trace also holds entries such as "image" and "visible=0". Dropping them lets a test
    // compare the order of removal and creation without depending on how a new item is dressed.
    std::vector<std::string> result;
    for (const auto& entry : bar.trace())
        if (entry == "make" || entry == "remove")
            result.push_back(entry);
    return result;
}

// The fingerprint is only filler: 32 bytes, each the length of the id, so "m-studio" gives 32
// bytes of 8. Two ids of equal length would share a fingerprint, so a test that needs distinct
// ones can't rely on this helper.
PinnedPeer pinned(const std::string& id, const std::string& name) {
    return PinnedPeer{id, TLSFingerprint{Bytes(32, static_cast<uint8_t>(id.size()))}, name};
}

// Each row gets the same id, so rows built here differ only in position, byte counts and state.
PullTransferRow pullRow(uint64_t received, uint64_t total,
                        PullTransferRow::State state = PullTransferRow::State::active) {
    PullTransferRow result;
    result.id = "r";
    result.received = received;
    result.total = total;
    result.state = state;
    return result;
}

// The environment is declared first, so it exists before the constructor body builds the model
// from it and is destroyed after the model, the bar and the tracking notifier.
struct StatusItemFixture : ::testing::Test {
    platform::TestEnvironment test = platform::makeTestEnvironment();
    std::shared_ptr<PairingViewModel> model;
    std::shared_ptr<InMemoryStatusBar> bar = std::make_shared<InMemoryStatusBar>();
    std::shared_ptr<platform::MenuTracking> tracking = std::make_shared<platform::MenuTracking>();
    int quits = 0;

    StatusItemFixture() {
        // Registered before the model is made, so a setting that a test never stores still reads
        // as its default. The menu tests count on this: Copy on Select starts on, and the first
        // trigger of its action therefore stores false.
        SettingsDefaults::registerInto(*test.defaults);
        model = PairingViewModel::make(test.environment(), "m-self",
                                       {[] { return std::optional<std::string>("Here"); }});
    }

    // The returned controller has already put its item on the bar, so tests read bar->item()
    // without calling install(). State that the first look must show has to be set before this
    // call. The icon colour is fixed to black so that the item's image can be compared with one
    // drawn separately in black.
    std::shared_ptr<FerrovelStatusItemController> make() {
        FerrovelStatusItemController::Dependencies deps;
        deps.pairing = model;
        deps.statusBar = bar;
        deps.defaults = test.defaults;
        deps.mainQueue = test.queues->mainQueue();
        deps.menuTracking = tracking;
        deps.quit = [this] { ++quits; };
        deps.iconColour = [] { return QColor(Qt::black); };
        return FerrovelStatusItemController::make(std::move(deps));
    }

    // Sets the model only and doesn't run the queue. Called before make(), it shapes the item's
    // first look; called after, the item follows once the queue has run.
    void connect() {
        model->setPairedPeers({pinned("m-studio", "Studio")});
        model->setPeerStatuses({{"m-studio", PeerStatus::inputReady}});
    }
    // Connects first, then sets both the id and the name of the driving machine. The name is
    // passed separately, so a test can later change it alone while the sharing goes on.
    void share(const std::string& name) {
        connect();
        model->setBeingDrivenByMachineID("m-studio");
        model->setBeingDrivenBy(name);
    }

    // Separators are spelled "---" so that one comparison of the list checks their place as well
    // as the texts and order of the entries.
    static std::vector<std::string> titles(const QMenu& menu) {
        std::vector<std::string> result;
        for (const QAction* action : menu.actions())
            result.push_back(action->isSeparator() ? "---" : action->text().toStdString());
        return result;
    }
    // Looks at the top level of the given menu only and returns the first match, or null. An entry
    // of a submenu is reached with a second call on that submenu, as in action(*action(*menu,
    // "Detection")->menu(), "Eager").
    static QAction* action(const QMenu& menu, const std::string& title) {
        for (QAction* action : menu.actions())
            if (action->text().toStdString() == title)
                return action;
        return nullptr;
    }
};

}  // namespace

TEST(StatusItemProgress, ShowsTheFirstActivePullAsAWholePercentage) {
    using State = PullTransferRow::State;
    struct Case {
        const char* what;
        std::vector<PullTransferRow> rows;
        std::optional<std::string> expected;
    };
    // A declared total of 0 can't be divided by, so it gives 0% while nothing has arrived and 100%
    // once something has. Otherwise the share is rounded and capped: 1/3 gives 33, 2/3 gives 67,
    // and 9/3 would be 300 but stays at 100. The mixed case skips its done and failed rows and
    // takes 21/50, which is 42%.
    const Case cases[] = {
        {"no pull", {}, std::nullopt},
        {"0 of 0 bytes", {pullRow(0, 0)}, "0%"},
        {"5 of 0 bytes", {pullRow(5, 0)}, "100%"},
        {"1 of 3 bytes", {pullRow(1, 3)}, "33%"},
        {"2 of 3 bytes rounds up", {pullRow(2, 3)}, "67%"},
        {"more than declared", {pullRow(9, 3)}, "100%"},
        {"a finished and a failed row before an active one",
         {pullRow(3, 3, State::done), pullRow(1, 1, State::failed), pullRow(21, 50)},
         "42%"},
        {"only finished rows", {pullRow(3, 3, State::done)}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FerrovelStatusItemController::receivingProgressText(c.rows), c.expected);
    }
}

TEST_F(StatusItemFixture, AppearanceFollowsTheModelAndTheSettings) {
    const auto controller = make();
    // The accessibility label joins its parts with an em dash, while the tooltip uses a plain
    // hyphen, as in "Ferrovel - Studio". The two texts are therefore checked separately.
    const std::string dash = "Ferrovel — ";

    // appearance() works out the look when it is called, so this test never has to run the queue
    // between a change and its check.
    auto look = controller->appearance();
    EXPECT_EQ(look.imageName, StatusIconName::disconnected);
    EXPECT_EQ(look.accessibilityLabel, dash + "not connected");
    EXPECT_EQ(look.toolTip, "Ferrovel");
    EXPECT_EQ(look.length, StatusItem::squareLength);

    connect();
    look = controller->appearance();
    EXPECT_EQ(look.imageName, StatusIconName::connected);
    EXPECT_EQ(look.accessibilityLabel, dash + "connected, idle");

    // Sharing with Studio, the title setting off: the name is in the label and the tooltip only.
    share("Studio");
    look = controller->appearance();
    EXPECT_EQ(look.imageName, StatusIconName::active);
    EXPECT_EQ(look.title, "");
    EXPECT_EQ(look.length, StatusItem::squareLength);
    EXPECT_EQ(look.accessibilityLabel, dash + "sharing keyboard and mouse with Studio");
    EXPECT_EQ(look.toolTip, "Ferrovel - Studio");
    // With it on, the title shows the name and the item takes its content's length.
    test.defaults->set(SettingsKey::showPeerNameInMenuBar, true);
    look = controller->appearance();
    EXPECT_EQ(look.title, "Studio");
    EXPECT_EQ(look.length, StatusItem::variableLength);

    // An empty name is no name.
    model->setBeingDrivenBy(std::string());
    look = controller->appearance();
    EXPECT_EQ(look.accessibilityLabel, dash + "sharing keyboard and mouse");
    EXPECT_EQ(look.toolTip, "Ferrovel");

    // Paused: the disconnected icon and no name, whatever is shared.
    model->setBeingDrivenBy("Studio");
    model->setInputSharingPaused(true);
    look = controller->appearance();
    EXPECT_EQ(look.imageName, StatusIconName::disconnected);
    EXPECT_EQ(look.title, "");
    EXPECT_EQ(look.accessibilityLabel, dash + "input sharing paused");
    EXPECT_EQ(look.toolTip, "Ferrovel");

    // A pull at 42% wins over everything, paused or not.
    model->clipboardPullProgress()->start("p", "photo.jpg", 100);
    test.queues->advance(1'000'000'000);
    model->clipboardPullProgress()->update("p", 42);
    // The model is still paused and still shared with Studio here, so the percentage has to take
    // the place of both the paused label and the peer's name.
    look = controller->appearance();
    EXPECT_EQ(look.title, "42%");
    EXPECT_EQ(look.length, StatusItem::variableLength);
    EXPECT_EQ(look.accessibilityLabel, dash + "receiving files, 42%");
    EXPECT_EQ(look.toolTip, "Ferrovel - 42%");
}

TEST_F(StatusItemFixture, ALockedPointerAddsThePadlockFromOneCachedImage) {
    connect();
    // Locked before the controller is made, so the padlock must already be in the image set at
    // install.
    model->setPointerLockedToScreen(true);
    const auto controller = make();
    const auto item = bar->item();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->accessibilityLabel(), "Ferrovel — connected, idle, pointer locked to this computer");
    EXPECT_TRUE(item->isTemplate());
    // Copies of a QImage keep its cache key while they share its pixels. An equal key after the
    // refresh therefore shows that the same image was used again, which comparing pixels alone
    // couldn't tell from an identical redraw.
    const qint64 first = item->image().cacheKey();
    controller->refreshAppearance();
    EXPECT_EQ(item->image().cacheKey(), first) << "the same cached image";
    EXPECT_EQ(controller->lockedIconCache().size(), 1u);

    // The badge cleared its circle: the padlocked icon differs from the plain one there.
    const QImage plain = StatusIcons::baseImage(StatusIconName::connected, Qt::black);
    EXPECT_NE(item->image(), plain);
    EXPECT_EQ(item->iconName(), "ferrovel-connected-locked-symbolic") << "the theme's rendition follows";
    model->setPointerLockedToScreen(false);
    // Called directly, so the change of lock reaches the item without a turn of the queue.
    controller->refreshAppearance();
    EXPECT_EQ(item->image(), plain);
    EXPECT_EQ(item->iconName(), "ferrovel-connected-symbolic");
}

TEST(StatusIcons, BadgeGeometryForTheItemsIcon) {
    const auto g = LockBadgeGeometry::forSize(24, 24);
    // The expected values are decimal fractions that binary doubles mostly can't hold exactly, so
    // they are compared within a tolerance instead of with ==.
    const auto near = [](double a, double b) { return std::abs(a - b) < 1e-9; };
    // The parts share the vertical axis x = 19.125: the cutout is 14.4375 + 9.375/2, the body
    // 16.65 + 4.95/2, and the shackle's centre lies on it. The cutout ends at 23.8125 across and
    // 23.625 down, so the badge stays inside the 24 by 24 icon.
    EXPECT_TRUE(near(g.cutout.x(), 14.4375) && near(g.cutout.y(), 14.25) && near(g.cutout.width(), 9.375) &&
                near(g.cutout.height(), 9.375));
    EXPECT_TRUE(near(g.body.x(), 16.65) && near(g.body.y(), 18.75375) && near(g.body.width(), 4.95) &&
                near(g.body.height(), 3.465));
    EXPECT_TRUE(near(g.bodyCornerRadius, 0.556875));
    EXPECT_TRUE(near(g.shackleCenter.x(), 19.125) && near(g.shackleCenter.y(), 17.51625));
    EXPECT_TRUE(near(g.shackleRadius, 1.4355));
    EXPECT_TRUE(near(g.lineWidth, 0.86625));
}

TEST(StatusIcons, SixIconsAreDistinctAndWrittenForAPersonToLookAt) {
    LockedStatusIconCache cache;
    const std::string folder = pictureFolder().toStdString();
    std::vector<QImage> images;
    for (const char* name :
         {StatusIconName::disconnected, StatusIconName::connected, StatusIconName::active}) {
        for (const bool locked : {false, true}) {
            const QImage image = StatusIcons::statusImage(name, locked, Qt::black, cache);
            SCOPED_TRACE(std::string(name) + (locked ? " locked" : ""));
            EXPECT_EQ(image.size(), QSize(24, 24));
            // Drawn shapes on a clear ground: some pixels set, the corners clear.
            EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
            EXPECT_NE(image, QImage(24, 24, image.format()));
            // Each image is compared with those drawn before it, so by the end every pair of the
            // six has been checked once.
            for (const QImage& other : images)
                EXPECT_NE(image, other);
            images.push_back(image);
            image.scaled(96, 96).save(
                QString::fromStdString(folder + "/" + name + (locked ? "-locked" : "") + ".png"));
        }
    }
    // A name without artwork still gives an image, never the badge.
    const QImage fallback = StatusIcons::statusImage("missing", true, Qt::black, cache);
    EXPECT_EQ(qAlpha(fallback.pixel(12, 12)), 255);
    // Three entries for the three padlocked icons: neither the plain icons nor the fallback is
    // stored, although the fallback was asked for as locked.
    EXPECT_EQ(cache.size(), 3u);
}

// Each of the six has its named rendition in the icon theme the program points the tray at: a
// symbolic icon drawn with fills alone, since a tray recolours a symbolic icon's fills.
TEST(StatusIcons, EachIconHasItsSymbolicRenditionInTheTheme) {
    const std::filesystem::path theme = FERROVEL_SOURCE_DIR "/status-icons/hicolor";
    EXPECT_TRUE(std::filesystem::exists(theme / "index.theme"));
    std::set<std::string> names;
    for (const char* name : {StatusIconName::disconnected, StatusIconName::connected, StatusIconName::active})
        for (const bool locked : {false, true}) {
            const std::string themed = StatusIcons::themedName(name, locked);
            SCOPED_TRACE(themed);
            names.insert(themed);
            // Nine is the length of "-symbolic". A name shorter than that makes substr throw,
            // which GoogleTest reports as a failure of this test.
            EXPECT_EQ(themed.substr(themed.size() - 9), "-symbolic");
            std::ifstream file(theme / "scalable" / "status" / (themed + ".svg"));
            ASSERT_TRUE(file) << "no icon of that name";
            const std::string svg((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            // rfind with position 0 can match only at the very start, so the file must open with
            // the svg element and have no XML declaration or comment before it.
            EXPECT_EQ(svg.rfind("<svg", 0), 0u);
            EXPECT_NE(svg.find("viewBox=\"0 0 24 24\""), std::string::npos);
            // This searches the whole text, so the word "stroke" anywhere in the file fails the
            // test, be it an attribute, a style or a comment.
            EXPECT_EQ(svg.find("stroke"), std::string::npos);
            EXPECT_EQ(svg.find("clip-path") != std::string::npos, locked) << "the badge clears its circle";
        }
    // The set drops duplicates, so six entries mean that no two icons share a theme name.
    EXPECT_EQ(names.size(), 6u);
    EXPECT_EQ(StatusIcons::themedName("missing", false), "") << "no artwork, no name: the pixmap alone";
}

TEST_F(StatusItemFixture, InstallSetsTheItemUpAndUninstallRemovesIt) {
    const auto controller = make();
    const auto item = bar->item();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->toolTip(), "Ferrovel");
    EXPECT_EQ(item->length(), StatusItem::squareLength);
    EXPECT_EQ(item->contextMenu(), controller->statusMenu());
    EXPECT_FALSE(item->image().isNull());

    // Installing twice makes no second item; uninstalling twice removes once.
    controller->install();
    EXPECT_EQ(bar->items().size(), 1u);
    controller->setVisible(false);
    controller->setVisible(false);
    EXPECT_TRUE(bar->items().empty());
    EXPECT_EQ(std::count(bar->trace().begin(), bar->trace().end(), "remove"), 1);
    // The model's changes reach no hidden item.
    share("Studio");
    // The queue runs while the item is hidden, so a refresh left waiting by share() has its turn
    // now and can't be what sets the label checked below.
    test.queues->runUntilIdle();
    controller->setVisible(true);
    // Fetched from the bar again, because the item held since the start of the test is the removed
    // one. The new item has the current label with no turn of the queue in between, so showing it
    // reads the model afresh.
    EXPECT_EQ(bar->item()->accessibilityLabel(), "Ferrovel — sharing keyboard and mouse with Studio");
}

TEST_F(StatusItemFixture, ModelChangesRefreshTheItemOneTurnLater) {
    const auto controller = make();
    const auto item = bar->item();
    connect();
    EXPECT_EQ(item->accessibilityLabel(), "Ferrovel — not connected") << "not before the turn";
    test.queues->runUntilIdle();
    EXPECT_EQ(item->accessibilityLabel(), "Ferrovel — connected, idle");

    // Starting a pull is enough to change the item: 0 of 4 bytes already shows as "0%" and widens
    // the item to fit its title.
    model->clipboardPullProgress()->start("p", "photo.jpg", 4);
    test.queues->runUntilIdle();
    EXPECT_EQ(item->title(), "0%");
    EXPECT_EQ(item->length(), StatusItem::variableLength);
}

TEST_F(StatusItemFixture, ThePeerNameSettingRefreshesOnlyOnARealChange) {
    const auto controller = make();
    // Counts how often an image was set on the item, which serves here as the number of refreshes.
    const auto count = [&] { return std::count(bar->trace().begin(), bar->trace().end(), "image"); };
    // Whatever the install left on the queue must run before the trace is cleared, or it would be
    // counted as a refresh caused by the settings below.
    test.queues->runUntilIdle();
    bar->clearTrace();
    test.defaults->set(SettingsKey::showPeerNameInMenuBar, false);  // the value it had at install
    test.defaults->set(SettingsKey::selectToCopyShowHUD, false);    // another setting
    test.queues->runUntilIdle();
    EXPECT_EQ(count(), 0);
    test.defaults->set(SettingsKey::showPeerNameInMenuBar, true);
    test.queues->runUntilIdle();
    EXPECT_EQ(count(), 1);
    // Storing the value that is already there must not refresh the item, so the count stays at 1.
    test.defaults->set(SettingsKey::showPeerNameInMenuBar, true);
    test.queues->runUntilIdle();
    EXPECT_EQ(count(), 1);
    test.defaults->set(SettingsKey::showPeerNameInMenuBar, false);
    test.queues->runUntilIdle();
    EXPECT_EQ(count(), 2);
}

TEST_F(StatusItemFixture, AnItemThatNeverShowsIsCycledEightTimesThenLeft) {
    // Set before the controller is made, because the first attempt to bring the item into view
    // happens during install.
    bar->setItemsShow(false);
    const auto controller = make();
    const auto cycles = [&] { return std::count(bar->trace().begin(), bar->trace().end(), "visible=0"); };
    EXPECT_EQ(cycles(), 1) << "the first at install";
    // Starts at 2 because install made the first attempt. Each round stops one nanosecond short of
    // the interval and then takes the last one, so an attempt that came early or late would fail.
    for (int i = 2; i <= FerrovelStatusItemController::visibilityAttempts; ++i) {
        test.queues->advance(FerrovelStatusItemController::visibilityRetryNanos - 1);
        EXPECT_EQ(cycles(), i - 1) << "not before 0.4 s";
        test.queues->advance(1);
        EXPECT_EQ(cycles(), i);
    }
    // Ten seconds is 25 intervals of 0.4 s, so an attempt beyond the eighth would have shown up.
    test.queues->advance(10'000'000'000);
    EXPECT_EQ(cycles(), FerrovelStatusItemController::visibilityAttempts);

    // An item that shows is left alone; reasserting rebuilds only one that does not.
    bar->setItemsShow(true);
    // Cleared after the switch, so the trace holds only what the reassertion does, which for an
    // item that shows must be nothing at all.
    bar->clearTrace();
    controller->reassertAfterActivationPolicyChange();
    EXPECT_TRUE(bar->trace().empty());
    bar->setItemsShow(false);
    controller->reassertAfterActivationPolicyChange();
    EXPECT_EQ(itemsMadeAndRemoved(*bar), (std::vector<std::string>{"remove", "make"}));
}

TEST_F(StatusItemFixture, ResettingThePlacementForgetsBothKeysBeforeTheNewItem) {
    const auto controller = make();
    // Both keys are given values first, so that the reset has something to remove and the observer
    // below has a change to report.
    test.defaults->set(MenuBarExtraInsertionPolicy::statusItemVisibilityDefaultsKey, false);
    test.defaults->set(MenuBarExtraInsertionPolicy::statusItemPreferredPositionDefaultsKey, 120.0);
    bool keysGoneAtMake = false;
    bar->clearTrace();
    // The new item is made after both keys are gone: check at the moment it appears.
    auto observation =
        test.defaults->observe(MenuBarExtraInsertionPolicy::statusItemPreferredPositionDefaultsKey,
                               [&](const std::string&) { keysGoneAtMake = bar->items().empty(); });
    controller->resetPlacement();
    EXPECT_TRUE(keysGoneAtMake) << "the position went while no item existed";
    EXPECT_FALSE(test.defaults->object(MenuBarExtraInsertionPolicy::statusItemVisibilityDefaultsKey));
    EXPECT_FALSE(test.defaults->object(MenuBarExtraInsertionPolicy::statusItemPreferredPositionDefaultsKey));
    EXPECT_EQ(itemsMadeAndRemoved(*bar), (std::vector<std::string>{"remove", "make"}));
    EXPECT_EQ(bar->items().size(), 1u);
}

TEST_F(StatusItemFixture, TheMenuShowsTheCopyOnSelectSettings) {
    const auto controller = make();
    struct Case {
        const char* what;
        bool enabled;
        SelectToCopyAccuracy accuracy;
        const char* checkedChoice;
    };
    // The last case shows that switching the feature off greys the choices but keeps the tick on
    // the stored one.
    const Case cases[] = {
        {"on, balanced", true, SelectToCopyAccuracy::balanced, "Balanced"},
        {"on, precise", true, SelectToCopyAccuracy::precise, "Precise"},
        {"on, eager", true, SelectToCopyAccuracy::aggressive, "Eager"},
        {"off", false, SelectToCopyAccuracy::balanced, "Balanced"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The settings are passed in, so each case gets a menu of its own and nothing has to be
        // stored.
        const auto menu = controller->makeStatusMenu(c.enabled, c.accuracy);
        EXPECT_EQ(titles(*menu),
                  (std::vector<std::string>{"Copy on Select", "Detection", "---", "Quit Ferrovel"}));
        QAction* copy = action(*menu, "Copy on Select");
        EXPECT_TRUE(copy->isCheckable() && copy->isEnabled());
        EXPECT_EQ(copy->isChecked(), c.enabled);
        QAction* detection = action(*menu, "Detection");
        ASSERT_TRUE(detection->menu());
        EXPECT_EQ(detection->isEnabled(), c.enabled);
        EXPECT_EQ(titles(*detection->menu()), (std::vector<std::string>{"Precise", "Balanced", "Eager"}));
        for (QAction* choice : detection->menu()->actions()) {
            EXPECT_EQ(choice->isChecked(), choice->text() == c.checkedChoice) << choice->text().toStdString();
            EXPECT_EQ(choice->isEnabled(), c.enabled);
            // Radio items: one exclusive group holds the three choices.
            ASSERT_TRUE(choice->actionGroup());
            EXPECT_TRUE(choice->actionGroup()->isExclusive());
            // Comparing with the first choice's group shows that all three share one. An exclusive
            // group for each choice would pass the check above and still let several be ticked.
            EXPECT_EQ(choice->actionGroup(), detection->menu()->actions().front()->actionGroup());
        }
        EXPECT_TRUE(action(*menu, "Quit Ferrovel")->isEnabled());
    }
}

// A tray that shows the menu without asking it to get ready (xfce's panel) still shows the settings as
// they are, changed through the menu or elsewhere.
TEST_F(StatusItemFixture, TheMenuFollowsItsSettingsWithoutBeingOpened) {
    const auto controller = make();
    // The same QMenu is used through all the changes below, but its entries are looked up again
    // each time, so no pointer to an entry is kept across an update.
    QMenu* menu = controller->statusMenu();
    ASSERT_TRUE(menu);
    test.defaults->set(SettingsKey::selectToCopyEnabled, platform::DefaultsValue(false));
    test.queues->runUntilIdle();
    EXPECT_FALSE(action(*menu, "Copy on Select")->isChecked());
    EXPECT_FALSE(action(*menu, "Detection")->isEnabled()) << "its choices follow Copy on Select";
    // Triggering a checkable action toggles it, and this turns the setting back on. The Detection
    // entry follows after the next turn of the queue.
    action(*menu, "Copy on Select")->trigger();
    test.queues->runUntilIdle();
    EXPECT_TRUE(action(*menu, "Detection")->isEnabled());
    test.defaults->set(SettingsKey::selectToCopyAccuracy, "precise");
    test.queues->runUntilIdle();
    EXPECT_TRUE(action(*action(*menu, "Detection")->menu(), "Precise")->isChecked());
    // No expectation follows: the test passes if a settings change that arrives after the
    // uninstall runs through the queue without a crash. The menu pointer isn't used from here on.
    controller->uninstall();
    test.defaults->set(SettingsKey::selectToCopyEnabled, platform::DefaultsValue(false));
    test.queues->runUntilIdle();
}

TEST_F(StatusItemFixture, TheMenuWritesTheChosenSettingsAndQuitsOnce) {
    const auto controller = make();
    QMenu* menu = controller->statusMenu();
    ASSERT_TRUE(menu);
    // Opening rebuilds it from the stored settings.
    test.defaults->set(SettingsKey::selectToCopyAccuracy, "precise");
    // Emitted by hand in place of opening the menu. The rebuild can replace the entries, so they
    // are looked up again after each of these signals.
    Q_EMIT menu->aboutToShow();
    action(*action(*menu, "Detection")->menu(), "Eager")->trigger();
    // The menu's text and the stored value differ: the choice shown as "Eager" is stored as
    // "aggressive".
    EXPECT_EQ(test.defaults->stringForKey(SettingsKey::selectToCopyAccuracy), "aggressive");
    Q_EMIT menu->aboutToShow();
    EXPECT_TRUE(action(*action(*menu, "Detection")->menu(), "Eager")->isChecked());

    action(*menu, "Copy on Select")->trigger();
    // Reads the stored object and compares it with an explicit false, so a key that was merely
    // missing wouldn't pass.
    EXPECT_EQ(test.defaults->object(SettingsKey::selectToCopyEnabled), platform::DefaultsValue(false));
    Q_EMIT menu->aboutToShow();
    EXPECT_FALSE(action(*menu, "Copy on Select")->isChecked());
    action(*menu, "Copy on Select")->trigger();
    EXPECT_EQ(test.defaults->object(SettingsKey::selectToCopyEnabled), platform::DefaultsValue(true));

    // A choice that carries no text stores nothing.
    controller->setSelectToCopyAccuracy(std::nullopt);
    EXPECT_EQ(test.defaults->stringForKey(SettingsKey::selectToCopyAccuracy), "aggressive");

    action(*menu, "Quit Ferrovel")->trigger();
    EXPECT_EQ(quits, 0) << "after the menu's signal returns";
    // The quit waits on the main queue and runs once the signal has returned, so the callback
    // isn't called from within the menu's own code.
    test.queues->runUntilIdle();
    EXPECT_EQ(quits, 1);
}

TEST_F(StatusItemFixture, ClicksRouteToThePanelOrTheMenu) {
    const auto controller = make();
    const auto item = bar->item();
    item->setGeometry(QRect(100, 0, 24, 24));
    item->activate(platform::StatusItemActivation::trigger);
    EXPECT_TRUE(item->popUps().empty()) << "a plain click is the panel's, which does not exist yet";
    EXPECT_FALSE(controller->isPanelVisible());

    item->activate(platform::StatusItemActivation::trigger, {.control = true});
    ASSERT_EQ(item->popUps().size(), 1u);
    EXPECT_EQ(item->popUps()[0].first.data(), controller->statusMenu());
    // The item covers y from 0 to 24, so the menu opens at its left edge, x = 100, and at 24 + 4 =
    // 28.
    EXPECT_EQ(item->popUps()[0].second, QPoint(100, 28)) << "4 points below the item";
    item->activate(platform::StatusItemActivation::context);
    EXPECT_EQ(item->popUps().size(), 2u);
    // A tray that gives only the clicked point: the menu opens under the item around it.
    item->setGeometry(std::nullopt);
    item->activate(platform::StatusItemActivation::context, {}, QPoint(500, 10));
    ASSERT_EQ(item->popUps().size(), 3u);
    // Without a geometry, an item of 24 by 24 is taken to be centred on the click: 500 - 12 gives
    // x = 488, and 10 + 12 + 4 gives y = 26.
    EXPECT_EQ(item->popUps()[2].second, QPoint(488, 26));

    // The menu's opening and closing reach the one tracking notifier.
    Q_EMIT controller->statusMenu()->aboutToShow();
    EXPECT_EQ(controller->menuTrackingDepth(), 1);
    Q_EMIT controller->statusMenu()->aboutToHide();
    EXPECT_EQ(controller->menuTrackingDepth(), 0);
}

namespace ferrovel {
namespace {

// The tray glyph against the tray it sits in: the desktop's colour scheme (the settings portal's
// 1 prefers dark, 2 prefers light), and light on dark when it says nothing, trays being dark by
// default. Every drawn pixel of every icon, padlocked or not, reads at 3:1 or more over the panel.
TEST(TrayGlyphColour, TheGlyphContrastsWithThePanelOfTheDesktopsScheme) {
    const QColor darkPanel(0x35, 0x35, 0x35), lightPanel(0xF2, 0xF2, 0xF2);
    // A missing value, 0 for no preference and the unknown value 7 are all expected to give a
    // glyph for a dark panel; only 2 gives one for a light panel.
    const std::pair<std::optional<uint32_t>, QColor> cases[] = {
        {std::nullopt, darkPanel}, {0u, darkPanel}, {1u, darkPanel}, {2u, lightPanel}, {7u, darkPanel}};
    for (const auto& [scheme, panel] : cases) {
        SCOPED_TRACE(scheme ? std::to_string(*scheme) : std::string("no portal"));
        const QColor glyph = TrayGlyphColour::forColorScheme(scheme);
        LockedStatusIconCache cache;
        // The six icons side by side on the panel, for a person to look at.
        QImage strip(6 * 32, 32, QImage::Format_ARGB32);
        strip.fill(panel);
        int slot = 0;
        const QString shot =
            pictureFolder() + "/tray-" + (scheme ? QString::number(*scheme) : QString("none")) + ".png";
        for (const char* name : {StatusIconName::disconnected, StatusIconName::connected, StatusIconName::active})
            for (bool locked : {false, true}) {
                const QImage image = StatusIcons::statusImage(name, locked, glyph, cache);
                {
                    // The painter lives in a block of its own so that it has finished with the
                    // strip before the next one starts, as an image can have only one active
                    // painter at a time.
                    QPainter painter(&strip);
                    painter.drawImage(slot++ * 32 + 4, 4, image);
                }
                // 21 is the highest contrast ratio there is, black against white, so the minimum
                // starts there and can only fall.
                double worst = 21;
                for (int y = 0; y < image.height(); ++y)
                    for (int x = 0; x < image.width(); ++x) {
                        const QColor pixel = image.pixelColor(x, y);
                        if (pixel.alphaF() < 0.5)
                            continue;  // edge antialiasing
                        const double a = pixel.alphaF();
                        // Contrast is measured on the colour as seen, with the glyph blended over
                        // the panel. At an opacity of 0.6, a white pixel on the dark panel has a
                        // red of 1 * 0.6 + 0.208 * 0.4 = 0.683, and that is what gets compared.
                        const QColor over = QColor::fromRgbF(pixel.redF() * a + panel.redF() * (1 - a),
                                                             pixel.greenF() * a + panel.greenF() * (1 - a),
                                                             pixel.blueF() * a + panel.blueF() * (1 - a));
                        worst = std::min(worst, viewtest::contrastRatio(over, panel));
                    }
                // This is an expectation and not an assertion, so after a failure the loop goes on
                // and the picture named in the message is still saved.
                EXPECT_GE(worst, 3.0) << name << (locked ? " locked" : "") << "; see " << shot.toStdString();
            }
        strip.scaled(strip.size() * 3).save(shot);
    }
}

// Where the desktop states no preference, the panel as drawn decides: its colour picks the glyph that
// reads against it; a stated preference still wins over the panel.
TEST(TrayGlyphColour, WithoutAPreferenceTheGlyphFollowsThePanelAsDrawn) {
    // Both a missing scheme and 0 leave the choice to the panel. The mid grey is a tight case:
    // white reads at about 3.9:1 on it and black at about 5.3:1, so a glyph that passes does
    // exist.
    const struct {
        std::optional<uint32_t> scheme;
        std::optional<QColor> panel;
    } cases[] = {{std::nullopt, QColor(0xF2, 0xF2, 0xF2)}, {0u, QColor(0xDE, 0xDD, 0xDA)},
                 {std::nullopt, QColor(0x35, 0x35, 0x35)}, {0u, QColor(0x1C, 0x4F, 0x9C)},
                 {std::nullopt, QColor(0xFF, 0xD7, 0x00)}, {std::nullopt, QColor(0x80, 0x80, 0x80)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.panel->name().toStdString());
        EXPECT_GE(viewtest::contrastRatio(TrayGlyphColour::forDesktop(c.scheme, c.panel), *c.panel), 3.0);
    }
    // The panels here contradict the stated preference, white under "dark" and black under
    // "light", so the results match only if the panel is ignored.
    EXPECT_EQ(TrayGlyphColour::forDesktop(1u, QColor(Qt::white)), TrayGlyphColour::forColorScheme(1u));
    EXPECT_EQ(TrayGlyphColour::forDesktop(2u, QColor(Qt::black)), TrayGlyphColour::forColorScheme(2u));
    EXPECT_EQ(TrayGlyphColour::forDesktop(std::nullopt, std::nullopt), TrayGlyphColour::forColorScheme(std::nullopt));
}

// The tests that draw pictures, run from a working directory of their own, leave nothing there.
TEST(StatusIcons, PicturesForAPersonGoToTheTemporaryFolderNotTheWorkingDirectory) {
    testsupport::TemporaryFolder workingDirectory;
    platform::ProcessOptions options;
    options.workingDirectory = workingDirectory.path();
    options.timeout = std::chrono::seconds(60);
    // Runs this same test program again as a child process, found through Linux's /proc. The
    // filter names just the two tests that draw pictures, so the child doesn't run this test and
    // start another child.
    const auto result = platform::LiveProcessRunner().run(
        {std::filesystem::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=StatusIcons.SixIconsAreDistinctAndWrittenForAPersonToLookAt:"
         "TrayGlyphColour.TheGlyphContrastsWithThePanelOfTheDesktopsScheme"},
        options);
    ASSERT_TRUE(result.succeeded()) << result.standardOutput << result.standardError;
    // A filter that matches nothing still exits with success, so the count proves that both tests
    // ran. Renaming either without changing the filter fails here.
    EXPECT_NE(result.standardOutput.find("[  PASSED  ] 2 tests"), std::string::npos) << result.standardOutput;
    EXPECT_TRUE(std::filesystem::is_empty(workingDirectory.path()));
}

}  // namespace
}  // namespace ferrovel

/*
 * Loads the permission views into a ViewHarness and checks the texts they show, their geometry and
 * colours, and what a click sends out. PermissionViews supplies a light appearance and an
 * in-memory store, and finds items by object name in the item tree. PrivacyPaneView builds on it
 * by installing a factory for the pane's view model, whose checks read one shared Facts object and
 * whose timer runs on a manual queue. Its tests set facts and stored values, load the pane, then
 * change facts and advance the queue before reading the rows again.
 */
#include <gtest/gtest.h>
#include <QFile>
#include <QJsonDocument>
#include <QQuickItem>
#include <QSignalSpy>

#include <functional>
#include <memory>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/Brand.h"
#include "FerrovelApp/Design/BrandPalette.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/Onboarding/PrivacyPermissions.h"
#include "platform/AppKit/AppActivation.h"
#include "platform/AppKit/Workspace.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {
namespace {

// The source directory comes from a compile-time macro joined to the literal, so the fixtures are
// found whatever directory the tests run in.
const QString paneFixtures = QStringLiteral(FERROVEL_SOURCE_DIR "/FerrovelApp/tests/fixtures/");
// This is 1.5 seconds. It has to equal the interval at which the view model polls, because one
// test compares the queue's next deadline with it and then stops one nanosecond short of it.
constexpr uint64_t pollNanos = 1'500'000'000;
const char* pauseKey = "app.ferrovel.settings.pauseInPasswordFields";
const char* skipKey = "app.ferrovel.settings.skipSecretClipboardItems";
const QString relaunchDetail =
    QStringLiteral("XInput 2 is there, but reading input didn't start — quit and reopen to start it.");

QColor paletteColor(BrandEntry e) {
    return toQColor(BrandPalette::resolve(e, false));
}

// A file that can't be opened records a failure but doesn't stop the test: the read gives no
// bytes, the JSON document is null and the result is an empty map, so the view would load without
// its properties.
QVariantMap paneFixture(const QString& name) {
    QFile file(paneFixtures + name);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    return QJsonDocument::fromJson(file.readAll()).toVariant().toMap();
}

// The first item named `name` in the item tree under `root` (a Loader's item included).
QQuickItem* inside(QQuickItem* root, const QString& name) {
    // Accepting null lets lookups nest: inside(row(kind), name) gives null when the row itself is
    // missing, instead of crashing.
    if (!root)
        return nullptr;
    // The search goes depth first: a child's own name, then everything below it, then the next
    // sibling. The root's own name is not compared. It walks visual children, which can differ
    // from the QObject children that findChild would search.
    for (QQuickItem* child : root->childItems()) {
        if (child->objectName() == name)
            return child;
        if (QQuickItem* found = inside(child, name))
            return found;
    }
    return nullptr;
}

// isVisible already takes hidden ancestors into account, and the width test also rules out an item
// that is visible but empty. Null counts as not shown, so expecting false holds both for a hidden
// item and for one that was never created.
bool isShown(QQuickItem* item) {
    return item && item->isVisible() && item->width() > 0;
}

// The texts shown under one item, in tree order.
QStringList textsIn(QQuickItem* root) {
    QStringList texts;
    // A lambda can't call itself by name, so it is held in a std::function and captured by
    // reference. Unlike inside(), this needs a root that isn't null.
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
        // Returning here skips the whole subtree, so the texts of a hidden branch are left out.
        if (!item->isVisible())
            return;
        // The class is matched by name because QQuickText is declared in Qt's private headers.
        // Types derived from it match too.
        if (item->inherits("QQuickText"))
            texts.append(item->property("text").toString());
        for (QQuickItem* child : item->childItems())
            walk(child);
    };
    walk(root);
    return texts;
}

class PermissionViews : public ::testing::Test {
protected:
    PermissionViews() {
        appearance.setMode(Appearance::Mode::light);
        harness.useDefaults(defaults);
    }
    // Rows are a repeater's delegates: found in the item tree.
    QQuickItem* row(const QString& kind) {
        return inside(harness.window()->contentItem(), "permissionRow." + kind);
    }
    QRectF rect(QQuickItem* item) { return harness.geometry(item); }

    // The harness is built from the appearance, so it must be declared after it; members are
    // constructed in this order and destroyed in reverse.
    Appearance appearance{nullptr};
    platform::InMemoryDefaultsStore defaults;
    ViewHarness harness{appearance};
};

TEST_F(PermissionViews, TheStepShowsEveryPermissionAsACard) {
    // A failed load ends the test here, since the lines below dereference items of the loaded
    // view.
    ASSERT_TRUE(
        harness.loadComponent("PermissionsStepView", paneFixture("PermissionsStep.json"), QSize(472, 560)))
        << harness.errors().toStdString();
    const QStringList texts = harness.visibleTexts();
    for (const char* text :
         {"THIS DESKTOP", "What this desktop gives Ferrovel",
          "Nothing is granted here, only checked: the X server's input extensions and the mDNS daemon power "
          "input sharing. The Wi-Fi name is optional.",
          "Pointer and typing · XTEST", "Keyboard and mouse · XInput 2", "Finding computers · mDNS daemon",
          "Wi-Fi network name · Optional"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text;

    // A system with settings pages: both required rows stacked with their two buttons under the title.
    for (const QString kind : {"accessibility", "inputMonitoring"}) {
        SCOPED_TRACE(kind.toStdString());
        QQuickItem* card = row(kind);
        ASSERT_TRUE(card);
        EXPECT_TRUE(isShown(inside(card, "permissionCardBackground")));
        EXPECT_EQ(inside(card, "permissionCardBackground")->property("radius").toDouble(), 11);
        QQuickItem* stacked = inside(card, "permissionStackedAccessory");
        ASSERT_TRUE(isShown(stacked));
        EXPECT_FALSE(isShown(inside(card, "permissionInlineAccessory")));
        // The 12 is the card's margin and the 39 leads from there to the title's column, so
        // buttons and title both start 51 from the card's left edge. Subtracting two rectangles
        // leaves offsets that don't depend on where the card lies in the window.
        EXPECT_DOUBLE_EQ(rect(stacked).x() - rect(card).x(), 12 + 39);
        EXPECT_DOUBLE_EQ(rect(inside(card, "permissionTitle")).x() - rect(card).x(), 12 + 39)
            << "the buttons start under the title";
        EXPECT_DOUBLE_EQ(rect(inside(card, "permissionTile")).topLeft().x() - rect(card).x(), 12);
        EXPECT_GT(rect(stacked).top(), rect(inside(card, "permissionTile")).bottom());
        EXPECT_TRUE(isShown(inside(card, "permissionGrantButton")));
        EXPECT_TRUE(isShown(inside(card, "permissionSecondaryOpenButton")));
    }
    // Comparing the whole list, not just looking for a text, also proves the order and that this
    // row shows no button label.
    EXPECT_EQ(
        textsIn(row("localNetwork")),
        (QStringList{"Finding computers · mDNS daemon",
                     "avahi-daemon is running: your other computers nearby find this one, and it finds them.",
                     "Ready"}));
    EXPECT_TRUE(isShown(inside(row("location"), "permissionGrantButton")));
    EXPECT_FALSE(isShown(inside(row("location"), "permissionStackedAccessory")));
    EXPECT_DOUBLE_EQ(rect(row("inputMonitoring")).top() - rect(row("accessibility")).bottom(), 9);
    EXPECT_DOUBLE_EQ(rect(row("accessibility")).top() - rect(harness.item("permissionsSubtitle")).bottom(),
                     10 + 6);

    QQuickItem* detail = inside(row("accessibility"), "permissionDetail");
    EXPECT_EQ(detail->property("color").value<QColor>(), paletteColor(BrandEntry::ink3));
    EXPECT_EQ(inside(row("accessibility"), "permissionTile")->property("color").value<QColor>(),
              paletteColor(BrandEntry::rowFill));

    // Each button says which kind it is for; the relaunch names none.
    QObject* step = harness.rootObject();
    // The signals are named by string because they belong to a QML object and have no C++ member
    // to point to. The spies must exist before the first click, or its signal would go uncounted.
    QSignalSpy grants(step, SIGNAL(grant(QString)));
    QSignalSpy opens(step, SIGNAL(openSettings(QString)));
    QSignalSpy relaunches(step, SIGNAL(relaunch()));
    harness.click(rect(inside(row("inputMonitoring"), "permissionGrantButton")).center());
    harness.click(rect(inside(row("location"), "permissionGrantButton")).center());
    harness.click(rect(inside(row("accessibility"), "permissionSecondaryOpenButton")).center());
    // The count is asserted, not merely expected, because the next lines index into the recorded
    // signals.
    ASSERT_EQ(grants.size(), 2);
    EXPECT_EQ(grants[0][0].toString(), "inputMonitoring");
    EXPECT_EQ(grants[1][0].toString(), "location");
    ASSERT_EQ(opens.size(), 1);
    EXPECT_EQ(opens[0][0].toString(), "accessibility");

    // Input Monitoring waiting on a relaunch: inline, amber, one Quit & Reopen.
    QVariantMap state = step->property("state").toMap();
    // property() returned a copy of the map, so the edit reaches the view only when the whole map
    // is written back. The other kinds keep their statuses.
    state["inputMonitoring"] = "needsRelaunch";
    step->setProperty("state", state);
    // The row is looked up again after the change, so the test doesn't rely on the delegate from
    // before it still existing.
    QQuickItem* pending = row("inputMonitoring");
    EXPECT_FALSE(isShown(inside(pending, "permissionStackedAccessory")));
    EXPECT_EQ(inside(pending, "permissionDetail")->property("text").toString(), relaunchDetail);
    EXPECT_EQ(inside(pending, "permissionDetail")->property("color").value<QColor>(),
              paletteColor(BrandEntry::amberInk))
        << "the amber of text, not of symbols";
    EXPECT_FALSE(isShown(inside(pending, "permissionGrantButton")));
    harness.click(rect(inside(pending, "permissionRelaunchButton")).center());
    EXPECT_EQ(relaunches.size(), 1);
    // The grant count still stands at 2 from the earlier clicks, so the relaunch button sent its
    // own signal and no grant.
    EXPECT_EQ(grants.size(), 2);

    // A page the host cannot open, as on this desktop: nothing to press and nothing to stack; the row
    // says what is missing and follows the check.
    step->setProperty("canOpenSettings",
                      harness.engine().evaluate("(function (kind) { return false; })").toVariant());
    // This row's status wasn't touched, so its two stacked buttons disappear because of the new
    // answer about settings pages alone.
    QQuickItem* plain = row("accessibility");
    EXPECT_FALSE(isShown(inside(plain, "permissionStackedAccessory")));
    EXPECT_FALSE(isShown(inside(plain, "permissionInlineAccessory")));
    EXPECT_TRUE(
        textsIn(plain).contains("The X server offers no XTEST, so Ferrovel can't move the pointer or type "
                                "here. Log in to an X11 session (not Wayland) whose server has the XTEST "
                                "extension."));
}

// The same component is loaded twice with properties that differ in presentation alone, so any
// difference found comes from it.
TEST_F(PermissionViews, AFormRowHasTheSameTextsWithoutMarginOrBackground) {
    const QVariantMap properties{
        {"kind", "accessibility"}, {"status", "notDetermined"}, {"deepLinkAvailable", true}};
    QVariantMap asCard = properties;
    asCard["presentation"] = "card";
    ASSERT_TRUE(harness.loadComponent("PermissionRowView", asCard, QSize(440, 110)))
        << harness.errors().toStdString();
    const QStringList cardTexts = harness.visibleTexts();
    // Texts and height of the card are saved now because the second load replaces the root item
    // they are read from.
    const double cardHeight = harness.rootItem()->implicitHeight();

    QVariantMap asRow = properties;
    asRow["presentation"] = "formRow";
    ASSERT_TRUE(harness.loadComponent("PermissionRowView", asRow, QSize(440, 110)));
    EXPECT_EQ(harness.visibleTexts(), cardTexts);
    EXPECT_TRUE(cardTexts.contains("Open System Settings"));
    EXPECT_FALSE(isShown(harness.item("permissionCardBackground")));
    EXPECT_EQ(harness.geometry("permissionTile").x(), 0);
    // The card is taller by its margin of 12 above and 12 below, 24 in all. Without that margin
    // the tile starts at 0 and the buttons at 39, where a card has them at 51.
    EXPECT_DOUBLE_EQ(cardHeight - harness.rootItem()->implicitHeight(), 2 * 12);
    EXPECT_DOUBLE_EQ(harness.geometry("permissionStackedAccessory").x(), 39);
}

// The pane over injected checks, a manual clock and an in-memory store.
class PrivacyPaneView : public PermissionViews {
protected:
    // What the injected checks report. With these defaults every piece is missing except the mDNS
    // daemon, so a test sets just the facts it is about.
    struct Facts {
        bool accessibility = false;
        bool inputMonitoring = false;
        bool tapOpens = false;
        LocationPermissionStatus location = LocationPermissionStatus::notDetermined;
        bool mdnsRunning = true;
        int locationRequests = 0;
    };

    // The factory captures this fixture, so it may run only while the fixture lives. Each check
    // holds its own copy of the shared pointer, taken when the model is made: after that, change
    // the fields of the Facts object, because pointing facts at a new one would not reach the
    // model.
    PrivacyPaneView() {
        PrivacyPermissions::install(harness.engine(), [this](std::function<bool()> localNetworkDenied) {
            ++modelsMade;
            OnboardingViewModel::Checks checks;
            checks.accessibilityGranted = [f = facts] { return f->accessibility; };
            checks.inputMonitoringGranted = [f = facts] { return f->inputMonitoring; };
            checks.tapStartSucceeds = [f = facts] { return f->tapOpens; };
            checks.localNetworkDenied = std::move(localNetworkDenied);
            checks.supportsLocalNetworkPane = [] {
                return OnboardingViewModel::osSupportsLocalNetworkPane();
            };
            checks.locationPermissionStatus = [f = facts] { return f->location; };
            checks.requestLocationPermission = [f = facts] { ++f->locationRequests; };
            checks.mdnsDaemonRunning = [f = facts] { return f->mdnsRunning; };
            return std::make_unique<OnboardingViewModel>(
                OnboardingStep::permissions, OnboardingGate(store), std::move(checks),
                OnboardingViewModel::Services{queues.mainQueue(), activation, workspace, system,
                                              [this] { ++relaunches; }, {}});
        });
        // The base constructor has already passed its own store to the harness. This call passes
        // the one the onboarding gate uses, so tests can seed and inspect the values behind the
        // pane.
        harness.useDefaults(*store);
    }
    // Loading is left out of the constructor so that a test can set facts and stored values first.
    // The result is returned because ASSERT macros work only in functions returning void; the
    // caller asserts on it.
    bool load() {
        const bool loaded = harness.loadComponent("PrivacyPane", {}, QSize(560, 720));
        EXPECT_TRUE(loaded) << harness.errors().toStdString();
        return loaded;
    }
    QStringList rowTexts(const QString& kind) { return textsIn(row(kind)); }

    // Time on this queue moves only when a test advances it, so polling is exact and needs no
    // waiting.
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<Facts> facts = std::make_shared<Facts>();
    std::shared_ptr<platform::ManualAppActivation> activation =
        std::make_shared<platform::ManualAppActivation>();
    // As on this system: nothing opens a System Settings page.
    std::shared_ptr<platform::InMemoryWorkspace> workspace =
        std::make_shared<platform::InMemoryWorkspace>(std::set<std::string>{});
    std::shared_ptr<platform::SimulatedEventSystem> system = platform::SimulatedEventSystem::make();
    std::shared_ptr<platform::InMemoryDefaultsStore> store =
        std::make_shared<platform::InMemoryDefaultsStore>();
    int modelsMade = 0;
    int relaunches = 0;
};

TEST_F(PrivacyPaneView, TheProtectionsShowOnAndLockedWhateverIsStoredAndResetRemovesTheirKeys) {
    // Both keys are stored as false, the opposite of what the locked switch must show, so a switch
    // that read its stored value would fail below.
    store->set(pauseKey, platform::DefaultsValue(false));
    store->set(skipKey, platform::DefaultsValue(false));
    ASSERT_TRUE(load());
    const QStringList texts = harness.visibleTexts();
    for (const char* text :
         {"Passwords & secrets", "Pause in password fields",
          "Keystrokes stop going to the other computer while a prompt holds the keyboard. A prompt that "
          "doesn't hold it can't be told apart.",
          "Skip secret clipboard items", "Never syncs items your password manager marks as secret.",
          "This desktop"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text;
    // What X11 gives for password fields is no promise: that row shows no locked switch.
    EXPECT_FALSE(isShown(harness.item("pauseInPasswordFieldsSwitch")));
    EXPECT_FALSE(isShown(inside(harness.item("pauseInPasswordFieldsRow"), "lockSymbol")));
    for (const char* name : {"skipSecretClipboardItemsSwitch"}) {
        SCOPED_TRACE(name);
        QQuickItem* toggle = harness.item(name);
        ASSERT_TRUE(isShown(toggle));
        EXPECT_TRUE(toggle->property("checked").toBool());
        EXPECT_FALSE(toggle->isEnabled());
        // The click lands on a disabled switch and must leave it on.
        harness.click(rect(toggle).center());
        EXPECT_TRUE(toggle->property("checked").toBool());
    }
    QQuickItem* lock = harness.item("lockSymbol");
    EXPECT_EQ(lock->property("pointSize").toDouble(), 10);
    EXPECT_EQ(lock->property("color").value<QColor>(), paletteColor(BrandEntry::brandInk));
    EXPECT_EQ(store->object(pauseKey), platform::DefaultsValue(false)) << "showing them stores nothing";

    QMetaObject::invokeMethod(harness.rootObject(), "resetToDefaults");
    // Looking for the key itself tells a removed value from one overwritten with a default.
    EXPECT_FALSE(store->persistentValues().contains(pauseKey));
    EXPECT_FALSE(store->persistentValues().contains(skipKey));
}

TEST_F(PrivacyPaneView, RowsFollowTheChecksWhileShownAndActOnTheSystem) {
    // This comes before loading so that the pane starts on a system without the trust. The prompt
    // count and the location requests checked later then show that merely displaying the rows asks
    // for nothing.
    system->setAccessibilityTrust(false);
    ASSERT_TRUE(load());
    EXPECT_EQ(modelsMade, 1);
    // Nothing here is granted: a missing piece says what to do and offers no button.
    for (const QString kind : {"accessibility", "inputMonitoring", "location"}) {
        SCOPED_TRACE(kind.toStdString());
        EXPECT_FALSE(isShown(inside(row(kind), "permissionInlineAccessory")));
        EXPECT_FALSE(isShown(inside(row(kind), "permissionStackedAccessory")));
    }
    EXPECT_FALSE(isShown(inside(row("accessibility"), "permissionCardBackground")));
    EXPECT_EQ(
        rowTexts("localNetwork"),
        (QStringList{"Finding computers · mDNS daemon",
                     "avahi-daemon is running: your other computers nearby find this one, and it finds them.",
                     "Ready"}));
    EXPECT_EQ(queues.nextDeadlineNanos(), queues.manualClock()->uptimeNanos() + pollNanos)
        << "polling while shown";
    EXPECT_EQ(system->accessibilityPromptCount(), 0u);
    EXPECT_EQ(facts->locationRequests, 0);

    // XInput 2 comes and the daemon stops: the next tick shows both.
    facts->inputMonitoring = true;
    // Both facts are needed for Ready: with inputMonitoring true and tapOpens false the row would
    // ask for a relaunch instead.
    facts->tapOpens = true;
    facts->mdnsRunning = false;
    // One nanosecond before the deadline the row still shows the old state, and the single
    // nanosecond that follows completes the interval. The change is therefore picked up by the
    // tick and not earlier.
    queues.advance(pollNanos - 1);
    EXPECT_FALSE(rowTexts("inputMonitoring").contains("Ready"));
    queues.advance(1);
    EXPECT_TRUE(rowTexts("inputMonitoring").contains("Ready"));
    EXPECT_EQ(
        rowTexts("localNetwork"),
        (QStringList{"Finding computers · mDNS daemon",
                     "avahi-daemon isn't running, so no other computer finds this one. Start it with: sudo "
                     "systemctl enable --now avahi-daemon"}));

    // Hidden, the pane stops polling; shown again, it starts over.
    harness.rootItem()->setVisible(false);
    // No deadline at all means the timer is gone, not just that its ticks are ignored.
    EXPECT_EQ(queues.nextDeadlineNanos(), std::nullopt);
    facts->accessibility = true;
    queues.advance(3 * pollNanos);
    EXPECT_FALSE(rowTexts("accessibility").contains("Ready"));
    harness.rootItem()->setVisible(true);
    // The queue isn't advanced between showing the pane and reading the row, so this refresh comes
    // from the pane becoming visible and not from a tick.
    EXPECT_TRUE(rowTexts("accessibility").contains("Ready")) << "showing refreshes at once";
    EXPECT_EQ(modelsMade, 1) << "the pane keeps its model";
}

TEST_F(PrivacyPaneView, ATapThatCannotStartOffersQuitAndReopen) {
    // The check passes but the tap can't start, which is the combination the row reports as
    // needing a relaunch.
    facts->inputMonitoring = true;
    facts->tapOpens = false;
    ASSERT_TRUE(load());
    QQuickItem* pending = row("inputMonitoring");
    EXPECT_EQ(inside(pending, "permissionDetail")->property("text").toString(), relaunchDetail);
    QQuickItem* button = inside(pending, "permissionRelaunchButton");
    ASSERT_TRUE(isShown(button));
    harness.click(rect(button).center());
    // The count rises in the callback handed to the view model, so the click has travelled from
    // the button through the model to the service.
    EXPECT_EQ(relaunches, 1);
}

}  // namespace
}  // namespace ferrovel

// Adding a shared folder (the picker over a scripted chooser and add), the local shares views drawn
// offscreen from fixture states, and the Quick Share settings section over a real controller.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QQuickItem>
#include <QTest>
#include <QVariantList>
#include <QVariantMap>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/QuickShare/QuickShareController.h"
#include "FerrovelApp/QuickShare/QuickShareFolderPickerState.h"
#include "FerrovelApp/QuickShare/QuickShareRemovePrompt.h"
#include "FerrovelApp/QuickShare/QuickShareSettingsSectionModel.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/SettingsWindow/SharingPaneModel.h"
#include "FerrovelApp/Transfers/ReceiveDestination.h"
#include "FerrovelApp/tests/FakeFolderChooser.h"
#include "FerrovelApp/tests/QuickShareControllerRig.h"
#include "FerrovelApp/tests/ViewTestSupport.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountError.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using viewtest::FakeFolderChooser;

// A made-up home handed to the picker, so which folders count as protected does not depend on the
// account running the tests.
const fs::path adaHome = "/home/ada";

// ---- the folder picker ----

struct PickerRig {
    std::shared_ptr<FakeFolderChooser> chooser = std::make_shared<FakeFolderChooser>();
    std::vector<fs::path> added;
    // What the next add answers: null for success.
    std::exception_ptr outcome;
    // Declared last because its initializer copies the chooser and its add callback uses the
    // members above through the captured pointer. That pointer also means a rig has to stay where
    // it was built.
    QuickShareFolderPickerState state{
        {chooser, adaHome,
         [](const fs::path& folder) { return ReceiveDestination::isTCCProtected(folder, adaHome); }, nullptr},
        [this](const fs::path& folder, std::function<void(std::exception_ptr)> done) {
            // Answers before returning, so a test can look at the state right after pick. The
            // outcome is read at each add, so a test can change it between picks.
            added.push_back(folder);
            done(outcome);
        }};

    // Plays one full round of the dialog: open it, then answer. An empty value stands for Cancel.
    void pick(std::optional<fs::path> folder) {
        state.presentPanel();
        chooser->answer(std::move(folder));
    }
};

TEST(QuickShareFolderPicker, ACancelledChooserOnlyClearsTheEarlierError) {
    PickerRig rig;
    // Stays set for the whole test. If the cancelled round below called add, the same error would
    // come back and the check would fail.
    rig.outcome = std::make_exception_ptr(
        QuickShareError::deniedRoot(adaHome.string(), ShareRootPolicy::Reason::homeOrUsersRoot));
    rig.pick(fs::path("/srv/data"));
    ASSERT_TRUE(rig.state.hasError());
    rig.pick(std::nullopt);
    EXPECT_FALSE(rig.state.hasError());
    EXPECT_FALSE(rig.state.errorOpensSettings());
    EXPECT_EQ(rig.added, std::vector<fs::path>{"/srv/data"});
    EXPECT_FALSE(rig.state.pendingTCCURL());
    EXPECT_EQ(rig.chooser->starts.back(), adaHome);
}

TEST(QuickShareFolderPicker, GuardedFoldersAskFirstAndOthersAreAddedAtOnce) {
    const struct {
        const char* folder;
        bool asks;
        // The last path component, as the question puts it in quotes; null where nothing is asked.
        const char* quoted;
    } cases[] = {
        {"/home/ada/Documents/Reports", true, "Reports"},
        // The rule is a plain prefix of the path's text.
        {"/home/ada/Documents Archive", true, "Documents Archive"},
        {"/home/ada/Desktop", true, "Desktop"},
        {"/home/ada/Projects", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        PickerRig rig;
        rig.pick(fs::path(c.folder));
        if (!c.asks) {
            EXPECT_EQ(rig.added, std::vector<fs::path>{c.folder});
            EXPECT_FALSE(rig.state.confirmation()->hasPrompt());
            continue;
        }
        EXPECT_TRUE(rig.added.empty()) << "nothing is added before the answer";
        // The folder is parked while the question is open. Add has not seen it yet, so cancelling
        // has nothing to undo.
        EXPECT_EQ(rig.state.pendingTCCURL(), fs::path(c.folder));
        ConfirmationSlot& slot = *rig.state.confirmation();
        ASSERT_TRUE(slot.hasPrompt());
        EXPECT_EQ(slot.promptID().toStdString(), std::string("quickshare-tcc-") + c.folder);
        EXPECT_EQ(slot.title(), "Share protected folder?");
        EXPECT_EQ(slot.message().toStdString(),
                  std::string("“") + c.quoted + "” holds personal files. Share it read-only?");
        EXPECT_EQ(slot.confirmLabel(), "Share");
        EXPECT_FALSE(slot.isDestructive());
        slot.cancel();
        EXPECT_TRUE(rig.added.empty());
        EXPECT_FALSE(rig.state.pendingTCCURL());
        EXPECT_FALSE(rig.state.hasError());

        // The cancelled answer is not remembered: the same folder asks again, and this time
        // confirming adds it exactly once.
        rig.pick(fs::path(c.folder));
        rig.state.confirmation()->confirm();
        EXPECT_EQ(rig.added, std::vector<fs::path>{c.folder});
        EXPECT_FALSE(rig.state.pendingTCCURL());
    }
}

TEST(QuickShareFolderPicker, RefusalsShowTheirTextAndOnlyAccessRefusalsOfferTheSettings) {
    // Each error goes through add to the picker, whose message must be the exception's own text.
    // Just the access refusal turns the settings offer on; a refused root and a plain runtime
    // error do not.
    const struct {
        const char* what;
        std::exception_ptr error;
        bool opensSettings;
    } cases[] = {
        {"refused root",
         std::make_exception_ptr(
             QuickShareError::deniedRoot(adaHome.string(), ShareRootPolicy::Reason::homeOrUsersRoot)),
         false},
        {"unreadable", std::make_exception_ptr(QuickShareError::folderAccessDenied("Vault")), true},
        {"other", std::make_exception_ptr(std::runtime_error("The share list could not be saved.")), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PickerRig rig;
        rig.outcome = c.error;
        rig.pick(fs::path("/srv/x"));
        ASSERT_TRUE(rig.state.hasError());
        try {
            // An exception_ptr gives no access to its text, so the error is thrown again to read
            // what it says.
            std::rethrow_exception(c.error);
        } catch (const std::exception& e) {
            EXPECT_EQ(rig.state.errorMessage().toStdString(), e.what());
        }
        EXPECT_EQ(rig.state.errorOpensSettings(), c.opensSettings);
        rig.outcome = nullptr;
        rig.pick(fs::path("/srv/y"));
        EXPECT_FALSE(rig.state.hasError()) << "a later success clears it";
    }
}

TEST(QuickShareFolderPicker, ConfirmingAfterThePendingFolderWentDoesNothing) {
    PickerRig rig;
    rig.pick(fs::path("/home/ada/Downloads/In"));
    ASSERT_TRUE(rig.state.pendingTCCURL());
    // Withdraws the folder without going through the prompt, so both the question and the parked
    // folder have to go. Confirming afterwards then finds nothing to add.
    rig.state.cancelPendingTCC();
    EXPECT_FALSE(rig.state.confirmation()->hasPrompt()) << "the question goes with the folder";
    rig.state.confirmPendingTCC();
    EXPECT_TRUE(rig.added.empty());

    // A second guarded pick replaces the first; the one confirmed is the one pending then.
    rig.pick(fs::path("/home/ada/Downloads/A"));
    // Replaces A while its question is still open. A is dropped unanswered, and the single
    // confirmation that follows adds B alone.
    rig.pick(fs::path("/home/ada/Downloads/B"));
    rig.state.confirmation()->confirm();
    EXPECT_EQ(rig.added, std::vector<fs::path>{"/home/ada/Downloads/B"});
}

TEST(QuickShareSidebarHint, AliasNamesOrAutomountedLoopbackExportsShowIt) {
    // Mount point, source, file system type and device number. This row is an export from the
    // loopback address mounted below /net; the next one is an ordinary disk.
    const MountTableEntry automounted{"/net/127.0.0.1/ferrovel/0123456789abcdef0123456789abcdef",
                                      "127.0.0.1:/ferrovel/0123456789abcdef0123456789abcdef", "nfs", "0:61"};
    const MountTableEntry unrelated{"/home", "/dev/sda2", "ext4", "8:2"};
    const struct {
        const char* what;
        std::vector<std::string> names;
        // No value stands for a table that could not be read, which is kept apart from a table
        // read without a match.
        std::optional<std::vector<MountTableEntry>> table;
        bool shown;
    } cases[] = {
        {"nothing", {}, std::vector<MountTableEntry>{unrelated}, false},
        {"alias, unreadable table", {"0123456789abcdef0123456789abcdef"}, std::nullopt, true},
        {"no alias, unreadable table", {}, std::nullopt, false},
        {"automounted export", {}, std::vector<MountTableEntry>{unrelated, automounted}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Either sign is enough. An alias name decides even when the table is unreadable; with no
        // alias name, an unreadable table counts as no sign and the hint stays hidden.
        EXPECT_EQ(QuickShareSettingsSectionModel::staleExportSidebarHint(c.names, c.table), c.shown);
    }
}

// ---- the views ----

QVariantMap share(const char* id, const QString& name, bool readOnly, bool active) {
    // One row in the shape the QML section takes. Being a plain map, it lets the views be drawn
    // with no registry or controller behind them.
    return {{"id", id}, {"displayName", name}, {"readOnly", readOnly}, {"active", active}};
}
constexpr const char* idA = "0A1B2C3D-0000-4000-8000-00000000000A";
constexpr const char* idB = "0A1B2C3D-0000-4000-8000-00000000000B";
constexpr const char* idC = "0A1B2C3D-0000-4000-8000-00000000000C";

// The section inside a host that logs every callback, in order.
const QByteArray sharesHost = R"(
import QtQuick
import Ferrovel.Design
import Ferrovel.App
Rectangle {
    id: host
    color: Brand.card
    property var shares: []
    property string presentation: "settings"
    property bool withDismiss: true
    property bool withBannerDismiss: true
    property string error: ""
    property bool errorOpensSettings: false
    property var log: []
    function note(entry) { log = log.concat([entry]); }
    QuickShareLocalSharesSection {
        objectName: "section"
        x: 8; y: 8
        width: host.width - 16
        shares: host.shares
        presentation: host.presentation
        dismiss: host.withDismiss ? (() => host.note("dismiss")) : null
        folderPickerError: host.error
        folderPickerErrorOpensSettings: host.errorOpensSettings
        dismissFolderPickerError: host.withBannerDismiss ? (() => host.note("bannerDismiss")) : null
        onShareFolder: host.note("shareFolder")
        onOpenOriginal: id => host.note("open " + id)
        onToggleShareActive: id => host.note("toggle " + id)
        onSetShareReadOnly: (id, readOnly) => host.note("readOnly " + id + " " + readOnly)
        onRemoveShare: id => host.note("remove " + id)
    }
}
)";

// Loads the host above with chosen properties, clicks real positions in the offscreen window and
// reads back the host's log. The host does not act on a callback beyond logging it, so a click
// shows up as a log entry and not as a changed row. The settings section fixture further down
// builds on the same helpers.
class QuickShareSharesView : public ::testing::Test {
protected:
    QuickShareSharesView() {
        appearance.setMode(Appearance::Mode::light);
        appearance.setAccent(QColor(10, 132, 255));
    }
    // Every load builds the host anew, so the log starts empty. A failed assertion in here returns
    // from this helper only; the calling test goes on.
    void load(const QVariantMap& properties, QSize size = QSize(420, 260)) {
        ASSERT_TRUE(harness.loadQml(sharesHost, properties, size)) << harness.errors().toStdString();
        ASSERT_TRUE(harness.waitForFrame());
    }
    QStringList log() const { return harness.rootObject()->property("log").toStringList(); }
    QQuickItem* row(const char* id) const { return harness.item(QString("quickShareRow_") + id); }
    QQuickItem* in(QQuickItem* parent, const char* name) const { return viewtest::descendant(parent, name); }
    // An absent item reads as a marker text, so the failure message tells it from an item with
    // empty text and nothing is dereferenced.
    QString textIn(QQuickItem* parent, const char* name) const {
        QQuickItem* item = in(parent, name);
        return item ? item->property("text").toString() : QString("<missing>");
    }
    // False both for an item that was never made and for one that is hidden, itself or through a
    // parent. Where the difference matters, compare the item with null.
    bool shown(const QString& name) const {
        QQuickItem* item = harness.item(name);
        return item && item->isVisible();
    }
    // Waits for a frame first so that a changed property, such as dark mode, is in the picture.
    // Pictures go beside the test program to be looked at; nothing compares them, so just a failed
    // save counts.
    void savePicture(const QString& name) {
        ASSERT_TRUE(harness.waitForFrame());
        EXPECT_TRUE(harness.grab().save(QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(name)));
    }
    // Opens the row's menu and chooses the item; returns it.
    QQuickItem* choose(const char* id, const char* name) {
        // The menu comes from a property of the row because a popup's entries are not among the
        // row's child items.
        QObject* menu = row(id)->property("actionsMenu").value<QObject*>();
        // The assertion that returns early cannot be used in a function with a return value, hence
        // the check and the separate return.
        EXPECT_TRUE(menu);
        if (!menu)
            return nullptr;
        harness.click(harness.geometry(in(row(id), "quickShareRowActions")).center());
        // A click before the menu has fully opened could miss the entry, as its position may still
        // be changing.
        EXPECT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 3000));
        for (int i = 0; i < menu->property("count").toInt(); ++i) {
            QQuickItem* item = nullptr;
            QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, i));
            if (item && item->objectName() == name) {
                EXPECT_TRUE(harness.waitForFrame());
                harness.click(harness.geometry(item).center());
                // Waiting for the menu to go makes it possible to call choose twice in a row; a
                // menu still closing could swallow the next click.
                EXPECT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }, 3000));
                return item;
            }
        }
        ADD_FAILURE() << "no menu item " << name;
        return nullptr;
    }

    // Has to come before the harness, which is built from it and is destroyed first.
    Appearance appearance{nullptr};
    ViewHarness harness{appearance};
};

TEST_F(QuickShareSharesView, EmptyListsAndTheBannerPerPresentation) {
    // The banner needs an error text and a callback to dismiss it. The third row has the text
    // without the callback and expects no banner; the fourth has both. The access flag is on in
    // all four and must not by itself bring up a banner.
    const struct {
        const char* presentation;
        QString error;
        bool bannerDismiss;
        bool banner;
        const char* empty;
        const char* otherEmpty;
        const char* add;
    } cases[] = {
        {"menuBar", "", true, false, "quickShareEmptyMenuBar", "quickShareEmptySettings", "quickShareAddFolderMenuBar"},
        {"settings", "", true, false, "quickShareEmptySettings", "quickShareEmptyMenuBar", "quickShareAddFolder"},
        {"settings", "No access.", false, false, "quickShareEmptySettings", "quickShareEmptyMenuBar",
         "quickShareAddFolder"},
        {"menuBar", "No access.", true, true, "quickShareEmptyMenuBar", "quickShareEmptySettings",
         "quickShareAddFolderMenuBar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.presentation) + " " + c.error.toStdString());
        // An access refusal: this desktop has no privacy pane to open, so only "Dismiss" shows.
        load({{"presentation", c.presentation},
              {"error", c.error},
              {"errorOpensSettings", true},
              {"withBannerDismiss", c.bannerDismiss}});
        EXPECT_TRUE(shown(c.empty));
        EXPECT_FALSE(shown(c.otherEmpty));
        EXPECT_TRUE(shown(c.add));
        EXPECT_EQ(shown("quickShareFolderPickerBanner"), c.banner);
        EXPECT_TRUE(harness.visibleTexts().contains("No folders shared yet"));
        harness.click(c.add);
        EXPECT_EQ(log(), QStringList{"shareFolder"});
        if (c.banner) {
            EXPECT_GT(harness.geometry("quickShareEmptyMenuBar").top(), harness.geometry("quickShareFolderPickerBanner").bottom());
            EXPECT_FALSE(shown("folderPickerOpenSettings"));
            harness.click("folderPickerDismiss");
            EXPECT_EQ(log(), (QStringList{"shareFolder", "bannerDismiss"}));
        }
    }
}

TEST_F(QuickShareSharesView, ActiveWritableAndPausedReadOnlyRows) {
    // Three rows are drawn, two are checked in detail: Projects, writable and running, and
    // Archive, read-only and paused. Between them both values of each flag are covered.
    load({{"shares", QVariantList{share(idA, "Projects", false, true), share(idB, "Archive", true, false),
                                  share(idC, "Photos", true, true)}},
          {"presentation", "settings"}},
         QSize(460, 260));
    // The click column is the new read-only value the pill asks for, the opposite of the current
    // one: Projects is writable, so its pill sends true, and Archive sends false.
    const struct {
        const char* id;
        const char* image;
        const char* pill;
        bool lock;
        bool paused;
        const char* toggle;
        const char* toggleSymbol;
        const char* accessible;
        const char* click;
    } rows[] = {
        {idA, "folder.fill", "Read & write", false, false, "Pause sharing", "pause.circle",
         "Projects, read and write, sharing", "true"},
        {idB, "folder", "Read only", true, true, "Resume sharing", "play.circle", "Archive, read only, paused",
         "false"},
    };
    // Both pictures are taken before the first click. The checks that follow therefore run in dark
    // mode.
    savePicture("quickshare-shares-settings-light.png");
    appearance.setMode(Appearance::Mode::dark);
    savePicture("quickshare-shares-settings-dark.png");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        QQuickItem* item = row(r.id);
        ASSERT_TRUE(item);
        EXPECT_EQ(in(item, "quickShareRowImage")->property("name").toString(), r.image);
        EXPECT_EQ(textIn(item, "quickSharePermissionText"), r.pill);
        EXPECT_EQ(in(item, "quickSharePermissionLock")->isVisible(), r.lock);
        EXPECT_EQ(in(item, "quickShareRowPaused")->isVisible(), r.paused);
        EXPECT_EQ(item->property("accessibleLabel").toString(), r.accessible);
        harness.click(harness.geometry(in(item, "quickSharePermission")).center());
        EXPECT_EQ(log().last(), QString("readOnly %1 %2").arg(r.id, r.click)) << "the negated flag";
        EXPECT_EQ(textIn(item, "quickSharePermissionText"), r.pill) << "unchanged until the share comes back";
        QQuickItem* toggle = choose(r.id, "quickShareMenuToggle");
        ASSERT_TRUE(toggle);
        EXPECT_EQ(toggle->property("text").toString(), r.toggle);
        EXPECT_EQ(toggle->property("symbol").toString(), r.toggleSymbol);
    }
    EXPECT_TRUE(log().contains(QString("toggle ") + idA));
}

TEST_F(QuickShareSharesView, MenuActionsDismissThePanelOnlyInTheMenuBar) {
    for (const char* presentation : {"menuBar", "settings"}) {
        SCOPED_TRACE(presentation);
        // The dismiss callback is passed in the menu bar round alone, so the settings round also
        // proves that the actions work with none.
        const bool menuBar = std::string(presentation) == "menuBar";
        load({{"shares", QVariantList{share(idA, "Projects", false, true)}},
              {"presentation", presentation},
              {"withDismiss", menuBar}},
             QSize(360, 200));
        if (menuBar) {
            savePicture("quickshare-shares-menubar-light.png");
        }
        choose(idA, "quickShareMenuOpen");
        choose(idA, "quickShareMenuToggle");
        // In the menu bar each action is followed by its own dismiss, in that order: open,
        // dismiss, toggle, dismiss.
        QStringList expected{QString("open ") + idA, QString("toggle ") + idA};
        if (menuBar)
            expected = {QString("open ") + idA, "dismiss", QString("toggle ") + idA, "dismiss"};
        EXPECT_EQ(log(), expected);

        // Remove asks first; cancelling calls nothing, confirming removes and then dismisses.
        choose(idA, "quickShareMenuRemove");
        // The question belongs to the row, and the same prompt object serves both rounds: the slot
        // taken here is used again after the second choice.
        auto* prompt = qobject_cast<QuickShareRemovePrompt*>(row(idA)->property("removePrompt").value<QObject*>());
        ASSERT_TRUE(prompt);
        ConfirmationSlot& slot = *prompt->slot();
        ASSERT_TRUE(slot.hasPrompt());
        EXPECT_EQ(slot.promptID(), QString("quickshare-remove-") + idA);
        EXPECT_EQ(slot.title(), "Remove this share?");
        EXPECT_EQ(
            slot.message(),
            "“Projects” stops being shared and paired computers lose access to it right away. The folder "
            "itself is not touched.");
        EXPECT_EQ(slot.confirmLabel(), "Remove");
        EXPECT_TRUE(slot.isDestructive());
        slot.cancel();
        // Choosing Remove and then cancelling leaves the log as it was, so the panel is not
        // dismissed while the question is up or after Cancel.
        EXPECT_EQ(log(), expected);
        choose(idA, "quickShareMenuRemove");
        ASSERT_TRUE(slot.hasPrompt());
        slot.confirm();
        expected.append(QString("remove ") + idA);
        if (menuBar)
            expected.append("dismiss");
        EXPECT_EQ(log(), expected);
    }
}

TEST_F(QuickShareSharesView, LongAndMarkupNamesStayOnOneLiteralElidedLine) {
    const QString longName = "Quarterly reports and everything else that came with them in the end";
    const QString markup = "<b>bold</b> &amp; <i>x</i>";
    load({{"shares", QVariantList{share(idA, longName, true, true), share(idB, markup, false, true)}},
          {"presentation", "menuBar"}},
         QSize(250, 200));
    const struct {
        const char* id;
        const QString& name;
        const char* pill;
    } rows[] = {{idA, longName, "RO"}, {idB, markup, "RW"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        QQuickItem* name = in(row(r.id), "quickShareRowName");
        ASSERT_TRUE(name);
        EXPECT_EQ(name->property("text").toString(), r.name);
        // The text property holds the raw string under any format, so the format is checked as
        // well; a rich-text format would draw the tags as bold and italic.
        EXPECT_EQ(name->property("textFormat").toInt(), Qt::PlainText);
        EXPECT_EQ(name->property("lineCount").toInt(), 1);
        // The menu bar uses the short forms RO and RW where settings writes "Read only" and "Read
        // & write".
        EXPECT_EQ(textIn(row(r.id), "quickSharePermissionText"), r.pill);
        // The status and the menu button keep their place inside the row.
        EXPECT_LE(harness.geometry(in(row(r.id), "quickShareRowActions")).right(),
                  harness.geometry(row(r.id)).right() + 0.5);
    }
    EXPECT_TRUE(in(row(idA), "quickShareRowName")->property("truncated").toBool());
    savePicture("quickshare-shares-narrow.png");
}

// ---- the settings section over a real controller ----

class QuickShareSettingsSectionView : public QuickShareSharesView {
protected:
    // Services are installed on the engine before anything is loaded, because the section's model
    // is created by the QML and takes them from there. The controller and the harness share one
    // defaults store, so a switch clicked in the view can be checked in the rig.
    QuickShareSettingsSectionView() {
        // Nothing registered: the section's own fallbacks show.
        rig.make();
        harness.useDefaults(*rig.defaults);
        QuickShareSectionServices services;
        services.chooser = chooser;
        services.home = rig.root.path() / "home";
        services.isProtected = [](const fs::path& folder) { return ReceiveDestination::isTCCProtected(folder); };
        // Notes which folder is asked about and returns the names as they are at that moment. Set
        // aliasNames before loadSection, since the hint is worked out during loading.
        services.staleAliasNames = [this](const fs::path& folder) {
            listed.push_back(folder);
            return aliasNames;
        };
        services.mountTable = table;
        // Work for the hint runs through the rig's queues, which is why settle comes before any
        // look at its result.
        services.background = rig.queues->makeQueue("hint");
        services.main = rig.queues->mainQueue();
        QuickShareSettingsSectionModel::install(harness.engine(), services);
    }
    void loadSection(QSize size = QSize(620, 640)) {
        ASSERT_TRUE(harness.loadComponent("QuickShareSettingsSection",
                                          {{"controller", QVariant::fromValue<QObject*>(rig.controller.get())}},
                                          size))
            << harness.errors().toStdString();
        rig.settle();
        ASSERT_TRUE(harness.waitForFrame());
    }
    // Valid after loadSection has succeeded; the cast result is dereferenced unchecked.
    QuickShareSettingsSectionModel& model() const {
        return *qobject_cast<QuickShareSettingsSectionModel*>(
            harness.rootObject()->property("model").value<QObject*>());
    }
    // Looks at the persisted values alone, so a fallback shown by the view does not count as
    // stored. A value that is not text also gives no result.
    std::optional<std::string> stored(const char* key) const {
        const auto persisted = rig.defaults->persistentValues();
        const auto it = persisted.find(key);
        if (it == persisted.end() || !it->second.asString())
            return std::nullopt;
        return *it->second.asString();
    }

    // Answers with rows, or throws the error of an unreadable table when readable is off. No test
    // here fills rows, so a readable table is an empty one.
    struct Table final : MountTableReading {
        std::vector<MountTableEntry> entries() const override {
            if (!readable)
                throw LegacyMountError::mountTableUnavailable(EACCES);
            return rows;
        }
        bool readable = true;
        std::vector<MountTableEntry> rows;
    };
    quicksharetest::QuickShareControllerRig rig;
    std::shared_ptr<FakeFolderChooser> chooser = std::make_shared<FakeFolderChooser>();
    std::shared_ptr<Table> table = std::make_shared<Table>();
    std::vector<std::string> aliasNames;
    std::vector<fs::path> listed;
};

TEST_F(QuickShareSettingsSectionView, RowsSwitchesMountPointAndSharesOverTheController) {
    // Both shares exist before the section is loaded, so the rows come from its first reading. A
    // null result means the add succeeded.
    ASSERT_EQ(rig.add(rig.folder("Projects")), nullptr);
    ASSERT_EQ(rig.add(rig.folder("Photos")), nullptr);
    loadSection();
    const fs::path defaultPoint = rig.defaultMountPoint();
    const QString mountPoint = QString::fromStdString(defaultPoint.string());
    ASSERT_EQ(defaultPoint.filename(), "Ferrovel Drive");
    EXPECT_EQ(model().mountPoint(), mountPoint) << "an absent key";
    EXPECT_TRUE(harness.visibleTexts().contains("Quick Share Drive"));
    EXPECT_TRUE(harness.visibleTexts().contains("Share folders from this computer"));
    EXPECT_TRUE(harness.visibleTexts().contains("Mount Ferrovel Drive"));
    EXPECT_TRUE(harness.visibleTexts().contains(mountPoint));
    EXPECT_TRUE(harness.visibleTexts().contains("Projects"));
    EXPECT_TRUE(harness.visibleTexts().contains("Photos"));
    EXPECT_FALSE(shown("quickShareStaleHintRow"));
    savePicture("quickshare-settings-light.png");
    appearance.setMode(Appearance::Mode::dark);
    savePicture("quickshare-settings-dark.png");

    // The chooser opens in the mount point's parent; a cancel changes nothing.
    harness.click("quickShareChooseMountPoint");
    ASSERT_EQ(chooser->starts.size(), 1u);
    EXPECT_EQ(chooser->starts.back(), defaultPoint.parent_path());
    chooser->answer(std::nullopt);
    // Still absent, not the default written out: opening the dialog and cancelling must not store
    // the path on show.
    EXPECT_EQ(stored(SettingsKey::quickShareMountPoint), std::nullopt);
    harness.click("quickShareChooseMountPoint");
    chooser->answer(rig.root.path() / "Drive");
    rig.settle();
    EXPECT_EQ(stored(SettingsKey::quickShareMountPoint), (rig.root.path() / "Drive").string());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return harness.visibleTexts().contains(QString::fromStdString((rig.root.path() / "Drive").string())); },
        3000));

    // Mount Ferrovel Drive off: stored and handed to the controller once.
    harness.click("quickShareAutoMountSwitch");
    rig.settle();
    EXPECT_EQ(rig.defaults->object(SettingsKey::quickShareAutoMount), platform::DefaultsValue(false));

    // Sharing from this Mac off keeps the rows.
    harness.click("quickShareSharingSwitch");
    rig.settle();
    EXPECT_FALSE(rig.controller->viewModel().sharingFromThisMac());
    EXPECT_FALSE(harness.item("quickShareSharingSwitch")->property("checked").toBool());
    // Switching sharing off takes nothing out of the list: both shares stay in the section's rows
    // and in the controller.
    ASSERT_EQ(model().shares().size(), 2);
    ASSERT_EQ(rig.controller->viewModel().localShares().size(), 2u);

    // The pill writes the registry and the rows come back changed.
    const std::string id = rig.controller->viewModel().localShares().front().id.uuidString();
    // New shares are read-only, so false is a real change. The model is called directly here; the
    // clicks are covered by the tests above.
    model().setShareReadOnly(QString::fromStdString(id), false);
    rig.settle();
    EXPECT_FALSE(rig.controller->viewModel().localShares().front().readOnly);
    // The controller and the section's rows are checked separately, because the rows are plain
    // maps that have to be refreshed after the change.
    EXPECT_FALSE(model().shares().front().toMap()["readOnly"].toBool());
    // Goes past the confirmation, which the row's menu asks and not the model.
    model().removeShare(QString::fromStdString(id));
    rig.settle();
    EXPECT_EQ(model().shares().size(), 1);
}

TEST_F(QuickShareSettingsSectionView, AddingThroughThePickerAndTheBanner) {
    loadSection();
    EXPECT_TRUE(shown("quickShareEmptySettings"));
    harness.click("quickShareAddFolder");
    ASSERT_EQ(chooser->starts.size(), 1u);
    chooser->answer(rig.root.path() / "home");  // the home folder itself is refused
    rig.settle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("quickShareFolderPickerBanner"); }, 3000));
    savePicture("quickshare-settings-refused.png");
    // The home folder is shown as a tilde, while the system folder further down keeps its full
    // path.
    EXPECT_TRUE(harness.visibleTexts().contains("Ferrovel cannot share “~” — this folder is not allowed."))
        << harness.visibleTexts().join("\n").toStdString();
    EXPECT_FALSE(shown("folderPickerOpenSettings"));
    harness.click("folderPickerDismiss");
    EXPECT_FALSE(model().folderPicker()->hasError());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shown("quickShareFolderPickerBanner"); }, 3000));

    // A folder below a system folder: the banner names it and the list stays empty.
    harness.click("quickShareAddFolder");
    chooser->answer(fs::path("/usr/share"));
    rig.settle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("quickShareFolderPickerBanner"); }, 3000));
    EXPECT_TRUE(harness.visibleTexts().contains(
        "Ferrovel cannot share “/usr/share” — this folder is not allowed."))
        << harness.visibleTexts().join("\n").toStdString();
    EXPECT_TRUE(shown("quickShareEmptySettings"));
    EXPECT_TRUE(rig.controller->viewModel().localShares().empty());

    harness.click("quickShareAddFolder");
    chooser->answer(rig.folder("Projects"));
    rig.settle();
    EXPECT_TRUE(QTest::qWaitFor([&] { return harness.visibleTexts().contains("Projects"); }, 3000));
    EXPECT_EQ(rig.controller->viewModel().localShares().size(), 1u);
}

TEST_F(QuickShareSettingsSectionView, TheSidebarHintGoesByAliasNamesWhenTheTableCannotBeRead) {
    // Both are set before loading, when the hint is worked out. With the table throwing, the alias
    // name is the only sign left.
    table->readable = false;
    aliasNames = {"0123456789abcdef0123456789abcdef"};
    loadSection();
    EXPECT_EQ(listed, std::vector<fs::path>{rig.root.path() / "home"});
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown("quickShareStaleHintRow"); }, 3000));
    EXPECT_TRUE(harness.visibleTexts().join("\n").contains("the file manager’s sidebar"));
}

TEST_F(QuickShareSettingsSectionView, TheSharingPaneShowsTheSectionOnlyWithAController) {
    SharingPaneModel::install(harness.engine(), {});
    const QByteArray pane = R"(
import QtQuick
import Ferrovel.App
SharingPane {
    property QtObject controllerGiven: null
    quickShare: controllerGiven
    quickShareSection: Component { QuickShareSettingsSection {} }
}
)";
    ASSERT_TRUE(harness.loadQml(pane, {}, QSize(620, 1400))) << harness.errors().toStdString();
    EXPECT_FALSE(shown("quickShareSection"));
    // A null item is a stronger result than a hidden one: the component has not been instantiated
    // at all.
    EXPECT_EQ(harness.item("quickShareSharingSwitch"), nullptr) << "nothing is made without a controller";
    // Set after loading, so the pane has to react to the property changing and build the section
    // then.
    harness.rootObject()->setProperty("controllerGiven", QVariant::fromValue<QObject*>(rig.controller.get()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown("quickShareSharingSwitch"); }, 3000));
    EXPECT_TRUE(shown("quickShareEmptySettings"));
}

}  // namespace
}  // namespace ferrovel

// The Sharing pane: the clipboard limit and direction rules, the receive folder's probes on real
// files, the folder choice with a fake chooser, and the pane drawn offscreen inside the Settings window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTest>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/SettingsWindow/GeneralPaneModel.h"
#include "FerrovelApp/SettingsWindow/SettingsReset.h"
#include "FerrovelApp/SettingsWindow/SharingPaneModel.h"
#include "FerrovelApp/Shell/FolderChooser.h"
#include "FerrovelApp/Transfers/ReceiveDestination.h"
#include "FerrovelApp/tests/FakeFolderChooser.h"
#include "FerrovelApp/tests/ViewTestSupport.h"
#include "FerrovelApp/tests/SettingsPaneView.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel {
namespace {

using platform::DefaultsValue;
namespace fs = std::filesystem;

using viewtest::FakeFolderChooser;

// An object the pane takes for the application's transfer notifier, counting its permission requests.
std::unique_ptr<QObject> recordingNotifier(QQmlEngine& engine) {
    // The source is passed as text, not fetched, so create() can follow at once.
    QQmlComponent component(&engine);
    component.setData(
        "import QtQml\nQtObject { property int requests: 0\n"
        "  function requestAuthorizationIfEnabled() { requests += 1 } }",
        QUrl());
    // The caller owns the object, which outlives the local component but still needs the engine. A
    // failed creation gives a null pointer, so callers check it before use.
    return std::unique_ptr<QObject>(component.create());
}

TEST(SharingPaneRules, StoredLimitsAndDirectionsShowAsTheirSegments) {
    // Stored bytes need not be one of the two sizes offered. Up to and including 1048576 they show
    // as small, and one byte more shows as large; zero and negative values fall to small.
    const struct {
        int64_t stored;
        ClipboardSizeCap shown;
    } limits[] = {{5000000, ClipboardSizeCap::large}, {33554432, ClipboardSizeCap::large},
                  {1048577, ClipboardSizeCap::large}, {1048576, ClipboardSizeCap::small},
                  {500000, ClipboardSizeCap::small},  {0, ClipboardSizeCap::small},
                  {-3, ClipboardSizeCap::small}};
    for (const auto& c : limits) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(ClipboardSizeCapFromStoredBytes(c.stored), c.shown);
    }
    // These are the amounts written back: 1 × 1024 × 1024 and 32 × 1024 × 1024.
    EXPECT_EQ(bytes(ClipboardSizeCap::small), 1048576);
    EXPECT_EQ(bytes(ClipboardSizeCap::large), 33554432);
    EXPECT_EQ(ClipboardSizeCapFromRaw(1), ClipboardSizeCap::small);
    EXPECT_EQ(ClipboardSizeCapFromRaw(32), ClipboardSizeCap::large);
    // Raw values are strict where stored bytes are lenient: 31 is not rounded to 32 but gives no
    // size.
    for (const int raw : {0, 2, 31, 33, -1})
        EXPECT_EQ(ClipboardSizeCapFromRaw(raw), std::nullopt) << raw;

    // The match is exact, case included, so "oneway" is as unknown as "sideways". Unknown and
    // absent values both show as two-way.
    const struct {
        std::optional<std::string> stored;
        ClipboardDirection shown;
    } directions[] = {{"oneWay", ClipboardDirection::oneWay},
                      {"twoWay", ClipboardDirection::twoWay},
                      {"sideways", ClipboardDirection::twoWay},
                      {"oneway", ClipboardDirection::twoWay},
                      {std::nullopt, ClipboardDirection::twoWay}};
    for (const auto& c : directions) {
        SCOPED_TRACE(c.stored.value_or("absent"));
        EXPECT_EQ(clipboardDirectionShown(c.stored), c.shown);
    }
}

TEST(ReceiveDestination, GuardedFoldersAreThoseUnderDownloadsDesktopAndDocuments) {
    const fs::path home = "/home/ada";
    // Dot components are resolved before the comparison: "Music/../Documents/a" counts as
    // Documents, while "Documents/../Music" does not. Case matters, and the folder must start at
    // the given home, so the same names further down another disk are not guarded.
    const struct {
        const char* path;
        bool guarded;
    } cases[] = {
        {"/home/ada/Downloads", true},
        {"/home/ada/Downloads/", true},
        // The rule is a prefix of the path's text, as the desktop's own check is.
        {"/home/ada/Downloads2", true},
        {"/home/ada/Desktop/x", true},
        {"/home/ada/Documents", true},
        {"/home/ada/Music/../Documents/a", true},
        {"/home/ada/./Desktop", true},
        {"/home/ada", false},
        {"/home/ada/Music", false},
        {"/home/ada/downloads", false},
        {"/home/ada/Documents/../Music", false},
        {"/media/disk", false},
        {"/media/disk/home/ada/Downloads", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ReceiveDestination::isTCCProtected(c.path, home), c.guarded);
    }
    // The home's own last slash must not spoil the prefix, as a plain join to "/home/ada//Desktop"
    // would.
    EXPECT_TRUE(ReceiveDestination::isTCCProtected("/home/ada/Desktop", "/home/ada/"))
        << "a home with a slash";
}

TEST(ReceiveDestination, TheWriteProbeLeavesNothingAndFailsWhereNothingCanBeMade) {
    testsupport::TemporaryFolder folder;
    EXPECT_TRUE(ReceiveDestination::probeWritable(folder.path()));
    // The probe has just succeeded in this folder, so whatever it made to find out must be gone
    // again.
    EXPECT_TRUE(fs::is_empty(folder.path()));

    EXPECT_FALSE(ReceiveDestination::probeWritable(folder.path() / "missing"));
    const fs::path readOnly = folder.path() / "read-only";
    fs::create_directory(readOnly);
    // Read and execute without write: the folder can be listed and entered, but nothing can be
    // created in it.
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
    if (::geteuid() != 0) {  // root writes anywhere
        EXPECT_FALSE(ReceiveDestination::probeWritable(readOnly));
    }
    fs::permissions(readOnly, fs::perms::owner_all);
    // A refused probe must leave nothing behind either.
    EXPECT_TRUE(fs::is_empty(readOnly));
}

// The live chooser over a Qt file dialog, answered as a user would.
TEST(QtFolderChooser, AnswersOnceWithTheChosenFolderOrNoneOnCancel) {
    testsupport::TemporaryFolder home;
    fs::create_directory(home.path() / "inbox");
    // The test finds the dialog among the application's visible top-level widgets, as a user would
    // see it, and gets null when none is open. The cast on the last return gives both returns the
    // same type, which the lambda's deduced result needs.
    const auto openDialog = [] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible())
                return dialog;
        return static_cast<QFileDialog*>(nullptr);
    };
    QtFolderChooser chooser;
    std::vector<std::optional<fs::path>> answers;
    // The callback only records, so the number of entries shows how often the chooser answered and
    // the last one shows with what.
    chooser.chooseFolder(home.path(), [&](std::optional<fs::path> folder) { answers.push_back(folder); });
    QFileDialog* dialog = openDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(dialog->testOption(QFileDialog::ShowDirsOnly));
    EXPECT_EQ(fs::path(dialog->directory().absolutePath().toStdString()), home.path());
    EXPECT_TRUE(answers.empty()) << "shown without blocking";

    // Asked again while open: the same dialog, and only the first request is answered.
    chooser.chooseFolder("/", [&](std::optional<fs::path>) { answers.push_back(fs::path("second")); });
    // The same pointer proves that no second dialog was opened. The second request's callback
    // would add "second", which must not turn up in the answers below.
    EXPECT_EQ(openDialog(), dialog);
    dialog->selectFile(QString::fromStdString((home.path() / "inbox").string()));
    // accept() is protected in QFileDialog but public in QDialog, hence the cast. The call is
    // virtual, so the file dialog's own handling still runs.
    static_cast<QDialog*>(dialog)->accept();  // as its Choose button does
    EXPECT_EQ(answers, (std::vector<std::optional<fs::path>>{home.path() / "inbox"}));

    // Once the first request is answered the chooser must take a new one, so this callback does
    // get its turn.
    chooser.chooseFolder(home.path(), [&](std::optional<fs::path> folder) { answers.push_back(folder); });
    // qWaitFor runs the event loop while it polls, for up to three seconds, so a dialog that needs
    // a turn of the loop to appear is still found.
    EXPECT_TRUE(QTest::qWaitFor([&] { return openDialog() != nullptr; }, 3000));
    openDialog()->reject();
    // Cancelling counts as an answer: the callback is called with nullopt, not dropped.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers.back(), std::nullopt);
}

// Gives the model services the test can steer and inspect. The chooser answers only when told to,
// the guard rule is the real one with a fixed home, and the probe touches no disk: it logs the
// folder and returns whatever writable says.
class SharingPaneChoice : public ::testing::Test {
protected:
    SharingPaneChoice() {
        // Registered values are read as fallbacks but are not persistent, a difference
        // storedFolder() relies on.
        SettingsDefaults::registerInto(defaults);
        services.chooser = chooser;
        services.isProtected = [](const fs::path& folder) {
            return ReceiveDestination::isTCCProtected(folder, "/home/ada");
        };
        // Reads writable when the probe runs, not when the services are built, so a test can
        // change the outcome between two choices on one model.
        services.probeWritable = [this](const fs::path& folder) {
            probed.push_back(folder);
            return writable;
        };
    }
    // Looks at persistent values only, so nullopt means that no folder was ever stored, even
    // though a plain read would give the registered default. A value that is not a string counts
    // as none too.
    std::optional<std::string> storedFolder() const {
        const auto persisted = defaults.persistentValues();
        const auto it = persisted.find(SettingsKey::transferDestinationPath);
        if (it == persisted.end() || !it->second.asString())
            return std::nullopt;
        return *it->second.asString();
    }

    platform::InMemoryDefaultsStore defaults;
    // Shared with the services, so the test can still answer a request after the model that made
    // it is gone.
    std::shared_ptr<FakeFolderChooser> chooser = std::make_shared<FakeFolderChooser>();
    SharingPaneServices services;
    std::vector<fs::path> probed;
    bool writable = true;
};

TEST_F(SharingPaneChoice, AGuardedFolderIsProbedThenStoredAndOthersAreStoredAsTheyAre) {
    SharingPaneModel model(defaults, services);
    // Set after the model is built: the first chooser must open at this folder, so the model has
    // to read the setting at the time of the choice.
    defaults.set(SettingsKey::transferDestinationPath, "/home/ada/Inbox");
    // The cases run in order on one model and one store, so their order matters: "cancelled"
    // expects the folder that "not writable" left behind. That earlier row also shows that a
    // failed probe does not stop the folder from being stored.
    const struct {
        const char* what;
        std::optional<fs::path> chosen;
        bool writable;
        std::vector<fs::path> probed;
        std::optional<std::string> stored;
    } cases[] = {
        {"in Downloads",
         fs::path("/home/ada/Downloads/Macs"),
         true,
         {"/home/ada/Downloads/Macs"},
         "/home/ada/Downloads/Macs"},
        {"elsewhere", fs::path("/media/disk/in"), true, {}, "/media/disk/in"},
        {"not writable",
         fs::path("/home/ada/Documents"),
         false,
         {"/home/ada/Documents"},
         "/home/ada/Documents"},
        {"cancelled", std::nullopt, true, {}, "/home/ada/Documents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each case, so the log holds only this choice's probe; a folder outside the
        // guarded ones must leave it empty.
        probed.clear();
        writable = c.writable;
        // Read before the answer overwrites it. The chooser has to start at the folder in use, so
        // the second case opens at "/home/ada/Downloads/Macs", stored by the first.
        const std::optional<std::string> before = storedFolder();
        model.chooseFolder();
        ASSERT_FALSE(chooser->starts.empty());
        EXPECT_EQ(chooser->starts.back(), fs::path(before.value_or("")));
        chooser->answer(c.chosen);
        EXPECT_EQ(probed, c.probed);
        EXPECT_EQ(storedFolder(), c.stored);
    }
}

TEST_F(SharingPaneChoice, AnAnswerAfterThePaneWentStoresNothingAndOnlyTurningOnAsksTheNotifier) {
    {
        // The model dies at the end of this block with its request still open, while the fake
        // chooser keeps the callback.
        SharingPaneModel model(defaults, services);
        model.chooseFolder();
    }
    // Desktop is a guarded folder, so a model still at work would both probe and store it. Neither
    // may happen here.
    chooser->answer(fs::path("/home/ada/Desktop"));
    EXPECT_EQ(storedFolder(), std::nullopt);
    EXPECT_TRUE(probed.empty());

    SharingPaneModel model(defaults, services);
    model.notifyChanged(true);  // no notifier: only the setting
    QQmlEngine engine;
    // Declared after the engine, so it is destroyed before the engine it depends on.
    const auto notifier = recordingNotifier(engine);
    ASSERT_TRUE(notifier);
    model.setNotifier(notifier.get());
    model.notifyChanged(false);
    // Still zero: switching off asks nothing, and the earlier switch-on without a notifier was not
    // kept and sent later.
    EXPECT_EQ(notifier->property("requests").toInt(), 0);
    model.notifyChanged(true);
    EXPECT_EQ(notifier->property("requests").toInt(), 1);
}

// The pane in the Settings window over the registered defaults.
class SharingPaneView : public SharingPaneChoice, protected viewtest::SettingsPaneView {
protected:
    // The SharingPaneChoice base is built first, so the defaults are registered and the services
    // filled before they are handed on here. The models go into the engine before load() opens the
    // pane that uses them.
    SharingPaneView() {
        harness.useDefaults(defaults);
        SettingsReset::install(harness.engine(), [](const std::string&) {});
        GeneralPaneModel::install(harness.engine(), {});
        SharingPaneModel::install(harness.engine(), services);
    }
    void load(QSize size = QSize(820, 900)) {
        openPane("sidebarRow_sharing", size);
    }
};

TEST_F(SharingPaneView, TwoSectionsWithEveryTitleAndCaption) {
    load();
    const QStringList texts = harness.visibleTexts();
    EXPECT_TRUE(texts.contains("Clipboard"));
    EXPECT_TRUE(texts.contains("Transfers"));
    // The fixture installs no such controller. The section still exists as an item, so its
    // visibility is what gets checked.
    EXPECT_FALSE(harness.item("quickShareSection")->isVisible()) << "no Quick Share controller";
    // No folder is stored in this test, so the caption must show the registered default, which is
    // also why the value can be dereferenced.
    const QString receivePath =
        QString::fromStdString(*defaults.stringForKey(SettingsKey::transferDestinationPath));
    const struct {
        const char* row;
        QString title;
        QString caption;
    } rows[] = {
        {"clipboardShareEnabledRow", "Share clipboard", "Copy on one computer, paste on another."},
        {"clipboardDirectionRow", "Direction", "Which way copied text flows."},
        {"clipboardMaxBytesRow", "Maximum size",
         "For copied text and images. Copied files are sent at any size."},
        {"transferAutoAcceptRow", "Receive files",
         "Drops at the top of the screen and copied files from paired computers. Off refuses them silently; "
         "you aren't asked. Dragging has its own switch below."},
        {"receiveFolderRow", "Receive folder", receivePath},
        {"transferNotifyRow", "Notify on receive", "Show a notification when files arrive."},
        {"fileDragAcrossScreensRow", "Drag files across screens",
         "Drag a file onto the other computer's screen to copy it over."},
        {"showNotchDropZoneRow", "Show the drop zone at the top of the screen",
         "Show a drop target while dragging supported content."},
        {"revealNotchDropReceivesInFinderRow", "Reveal received items in the file manager",
         "Select completed drops at the top of the screen in the receive folder."},
        {"openNotchDropLinksRow", "Open received links", "Open http and https links in the default browser."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.row);
        EXPECT_EQ(rowText(row.row, "rowTitle"), row.title);
        EXPECT_EQ(rowText(row.row, "rowCaption"), row.caption);
    }
    EXPECT_EQ(property("chooseReceiveFolder", "text").toString(), "Choose…");
    // Segment names end in the raw value they stand for, so with nothing stored the pane shows
    // two-way and the small size.
    EXPECT_TRUE(property("segment_twoWay", "checked").toBool());
    EXPECT_TRUE(property("segment_1", "checked").toBool());
    EXPECT_EQ(rowText("segment_oneWay", "segmentLabel"), "This → others");
    savePicture("settings-sharing-light.png");
    appearance.setMode(Appearance::Mode::dark);
    savePicture("settings-sharing-dark.png");
}

TEST_F(SharingPaneView, PickersWriteTheirValuesAndGreyOutWhileSharingIsOff) {
    // Stored before the pane loads, so this is about what the pane first shows; the value itself
    // is replaced only when a segment is clicked.
    defaults.set(SettingsKey::clipboardDirection, "sideways");
    load();
    EXPECT_TRUE(property("segment_twoWay", "checked").toBool()) << "an unknown direction shows both ways";
    harness.click("segment_32");
    // The segment stands for 32, but the store gets the byte count, 32 × 1024 × 1024, as a 64-bit
    // integer.
    EXPECT_EQ(defaults.object(SettingsKey::clipboardMaxBytes), DefaultsValue(int64_t{33554432}));
    harness.click("segment_oneWay");
    EXPECT_EQ(defaults.stringForKey(SettingsKey::clipboardDirection), "oneWay");
    // The store is read straight after a click, whereas the drawn state may need the event loop to
    // catch up and is waited for.
    EXPECT_TRUE(eventually([&] { return property("segment_32", "checked").toBool(); }));

    harness.click("clipboardShareEnabledSwitch");
    EXPECT_EQ(defaults.object(SettingsKey::clipboardShareEnabled), DefaultsValue(false));
    // Waits until the picker is really disabled, or the clicks below could still land on a live
    // one.
    EXPECT_TRUE(eventually([&] { return !property("directionPicker", "enabled").toBool(); }));
    EXPECT_FALSE(property("sizePicker", "enabled").toBool());
    // Both clicks aim at values other than the stored ones, so a disabled picker that still took
    // them would show in the store. The earlier choice must also stay checked.
    harness.click("segment_1");
    harness.click("segment_twoWay");
    EXPECT_EQ(defaults.object(SettingsKey::clipboardMaxBytes), DefaultsValue(int64_t{33554432}));
    EXPECT_EQ(defaults.stringForKey(SettingsKey::clipboardDirection), "oneWay");
    EXPECT_TRUE(property("segment_oneWay", "checked").toBool());
    EXPECT_FALSE(
        viewtest::descendant(harness.item("segment_oneWay"), "segmentLabel")->property("truncated").toBool())
        << "the chosen label, in its heavier weight, fits";
    savePicture("settings-sharing-off.png");
}

TEST_F(SharingPaneView, TheReceivePathFollowsTheSettingAndTheChooserStoresIt) {
    load();
    harness.click("chooseReceiveFolder");
    ASSERT_EQ(chooser->starts.size(), 1u);
    chooser->answer(fs::path("/media/disk/in"));
    EXPECT_TRUE(eventually([&] { return rowText("receiveFolderRow", "rowCaption") == "/media/disk/in"; }));
    // Written straight to the store, past the model, so the caption has to follow the setting
    // itself and not just the pane's own choices.
    defaults.set(SettingsKey::transferDestinationPath, "/srv/drop <b>x</b>");
    EXPECT_TRUE(
        eventually([&] { return rowText("receiveFolderRow", "rowCaption") == "/srv/drop <b>x</b>"; }));
    // Comparing the text is not enough: the property returns the same string whether or not the
    // tags are rendered. The format is what makes a folder name with markup appear literally.
    EXPECT_EQ(
        viewtest::descendant(harness.item("receiveFolderRow"), "rowCaption")->property("textFormat").toInt(),
        Qt::PlainText);
}

}  // namespace
}  // namespace ferrovel

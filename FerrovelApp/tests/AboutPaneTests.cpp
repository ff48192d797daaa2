// The About pane: its version line, links, update check and acknowledgements, and the pane drawn
// offscreen inside the Settings window.
#include <gtest/gtest.h>
#include <QFile>
#include <QQuickItem>
#include <QTest>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/SettingsWindow/AboutPaneModel.h"
#include "FerrovelApp/SettingsWindow/AcknowledgementsLoader.h"
#include "FerrovelApp/SettingsWindow/GeneralPaneModel.h"
#include "FerrovelApp/SettingsWindow/ProductLinks.h"
#include "FerrovelApp/SettingsWindow/SettingsReset.h"
#include "FerrovelApp/tests/SettingsPaneView.h"
#include "FerrovelApp/tests/UpdateControllerFixture.h"
#include "platform/AppKit/Workspace.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel {
namespace {

using platform::DefaultsValue;

// Each half falls back on its own, and an empty string counts as absent: 0.1.0 without a build
// keeps its number and gives "Version 0.1.0 (?)", while two empty strings give "Version 1.0 (?)".
TEST(AboutPaneRules, TheVersionLineFallsBackToOneAndAQuestionMark) {
    const struct {
        std::optional<std::string> version, build;
        const char* line;
    } cases[] = {
        {"2.1", "187", "Version 2.1 (187)"},
        {"3.0", "42", "Version 3.0 (42)"},
        {std::nullopt, std::nullopt, "Version 1.0 (?)"},
        {"", "", "Version 1.0 (?)"},
        {"0.1.0", std::nullopt, "Version 0.1.0 (?)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AboutPaneModel::versionLine(c.version, c.build), c.line);
}

// Trailing slashes of the base are dropped before a page is appended: the base ending in
// ferrovel// has a home page ending in ferrovel and a privacy page ending in ferrovel/privacy. A
// refused base gives none for all three pages, not a partial set.
TEST(AboutPaneRules, ThePagesHangBelowOneSecureBaseWithExactlyOneSlash) {
    const struct {
        const char* base;
        std::optional<std::string> home, privacy, changelog;
    } cases[] = {
        {"https://ferrovel.example", "https://ferrovel.example", "https://ferrovel.example/privacy",
         "https://ferrovel.example/changelog"},
        {"https://ferrovel.example/", "https://ferrovel.example", "https://ferrovel.example/privacy",
         "https://ferrovel.example/changelog"},
        {"https://example.org/ferrovel//", "https://example.org/ferrovel", "https://example.org/ferrovel/privacy",
         "https://example.org/ferrovel/changelog"},
        // No website, or one that is not an https address with a host: nothing to open.
        {"", std::nullopt, std::nullopt, std::nullopt},
        {"http://ferrovel.example", std::nullopt, std::nullopt, std::nullopt},
        {"https://", std::nullopt, std::nullopt, std::nullopt},
        {"https:///privacy", std::nullopt, std::nullopt, std::nullopt},
        {"https://ferrovel.example/a b", std::nullopt, std::nullopt, std::nullopt},
        {"javascript:alert(1)", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        const ProductLinks links(c.base);
        EXPECT_EQ(links.available(), c.home.has_value());
        EXPECT_EQ(links.home(), c.home);
        EXPECT_EQ(links.privacy(), c.privacy);
        EXPECT_EQ(links.changelog(), c.changelog);
    }
}

TEST(AboutPaneRules, CheckNowAsksTheUpdaterOnceAndAnInertControllerNothing) {
    for (const bool inert : {false, true}) {
        SCOPED_TRACE(inert ? "inert" : "with an updater");
        // A fresh fixture for each pass keeps one controller's count out of the other's, so 0 and
        // 1 are absolute numbers.
        updatetest::ControllerFixture f;
        const auto controller = f.makeShared(inert);
        AboutPaneModel::Dependencies deps;
        deps.updateController = controller;
        AboutPaneModel model(std::move(deps));
        model.checkNow();
        EXPECT_EQ(f.log->userChecks, inert ? 0 : 1);
    }
    // A pane that outlives the controller does nothing.
    AboutPaneModel orphan(AboutPaneModel::Dependencies{});
    // Default dependencies carry no controller; the test passes if this call returns, as there is
    // no count to compare.
    orphan.checkNow();
}

// The notices read through real files on manual queues.
class AcknowledgementsReading : public ::testing::Test {
protected:
    // An existing file of that name is replaced. The temporary stream closes at the end of its
    // statement, so the bytes are written out before the path is returned, and binary mode leaves
    // invalid UTF-8 and line ends as given.
    std::string write(const std::string& name, const std::string& bytes) {
        const auto path = folder.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    // The loader gets a queue of its own and the main queue, both driven by hand: its queued work
    // waits until a test calls queues.runUntilIdle(), which lets the test place a close or a
    // destruction in between.
    std::unique_ptr<AboutPaneModel> model(const std::string& path) {
        AboutPaneModel::Dependencies deps;
        deps.acknowledgements = std::make_shared<const AcknowledgementsLoader>(
            QString::fromStdString(path), queues.makeQueue("notices"), queues.mainQueue());
        return std::make_unique<AboutPaneModel>(std::move(deps));
    }

    testsupport::TemporaryFolder folder;
    platform::ManualDispatchQueueFactory queues;
};

TEST_F(AcknowledgementsReading, AMissingOrBrokenTextShowsNothingAndALongOneShowsWhole) {
    std::string large;
    while (large.size() < 2 * 1024 * 1024)
        large += "Copyright © the authors — Licence: MIT\n";
    // The byte ff never occurs in UTF-8, and e2 82 are the first two bytes of a three-byte
    // sequence, so one text goes wrong in the middle and the other only at its very end.
    const struct {
        const char* what;
        std::optional<std::string> bytes;
        QString shown;
    } cases[] = {
        {"missing", std::nullopt, QString()},
        {"an invalid UTF-8 byte", std::string("Qt \xff licence"), QString()},
        {"a cut-off sequence", std::string("Licence \xe2\x82"), QString()},
        {"2 MiB", large, QString::fromStdString(large)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path =
            c.bytes ? write(std::string("notices-") + c.what, *c.bytes) : (folder.path() / "absent").string();
        EXPECT_EQ(AcknowledgementsLoader::read(QString::fromStdString(path)).value_or(QString()), c.shown);
        auto about = model(path);
        about->acknowledgementsShown();
        queues.runUntilIdle();
        EXPECT_EQ(about->acknowledgements(), c.shown);
    }
}

TEST_F(AcknowledgementsReading, AReadThatEndsAfterTheSheetClosedChangesNothingAndReopeningReadsAgain) {
    const std::string path = write("notices.txt", "first");
    auto about = model(path);
    int changes = 0;
    // Counting the signal catches a text that was set and then cleared again, which the empty
    // result alone would not show.
    QObject::connect(about.get(), &AboutPaneModel::acknowledgementsChanged, [&changes] { ++changes; });

    about->acknowledgementsShown();
    // The close comes before the queues have run at all, so the text arrives for a sheet that is
    // already shut and must be dropped.
    about->acknowledgementsClosed();
    queues.runUntilIdle();
    EXPECT_EQ(about->acknowledgements(), QString());
    EXPECT_EQ(changes, 0);

    // Same path, new content: "second" can only come from a fresh read, not from the text of the
    // dropped one.
    write("notices.txt", "second");
    about->acknowledgementsShown();
    queues.runUntilIdle();
    EXPECT_EQ(about->acknowledgements(), "second");

    // A read under way when the pane goes finds it gone.
    about->acknowledgementsClosed();
    about->acknowledgementsShown();
    about.reset();
    // A count above zero shows that work was still queued when the model went, so the case was
    // really exercised; the test then rests on that work not touching the destroyed model.
    EXPECT_GT(queues.runUntilIdle(), 0u);
}

TEST(AcknowledgementsResource, TheProgramCarriesTheNoticesOfWhatItLinks) {
    // Goes through the same read() as a file on disk, so the built-in text has to pass the same
    // UTF-8 check. The ASSERT below ends the test when there is none, before text is dereferenced.
    const auto text = AcknowledgementsLoader::read(QString::fromLatin1(AcknowledgementsLoader::resourcePath));
    ASSERT_TRUE(text.has_value()) << "no valid notices among the resources";
    for (const char* package : {"Package: libqt6core6", "Package: libssl3", "Package: libasio-dev",
                                "Package: nlohmann-json3-dev", "Package: libavahi-client3"})
        EXPECT_TRUE(text->contains(QLatin1String(package))) << package;
}

// What the pane's view reads, made before the view and let go after it.
struct AboutPaneServices : ::testing::Test {
    // These members sit in a base listed before the view's base. C++ builds bases in that order
    // and destroys them in reverse, so the view is gone before the model, queues and stores it
    // reads.
    platform::InMemoryDefaultsStore defaults;
    platform::ManualDispatchQueueFactory queues;
    updatetest::ControllerFixture updates;
    std::shared_ptr<UpdateController> controller = updates.makeShared(false);
    std::shared_ptr<platform::InMemoryWorkspace> workspace = std::make_shared<platform::InMemoryWorkspace>();
    std::unique_ptr<AboutPaneModel> model;
    testsupport::TemporaryFolder folder;
};

// The pane in the Settings window over the registered defaults and a recording workspace.
class AboutPaneView : public AboutPaneServices, protected viewtest::SettingsPaneView {
protected:
    AboutPaneView() {
        // Registered values answer for keys that were never stored, which is why a switch can show
        // on before anything is written; the harness gets them before a view is loaded.
        SettingsDefaults::registerInto(defaults);
        harness.useDefaults(defaults);
        SettingsReset::install(harness.engine(), [](const std::string&) {});
        GeneralPaneModel::install(harness.engine(), {});
    }
    // Copies the controller into the model's dependencies, so a test that wants another one
    // replaces it before this call. Without a notices path no loader is set.
    void load(const std::string& website, std::optional<std::string> noticesPath = std::nullopt) {
        AboutPaneModel::Dependencies deps;
        deps.updateController = controller;
        deps.workspace = workspace;
        deps.links = ProductLinks(website);
        deps.shortVersion = "2.1";
        deps.build = "187";
        if (noticesPath)
            deps.acknowledgements = std::make_shared<const AcknowledgementsLoader>(
                QString::fromStdString(*noticesPath), queues.makeQueue("notices"), queues.mainQueue());
        model = std::make_unique<AboutPaneModel>(std::move(deps));
        ASSERT_TRUE(harness.loadComponent("SettingsRootView",
                                          {{"about", QVariant::fromValue<QObject*>(model.get())}}, QSize(820, 760)))
            << harness.errors().toStdString();
        // Selecting the row brings up the pane; the frame waited for lets texts and sizes settle
        // before a test reads them.
        harness.click("sidebarRow_about");
        ASSERT_TRUE(harness.waitForFrame());
    }
    // Not the opposite of sheetGone(): this one reads opened, the other visible, and both answer
    // false when no object of that name is found, so a renamed sheet cannot pass for a closed one.
    bool sheetShown() const {
        QObject* sheet = harness.find("acknowledgementsSheet");
        return sheet && sheet->property("opened").toBool();
    }
    bool sheetGone() const {
        QObject* sheet = harness.find("acknowledgementsSheet");
        return sheet && !sheet->property("visible").toBool();
    }
};

TEST_F(AboutPaneView, TheHeaderAndBothSectionsAreListedLastInTheSidebar) {
    load("https://ferrovel.example");
    EXPECT_EQ(property("settingsHeaderTitle", "text").toString(), "About");
    EXPECT_EQ(property("aboutProductName", "text").toString(), "Ferrovel");
    EXPECT_EQ(property("aboutVersionLine", "text").toString(), "Version 2.1 (187)");
    EXPECT_EQ(property("aboutTagline", "text").toString(), "One keyboard and mouse, across every computer.");
    EXPECT_EQ(harness.geometry("aboutMark").size(), QSizeF(72, 72));
    const struct {
        const char* row;
        const char* title;
        const char* caption;
    } rows[] = {
        {"autoCheckForUpdatesRow", "Automatically check for updates", ""},
        {"checkForUpdatesRow", "Check for updates", "Looks for a newer version and offers to install it."},
        {"releaseNotesRow", "Release notes", ""},
        {"websiteRow", "Website", ""},
        {"privacyRow", "Privacy & security", ""},
        {"acknowledgementsRow", "Acknowledgements", "Open-source software Ferrovel uses, and its licences."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.row);
        EXPECT_EQ(rowText(row.row, "rowTitle"), row.title);
        EXPECT_EQ(rowText(row.row, "rowCaption"), row.caption);
    }
    const QStringList texts = harness.visibleTexts();
    EXPECT_TRUE(texts.contains("Updates"));
    EXPECT_TRUE(texts.contains("Ferrovel"));
    // About is the sidebar's last row.
    const QRectF about = harness.geometry("sidebarRow_about");
    for (const char* other : {"sidebarRow_general", "sidebarRow_privacy", "sidebarRow_sharing"})
        EXPECT_LT(harness.geometry(other).top(), about.top()) << other;
    savePicture("settings-about-light.png");
    appearance.setMode(Appearance::Mode::dark);
    savePicture("settings-about-dark.png");
}

TEST_F(AboutPaneView, TheSwitchStoresItsSettingAndTheButtonsReachTheUpdaterAndThePages) {
    load("https://ferrovel.example/");
    EXPECT_TRUE(property("autoCheckForUpdatesSwitch", "checked").toBool()) << "on while the key is absent";
    harness.click("autoCheckForUpdatesSwitch");
    EXPECT_EQ(defaults.object(SettingsKey::autoCheckForUpdates), DefaultsValue(false));

    harness.click("checkNowButton");
    EXPECT_EQ(updates.log->userChecks, 1);
    harness.click("releaseNotesButton");
    harness.click("websiteButton");
    harness.click("privacyButton");
    // Pages are listed in click order, and the base's trailing slash is not doubled. Comparing the
    // whole list also shows that neither the switch nor the update button opened a page.
    EXPECT_EQ(workspace->opened(),
              (std::vector<std::string>{"https://ferrovel.example/changelog", "https://ferrovel.example",
                                        "https://ferrovel.example/privacy"}));
}

// As the program is built here: the distribution's packages update it, so nothing checks.
TEST_F(AboutPaneView, AnInertUpdateControllerLeavesTheSwitchAndCheckNowDisabledWithTheReason) {
    controller = updates.makeShared(true);
    load("https://ferrovel.example/");
    EXPECT_FALSE(property("autoCheckForUpdatesSwitch", "enabled").toBool());
    EXPECT_FALSE(property("checkNowButton", "enabled").toBool());
    EXPECT_EQ(rowText("checkForUpdatesRow", "rowCaption"),
              "The system's package manager updates Ferrovel; it does not check for updates itself.");
    // Clicks on disabled controls must have no effect: the count stays 0 and the switch stays on,
    // still showing the registered value though it cannot be changed.
    harness.click("checkNowButton");
    harness.click("autoCheckForUpdatesSwitch");
    EXPECT_EQ(updates.log->userChecks, 0);
    EXPECT_TRUE(property("autoCheckForUpdatesSwitch", "checked").toBool());
    savePicture("settings-about-inert-light.png");
}

TEST_F(AboutPaneView, WithoutAWebsiteTheWebButtonsAreDisabledAndOpenNothing) {
    load("");
    for (const char* button : {"releaseNotesButton", "websiteButton", "privacyButton"}) {
        SCOPED_TRACE(button);
        EXPECT_FALSE(property(button, "enabled").toBool());
        harness.click(button);
    }
    EXPECT_TRUE(workspace->opened().empty());
    EXPECT_TRUE(property("checkNowButton", "enabled").toBool());
    EXPECT_TRUE(property("acknowledgementsButton", "enabled").toBool());
}

TEST_F(AboutPaneView, ViewOpensTheSheetWithTheNoticesAndCloseOrReturnEndsIt) {
    const auto path = folder.path() / "notices.txt";
    std::ofstream(path) << "Package: libqt6core6\nThe Qt Toolkit\n";
    load("", path.string());

    // Both passes use one view and one model, so the second also proves that a closed sheet opens
    // again and reads its text anew.
    for (const bool byReturn : {false, true}) {
        SCOPED_TRACE(byReturn ? "Return" : "Close");
        harness.click("acknowledgementsButton");
        ASSERT_TRUE(eventually([&] { return sheetShown(); }));
        // Opening the sheet queues the read, so the queues run only after it is seen open; the
        // view may take a moment longer to show the text, hence the wait below.
        queues.runUntilIdle();
        ASSERT_TRUE(eventually([&] {
            return property("acknowledgementsText", "text").toString() == "Package: libqt6core6\nThe Qt Toolkit\n";
        }));
        EXPECT_EQ(property("acknowledgementsTitle", "text").toString(), "Acknowledgements");
        EXPECT_EQ(harness.geometry("acknowledgementsScroller").height(), 360);
        if (!byReturn)
            savePicture("settings-about-acknowledgements.png");
        if (byReturn)
            harness.key(Qt::Key_Return);
        else
            harness.click("acknowledgementsClose");
        ASSERT_TRUE(eventually([&] { return sheetGone(); }));
        // The pane's own flag is checked besides the sheet's visibility, so a close by either
        // route that hid the sheet but left the flag set would be noticed.
        EXPECT_FALSE(harness.item("settingsPane")->property("item").value<QObject*>()->property(
            "showingAcknowledgements").toBool());
        EXPECT_EQ(model->acknowledgements(), QString()) << "the text goes with the sheet";
    }
}

}  // namespace
}  // namespace ferrovel

// The General pane: its rules over an in-memory store and a real login item, and the pane drawn
// offscreen inside the Settings window.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>
#include <QTranslator>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/Onboarding/OnboardingGate.h"
#include "FerrovelApp/Settings/InterfaceLanguage.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/SettingsWindow/GeneralPaneModel.h"
#include "FerrovelApp/SettingsWindow/SettingsReset.h"
#include "FerrovelApp/SettingsWindow/SettingsResetPlan.h"
#include "FerrovelApp/Shell/LoginItem.h"
#include "FerrovelApp/tests/ViewTestSupport.h"
#include "FerrovelApp/tests/SettingsPaneView.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel {
namespace {

using platform::DefaultsValue;

// A real login item in a private folder, counting the changes asked of it. `refuse` points its
// folder below a plain file, so creating the entry fails as the file system says.
struct CountedLoginItem {
    // Declared before the login item, so the folder exists before the item is built and is still
    // there when the item is destroyed.
    testsupport::TemporaryFolder home;
    // Optional because it is filled in the constructor body, once the plain file is on disk, and
    // because accept() swaps in another item.
    std::optional<LoginItem> item;
    // Counts the attempts to change the setting, not the reads of its status, so tests can tell a
    // re-read from a second request.
    int calls = 0;

    // The plain file is written in both modes, but only a refusing item has its folder below it.
    // There "plain" would have to be a directory, so the entry cannot be created whatever rights
    // the test runs with.
    explicit CountedLoginItem(bool refuse) {
        std::ofstream(home.path() / "plain") << "not a folder";
        item.emplace(refuse ? home.path() / "plain" / "autostart" : home.path() / "autostart",
                     "/usr/bin/ferrovel");
    }
    // Replaces the item under services already handed out: their callbacks look up `item` when
    // called, so a model built earlier reaches the working folder. The count of calls carries on.
    void accept() { item.emplace(home.path() / "autostart", "/usr/bin/ferrovel"); }
    // The callbacks hold `this`, so this object must stay in place and outlive each model that
    // uses them. The host name is copied into its callback. hasTray is left as it was
    // default-made; tests that need it set it themselves.
    GeneralPaneServices services(std::optional<std::string> hostName = "Studio") {
        GeneralPaneServices s;
        s.loginItemEnabled = [this] { return item->isEnabled(); };
        s.setLoginItemEnabled = [this](bool on) {
            // Counted before the attempt, so a change that fails is counted as well.
            ++calls;
            item->setEnabled(on);
        };
        s.localizedHostName = [hostName] { return hostName; };
        return s;
    }
};

// GoogleTest builds a new fixture for each test, so stored values, the login item and the applied
// themes start afresh.
class GeneralPaneRules : public ::testing::Test {
protected:
    // The model is returned straight into the caller's variable, without a move or a copy. Its
    // appearance callback captures the fixture, and what it writes can be read back from
    // `defaults`.
    GeneralPaneModel makeModel(GeneralPaneServices services) {
        return GeneralPaneModel(
            defaults, [this](const QString& value) { applied.push_back(value); }, std::move(services));
    }
    // Empty when nothing is stored under the key, which lets a test tell "not written" from
    // "written as an empty name".
    std::optional<std::string> storedName() const {
        return defaults.stringForKey(SettingsKey::broadcastDisplayName);
    }

    // No defaults are registered here, unlike in the view fixture, so a removed key really reads
    // as absent.
    platform::InMemoryDefaultsStore defaults;
    CountedLoginItem login{false};
    // Each value passed to the appearance callback, in order, so a repeated call would show as a
    // second entry.
    std::vector<QString> applied;
};

// The model stores only a correction. A name that needs no cleaning leaves the key alone, which
// shows here as a key that is still absent.
TEST_F(GeneralPaneRules, ANameIsWrittenBackCleanedOnlyWhenCleaningChangesIt) {
    // The euro sign takes three bytes in UTF-8. 84 of them make 252 bytes and 85 make 255, so the
    // expected cut at 252 drops whole characters and never splits one.
    std::string threeByte;
    for (int i = 0; i < 100; ++i)
        threeByte += "€";  // 300 bytes
    struct Case {
        const char* what;
        std::string typed;
        // What the store must hold after the edit; nullopt means that the model wrote nothing.
        std::optional<std::string> written;
    };
    const Case cases[] = {
        {"a pasted tab and line break", "Studio\tMac\n", "StudioMac"},
        {"a trailing delete", "Studio\x7f", "Studio"},
        {"300 bytes of three-byte characters", threeByte, threeByte.substr(0, 252)},
        {"a clean name", "Studio", std::nullopt},
        {"surrounding spaces are not trimmed", "  Studio  ", std::nullopt},
        {"an empty name", "", std::nullopt},
    };
    GeneralPaneModel model = makeModel(login.services());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The model and the store are shared by all cases, so a name written for the previous case
        // must go first or it would pass for this one's result.
        defaults.remove(SettingsKey::broadcastDisplayName);
        model.nameEdited(QString::fromStdString(c.typed));
        EXPECT_EQ(storedName(), c.written);
    }
    // Checks the expected value itself: 252 / 3 = 84, and each euro sign is one UTF-16 unit, so no
    // half character was decoded at the end.
    EXPECT_EQ(QString::fromStdString(threeByte.substr(0, 252)).size(), 84) << "whole characters";
}

// The line compares the trimmed name with the host name, and case counts: "studio" on "Studio"
// still shows it.
TEST_F(GeneralPaneRules, TheLineNamingThisMacShowsWhileTheTrimmedNameIsAnotherOne) {
    struct Case {
        std::optional<std::string> host;
        const char* name;
        bool shown;
    };
    // "  Studio \n" trims to "Studio", equals the host and hides the line. A host that is absent
    // or only spaces counts as "Mac", so " Mac " hides it on the host "  ".
    const Case cases[] = {
        {"Studio", "", true},         {"Studio", "  Studio \n", false}, {"Studio", "studio", true},
        {"Studio", "Studio 2", true}, {std::nullopt, "Mac", false},     {std::nullopt, "", true},
        {"  ", " Mac ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " on " + c.host.value_or("no name"));
        // The host name reaches the model through its services, so each case needs its own model.
        GeneralPaneModel model = makeModel(login.services(c.host));
        EXPECT_EQ(model.showsThisMacLine(QString::fromUtf8(c.name)), c.shown);
    }
    EXPECT_EQ(makeModel(login.services("Studio")).thisMacLine(), "This computer: Studio");
    // The fallback name used in the comparison is also the one displayed.
    EXPECT_EQ(makeModel(login.services(std::nullopt)).thisMacLine(), "This computer: Mac");
}

// Covers the whole life of a failure: the refused change, a later change that works, and a new
// model over the same login item.
TEST_F(GeneralPaneRules, ARefusedLoginItemFlipsTheSwitchBackAndKeepsTheFirstError) {
    CountedLoginItem refusing(true);
    GeneralPaneModel model = makeModel(refusing.services());
    EXPECT_FALSE(model.launchAtLogin());
    // Attached before the first change, so the count covers just what setLaunchAtLogin emits.
    QSignalSpy switchChanges(&model, &GeneralPaneModel::launchAtLoginChanged);

    // The value is false before and after, yet the change signal must still go out. The control
    // has already moved to on and goes back only when told to read the value again.
    model.setLaunchAtLogin(true);
    EXPECT_FALSE(model.launchAtLogin());
    EXPECT_EQ(switchChanges.count(), 1) << "the switch that showed on is told to show off";
    EXPECT_EQ(refusing.calls, 1) << "setting the switch back asks the login item nothing";
    // Kept to compare with after the next change; the wording comes from the failed file system
    // call.
    const QString error = model.loginError();
    EXPECT_TRUE(error.contains("Not a directory")) << error.toStdString();

    // A change that works leaves the earlier error shown.
    refusing.accept();
    // The same model now reaches the replaced item. The count becomes 2 because accept() did not
    // reset it.
    model.setLaunchAtLogin(true);
    EXPECT_TRUE(model.launchAtLogin());
    EXPECT_TRUE(refusing.item->isEnabled());
    EXPECT_EQ(model.loginError(), error);
    EXPECT_EQ(refusing.calls, 2);

    // A new pane starts from the login item's status, without an error.
    GeneralPaneModel rebuilt = makeModel(refusing.services());
    EXPECT_TRUE(rebuilt.launchAtLogin());
    // The error belongs to the model and not to the login item, so it is gone with a new one.
    EXPECT_TRUE(rebuilt.loginError().isEmpty());
}

// Goes from the menu's entries to the stored override, and then to the translation files that
// decide whether an override can load.
TEST_F(GeneralPaneRules, TheLanguageMenuAndItsOverride) {
    using Entry = GeneralPaneModel::LanguageEntry;
    // "Base" is dropped and the second "de" merged. The rest is ordered by code and not by title,
    // so German (de) precedes French (fr), and the unknown "qq" serves as its own title. System
    // Default stays first.
    EXPECT_EQ(GeneralPaneModel::languageEntries({"fr", "Base", "de", "qq", "de"}, "en"),
              (std::vector<Entry>{{"System Default", ""}, {"German", "de"}, {"French", "fr"}, {"qq", "qq"}}));
    EXPECT_EQ(GeneralPaneModel::languageEntries({}, "en"), (std::vector<Entry>{{"System Default", ""}}));

    GeneralPaneModel model = makeModel(login.services());
    // Two choices in a row: the second must replace the stored list, not add to it, so only "fr"
    // remains.
    model.languageChanged("de");
    model.languageChanged("fr");
    EXPECT_EQ(defaults.arrayForKey(SettingsResetPlan::interfaceLanguageOverride),
              (DefaultsValue::Array{DefaultsValue("fr")}));
    EXPECT_EQ(InterfaceLanguage::overrideLanguage(defaults), "fr");
    // Choosing System Default removes the key altogether rather than storing an empty list.
    model.languageChanged("");
    EXPECT_FALSE(defaults.hasObject(SettingsResetPlan::interfaceLanguageOverride));
    EXPECT_EQ(InterfaceLanguage::overrideLanguage(defaults), std::nullopt);
    // The override is stored as a list of codes. A bare string under the same key is therefore
    // read as no override, even though "de" is a good code.
    defaults.set(SettingsResetPlan::interfaceLanguageOverride, "de");
    EXPECT_EQ(InterfaceLanguage::overrideLanguage(defaults), std::nullopt) << "not a list";

    // What ships is what the translations folder holds; an override that does not ship loads nothing.
    testsupport::TemporaryFolder translations;
    // Only names of the form ferrovel_<code>.qm count: notes.txt and other_it.qm are passed over.
    // The result is in order of code although fr was created first.
    for (const char* name : {"ferrovel_fr.qm", "ferrovel_de.qm", "notes.txt", "other_it.qm"})
        std::ofstream(translations.path() / name) << "x";
    const QString folder = QString::fromStdString(translations.path().string());
    EXPECT_EQ(InterfaceLanguage::shippedLocalizations(folder), (std::vector<std::string>{"de", "fr"}));
    // "it" occurs only in other_it.qm, which is not one of the shipped names, so load() reports
    // false.
    defaults.set(SettingsResetPlan::interfaceLanguageOverride, DefaultsValue::Array{DefaultsValue("it")});
    QTranslator translator;
    EXPECT_FALSE(InterfaceLanguage::load(translator, defaults, folder));
}

TEST_F(GeneralPaneRules, AppearanceAppliesAtOnceAndOnboardingResets) {
    GeneralPaneModel model = makeModel(login.services());
    model.appearanceChanged("dark");
    // Checked without waiting, so the callback must run inside appearanceChanged, and exactly
    // once.
    EXPECT_EQ(applied, std::vector<QString>{"dark"});
    // Set to true first, so that the false found below can only come from the reset.
    defaults.set(OnboardingGate::completedKey, true);
    model.resetOnboarding();
    // Read by the spelled-out key, which ties the constant used above to this exact name. The
    // reset must store false; an absent key would not match.
    EXPECT_EQ(defaults.object("app.ferrovel.hasCompletedOnboarding"), DefaultsValue(false));
}

// The pane in the Settings window over the registered defaults.
class GeneralPaneView : public ::testing::Test, protected viewtest::SettingsPaneView {
protected:
    // Defaults and the reset service are in place before any test calls load(), because opening
    // the pane reads them.
    GeneralPaneView() {
        SettingsDefaults::registerInto(defaults);
        harness.useDefaults(defaults);
        SettingsReset::install(harness.engine(), [](const std::string&) {});
    }
    // Services have to be installed before the pane opens, since the pane gets its model through
    // them. Each test calls this once, after adjusting its services.
    void load(GeneralPaneServices services, QSize size = QSize(820, 900)) {
        GeneralPaneModel::install(harness.engine(), std::move(services));
        openPane(nullptr, size);
    }

    platform::InMemoryDefaultsStore defaults;
    CountedLoginItem login{false};
};

// Nothing is clicked before the checks, so they describe what a user sees on opening the window.
TEST_F(GeneralPaneView, TheSixSectionsWithTheirRowsOpenFirst) {
    load(login.services());
    EXPECT_EQ(harness.rootObject()->property("selection").toString(), "general");
    const QStringList texts = harness.visibleTexts();
    for (const char* header :
         {"Nearby discovery", "Startup", "Tray", "Appearance", "Language", "Onboarding"})
        EXPECT_TRUE(texts.contains(header)) << header;
    struct Row {
        const char* name;
        const char* title;
        const char* caption;
    };
    const Row rows[] = {
        {"broadcastNameRow", "Broadcast name",
         "The name nearby computers see before pairing. Leave empty to show a random label."},
        {"launchAtLoginRow", "Open at login", "Ferrovel launches automatically and starts sharing."},
        {"showMenuBarIconRow", "Show tray icon", "Hide or show Ferrovel in the panel's status area."},
        {"showPeerNameInMenuBarRow", "Show computer name next to icon",
         "Show which computer you're sharing with while one controls the other."},
        {"themeRow", "Theme", "Match the desktop, or force light or dark."},
        {"languageRow", "Display language", "Applies after you relaunch Ferrovel."},
        {"resetOnboardingRow", "Reset onboarding", "Show the first-run setup window again on next launch."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Titles and captions are looked up inside the named row, so the right text in the wrong
        // row still fails.
        EXPECT_EQ(rowText(row.name, "rowTitle"), row.title);
        EXPECT_EQ(rowText(row.name, "rowCaption"), row.caption);
    }
    EXPECT_EQ(property("broadcastNameField", "width").toReal(), 220);
    EXPECT_EQ(property("broadcastNameField", "placeholderText").toString(), "Random label");
    // Dereferencing the optional relies on the constructor having registered a broadcast name; no
    // test value is stored here.
    EXPECT_EQ(property("broadcastNameField", "text").toString(),
              QString::fromStdString(*defaults.stringForKey(SettingsKey::broadcastDisplayName)));
    EXPECT_EQ(property("languageMenu", "displayText").toString(), "System Default");
    EXPECT_EQ(property("resetOnboardingButton", "text").toString(), "Reset…");
    // Each control sits inside its row, right of the title.
    for (const char* control : {"broadcastNameField", "launchAtLoginSwitch", "themePicker", "languageMenu"}) {
        SCOPED_TRACE(control);
        // The left edge may start up to 40 points left of the middle of the detail area, and the
        // right edge must stay at least 20 points inside it.
        EXPECT_GT(harness.geometry(control).left(), harness.geometry("settingsDetail").center().x() - 40);
        EXPECT_LE(harness.geometry(control).right(), harness.geometry("settingsDetail").right() - 20);
    }
    savePicture("settings-general-light.png");
    // The mode changes on the open window, so the second picture shows the same pane redrawn.
    appearance.setMode(Appearance::Mode::dark);
    savePicture("settings-general-dark.png");
}

// Without a tray the icon cannot show: the Menu Bar section says so in one line; with one it says nothing.
TEST_F(GeneralPaneView, TheMenuBarSectionSaysWhenTheDesktopHasNoTray) {
    const QString line =
        "No system tray was found on this desktop, so Ferrovel opens this window when it starts.";
    GeneralPaneServices withoutTray = login.services();
    // Has to be set before load(), which hands the services on to the model.
    withoutTray.hasTray = [] { return false; };
    load(withoutTray);
    EXPECT_TRUE(harness.visibleTexts().contains(line));
    savePicture("settings-general-no-tray.png");
}

TEST_F(GeneralPaneView, TheMenuBarSectionSaysNothingOfATrayThatIsThere) {
    GeneralPaneServices withTray = login.services();
    withTray.hasTray = [] { return true; };
    load(withTray);
    // Searches each text for a fragment, so a reworded notice that keeps those words is caught
    // too.
    for (const QString& text : harness.visibleTexts())
        EXPECT_FALSE(text.contains("No system tray")) << text.toStdString();
}

TEST_F(GeneralPaneView, TheNameFieldCleansWhatArrivesAndNamesThisMacWhenEmpty) {
    load(login.services("Studio"));
    QQuickItem* field = harness.item("broadcastNameField");
    // Written straight to the store, as another part of the program could do. The field has to
    // notice it, drop the tab and line break, and put the cleaned name back in the store.
    defaults.set(SettingsKey::broadcastDisplayName, "Desk\tMac\n");
    EXPECT_TRUE(QTest::qWaitFor([&] { return field->property("text").toString() == "DeskMac"; }, 3000));
    EXPECT_EQ(defaults.stringForKey(SettingsKey::broadcastDisplayName), "DeskMac");
    // "DeskMac" is not the host name "Studio", so the line shows although the field has text.
    EXPECT_TRUE(harness.item("thisMacLine")->isVisible());
    EXPECT_EQ(property("thisMacLine", "text").toString(), "This computer: Studio");

    // Typing the computer's name, spaces around it, hides the line.
    harness.click("broadcastNameField");
    // Selecting everything first makes the first typed character replace "DeskMac" instead of
    // adding to it.
    QTest::keyClick(harness.window(), Qt::Key_A, Qt::ControlModifier);
    for (const QChar c : QStringLiteral(" Studio "))
        QTest::keyClick(harness.window(), c.toLatin1());
    // The spaces stay in the stored name; trimming is done only for the comparison with the host.
    // No wait is needed because the key events are handled as they are sent.
    EXPECT_EQ(defaults.stringForKey(SettingsKey::broadcastDisplayName), " Studio ");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !harness.item("thisMacLine")->isVisible(); }, 3000));

    // Focused, the border is two points in the accent; unfocused one point of the line colour.
    QQuickItem* chrome = harness.item("broadcastNameFieldChrome");
    // Width and colour are tested in one condition, so the wait ends only when both hold at the
    // same moment.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return chrome->property("border").value<QObject*>()->property("width").toReal() == 2 &&
                   chrome->property("border").value<QObject*>()->property("color").value<QColor>() ==
                       appearance.accent();
        },
        3000));
    EXPECT_EQ(chrome->property("radius").toReal(), 7);
    EXPECT_EQ(chrome->property("color").value<QColor>(), viewtest::lightEntry(BrandEntry::field));
    EXPECT_EQ(field->property("leftPadding").toReal(), 8);
    EXPECT_EQ(field->property("topPadding").toReal(), 5);
    savePicture("settings-general-focused.png");
    // Takes the focus away without clicking elsewhere, so no other control changes.
    field->setFocus(false);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return chrome->property("border").value<QObject*>()->property("width").toReal() == 1; }, 3000));
    EXPECT_EQ(chrome->property("border").value<QObject*>()->property("color").value<QColor>(),
              viewtest::lightEntry(BrandEntry::line));

    // Cleared, the placeholder and the line come back.
    field->forceActiveFocus();
    // Keys go to the window's focused item, which is why the field had to take the focus back
    // before this.
    QTest::keyClick(harness.window(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(harness.window(), Qt::Key_Backspace);
    // The cleared name is stored as such. Removing the key instead would bring the registered name
    // back.
    EXPECT_EQ(defaults.stringForKey(SettingsKey::broadcastDisplayName), "");
    EXPECT_TRUE(QTest::qWaitFor([&] { return harness.item("thisMacLine")->isVisible(); }, 3000));
}

// The steps share one window and build on each other: the theme chosen midway decides which red
// the error must have.
TEST_F(GeneralPaneView, SwitchesPickerAndErrorAsTheUserMeetsThem) {
    CountedLoginItem refusing(true);
    load(refusing.services());

    // The icon off greys out the name switch and leaves its stored value.
    defaults.set(SettingsKey::showPeerNameInMenuBar, true);
    harness.click("showMenuBarIconSwitch");
    EXPECT_EQ(defaults.object(SettingsKey::showMenuBarIcon), DefaultsValue(false));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return !property("showPeerNameInMenuBarSwitch", "enabled").toBool(); }, 3000));
    // Disabled is not the same as off: the switch goes on showing its stored value while it cannot
    // be used.
    EXPECT_TRUE(property("showPeerNameInMenuBarSwitch", "checked").toBool());
    EXPECT_LT(property("showPeerNameInMenuBarSwitch", "opacity").toReal(), 0.5) << "greyed out";
    // A click on the disabled switch must change nothing; the value set at the start is still true
    // afterwards.
    harness.click("showPeerNameInMenuBarSwitch");
    EXPECT_EQ(defaults.object(SettingsKey::showPeerNameInMenuBar), DefaultsValue(true));

    // The theme applies at once.
    harness.click("segment_dark");
    EXPECT_EQ(defaults.stringForKey(SettingsKey::appearance), "dark");
    // Read right after the click, with no wait, unlike the enabled state above.
    EXPECT_TRUE(appearance.dark());
    EXPECT_TRUE(property("segment_dark", "checked").toBool());
    EXPECT_FALSE(property("segment_system", "checked").toBool());

    // A refused login item: the switch goes back off and the error shows in red under it.
    harness.click("launchAtLoginSwitch");
    // One call in all: flipping the switch back must not count as a second request by the user.
    EXPECT_EQ(refusing.calls, 1);
    EXPECT_FALSE(property("launchAtLoginSwitch", "checked").toBool());
    // The error line has just appeared, so a frame has to pass before its position can be
    // measured.
    ASSERT_TRUE(harness.waitForFrame());
    EXPECT_TRUE(harness.item("loginError")->isVisible());
    EXPECT_TRUE(property("loginError", "text").toString().contains("Not a directory"));
    const BrandColor red = BrandPalette::resolve(BrandEntry::systemRed, true);  // the theme is dark now
    EXPECT_EQ(property("loginError", "color").value<QColor>(), QColor(red.red, red.green, red.blue));
    // One point is allowed for rounding. The next check makes sure that the row has grown to hold
    // the error.
    EXPECT_GT(harness.geometry("loginError").top(), harness.geometry("launchAtLoginSwitch").bottom() - 1);
    EXPECT_LE(harness.geometry("loginError").bottom(), harness.geometry("launchAtLoginRow").bottom());
    savePicture("settings-general-error.png");

    harness.click("resetOnboardingButton");
    EXPECT_EQ(defaults.object(OnboardingGate::completedKey), DefaultsValue(false));
}

TEST_F(GeneralPaneView, ResetToDefaultsBringsBackTheRegisteredName) {
    load(login.services());
    // Taken from the field rather than written out here, so the test holds for whatever name is
    // registered.
    const QString registered = property("broadcastNameField", "text").toString();
    defaults.set(SettingsKey::broadcastDisplayName, "Desk");
    // Waiting for "Desk" matters: otherwise the last wait could succeed on the old text, before
    // the change had even arrived.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return property("broadcastNameField", "text").toString() == "Desk"; }, 3000));
    harness.click("resetToDefaults");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return property("broadcastNameField", "text").toString() == registered; }, 3000));
    // An empty registered name would make the comparison above say very little.
    EXPECT_FALSE(registered.isEmpty());
}

}  // namespace
}  // namespace ferrovel

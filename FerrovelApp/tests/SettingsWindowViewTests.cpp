// The Settings window's content drawn offscreen: the sidebar over fixture panes, the target tab
// taken from the app model, the header's reset, and the Macs pane on a short window.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QQuickItem>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/SettingsWindow/SettingsReset.h"
#include "FerrovelApp/SettingsWindow/SettingsResetPlan.h"
#include "FerrovelApp/tests/ViewTestSupport.h"

using namespace ferrovel;

namespace {

// The order matters: rows() is compared with this list as it stands. It is also the set of panes
// that load() uses by default.
const QStringList everyTab = {"general",      "macs",    "wakeSleep",    "lockLogin", "network",
                              "controlEdges", "sharing", "selectToCopy", "privacy",   "about"};

// The root view with a fixture pane for each of `tabs`: a pane that names its tab.
QByteArray withFixturePanes(const QStringList& tabs) {
    // The view is written as QML source text. For "macs" the loop adds a Component with the id
    // pane_macs whose pane has the tab "macs", and the entry "macs": pane_macs for the map at the
    // end.
    QByteArray qml =
        "import QtQuick\nimport Ferrovel.App\nSettingsRootView {\n"
        "    component FixturePane: Text { property string tab; property QtObject pairing;"
        " objectName: \"fixturePane\"; text: \"pane \" + tab }\n";
    QStringList entries;
    for (const QString& tab : tabs) {
        qml += "    Component { id: pane_" + tab.toUtf8() + "; FixturePane { tab: \"" + tab.toUtf8() +
               "\" } }\n";
        // arg() replaces both places of %1, so the key and the component id come from the same tab
        // name and cannot drift apart.
        entries << QStringLiteral("\"%1\": pane_%1").arg(tab);
    }
    // The parentheses make QML read the braces as an object literal and not as a block of
    // statements. An empty list gives an empty object.
    qml += "    panes: ({" + entries.join(", ").toUtf8() + "})\n}\n";
    return qml;
}

// Drives the root view through the harness and reads the results back from its named items. The
// defaults and the pairing model belong to the fixture, so they carry over when a test calls
// load() again.
class SettingsRoot : public ::testing::Test {
protected:
    // The mode is fixed to light so that a later change of mode is the test's doing. The defaults
    // are registered before the harness is given the store.
    SettingsRoot() {
        appearance.setMode(Appearance::Mode::light);
        SettingsDefaults::registerInto(*test.defaults);
        harness.useDefaults(*test.defaults);
        // The names a reset posts are kept in posted, where tests can check both that one was sent
        // and that none was.
        SettingsReset::install(harness.engine(), [this](const std::string& name) { posted.push_back(name); });
    }

    // ASSERT needs a function that returns void, and on failure it leaves only this function. The
    // wait for a frame lets the layout settle before geometry is read or clicks are sent.
    void load(const QStringList& tabs = everyTab, QSize size = QSize(820, 560)) {
        ASSERT_TRUE(harness.loadQml(withFixturePanes(tabs),
                                    {{"pairing", QVariant::fromValue<QObject*>(pairing.get())}}, size))
            << harness.errors().toStdString();
        ASSERT_TRUE(harness.waitForFrame());
    }
    // Asks the harness for the root each time, because a second load() replaces it.
    QString selection() const { return harness.rootObject()->property("selection").toString(); }
    // The sidebar's rows top to bottom, by tab name.
    QStringList rows() const {
        // Picks the rows out by object name and cuts off the prefix, so "sidebarRow_macs" becomes
        // "macs". The order is the one descendants() yields; positions are not compared.
        QStringList names;
        for (QQuickItem* item : viewtest::descendants(harness.item("sidebarRows")))
            if (item->objectName().startsWith("sidebarRow_"))
                names << item->objectName().mid(QStringLiteral("sidebarRow_").size());
        return names;
    }
    // An empty string means that no pane is loaded. The tab property is the one the fixture panes
    // declare.
    QString shownPane() const {
        QObject* pane = harness.find("settingsPane")->property("item").value<QObject*>();
        return pane ? pane->property("tab").toString() : QString();
    }
    QString header() const { return harness.item("settingsHeaderTitle")->property("text").toString(); }
    // isVisible() also takes the parents into account, so a button inside a hidden header counts
    // as not shown.
    bool resetShown() const { return harness.item("resetToDefaults")->isVisible(); }

    // Has to stay above the harness, which is constructed from it.
    Appearance appearance{nullptr};
    ViewHarness harness{appearance};
    platform::TestEnvironment test = platform::makeTestEnvironment();
    // Built from the test environment, so it must be declared after it. Because it exists before
    // any view is loaded, a target tab can be requested ahead of time.
    std::shared_ptr<PairingViewModel> pairing = PairingViewModel::make(
        test.environment(), "m-self",
        PairingViewModel::Options{[] { return std::optional<std::string>("Studio"); }});
    std::vector<std::string> posted;
};

}  // namespace

TEST_F(SettingsRoot, TheSidebarListsThePanesInOrderAndStartsAtGeneral) {
    load();
    EXPECT_EQ(rows(), everyTab);
    EXPECT_EQ(selection(), "general");
    EXPECT_EQ(header(), "General");
    EXPECT_EQ(shownPane(), "general");
    // Three groups, with more room between them than between rows.
    const auto gap = [this](const QString& upper, const QString& lower) {
        // The top of the lower row less the bottom of the upper one, so the two names must be
        // neighbours given in that order. Rows from 10 to 38 and from 42 to 70 would give 4.
        return harness.geometry("sidebarRow_" + lower).top() -
               harness.geometry("sidebarRow_" + upper).bottom();
    };
    // network and controlEdges are neighbours on either side of a group border, as are
    // selectToCopy and privacy; general and macs lie within one group.
    EXPECT_GT(gap("network", "controlEdges"), gap("general", "macs"));
    EXPECT_GT(gap("selectToCopy", "privacy"), gap("general", "macs"));
    EXPECT_EQ(harness.geometry("settingsSidebar").width(), 240);

    // A pane that does not exist leaves no row; without General the first listed pane is selected.
    load({"macs", "network", "privacy"});
    EXPECT_EQ(rows(), (QStringList{"macs", "network", "privacy"}));
    EXPECT_EQ(selection(), "macs");
}

TEST_F(SettingsRoot, AClickOnARowSelectsItAndOneBelowTheRowsKeepsTheSelection) {
    load();
    harness.click("sidebarRow_sharing");
    EXPECT_EQ(selection(), "sharing");
    EXPECT_EQ(header(), "Sharing");
    EXPECT_EQ(shownPane(), "sharing") << "the pane is built afresh for the new selection";
    // The last row marks where the list ends. A point 60 below it is still in the sidebar's column
    // but on no row.
    const QRectF last = harness.geometry("sidebarRow_about");
    harness.click(QPointF(last.center().x(), last.bottom() + 60));
    EXPECT_EQ(selection(), "sharing");
    EXPECT_EQ(shownPane(), "sharing");
}

TEST_F(SettingsRoot, TheTargetTabIsTakenOnAppearingAndAtOnceWhileShown) {
    // Requested before the view exists, so the view has to pick it up when it appears.
    pairing->setSettingsTargetTab(SettingsTab::privacy);
    load();
    EXPECT_EQ(selection(), "privacy");
    EXPECT_EQ(header(), "Privacy & Security");
    EXPECT_EQ(pairing->settingsTargetTab(), std::nullopt) << "each request is honoured once";

    pairing->setSettingsTargetTab(SettingsTab::macs);
    // There is no wait between the request and this check: the selection must follow within the
    // call itself.
    EXPECT_EQ(selection(), "macs");
    EXPECT_EQ(shownPane(), "macs");
    EXPECT_EQ(pairing->settingsTargetTab(), std::nullopt);

    // A pane that is not listed is consumed all the same and changes nothing.
    load({"macs", "privacy"});
    // The reloaded view starts at macs, its first listed pane. Clearing the request even though
    // nothing matches keeps it from taking effect at some later time.
    pairing->setSettingsTargetTab(SettingsTab::wakeSleep);
    EXPECT_EQ(selection(), "macs");
    EXPECT_EQ(pairing->settingsTargetTab(), std::nullopt);
}

TEST_F(SettingsRoot, OnlyPanesWithStoredSettingsOfferTheResetAndItRemovesTheirKeys) {
    load();
    for (const QString& tab : everyTab) {
        SCOPED_TRACE(tab.toStdString());
        harness.click("sidebarRow_" + tab);
        // These are the tabs whose key list in SettingsResetPlan is empty. The about pane has one
        // key and so does offer the reset.
        const bool none = tab == "macs" || tab == "lockLogin" || tab == "network";
        EXPECT_EQ(resetShown(), !none);
    }

    test.defaults->set(SettingsKey::skipSecretClipboardItems, false);
    // Stored next to the privacy key to show that the Privacy reset leaves it alone; the General
    // reset further down then removes it.
    test.defaults->set(SettingsKey::appearance, "dark");
    harness.click("sidebarRow_privacy");
    harness.click("resetToDefaults");
    EXPECT_FALSE(test.defaults->persistentValues().count(SettingsKey::skipSecretClipboardItems));
    EXPECT_TRUE(test.defaults->persistentValues().count(SettingsKey::appearance)) << "another pane's key";
    EXPECT_TRUE(posted.empty());

    // Moves the mode away from system first, so that finding system after the reset shows the
    // setting was applied again.
    appearance.applySetting("dark");
    harness.click("sidebarRow_general");
    harness.click("resetToDefaults");
    EXPECT_FALSE(test.defaults->persistentValues().count(SettingsKey::appearance));
    EXPECT_EQ(appearance.mode(), Appearance::Mode::system) << "the appearance applied again";
    // One name in all, because the Privacy reset before it posted nothing.
    EXPECT_EQ(posted, std::vector<std::string>{"app.ferrovel.resetMenuBarIcon"});
}

namespace {

// Loads SettingsRootView without a panes map from the test, so it shows the panes the view itself
// provides in place of the fixture ones.
class MacsPaneView : public SettingsRoot {
protected:
    void loadWindow(QSize size) {
        ASSERT_TRUE(harness.loadComponent("SettingsRootView",
                                          {{"pairing", QVariant::fromValue<QObject*>(pairing.get())}}, size))
            << harness.errors().toStdString();
        ASSERT_TRUE(harness.waitForFrame());
    }
    // Writes the picture beside the test program under a fixed name, replacing that of an earlier
    // run. Only the saving is checked; the picture is not compared with anything.
    void savePicture(const QString& name) {
        const QImage image = harness.grab();
        EXPECT_TRUE(image.save(QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(name)));
    }
};

}  // namespace

TEST_F(MacsPaneView, TheWindowsOwnPanesOpenOnGeneralAndMacsHasTheSectionsChoices) {
    loadWindow(QSize(820, 560));
    EXPECT_EQ(rows(), (QStringList{"general", "macs", "wakeSleep", "lockLogin", "network", "controlEdges",
                                   "sharing", "selectToCopy", "privacy", "about"}));
    EXPECT_EQ(selection(), "general");
    harness.click("sidebarRow_macs");
    EXPECT_EQ(selection(), "macs");
    EXPECT_FALSE(resetShown());
    QObject* pane = harness.find("settingsPane")->property("item").value<QObject*>();
    ASSERT_TRUE(pane);
    // Compared by address: the pane must hold the same model as the window, not one of its own.
    EXPECT_EQ(pane->property("pairing").value<QObject*>(), pairing.get());
    const QVariantMap inputs = pane->property("section").value<QObject*>()->property("inputs").toMap();
    EXPECT_EQ(inputs["contentInset"].toDouble(), 0);
    EXPECT_FALSE(inputs["showsFingerprint"].toBool());
    EXPECT_TRUE(inputs["confirmsUnpair"].toBool());
    EXPECT_FALSE(inputs["collapsibleAvailable"].toBool());
    EXPECT_TRUE(inputs["opensPermissionSettings"].toBool());
    // The section is told to use no inset, so the 20 between the detail area and the editor is
    // margin from outside the section.
    EXPECT_EQ(harness.geometry("macsArrangementEditor").left() - harness.geometry("settingsDetail").left(),
              20);
    savePicture("settings-macs-light.png");
    appearance.setMode(Appearance::Mode::dark);
    // The new colours need a drawn frame; grabbing at once could still give the light picture.
    ASSERT_TRUE(harness.waitForFrame());
    savePicture("settings-macs-dark.png");
}

TEST_F(MacsPaneView, OnAShortWindowThePageScrollsAndTheEditorKeepsItsHeight) {
    // Set before loading, so the window opens on Macs with no click needed.
    pairing->setSettingsTargetTab(SettingsTab::macs);
    loadWindow(QSize(820, 400));
    QQuickItem* scroller = harness.item("macsPaneScroller");
    ASSERT_TRUE(scroller);
    // Even with a window only 400 high the editor keeps at least 300, so it is the page that must
    // give way by scrolling.
    EXPECT_GE(harness.geometry("macsArrangementEditor").height(), 300);
    const qreal contentHeight = scroller->property("contentHeight").toReal();
    EXPECT_GT(contentHeight, scroller->height());
    EXPECT_GT(harness.geometry("macsPairingSection").bottom(), harness.geometry(scroller).bottom())
        << "the list starts below the fold";
    // Measured before contentY is changed below, since scrolling moves the editor away from the
    // top.
    EXPECT_EQ(harness.geometry("macsArrangementEditor").top() - harness.geometry(scroller).top(), 18);
    // The furthest the page can scroll: content 700 high in a scroller of 400 would give 300,
    // which puts the end of the content at the lower edge.
    scroller->setProperty("contentY", contentHeight - scroller->height());
    ASSERT_TRUE(harness.waitForFrame());
    EXPECT_LE(harness.geometry("macsPairingSection").bottom(), harness.geometry(scroller).bottom());
    savePicture("settings-macs-short.png");
}

TEST_F(MacsPaneView, TheSharingPaneHoldsTheModelsQuickShareController) {
    loadWindow(QSize(820, 560));
    harness.click("sidebarRow_sharing");
    EXPECT_EQ(selection(), "sharing");
    QObject* pane = harness.find("settingsPane")->property("item").value<QObject*>();
    ASSERT_TRUE(pane);
    // Without this, a null controller on both sides would pass the comparison below.
    ASSERT_TRUE(pairing->quickShareObject());
    EXPECT_EQ(pane->property("quickShare").value<QObject*>(), pairing->quickShareObject());
}

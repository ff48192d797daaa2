// The Copy on Select pane drawn offscreen inside the Settings window: its texts, the defaults it
// shows with nothing stored, the detection level it shows for what is stored, and its controls
// greyed out while copy on select is off.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QStringList>

#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/SettingsWindow/GeneralPaneModel.h"
#include "FerrovelApp/SettingsWindow/SettingsReset.h"
#include "FerrovelApp/tests/SettingsPaneView.h"
#include "FerrovelApp/tests/ViewTestSupport.h"

namespace ferrovel {
namespace selecttocopypane {
namespace {

using platform::DefaultsValue;

// Drives the real pane by item name: a test prepares the defaults store, load() opens the pane
// through its sidebar row, and the checks read item properties or click. Data goes both ways
// through that one store, since a click must write to it and a change made to it must reach the
// open pane. Stored values are compared directly after a click, while changes on screen are waited
// for with eventually where the pane has to react.
const char* const segments[] = {"segment_precise", "segment_balanced", "segment_aggressive"};

class SelectToCopyPaneView : public ::testing::Test, protected viewtest::SettingsPaneView {
protected:
    // Connects the store and installs the reset and general models in the engine before any test
    // opens the pane. Reset gets a callback that does nothing. Defaults are not registered here,
    // because one test needs the pane without them.
    SelectToCopyPaneView() {
        harness.useDefaults(defaults);
        SettingsReset::install(harness.engine(), [](const std::string&) {});
        GeneralPaneModel::install(harness.engine(), {});
    }
    // Tests call this again after changing the store to check the pane as freshly opened.
    void load() { openPane("sidebarRow_selectToCopy", QSize(820, 700)); }
    // The segment shown as chosen; empty when none is.
    QString chosenSegment() const {
        // Names are appended, not returned at the first match. If two segments were checked at
        // once, the joined text would equal no expected name and the test would fail.
        QString chosen;
        for (const char* segment : segments)
            if (property(segment, "checked").toBool())
                chosen += segment;
        return chosen;
    }
    bool enabled(const char* item) const { return property(item, "enabled").toBool(); }

    // Each test gets its own store, so nothing stored by one is seen by another.
    platform::InMemoryDefaultsStore defaults;
};

TEST_F(SelectToCopyPaneView, TheSidebarListsThePaneWithItsRowsAndCaptions) {
    SettingsDefaults::registerInto(defaults);
    load();
    EXPECT_EQ(harness.rootObject()->property("selection").toString(), "selectToCopy");
    EXPECT_EQ(property("settingsHeaderTitle", "text").toString(), "Copy on Select");
    EXPECT_TRUE(harness.item("resetToDefaults")->isVisible());
    // Positions are compared, not row indexes: the row must lie wholly above Privacy and start
    // below the top of Sharing.
    const QRectF sharing = harness.geometry("sidebarRow_sharing");
    const QRectF row = harness.geometry("sidebarRow_selectToCopy");
    EXPECT_GT(row.top(), sharing.top()) << "listed after Sharing";
    EXPECT_LT(row.bottom(), harness.geometry("sidebarRow_privacy").top());

    // Expected rows in display order; the loop after the text checks relies on that order to
    // compare each row with the one before it.
    const struct {
        const char* row;
        QString title;
        QString caption;
    } rows[] = {
        {"selectToCopyEnabledRow", "Copy on select", "Automatically copy text when you select it."},
        {"selectToCopySkipWhenEditingRow", "Skip editable text",
         "Selecting text you can edit — a note, an email draft, a message box — leaves your clipboard "
         "alone."},
        {"selectToCopyAccuracyRow", "Detection",
         "Only affects apps that hide their selection. Precise never copies from them. Balanced adds a drag "
         "or "
         "Shift-click, plus double-click and Shift-arrow on read-only content, and double-click in apps like "
         "Discord that hide everything. Eager adds those everywhere, which may over-copy. On Linux every "
         "level "
         "behaves like Precise."},
        {"selectToCopyShowHUDRow", "Show copied flash", "Briefly show Copied after an auto-copy."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row);
        EXPECT_EQ(rowText(r.row, "rowTitle"), r.title);
        EXPECT_EQ(rowText(r.row, "rowCaption"), r.caption);
    }
    // Top to bottom in that order.
    for (size_t i = 1; i < std::size(rows); ++i)
        EXPECT_LT(harness.geometry(rows[i - 1].row).top(), harness.geometry(rows[i].row).top())
            << rows[i].row;
    // Searched for inside this pane's section, not in the whole window, and asserted because the
    // checks below dereference it.
    QQuickItem* footer = viewtest::descendant(harness.item("selectToCopySection"), "sectionFooter");
    ASSERT_TRUE(footer);
    EXPECT_TRUE(footer->isVisible());
    EXPECT_EQ(footer->property("text").toString(),
              "When an app reports its selected text, every selection gesture copies regardless of the level "
              "above.");
    EXPECT_GT(harness.geometry(footer).top(), harness.geometry("selectToCopyShowHUDRow").bottom());
    // These are display labels, not stored values: the third segment reads Eager but stores
    // "aggressive".
    const QStringList labels = {rowText("segment_precise", "segmentLabel"),
                                rowText("segment_balanced", "segmentLabel"),
                                rowText("segment_aggressive", "segmentLabel")};
    EXPECT_EQ(labels, (QStringList{"Precise", "Balanced", "Eager"}));
    savePicture("settings-select-to-copy-light.png");
    // The mode is switched with the pane open, so the second picture shows the same pane in dark
    // colours.
    appearance.setMode(Appearance::Mode::dark);
    savePicture("settings-select-to-copy-dark.png");
}

TEST_F(SelectToCopyPaneView, NothingStoredShowsEveryDefaultWithOrWithoutRegistration) {
    // The unregistered pass has to come first: both passes share one store, and registration is
    // not undone between them. The same switches and the same balanced segment must appear either
    // way.
    for (const bool registered : {false, true}) {
        SCOPED_TRACE(registered ? "registered defaults" : "the pane's own fallbacks");
        if (registered)
            SettingsDefaults::registerInto(defaults);
        load();
        EXPECT_TRUE(property("selectToCopyEnabledSwitch", "checked").toBool());
        EXPECT_TRUE(property("selectToCopySkipWhenEditingSwitch", "checked").toBool());
        EXPECT_TRUE(property("selectToCopyShowHUDSwitch", "checked").toBool());
        EXPECT_EQ(chosenSegment(), "segment_balanced");
        for (const char* control :
             {"selectToCopySkipWhenEditingSwitch", "accuracyPicker", "selectToCopyShowHUDSwitch"})
            EXPECT_TRUE(enabled(control)) << control;
        // Looks only at values actually stored. Registered defaults do not count there, so the
        // check holds in the second pass too, and it would catch a control that writes its initial
        // state back on opening.
        for (const char* key : {SettingsKey::selectToCopyEnabled, SettingsKey::selectToCopyShowHUD,
                                SettingsKey::selectToCopyAccuracy, SettingsKey::selectToCopySkipWhenEditing})
            EXPECT_FALSE(defaults.persistentValues().count(key)) << "showing stores nothing: " << key;
    }
}

TEST_F(SelectToCopyPaneView, TheStoredLevelChoosesItsSegmentAndAnUnknownOneNone) {
    SettingsDefaults::registerInto(defaults);
    // Unknown text chooses no segment instead of falling back to balanced. "Eager" is such a case,
    // being the label and not the raw value. Balanced comes last, so it must be chosen again after
    // a level that showed none.
    const struct {
        const char* stored;
        QString chosen;
    } cases[] = {{"precise", "segment_precise"},
                 {"aggressive", "segment_aggressive"},
                 {"Eager", ""},
                 {"", ""},
                 {"balanced", "segment_balanced"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        defaults.set(SettingsKey::selectToCopyAccuracy, c.stored);
        load();
        EXPECT_EQ(chosenSegment(), c.chosen);
    }
    // A value of the wrong type is treated like unknown text, not like a missing value, which
    // would show balanced.
    defaults.set(SettingsKey::selectToCopyAccuracy, int64_t{3});
    load();
    EXPECT_EQ(chosenSegment(), "") << "a number";

    // Starts with no segment chosen, so a click must be able to replace a value the pane does not
    // recognise.
    harness.click("segment_aggressive");
    EXPECT_EQ(defaults.stringForKey(SettingsKey::selectToCopyAccuracy), "aggressive")
        << "stored as its raw value";
    // The store is read straight after the click, but the segment is waited for, as the pane may
    // take a moment to show the new value.
    EXPECT_TRUE(eventually([&] { return chosenSegment() == "segment_aggressive"; }));
    harness.click("segment_precise");
    EXPECT_EQ(defaults.stringForKey(SettingsKey::selectToCopyAccuracy), "precise");
}

TEST_F(SelectToCopyPaneView, TurningItOffGreysTheOtherThreeAndKeepsTheirValues) {
    SettingsDefaults::registerInto(defaults);
    load();
    // Moves this switch away from its default, on, so that later checks can tell a kept value from
    // one put back to its default.
    harness.click("selectToCopyShowHUDSwitch");
    EXPECT_EQ(defaults.object(SettingsKey::selectToCopyShowHUD), DefaultsValue(false));

    harness.click("selectToCopyEnabledSwitch");
    EXPECT_EQ(defaults.object(SettingsKey::selectToCopyEnabled), DefaultsValue(false));
    const char* const greyed[] = {"selectToCopySkipWhenEditingSwitch", "accuracyPicker",
                                  "selectToCopyShowHUDSwitch"};
    // One wait on the picker covers the change; the loop then expects all three controls to be
    // disabled already.
    EXPECT_TRUE(eventually([&] { return !enabled("accuracyPicker"); }));
    for (const char* control : greyed) {
        EXPECT_FALSE(enabled(control)) << control;
        // Being disabled is not enough: each control must also look dimmed.
        EXPECT_LT(property(control, "opacity").toDouble(), 1) << control;
    }
    // The main switch has to stay usable, or the feature could not be turned back on from here.
    EXPECT_TRUE(enabled("selectToCopyEnabledSwitch"));
    // Clicks on the greyed controls change nothing.
    harness.click("selectToCopySkipWhenEditingSwitch");
    // Precise differs from the balanced level being shown, so a click that got through would store
    // a new value.
    harness.click("segment_precise");
    harness.click("selectToCopyShowHUDSwitch");
    // Neither key has been stored in this test, so any entry would come from a click on a disabled
    // control. The flash setting is already stored as false, and a click that got through would
    // turn it to true.
    EXPECT_FALSE(defaults.persistentValues().count(SettingsKey::selectToCopySkipWhenEditing));
    EXPECT_FALSE(defaults.persistentValues().count(SettingsKey::selectToCopyAccuracy));
    EXPECT_EQ(defaults.object(SettingsKey::selectToCopyShowHUD), DefaultsValue(false));
    savePicture("settings-select-to-copy-off.png");

    // Stored elsewhere (another Mac, a reset): the pane follows.
    defaults.set(SettingsKey::selectToCopyEnabled, true);
    // Nothing was clicked or reopened: the pane has to notice the write to the store by itself.
    EXPECT_TRUE(eventually([&] { return enabled("accuracyPicker"); }));
    EXPECT_TRUE(enabled("selectToCopySkipWhenEditingSwitch"));
    // The flash switch is still off, so turning the feature off and on again kept the user's
    // choice.
    EXPECT_FALSE(property("selectToCopyShowHUDSwitch", "checked").toBool());
}

}  // namespace
}  // namespace selecttocopypane
}  // namespace ferrovel

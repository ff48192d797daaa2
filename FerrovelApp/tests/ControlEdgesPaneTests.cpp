// The Control & Edges pane: the sensitivity, percentage and taken-hotkey rules, the edge settings
// applied after each stored hotkey change, and the pane drawn offscreen inside the Settings window,
// with the settings sync coordinator watching a slider.
#include <gtest/gtest.h>

#include <set>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QTest>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/Settings/SettingsSyncCoordinator.h"
#include "FerrovelApp/SettingsWindow/ControlEdgesPaneModel.h"
#include "FerrovelApp/SettingsWindow/GeneralPaneModel.h"
#include "FerrovelApp/SettingsWindow/HotkeyRecorderModel.h"
#include "FerrovelApp/SettingsWindow/SettingsReset.h"
#include "FerrovelApp/tests/SettingsPaneView.h"
#include "FerrovelApp/tests/ViewTestSupport.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::ms;
using platform::DefaultsValue;
using viewtest::contrastRatio;
using viewtest::descendant;
using viewtest::descendants;

HotkeyCombo combo(int64_t modifiers, const char* key) {
    return HotkeyCombo{HotkeyCombo::Modifiers(modifiers), key};
}

TEST(ControlEdgesRules, StoredThresholdsShowTheNearestSensitivity) {
    const struct {
        double stored;
        EdgeSensitivity shown;
    } cases[] = {
        {-0.1, EdgeSensitivity::light}, {0, EdgeSensitivity::light},     {0.06, EdgeSensitivity::light},
        {0.1, EdgeSensitivity::medium}, {0.12, EdgeSensitivity::medium}, {0.185, EdgeSensitivity::medium},
        {0.2, EdgeSensitivity::firm},   {0.25, EdgeSensitivity::firm},   {0.4, EdgeSensitivity::firm}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(sensitivityFor(c.stored), c.shown);
    }
    const struct {
        EdgeSensitivity sensitivity;
        const char* raw;
        double stored;
    } written[] = {{EdgeSensitivity::light, "light", 0.0},
                   {EdgeSensitivity::medium, "medium", 0.12},
                   {EdgeSensitivity::firm, "firm", 0.25}};
    for (const auto& c : written) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(rawValue(c.sensitivity), c.raw);
        EXPECT_EQ(EdgeSensitivityFromRaw(c.raw), c.sensitivity);
        EXPECT_EQ(threshold(c.sensitivity), c.stored);
        EXPECT_EQ(sensitivityFor(c.stored), c.sensitivity) << "a written case reads back as itself";
    }
    EXPECT_EQ(EdgeSensitivityFromRaw("Firm"), std::nullopt);
}

TEST(ControlEdgesRules, PercentagesRoundHalvesAwayFromZeroAndSlidersStoreWholeSteps) {
    const struct {
        double factor;
        const char* shown;
    } cases[] = {{0.3, "30"},  {0.5, "50"},    {1.0, "100"},
                 {1.1, "110"}, {0.125, "13"},  {1.005, "100"},  // 100.4999… in binary
                 {1.5, "150"}, {-0.125, "-13"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.factor);
        EXPECT_EQ(percentText(c.factor), c.shown);
    }
    platform::InMemoryDefaultsStore defaults;
    const ControlEdgesPaneModel model(defaults, nullptr);
    EXPECT_EQ(model.trackpadCaption(1.0),
              "How fast the cursor moves from the touchpad. Lower it if it feels too fast. 100%.");
    EXPECT_EQ(model.scrollCaption(1.1),
              "How far the remote computer scrolls. Applies on the computer being controlled. 110%.");

    for (int k = 0; k <= 24; ++k) {
        const double slid = 0.3 + 0.05 * k;
        const double expected = (30 + 5 * k) / 100.0;
        EXPECT_EQ(snappedSensitivity(slid), expected) << k;
    }
    EXPECT_EQ(snappedSensitivity(1.0249), 1.0);
    EXPECT_EQ(snappedSensitivity(1.0251), 1.05);
}

class ControlEdgesModel : public ::testing::Test {
protected:
    ControlEdgesModel() { SettingsDefaults::registerInto(defaults); }
    platform::InMemoryDefaultsStore defaults;
    int applied = 0;
};

TEST_F(ControlEdgesModel, EachRowIsRefusedTheOtherTwoRowsCombinations) {
    const HotkeyCombo ret = HotkeyCombo::defaultReturnPanic();
    const HotkeyCombo jump = HotkeyCombo::defaultJump();
    const HotkeyCombo lock = HotkeyCombo::defaultLock();
    EXPECT_EQ(ret, combo(16, "\\"));
    const struct {
        const char* what;
        std::optional<std::string> storedLock;
        ShortcutRow row;
        std::vector<HotkeyCombo> taken;
    } cases[] = {
        {"defaults, Return", std::nullopt, ShortcutRow::returnControl, {jump, lock}},
        {"defaults, Jump", std::nullopt, ShortcutRow::jump, {ret, lock}},
        {"defaults, Lock", std::nullopt, ShortcutRow::lock, {ret, jump}},
        {"corrupt Lock, Return", "garbage", ShortcutRow::returnControl, {jump, lock}},
        {"corrupt Lock, Jump", "16|", ShortcutRow::jump, {ret, lock}},
        {"corrupt Lock, Lock", "x|k", ShortcutRow::lock, {ret, jump}},
        {"a recorded Lock", "9|k", ShortcutRow::returnControl, {jump, combo(9, "k")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.storedLock)
            defaults.set(SettingsKey::lockHotkey, *c.storedLock);
        else
            defaults.remove(SettingsKey::lockHotkey);
        const ControlEdgesPaneModel model(defaults, nullptr);
        EXPECT_EQ(model.takenCombos(c.row), c.taken);
    }
}

TEST_F(ControlEdgesModel, EveryStoredHotkeyChangeAppliesTheEdgeSettingsOnce) {
    defaults.set(SettingsKey::jumpHotkey, "9|k");
    ControlEdgesPaneModel model(defaults, [this] { ++applied; });
    EXPECT_EQ(applied, 0) << "opening the pane applies nothing";

    // A recorder over the Return row refuses the Jump row's combination and takes a free one.
    HotkeyRecorderModel returnRecorder;
    returnRecorder.setComboEncoded(QString::fromStdString(HotkeyCombo::defaultReturnPanic().encoded()));
    returnRecorder.setTakenCombos(model.takenCombos(ShortcutRow::returnControl));
    QObject::connect(&returnRecorder, &HotkeyRecorderModel::edited, [this](const QString& encoded) {
        defaults.set(SettingsKey::controlHotkey, encoded.toStdString());
    });
    returnRecorder.start();
    returnRecorder.handleKeyDown(combo(9, "k"), false);
    EXPECT_EQ(returnRecorder.rejection(), RecordingField::Rejection::inUse);
    EXPECT_EQ(applied, 0);
    returnRecorder.handleKeyDown(combo(9, "r"), false);
    EXPECT_EQ(defaults.stringForKey(SettingsKey::controlHotkey), "9|r");
    EXPECT_EQ(applied, 1);

    // The Jump row may keep its own combination.
    HotkeyRecorderModel jumpRecorder;
    jumpRecorder.setTakenCombos(model.takenCombos(ShortcutRow::jump));
    jumpRecorder.start();
    jumpRecorder.handleKeyDown(combo(9, "k"), false);
    EXPECT_EQ(jumpRecorder.rejection(), std::nullopt);
    EXPECT_FALSE(jumpRecorder.recording());

    defaults.set(SettingsKey::lockHotkey, "4|l");
    defaults.remove(SettingsKey::jumpHotkey);
    EXPECT_EQ(applied, 3);
    defaults.set(SettingsKey::lockHotkey, "4|l");  // the same text again is no change
    defaults.set(SettingsKey::edgePeek, false);    // nor is another setting
    EXPECT_EQ(applied, 3);
}

// The pane in the Settings window over the registered defaults.
class ControlEdgesPaneView : public ::testing::Test, protected viewtest::SettingsPaneView {
protected:
    ControlEdgesPaneView() {
        SettingsDefaults::registerInto(*defaults);
        harness.useDefaults(*defaults);
        SettingsReset::install(harness.engine(), [](const std::string&) {});
        GeneralPaneModel::install(harness.engine(), {});
        ControlEdgesPaneModel::install(
            harness.engine(), [this](QObject*) { ++applied; },
            [this](QObject*, const HotkeyCombo& combo) { return heldElsewhere.count(combo.encoded()) > 0; });
    }
    void load(QSize size = QSize(820, 1000)) { openPane("sidebarRow_controlEdges", size); }
    QStringList glyphs(const char* recorder) const {
        QQuickItem* view = harness.item(recorder);
        return view->property("recorder").value<HotkeyRecorderModel*>()->glyphs();
    }
    // Drags a slider's handle from its lower end to its upper end in `steps` moves.
    void drag(const char* slider, int steps) {
        const QRectF box = harness.geometry(slider);
        const double y = box.center().y();
        harness.press(QPointF(box.left() + 2, y));
        for (int i = 1; i <= steps; ++i)
            harness.hover(QPointF(box.left() + 2 + (box.width() - 4) * i / steps, y));
        harness.release(QPointF(box.right() - 2, y));
    }

    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<platform::InMemoryDefaultsStore> defaults =
        std::make_shared<platform::InMemoryDefaultsStore>();
    int applied = 0;
    std::set<std::string> heldElsewhere;
};

TEST_F(ControlEdgesPaneView, TheRegisteredDefaultsAsTheUserFirstSeesThem) {
    load();
    const QStringList texts = harness.visibleTexts();
    for (const char* header : {"Shortcuts", "Edges", "Pointer arrival", "Pointer"})
        EXPECT_TRUE(texts.contains(header)) << header;
    const struct {
        const char* row;
        const char* title;
        const char* caption;
    } rows[] = {
        {"returnHotkeyRow", "Return hotkey",
         "Instantly brings control back to this computer. Works from any computer."},
        {"jumpHotkeyRow", "Jump hotkey", "Opens the Jump to… switcher from any computer."},
        {"lockHotkeyRow", "Lock pointer hotkey",
         "Keeps the pointer on the computer it is on. Press again to unlock."},
        {"pushThroughFrictionRow", "Push-through friction",
         "A deliberate push crosses; an accidental brush doesn't."},
        {"edgeSensitivityRow", "Edge sensitivity", "How firmly you push a screen edge to cross."},
        {"easyEdgeCrossingRow", "Easy edge crossing",
         "Use the whole edge when it leads to another computer. The pointer enters at the nearest shared "
         "point."},
        {"edgePeekRow", "Edge peek", "The far computer's edge glows as your pointer approaches."},
        {"arrivalRippleRow", "Ripple where the pointer lands",
         "A ring marks the spot, so a jump doesn't leave you hunting for the cursor."},
        {"arrivalNoticeRow", "Name the computer you came from",
         "A tab at the top of the screen says which computer handed the pointer over. Jumps only — crossing "
         "an edge already says it."},
        {"pointerDeviceRow", "Pointer device",
         "Match the cursor feel to your device. Auto follows the touchpad; pick Mouse if you mostly use a "
         "mouse."},
        {"trackpadSensitivityRow", "Touchpad sensitivity",
         "How fast the cursor moves from the touchpad. Lower it if it feels too fast. 100%."},
        {"scrollSensitivityRow", "Scroll sensitivity",
         "How far the remote computer scrolls. Applies on the computer being controlled. 110%."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.row);
        EXPECT_EQ(rowText(row.row, "rowTitle"), QString::fromUtf8(row.title));
        EXPECT_EQ(rowText(row.row, "rowCaption"), QString::fromUtf8(row.caption));
    }
    EXPECT_EQ(glyphs("returnHotkeyRecorder"), (QStringList{"Super", "\\"}));
    EXPECT_EQ(glyphs("jumpHotkeyRecorder"), (QStringList{"Super", "J"}));
    EXPECT_EQ(glyphs("lockHotkeyRecorder"), (QStringList{"Super", "L"}));
    EXPECT_TRUE(property("pushThroughFrictionSwitch", "checked").toBool());
    EXPECT_TRUE(property("segment_medium", "checked").toBool());
    for (const char* name :
         {"easyEdgeCrossingSwitch", "edgePeekSwitch", "arrivalRippleSwitch", "arrivalNoticeSwitch"})
        EXPECT_TRUE(property(name, "checked").toBool()) << name;
    EXPECT_EQ(property("pointerDeviceMenu", "displayText").toString(), "Auto");
    EXPECT_EQ(harness.geometry("trackpadSensitivitySlider").width(), 160);
    EXPECT_EQ(harness.geometry("scrollSensitivitySlider").width(), 160);
    EXPECT_EQ(applied, 0) << "opening the pane applies nothing";
    savePicture("settings-control-light.png");
    appearance.setMode(Appearance::Mode::dark);
    savePicture("settings-control-dark.png");
}

// A combination the desktop keeps for itself is shown as taken on its row; recording another one
// that is free clears the note.
TEST_F(ControlEdgesPaneView, ARowWhoseCombinationAnotherProgramHoldsSaysItIsTaken) {
    heldElsewhere = {HotkeyCombo::defaultJump().encoded()};
    load();
    const QString taken = "Already in use by another program. Record another combination.";
    EXPECT_EQ(rowText("jumpHotkeyRow", "rowCaption"), taken);
    EXPECT_EQ(rowText("returnHotkeyRow", "rowCaption"),
              "Instantly brings control back to this computer. Works from any computer.");
    savePicture("settings-control-hotkey-taken.png");
    defaults->set(SettingsKey::jumpHotkey, "9|k");
    EXPECT_TRUE(eventually([&] {
        return rowText("jumpHotkeyRow", "rowCaption") == "Opens the Jump to… switcher from any computer.";
    }));
    EXPECT_EQ(applied, 1);
}

TEST_F(ControlEdgesPaneView, FrictionGatesThePickerAndSlidersStoreTheirSteps) {
    defaults->set(SettingsKey::pushThroughThreshold, 0.2);
    load();
    EXPECT_TRUE(property("segment_firm", "checked").toBool()) << "0.2 is nearest to firm";
    harness.click("segment_light");
    EXPECT_EQ(defaults->object(SettingsKey::pushThroughThreshold), DefaultsValue(0.0));
    EXPECT_TRUE(eventually([&] { return property("segment_light", "checked").toBool(); }));

    harness.click("pushThroughFrictionSwitch");
    EXPECT_EQ(defaults->object(SettingsKey::pushThroughFriction), DefaultsValue(false));
    EXPECT_TRUE(eventually([&] { return !property("sensitivityPicker", "enabled").toBool(); }));
    EXPECT_TRUE(property("segment_light", "checked").toBool()) << "the selection stays";
    harness.click("segment_firm");
    EXPECT_EQ(defaults->object(SettingsKey::pushThroughThreshold), DefaultsValue(0.0));

    // The trackpad slider at its lower end.
    const QRectF slider = harness.geometry("trackpadSensitivitySlider");
    harness.click(QPointF(slider.left() + 1, slider.center().y()));
    EXPECT_EQ(defaults->object(SettingsKey::pointerTrackpadSensitivity), DefaultsValue(0.3));
    EXPECT_TRUE(
        eventually([&] { return rowText("trackpadSensitivityRow", "rowCaption").endsWith(" 30%."); }));
    drag("scrollSensitivitySlider", 7);
    EXPECT_EQ(defaults->object(SettingsKey::scrollRemoteSensitivity), DefaultsValue(1.5));
    savePicture("settings-control-off.png");
    EXPECT_EQ(applied, 0);
}

TEST_F(ControlEdgesPaneView, TheOpenDeviceMenuKeepsItsMarkedRowLegibleAndStoresThePick) {
    load();
    harness.click("pointerDeviceMenu");
    // The rows of the open menu, and the one marked in it (by the pointer or the keyboard).
    const auto rows = [&] {
        QList<QQuickItem*> texts;
        for (QQuickItem* item : descendants(harness.window()->contentItem()))
            if (item->objectName() == "menuPickerRowText" && item->isVisible())
                texts.append(item);
        return texts;
    };
    const auto marked = [&]() -> QQuickItem* {
        for (QQuickItem* text : rows())
            if (text->parentItem()->property("highlighted").toBool())
                return text;
        return nullptr;
    };
    ASSERT_TRUE(eventually([&] { return rows().size() == 3 && marked(); }));
    for (const char* expected : {"Auto", "Touchpad"}) {
        SCOPED_TRACE(expected);
        ASSERT_TRUE(eventually([&] { return marked() && marked()->property("text") == expected; }));
        QQuickItem* text = marked();
        // The row as drawn: its commonest pixel is what the text stands on.
        ASSERT_TRUE(harness.waitForFrame());
        const QImage picture = harness.grab();
        const QRect row = harness.geometry(text->parentItem()).toRect() & picture.rect();
        std::map<QRgb, int> counts;
        for (int y = row.top(); y <= row.bottom(); ++y)
            for (int x = row.left(); x <= row.right(); ++x)
                ++counts[picture.pixel(x, y)];
        ASSERT_FALSE(counts.empty());
        const QRgb ground = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                                return a.second < b.second;
                            })->first;
        // As legible as the chosen segment of a picker: the marked row once drew white on white.
        EXPECT_GE(contrastRatio(text->property("color").value<QColor>(), QColor(ground)), 3.0);
        harness.key(Qt::Key_Down);
    }
    harness.key(Qt::Key_Up);
    harness.key(Qt::Key_Return);
    EXPECT_EQ(defaults->stringForKey(SettingsKey::pointerInputDevice), "trackpad");
    EXPECT_TRUE(eventually([&] { return property("pointerDeviceMenu", "displayText") == "Touchpad"; }));
}

TEST_F(ControlEdgesPaneView, ARecordedHotkeyIsStoredAndAppliedOnce) {
    load();
    harness.click("returnHotkeyRecorder");
    QQuickItem* recorderView = harness.item("returnHotkeyRecorder");
    auto* recorder = recorderView->property("recorder").value<HotkeyRecorderModel*>();
    ASSERT_TRUE(recorder->recording());
    recorder->handleKeyDown(HotkeyCombo::defaultJump(), false);
    EXPECT_EQ(recorder->rejection(), RecordingField::Rejection::inUse) << "Jump's combination is taken";
    recorder->handleKeyDown(combo(9, "k"), false);
    EXPECT_EQ(defaults->stringForKey(SettingsKey::controlHotkey), "9|k");
    EXPECT_EQ(applied, 1);
    EXPECT_TRUE(eventually([&] { return glyphs("returnHotkeyRecorder") == QStringList({"Shift", "Super", "K"}); }));
    EXPECT_TRUE(harness.item("jumpHotkeyRecorder")
                    ->property("recorder")
                    .value<HotkeyRecorderModel*>()
                    ->takenCombosEncoded()
                    .contains("9|k"));
}

TEST_F(ControlEdgesPaneView, ASliderDraggedThroughTenValuesSendsOneChange) {
    queues.manualClock()->setWallClockMs(5'000);
    const auto coordinator =
        SettingsSyncCoordinator::make(defaults, "mac-a", queues.clock(), queues.mainQueue());
    std::vector<SettingsSyncCoordinator::Effect> effects;
    coordinator->setOnEffect(
        [&](const SettingsSyncCoordinator::Effect& effect) { effects.push_back(effect); });
    coordinator->startObserving();
    load();

    drag("trackpadSensitivitySlider", 10);
    queues.runUntilIdle();
    EXPECT_TRUE(effects.empty()) << "still moving";
    queues.advance(250 * ms);
    ASSERT_EQ(effects.size(), 1u);
    ASSERT_TRUE(effects[0].asBroadcast());
    EXPECT_EQ(defaults->object(SettingsKey::pointerTrackpadSensitivity), DefaultsValue(1.5));
    EXPECT_TRUE(effects[0].asBroadcast()->document.entries.count(SettingsKey::pointerTrackpadSensitivity));
}

}  // namespace
}  // namespace ferrovel

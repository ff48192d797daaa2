/*
 * Loads the transfer section, and then the whole panel, into a view harness and checks what is
 * visible, where it sits and what a click does. Data runs from calls on the transfer center and
 * the pull model into row items, which the tests find by object name; a click on a row's cancel
 * button runs back to the handler set on either. After a model changes, the tests wait for a frame
 * before reading the view.
 */
#include <gtest/gtest.h>
#include <QQuickItem>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/Panel/MenuBarPanelModel.h"
#include "FerrovelApp/Transfers/TransferCenter.h"
#include "FerrovelApp/Transfers/TransferProgressModel.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/Defaults.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::ms;
using State = TransferRow::State;
using Direction = TransferRow::Direction;
// The source directory is compiled in by joining string literals, so the fixtures are found from
// any working directory.
const QString transferFixtures = QStringLiteral(FERROVEL_SOURCE_DIR "/FerrovelApp/tests/fixtures/");

// Every item under `root` named `name`, in tree order.
std::vector<QQuickItem*> named(QQuickItem* root, const QString& name) {
    // Follows childItems, the visual tree, parents before their children. A null root gives an
    // empty list, which part() relies on when its row does not exist.
    std::vector<QQuickItem*> found;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
        if (item->objectName() == name)
            found.push_back(item);
        for (QQuickItem* child : item->childItems())
            walk(child);
    };
    if (root)
        walk(root);
    return found;
}

// An item folded to zero height still reports itself visible, so the height is checked too. Null
// counts as not shown.
bool rowShown(QQuickItem* item) {
    return item && item->isVisible() && item->height() > 0;
}

class TransferRowsViewTest : public ::testing::Test {
protected:
    TransferRowsViewTest() { appearance.setMode(Appearance::Mode::light); }

    // The center may already hold rows when this is called. It is attached only after the load, so
    // the view has to pick up a property that changes later. An ASSERT failing here leaves only
    // this helper, not the calling test.
    void loadSection() {
        ASSERT_TRUE(harness.loadComponent("TransferSectionView", {{"width", 320}}, QSize(320, 400)))
            << harness.errors().toStdString();
        harness.rootObject()->setProperty("transferCenter", QVariant::fromValue<QObject*>(&center));
        ASSERT_TRUE(harness.waitForFrame());
    }
    QQuickItem* rowItem(size_t index) {
        const auto rows = named(harness.rootItem(), "transferRow");
        return index < rows.size() ? rows[index] : nullptr;
    }
    // Null when either the row or the part is missing, so check that the row exists before using
    // the result directly.
    QQuickItem* part(size_t row, const char* name) {
        const auto parts = named(rowItem(row), QString::fromLatin1(name));
        return parts.empty() ? nullptr : parts.front();
    }

    // Declaration order matters: the harness is built from appearance, and the center from queues.
    Appearance appearance{nullptr};
    ViewHarness harness{appearance};
    platform::ManualDispatchQueueFactory queues;
    TransferCenter center{queues.mainQueue(), queues.clock()};
};

TEST_F(TransferRowsViewTest, AnEmptyListTakesNoRoom) {
    loadSection();
    // The implicit height is what the content asks for, whatever size the harness was given.
    EXPECT_EQ(harness.rootItem()->implicitHeight(), 0);
    EXPECT_FALSE(harness.rootItem()->isVisible());
    center.begin({"m-studio", 1}, "Studio", 1, Direction::up, 0);
    ASSERT_TRUE(harness.waitForFrame());
    EXPECT_GT(harness.rootItem()->implicitHeight(), 16) << "the row and the 8-point paddings";
}

TEST_F(TransferRowsViewTest, WhatEachRowShowsFollowsItsState) {
    // Active without a total or rate; active without a total, moving; active with a total; the three ends.
    center.begin({"a", 1}, "idle", 1, Direction::up, 0);
    center.begin({"b", 1}, "moving", 3, Direction::down, 0);
    center.begin({"c", 1}, "counted", 1, Direction::up, 3'000);
    for (const char* key : {"b", "c"})
        center.recordProgress({key, 1}, 0, 0, 0);
    // A rate needs two samples apart in time. The zero counts above are the baseline, and 5,000
    // bytes one second later make the "5.0 kB/s" expected below. The center reads the clock of
    // these queues, so advancing them moves its time.
    queues.advance(1'000 * ms);
    center.recordProgress({"b", 1}, 0, 5'000, 0);
    center.recordProgress({"c", 1}, 0, 1'000, 3'000);
    for (const char* key : {"d", "e", "f"})
        center.begin({key, 1}, key, 1, Direction::down, 10);
    center.finish({"d", 1}, State::done());
    center.finish({"e", 1}, State::canceled());
    center.finish({"f", 1}, State::failed("disk full"));
    loadSection();
    // Rows stand in the order they were begun, so index 5 is "f". Stopping here keeps the part()
    // calls below from dereferencing null.
    ASSERT_NE(rowItem(5), nullptr);

    // "idle": a busy bar, no percent, no byte text, no detail line.
    EXPECT_TRUE(rowShown(part(0, "transferBar")));
    EXPECT_FALSE(part(0, "transferBar")->property("determinate").toBool());
    EXPECT_TRUE(part(0, "transferBarBusy")->isVisible());
    EXPECT_FALSE(part(0, "transferPercent")->isVisible());
    EXPECT_FALSE(rowShown(part(0, "transferDetail")));
    EXPECT_TRUE(rowShown(part(0, "transferCancel")));
    // "moving": the detail line with the rate alone.
    EXPECT_EQ(part(1, "transferTitle")->property("text").toString(), "moving (3 files)");
    EXPECT_TRUE(rowShown(part(1, "transferDetail")));
    EXPECT_FALSE(part(1, "transferBytes")->isVisible());
    EXPECT_EQ(part(1, "transferRate")->property("text").toString(), "5.0 kB/s");
    // "counted": a determinate bar a third full, its percent and its bytes.
    EXPECT_TRUE(part(2, "transferBar")->property("determinate").toBool());
    // 1,000 of 3,000 bytes; half a point of slack allows for rounding in the layout.
    EXPECT_NEAR(part(2, "transferBarFill")->width(), part(2, "transferBar")->width() / 3, 0.5);
    EXPECT_EQ(part(2, "transferPercent")->property("text").toString(), "33%");
    EXPECT_EQ(part(2, "transferBytes")->property("text").toString(), "1.0 kB / 3.0 kB");

    const char* symbols[] = {"checkmark.circle.fill", "slash.circle.fill", "exclamationmark.circle.fill"};
    // Rows 3 to 5 are the done, canceled and failed ones, in the order of `symbols`.
    for (size_t i = 3; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(part(i, "transferBadge")->property("name").toString(), symbols[i - 3]);
        EXPECT_TRUE(part(i, "transferBadge")->isVisible());
        for (const char* gone : {"transferBar", "transferDetail", "transferCancel", "transferPercent"})
            EXPECT_FALSE(part(i, gone)->isVisible()) << gone;
    }
    const QStringList texts = harness.visibleTexts();
    EXPECT_FALSE(texts.contains("disk full")) << "a failure's reason is not shown";

    // Drawn: the done badge's green and the canceled badge's orange reach the picture.
    const QImage picture = harness.grab();
    // Samples the pixel at the middle of a row's badge, found through the harness's geometry.
    const auto colourAt = [&](size_t row) {
        return picture.pixelColor(harness.geometry(part(row, "transferBadge")).center().toPoint());
    };
    // Channels are compared with each other rather than with exact colours, so a change of shade
    // passes. A white or grey background has equal channels, so a badge that was not drawn would
    // fail.
    EXPECT_GT(colourAt(3).green(), colourAt(3).red());
    EXPECT_GT(colourAt(4).red(), colourAt(4).blue());
}

TEST_F(TransferRowsViewTest, CancelReachesTheCentersHandlerWithTheRowsKey) {
    // The largest 64-bit operation number. A JavaScript number cannot hold it exactly, so the key
    // comes back equal only if the view does not pass it through one.
    const PeerOperationKey key{"m-studio", 18'446'744'073'709'551'615ull};
    center.begin(key, "Studio", 1, Direction::up, 0);
    loadSection();
    // The click must also leave the row in place, because the next one aims at the same button.
    harness.click(harness.geometry(part(0, "transferCancel")).center());  // no handler: nothing
    std::vector<PeerOperationKey> asked;
    center.setOnCancel([&](const PeerOperationKey& k) { asked.push_back(k); });
    harness.click(harness.geometry(part(0, "transferCancel")).center());
    // A single entry shows that the click made without a handler was not saved up for it.
    EXPECT_EQ(asked, std::vector<PeerOperationKey>{key});
}

// The panel over its fixture model, with and without transfers and pulls.
TEST(TransferPanelSections, RowsThirteenAndFourteenShowOnlyWithTransfersAndPulls) {
    Appearance appearance(nullptr);
    appearance.setMode(Appearance::Mode::light);
    platform::InMemoryDefaultsStore defaults;
    ViewHarness harness(appearance);
    // Set before the file is loaded, so the panel reads its settings from memory rather than from
    // the machine.
    harness.useDefaults(defaults);
    platform::ManualDispatchQueueFactory queues;
    TransferCenter center(queues.mainQueue(), queues.clock());
    TransferProgressModel pulls(queues.clock());
    std::vector<std::string> cancelledPulls;
    pulls.setCanceller([&](const std::string& id) { cancelledPulls.push_back(id); });
    ASSERT_TRUE(harness.loadFile(transferFixtures + "MenuBarPanelView.qml",
                                 {{"transferCenter", QVariant::fromValue<QObject*>(&center)},
                                  {"clipboardPullProgress", QVariant::fromValue<QObject*>(&pulls)}}))
        << harness.errors().toStdString();
    ASSERT_TRUE(harness.waitForFrame());
    EXPECT_FALSE(rowShown(harness.item("transferSection")));
    EXPECT_FALSE(rowShown(harness.item("clipboardPullSection")));
    // Height of the panel with both sections folded away, the baseline for the growth checked
    // below.
    const qreal bare = harness.item("panelColumn")->height();

    center.begin({"m-studio", 1}, "Studio", 2, Direction::up, 2'000);
    center.begin({"m-air", 4}, "Air", 1, Direction::down, 0);
    pulls.start("7-0", "photo.heic", 4'000);
    ASSERT_TRUE(harness.waitForFrame());
    ASSERT_TRUE(rowShown(harness.item("transferSection")));
    ASSERT_TRUE(rowShown(harness.item("clipboardPullSection")));
    // Both sections use the same object name for their rows, so each search starts at its own
    // section.
    EXPECT_EQ(named(harness.item("transferSection"), "transferRow").size(), 2u);
    EXPECT_EQ(named(harness.item("clipboardPullSection"), "transferRow").size(), 1u);
    EXPECT_GT(harness.item("panelColumn")->height(), bare);
    const QStringList texts = harness.visibleTexts();
    // "Studio" and the pull have totals but no bytes yet, hence "0%"; "Air" has no total and so no
    // percent.
    for (const char* text : {"Studio (2 files)", "Air", "photo.heic", "0%"})
        EXPECT_TRUE(texts.contains(text)) << text << " in " << texts.join("|").toStdString();
    // Row 14 sits below row 13, and both above the navigation.
    EXPECT_LT(harness.geometry("transferSection").bottom(),
              harness.geometry("clipboardPullSection").bottom());
    // One point of slack lets the section touch the navigation at a fractional position.
    EXPECT_LT(harness.geometry("clipboardPullSection").bottom(),
              harness.geometry("primaryNavigation").top() + 1);

    // The pull's cancel strips the prefix and cancels that pull; the row goes.
    const auto pullCancel = named(harness.item("clipboardPullSection"), "transferCancel");
    ASSERT_EQ(pullCancel.size(), 1u);
    harness.click(harness.geometry(pullCancel.front()).center());
    // The canceller gets the pull's own id, without the prefix of its row key.
    EXPECT_EQ(cancelledPulls, std::vector<std::string>{"7-0"});
    ASSERT_TRUE(harness.waitForFrame());
    // The canceller above only notes the id, so it is the model itself that drops the row and
    // folds the section.
    EXPECT_FALSE(rowShown(harness.item("clipboardPullSection")));
}

}  // namespace
}  // namespace ferrovel

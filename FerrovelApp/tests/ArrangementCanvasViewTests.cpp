// The arrangement canvas drawn offscreen: its tiles where the canvas geometry puts them, and the
// drags and keys it reports.
#include <gtest/gtest.h>
#include <QQuickItem>
#include <QSignalSpy>

#include "FerrovelApp/Arrangement/ArrangementCanvasModel.h"
#include "FerrovelApp/Arrangement/ArrangementVariants.h"
#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelCore/tests/ArrangementEditorTestSupport.h"

using namespace arrangement_editor_test;

namespace {

// Mac A's screen beside Mac B's, 3560 points wide together: at 420 × 340 the scale is 0.1. Mac C's
// screen under A's is offline.
std::vector<ArrangementScreenRow> twoMacs() {
    // The two widths make 3560, drawn as 356 of the canvas's 420 points at 0.1. C doubles the
    // height to 2000, yet the width still sets the scale.
    auto a = tile("a1", "A", {0, 0, 1780, 1000});
    a.isLocal = true;
    a.resolution = "1780 × 1000";
    auto b = tile("b1", "B", {1780, 0, 1780, 1000});
    b.resolution = "1780 × 1000";
    return {a, b, offline(tile("c1", "C", {0, 1000, 1780, 1000}))};
}

class CanvasView : public ::testing::Test {
protected:
    CanvasView() { appearance.setMode(Appearance::Mode::light); }

    // `extra` replaces a default of the same name. The frame is awaited so that geometry read
    // after load() is the laid-out one.
    void load(const QVariantMap& extra = {}) {
        QVariantMap properties{{"screens", rowsToVariant(twoMacs())}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            properties.insert(it.key(), it.value());
        ASSERT_TRUE(harness.loadComponent("ArrangementCanvasView", properties, QSize(420, 340)))
            << harness.errors().toStdString();
        ASSERT_TRUE(harness.waitForFrame());
    }
    QRectF tileRect(const std::string& id) const {
        return harness.geometry(QString::fromStdString("tile:" + id));
    }
    // Presses on the tile's centre and moves the pointer by each offset in turn, from the press.
    QPointF pressOn(const std::string& id) {
        // Leaves the button down and returns the press point; the caller then hovers and releases
        // at offsets from it.
        const QPointF start = tileRect(id).center();
        harness.press(start);
        return start;
    }

    // Declared before the harness, which takes a reference to it, so it is made first and
    // destroyed last.
    Appearance appearance{nullptr};
    ViewHarness harness{appearance};
};

TEST_F(CanvasView, DrawsEachTileMarkAndGhostWhereTheGeometryPutsIt) {
    const std::vector<Rect> ghosts = {{1780, 1000, 1780, 1000}};
    // The mark is 0.4 layout points wide, 0.04 points once scaled, which is why the drawn width
    // below comes from the three-point minimum.
    const DeadSeamMark mark{"a1|b1", {1779.8, 0, 0.4, 1000}, "reason", std::nullopt};
    load({{"deadSeams", marksToVariant({mark})}, {"ghostSeats", rectsToVariant(ghosts)}});
    // Worked out from the same rows and canvas size as the view's, so the drawn rectangles are
    // held to the geometry code instead of to typed pixels.
    const auto geometry = ArrangementCanvasGeometry::make(twoMacs(), 420, 340, std::nullopt);
    EXPECT_DOUBLE_EQ(geometry.scale, 0.1);
    for (const auto& row : twoMacs()) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(tileRect(row.id), toQRectF(ArrangementCanvasGeometry::tileRect(geometry.mapped(row.rect))));
    }
    EXPECT_EQ(harness.geometry("ghostSeat0"),
              toQRectF(ArrangementCanvasGeometry::tileRect(geometry.mapped(ghosts[0]))));
    const QRectF drawnMark = harness.geometry("deadSeamMark:a1|b1");
    EXPECT_DOUBLE_EQ(drawnMark.width(), 3) << "a mark is never thinner than 3 points";
    EXPECT_EQ(harness.item("tile:c1")->opacity(), 0.45);
    EXPECT_EQ(harness.item("tile:c1")->property("accessibilityValue").toString(), "Offline");
    EXPECT_EQ(harness.item("tile:b1")->property("accessibilityValue").toString(), "Active");
    // The glyph item must exist and be hidden; the first half also keeps a null item from being
    // dereferenced.
    EXPECT_TRUE(harness.item("builtInGlyph:a1") && !harness.item("builtInGlyph:a1")->isVisible());
    EXPECT_GE(harness.geometry("arrangementCanvasFrame").width(), 420);
}

TEST_F(CanvasView, ReportsADragInLayoutPointsOnceItTravelsTenPoints) {
    load();
    // The spies name each signal by its text signature because the root is reached as a plain
    // object. A signature that doesn't match would leave the count at zero.
    QSignalSpy drags(harness.rootObject(), SIGNAL(dragScreen(QString, QPointF)));
    QSignalSpy ends(harness.rootObject(), SIGNAL(dragEndedScreen(QString)));
    QSignalSpy cancels(harness.rootObject(), SIGNAL(dragCancelledScreen(QString)));
    const QPointF start = pressOn("b1");
    harness.hover(start + QPointF(6, 0));
    EXPECT_EQ(drags.count(), 0) << "under 10 points is no drag";
    // The pointer is now 100 points left of the press, and 100 / 0.1 gives 1000 layout points. The
    // travel counts from the press, so the first ten points are not lost.
    harness.hover(start + QPointF(-100, 0));
    ASSERT_EQ(drags.count(), 1);
    EXPECT_EQ(drags.last()[0].toString(), "b1");
    EXPECT_EQ(drags.last()[1].toPointF(), QPointF(-1000, 0));
    harness.release(start + QPointF(-100, 0));
    EXPECT_EQ(ends.count(), 1);
    EXPECT_EQ(ends.last()[0].toString(), "b1");
    EXPECT_EQ(cancels.count(), 0);

    // A press that never travels far enough ends no drag either.
    harness.press(start);
    harness.release(start + QPointF(3, 3));
    EXPECT_EQ(ends.count(), 1);
}

TEST_F(CanvasView, AnOfflineTileTakesNoPressFocusOrKeyAndKeepsTheArrowCursor) {
    load();
    QSignalSpy drags(harness.rootObject(), SIGNAL(dragScreen(QString, QPointF)));
    QSignalSpy nudges(harness.rootObject(), SIGNAL(nudgeScreen(QString, QPointF)));
    const QPointF start = pressOn("c1");
    // Fifty points is well past the ten that start a drag, so the missing report is due to the
    // tile being offline.
    harness.hover(start + QPointF(-50, 0));
    harness.release(start + QPointF(-50, 0));
    EXPECT_EQ(drags.count(), 0);
    EXPECT_FALSE(harness.item("tile:c1")->hasActiveFocus());
    // Even with focus forced on it from code, the tile must leave the arrow key unanswered.
    harness.item("tile:c1")->forceActiveFocus();
    harness.key(Qt::Key_Up);
    EXPECT_EQ(nudges.count(), 0);

    // B's hand cursor comes first so that the arrow over C is a change made by the view and not
    // the cursor it started with.
    harness.hover(tileRect("b1").center());
    EXPECT_EQ(harness.window()->cursor().shape(), Qt::OpenHandCursor);
    harness.hover(tileRect("c1").center());
    EXPECT_EQ(harness.window()->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(CanvasView, ArrowKeysOnAFocusedTileNudgeItOthersPassOn) {
    // The host stands around the canvas and collects the keys its children leave unaccepted, since
    // Qt Quick passes those up to the parent item. concat builds a new list so that the property
    // is assigned anew.
    const QByteArray host = R"(
        import QtQuick
        import Ferrovel.App
        FocusScope {
            property var passedOn: []
            property alias canvas: canvas
            width: 420; height: 340
            focus: true
            Keys.onPressed: (event) => passedOn = passedOn.concat([event.key])
            ArrangementCanvasView { id: canvas; objectName: "canvas"; anchors.fill: parent }
        })";
    ASSERT_TRUE(harness.loadQml(host, {}, QSize(420, 340))) << harness.errors().toStdString();
    QObject* canvas = harness.find("canvas");
    canvas->setProperty("screens", rowsToVariant(twoMacs()));
    ASSERT_TRUE(harness.waitForFrame());
    QSignalSpy nudges(canvas, SIGNAL(nudgeScreen(QString, QPointF)));
    harness.click(tileRect("b1").center());
    ASSERT_TRUE(harness.item("tile:b1")->hasActiveFocus());
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        QPointF delta;
    };
    // A step is 64 layout points, or 512 with Shift. Meta and Control leave it unchanged, and up
    // is negative y.
    const Case cases[] = {
        {Qt::Key_Up, Qt::ShiftModifier, {0, -512}},
        {Qt::Key_Up, Qt::MetaModifier, {0, -64}},
        {Qt::Key_Left, Qt::NoModifier, {-64, 0}},
        {Qt::Key_Down, Qt::ControlModifier | Qt::ShiftModifier, {0, 512}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        harness.key(c.key, c.modifiers);
        ASSERT_EQ(nudges.count(), 1);
        EXPECT_EQ(nudges.takeFirst()[1].toPointF(), c.delta);
    }
    harness.key(Qt::Key_A);
    EXPECT_EQ(nudges.count(), 0);
    // Only the letter and the modifier keys themselves reached the host, never an arrow.
    QList<int> passed;
    for (const QVariant& key : harness.rootObject()->property("passedOn").toList())
        passed << key.toInt();
    EXPECT_TRUE(passed.contains(Qt::Key_A));
    for (int arrow : {Qt::Key_Up, Qt::Key_Down, Qt::Key_Left, Qt::Key_Right})
        EXPECT_FALSE(passed.contains(arrow)) << arrow;
}

TEST_F(CanvasView, TheDraggedMacsTilesMoveWithTheirCopiesLeftBehind) {
    load();
    const QRectF a = tileRect("a1"), b = tileRect("b1");
    EXPECT_FALSE(harness.item("tileCopy:b1")->isVisible());
    harness.rootObject()->setProperty("draggingScreenID", "b1");
    // The translation is in layout points: at 0.1, (-500, 200) moves the tile by (-50, 20) on the
    // canvas.
    harness.rootObject()->setProperty("dragTranslation", QPointF(-500, 200));
    ASSERT_TRUE(harness.waitForFrame());
    EXPECT_EQ(tileRect("b1"), b.translated(-50, 20));
    EXPECT_EQ(tileRect("a1"), a);
    EXPECT_TRUE(harness.item("tileCopy:b1")->isVisible());
    EXPECT_EQ(harness.geometry("tileCopy:b1"), b);
    EXPECT_FALSE(harness.item("tileCopy:a1")->isVisible());

    // While the drag lasts the fit bounds stay frozen: fewer rows keep the scale.
    auto rows = twoMacs();
    // Without C, and with B 500 wide, the rows span 1780 + 500 = 2280 instead of 3560. A new fit
    // would enlarge the scale, so an unchanged 0.1 shows the bounds are held.
    rows.pop_back();
    rows[1].rect.width = 500;
    harness.rootObject()->setProperty("screens", rowsToVariant(rows));
    auto* layout =
        qobject_cast<ArrangementCanvasModel*>(harness.rootObject()->property("layout").value<QObject*>());
    ASSERT_TRUE(layout);
    EXPECT_DOUBLE_EQ(layout->scale(), 0.1);
    // An empty id ends the drag, and the fit is made again at once, with no frame in between.
    harness.rootObject()->setProperty("draggingScreenID", "");
    EXPECT_GT(layout->scale(), 0.1);
}

}  // namespace

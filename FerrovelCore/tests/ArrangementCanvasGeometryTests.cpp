#include <gtest/gtest.h>

#include <limits>

#include "FerrovelCore/ArrangementEditor/ArrangementCanvasGeometry.h"
#include "FerrovelCore/tests/ArrangementEditorTestSupport.h"
#include "platform/CoreGraphics/InputEvent.h"

using namespace arrangement_editor_test;

TEST(ArrangementCanvasGeometry, FitsTheRowsIntoTheCanvas) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<ArrangementScreenRow> rows;
        double width, height;
        Rect bounds;
        double scale;
    };
    const Case cases[] = {
        {"one screen", {tile("a", "A", {0, 0, 1920, 1080})}, 420, 340, {0, 0, 1920, 1080}, 356.0 / 1920},
        {"the tighter direction decides",
         {tile("a", "A", {-1000, 0, 1000, 2000}), tile("b", "A", {0, 500, 1000, 100})},
         420,
         340,
         {-1000, 0, 2000, 2000},
         276.0 / 2000},
        {"no rows", {}, 420, 340, {0, 0, 0, 0}, 1},
        {"a degenerate row", {tile("a", "A", {10, 10, 0, 500})}, 420, 340, {10, 10, 0, 500}, 1},
        {"a huge arrangement", {tile("a", "A", {0, 0, 1e7, 1e7})}, 420, 340, {0, 0, 1e7, 1e7}, 0.02},
        {"a canvas without size", {tile("a", "A", {0, 0, 1920, 1080})}, nan, 340, {0, 0, 1920, 1080}, 0.02},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto geometry = ArrangementCanvasGeometry::make(c.rows, c.width, c.height, std::nullopt);
        EXPECT_EQ(geometry.fitBounds, c.bounds);
        EXPECT_DOUBLE_EQ(geometry.scale, c.scale);
    }
}

TEST(ArrangementCanvasGeometry, MapsTilesGhostsAndMarksFromTheTopLeftInset) {
    const auto geometry =
        ArrangementCanvasGeometry::make({tile("a", "A", {0, 0, 1920, 1080})}, 420, 340, std::nullopt);
    EXPECT_NEAR(geometry.scale, 0.18542, 1e-5);
    const Rect mapped = geometry.mapped({0, 0, 1920, 1080});
    EXPECT_DOUBLE_EQ(mapped.minX(), 30);
    EXPECT_DOUBLE_EQ(mapped.minY(), 30);
    EXPECT_DOUBLE_EQ(mapped.width, 356);
    EXPECT_DOUBLE_EQ(mapped.height, 200.25);
    const Rect tileRect = ArrangementCanvasGeometry::tileRect(mapped);
    EXPECT_DOUBLE_EQ(tileRect.width, 352);
    EXPECT_DOUBLE_EQ(tileRect.height, 196.25);
    EXPECT_DOUBLE_EQ(tileRect.minX(), 32);
    EXPECT_DOUBLE_EQ(tileRect.minY(), 32);

    // A screen left of the origin moves the anchor: the bounds' corner maps to the inset.
    const ArrangementCanvasGeometry shifted{Rect{-100, -50, 400, 300}, 0.5};
    EXPECT_EQ(shifted.mapped({0, 0, 200, 100}), (Rect{80, 55, 100, 50}));

    // Tiny rects keep one point; edge marks are made at least 3 thick about their centre.
    EXPECT_EQ(ArrangementCanvasGeometry::tileRect({10, 10, 2, 3}), (Rect{10.5, 11, 1, 1}));
    EXPECT_EQ(ArrangementCanvasGeometry::markRect({99.8, 40, 0.4, 60}), (Rect{98.5, 40, 3, 60}));
    EXPECT_EQ(ArrangementCanvasGeometry::markRect({20, 98, 80, 4}), (Rect{20, 98, 80, 4}));
}

TEST(ArrangementCanvasGeometry, TurnsPointerTravelIntoLayoutPoints) {
    const ArrangementCanvasGeometry geometry{Rect{0, 0, 10000, 10000}, 0.1};
    EXPECT_EQ(geometry.dragTranslation({100, -20}), (Point{1000, -200}));
    EXPECT_FALSE(ArrangementCanvasGeometry::beginsDrag({9.9, 0}));
    EXPECT_FALSE(ArrangementCanvasGeometry::beginsDrag({7, 7}));
    EXPECT_TRUE(ArrangementCanvasGeometry::beginsDrag({6, 8}));
}

TEST(ArrangementCanvasGeometry, NudgesOnArrowKeysOnly) {
    using platform::InputEventFlags::command;
    using platform::InputEventFlags::shift;
    const auto online = tile("a", "A", {0, 0, 100, 100});
    struct Case {
        const char* what;
        ArrangementScreenRow row;
        ArrangementCanvasKey key;
        uint64_t flags;
        std::optional<Point> delta;
    };
    const Case cases[] = {
        {"left", online, ArrangementCanvasKey::leftArrow, 0, Point{-64, 0}},
        {"right", online, ArrangementCanvasKey::rightArrow, 0, Point{64, 0}},
        {"down", online, ArrangementCanvasKey::downArrow, 0, Point{0, 64}},
        {"shift up", online, ArrangementCanvasKey::upArrow, shift, Point{0, -512}},
        {"command up", online, ArrangementCanvasKey::upArrow, command, Point{0, -64}},
        {"shift and command left", online, ArrangementCanvasKey::leftArrow, shift | command, Point{-512, 0}},
        {"a letter", online, ArrangementCanvasKey::other, shift, std::nullopt},
        {"an offline tile", offline(online), ArrangementCanvasKey::upArrow, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ArrangementCanvasGeometry::nudgeDelta(c.row, c.key, c.flags), c.delta);
    }
}

TEST(ArrangementCanvasGeometry, ShowsStateByOpacityDotAndAccessibilityValue) {
    struct Case {
        const char* what;
        bool isLocal, isOffline, isPaused, isAsleep;
        double opacity;
        ArrangementDotRole dot;
        std::string value;
    };
    const Case cases[] = {
        {"offline and paused", false, true, true, false, 0.45, ArrangementDotRole::ink3, "Offline"},
        {"offline and asleep", false, true, false, true, 0.45, ArrangementDotRole::ink3, "Offline"},
        {"paused and asleep", false, false, true, true, 0.6, ArrangementDotRole::amber, "Paused"},
        {"asleep", true, false, false, true, 0.7, ArrangementDotRole::amber, "Screen off"},
        {"this Mac", true, false, false, false, 1, ArrangementDotRole::brand, "Active"},
        {"paused peer", false, false, true, false, 0.6, ArrangementDotRole::ink3, "Paused"},
        {"active peer", false, false, false, false, 1, ArrangementDotRole::ink3, "Active"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto row = tile("a", "A", {0, 0, 100, 100});
        row.isLocal = c.isLocal;
        row.isOffline = c.isOffline;
        row.isPaused = c.isPaused;
        row.isDisplayAsleep = c.isAsleep;
        EXPECT_EQ(ArrangementCanvasGeometry::opacity(row), c.opacity);
        EXPECT_EQ(ArrangementCanvasGeometry::dotRole(row), c.dot);
        EXPECT_EQ(ArrangementCanvasGeometry::accessibilityValueKey(row), c.value);
    }
}

TEST(ArrangementCanvasGeometry, ADragCarriesEveryRowOfTheDraggedMacOnly) {
    const std::vector<ArrangementScreenRow> rows = {
        tile("a1", "A", {0, 0, 100, 100}),
        tile("b1", "B", {100, 0, 100, 100}),
        offline(tile("a2", "A", {-100, 0, 100, 100})),
    };
    const auto carried = ArrangementCanvasGeometry::tiles(rows, std::string("a1"), Point{10, -5});
    ASSERT_EQ(carried.size(), 3u);
    EXPECT_EQ(carried[0], (ArrangementCanvasTile{"a1", {10, -5, 100, 100}, true, 1}));
    EXPECT_EQ(carried[1], (ArrangementCanvasTile{"b1", {100, 0, 100, 100}, false, 1}));
    EXPECT_EQ(carried[2], (ArrangementCanvasTile{"a2", {-90, -5, 100, 100}, true, 0.45}));

    for (const std::optional<std::string>& dragging :
         {std::optional<std::string>{}, std::optional<std::string>{"zz"}}) {
        SCOPED_TRACE(dragging.value_or("none"));
        EXPECT_EQ(ArrangementCanvasGeometry::draggedMachine(rows, dragging), std::nullopt);
        for (const auto& t : ArrangementCanvasGeometry::tiles(rows, dragging, Point{10, -5}))
            EXPECT_FALSE(t.isMoved);
    }
}

TEST(ArrangementCanvasGeometry, FreezesTheFitBoundsForTheLengthOfADrag) {
    std::vector<ArrangementScreenRow> rows = {tile("a", "A", {0, 0, 1920, 1080}),
                                              tile("b", "B", {1920, 0, 1920, 1080})};
    auto scaleNow = [&](const ArrangementCanvasFitFreeze& freeze) {
        return ArrangementCanvasGeometry::make(rows, 420, 340, freeze.frozenBounds()).scale;
    };

    // A canvas first shown mid-drag freezes nothing.
    ArrangementCanvasFitFreeze shownMidDrag;
    shownMidDrag.observe(std::string("a"), rows);
    EXPECT_EQ(shownMidDrag.frozenBounds(), std::nullopt);

    ArrangementCanvasFitFreeze freeze;
    freeze.observe(std::nullopt, rows);
    EXPECT_EQ(freeze.frozenBounds(), std::nullopt);
    freeze.observe(std::string("a"), rows);
    EXPECT_EQ(freeze.frozenBounds(), (Rect{0, 0, 3840, 1080}));
    const double frozenScale = scaleNow(freeze);
    rows.pop_back();
    freeze.observe(std::string("a"), rows);
    EXPECT_DOUBLE_EQ(scaleNow(freeze), frozenScale);
    freeze.observe(std::nullopt, rows);
    EXPECT_EQ(freeze.frozenBounds(), std::nullopt);
    EXPECT_DOUBLE_EQ(scaleNow(freeze), 356.0 / 1920);
}

/*
 * Fits layout rectangles into the canvas and turns pointer and key gestures back into layout
 * points. Mapping and drag translation share one pair of values, the fit bounds and the scale
 * derived from them, so a drag must be converted with the geometry the tiles were mapped with.
 * Tiles take the drag's translation in layout points, before any mapping. During a drag the freeze
 * supplies the bounds from which the geometry is made, and it has to observe the drag state before
 * those bounds are read.
 */
#include "FerrovelCore/ArrangementEditor/ArrangementCanvasGeometry.h"

#include <algorithm>
#include <cmath>

#include "FerrovelCore/Arrangement/ArrangementLayout.h"
#include "platform/CoreGraphics/InputEvent.h"

namespace ferrovel {

namespace {

// The rectangle of the given size about the centre of `around`.
Rect centredOn(const Rect& around, double width, double height) {
    const double cx = around.minX() + around.width / 2;
    const double cy = around.minY() + around.height / 2;
    return Rect{cx - width / 2, cy - height / 2, width, height};
}

}  // namespace

ArrangementCanvasGeometry ArrangementCanvasGeometry::make(const std::vector<ArrangementScreenRow>& rows,
                                                          double canvasWidth, double canvasHeight,
                                                          const std::optional<Rect>& frozenBounds) {
    const Rect bounds = frozenBounds ? *frozenBounds : rowsUnion(rows);
    // Only the bounds can be frozen: the canvas size still enters here, so resizing the canvas
    // changes the scale even during a drag.
    return ArrangementCanvasGeometry{bounds, fitScale(bounds, canvasWidth, canvasHeight)};
}

Rect ArrangementCanvasGeometry::rowsUnion(const std::vector<ArrangementScreenRow>& rows) {
    std::vector<Rect> rects;
    rects.reserve(rows.size());
    for (const auto& row : rows)
        rects.push_back(row.rect);
    return ArrangementLayout::boundingUnion(rects).value_or(Rect{});
}

double ArrangementCanvasGeometry::fitScale(const Rect& bounds, double canvasWidth, double canvasHeight) {
    // Keeps zero sides out of the divisions below. Sides that are not a number fail the comparison
    // too and end here.
    if (!(bounds.width > 0 && bounds.height > 0))
        return 1.0;
    // The tighter side decides. Bounds of 3000 by 1000 on a canvas of 664 by 464 give 600 / 3000 =
    // 0.2 and 400 / 1000 = 0.4, so the scale is 0.2.
    const double s = std::min((canvasWidth - margin) / bounds.width, (canvasHeight - margin) / bounds.height);
    // Written as "not at least" so that not a number falls to the floor as well.
    return s >= minimumScale ? s : minimumScale;
}

Rect ArrangementCanvasGeometry::mapped(const Rect& layoutRect) const {
    // Subtracting the bounds' origin puts their top-left corner at the inset even when layout
    // coordinates are negative: with bounds starting at x = -1000 and a scale of 0.2, x = 0 lands
    // at 30 + 200 = 230.
    return Rect{inset + scale * (layoutRect.minX() - fitBounds.minX()),
                inset + scale * (layoutRect.minY() - fitBounds.minY()), scale * layoutRect.width,
                scale * layoutRect.height};
}

Rect ArrangementCanvasGeometry::tileRect(const Rect& mappedRect) {
    // Each tile gives up half the gap on each side, so two tiles whose mapped rectangles touch end
    // up 4 points apart. A mapped width of 3 would become -1 and is held at 1 instead.
    return centredOn(mappedRect, std::max(mappedRect.width - tileGap, 1.0),
                     std::max(mappedRect.height - tileGap, 1.0));
}

Rect ArrangementCanvasGeometry::markRect(const Rect& mappedEdge) {
    // A mark 4 layout points thick is only 0.8 view points at a scale of 0.2, and is widened to 3
    // here.
    return centredOn(mappedEdge, std::max(minimumMarkThickness, mappedEdge.width),
                     std::max(minimumMarkThickness, mappedEdge.height));
}

bool ArrangementCanvasGeometry::beginsDrag(Point displacement) {
    // Straight-line distance, with the threshold itself counting: a displacement of (6, 8) is
    // exactly 10 and begins a drag.
    return std::hypot(displacement.x, displacement.y) >= dragMinimumDistance;
}

Point ArrangementCanvasGeometry::dragTranslation(Point displacement) const {
    // The inverse of the scaling in mapped, without inset or origin because this is a difference:
    // 20 view points at a scale of 0.2 are 100 layout points.
    return Point{displacement.x / scale, displacement.y / scale};
}

std::optional<Point> ArrangementCanvasGeometry::nudgeDelta(const ArrangementScreenRow& tile,
                                                           ArrangementCanvasKey key, uint64_t modifierFlags) {
    if (tile.isOffline)
        return std::nullopt;
    // A bit test, so Shift counts even when other modifiers are held with it.
    const double step = (modifierFlags & platform::InputEventFlags::shift) ? shiftNudgeStep : nudgeStep;
    switch (key) {
        case ArrangementCanvasKey::leftArrow:
            return Point{-step, 0};
        case ArrangementCanvasKey::rightArrow:
            return Point{step, 0};
        case ArrangementCanvasKey::upArrow:
            return Point{0, -step};
        case ArrangementCanvasKey::downArrow:
            return Point{0, step};
        case ArrangementCanvasKey::other:
            break;
    }
    return std::nullopt;
}

std::optional<std::string> ArrangementCanvasGeometry::draggedMachine(
    const std::vector<ArrangementScreenRow>& rows, const std::optional<std::string>& draggingScreenID) {
    if (!draggingScreenID)
        return std::nullopt;
    for (const auto& row : rows) {
        if (row.id == *draggingScreenID)
            return row.machineID;
    }
    return std::nullopt;
}

std::vector<ArrangementCanvasTile> ArrangementCanvasGeometry::tiles(
    const std::vector<ArrangementScreenRow>& rows, const std::optional<std::string>& draggingScreenID,
    Point dragTranslation) {
    const auto dragged = draggedMachine(rows, draggingScreenID);
    std::vector<ArrangementCanvasTile> result;
    result.reserve(rows.size());
    for (const auto& row : rows) {
        // The comparison is by machine, not by row, so all screens of the dragged Mac move
        // together and keep their relative places.
        const bool moved = dragged && row.machineID == *dragged;
        Rect shown = row.rect;
        if (moved)
            shown.origin = Point{shown.origin.x + dragTranslation.x, shown.origin.y + dragTranslation.y};
        result.push_back(ArrangementCanvasTile{row.id, shown, moved, opacity(row)});
    }
    return result;
}

// The first state that applies wins, from the strongest dimming to none: a row that is both
// offline and paused is drawn at 0.45.
double ArrangementCanvasGeometry::opacity(const ArrangementScreenRow& row) {
    if (row.isOffline)
        return 0.45;
    if (row.isPaused)
        return 0.6;
    if (row.isDisplayAsleep)
        return 0.7;
    return 1.0;
}

// A paused row gets no colour of its own here; offline outranks asleep, and only a local row that
// is neither gets the brand colour.
ArrangementDotRole ArrangementCanvasGeometry::dotRole(const ArrangementScreenRow& row) {
    if (row.isOffline)
        return ArrangementDotRole::ink3;
    if (row.isDisplayAsleep)
        return ArrangementDotRole::amber;
    return row.isLocal ? ArrangementDotRole::brand : ArrangementDotRole::ink3;
}

const char* ArrangementCanvasGeometry::accessibilityValueKey(const ArrangementScreenRow& row) {
    if (row.isOffline)
        return "Offline";
    if (row.isPaused)
        return "Paused";
    if (row.isDisplayAsleep)
        return "Screen off";
    return "Active";
}

void ArrangementCanvasFitFreeze::observe(const std::optional<std::string>& draggingScreenID,
                                         const std::vector<ArrangementScreenRow>& rows) {
    // Without this flag a first call with an id would look like a change from none and freeze the
    // bounds.
    if (!seen_) {
        seen_ = true;
        dragging_ = draggingScreenID;
        return;
    }
    // Redraws within one drag stop here, which keeps the union taken at its start although the
    // rows may have moved since. A direct change from one id to another passes and freezes anew.
    if (draggingScreenID == dragging_)
        return;
    dragging_ = draggingScreenID;
    if (draggingScreenID)
        frozen_ = ArrangementCanvasGeometry::rowsUnion(rows);
    else
        frozen_.reset();
}

}  // namespace ferrovel

#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/ArrangementEditor/ArrangementScreenRow.h"
#include "FerrovelCore/Geometry/Point.h"
#include "FerrovelCore/Geometry/Rect.h"

namespace ferrovel {

// The keys a focused tile answers; every other key passes on to other handlers.
enum class ArrangementCanvasKey : uint8_t { leftArrow, rightArrow, upArrow, downArrow, other };

// The colour of a tile badge's dot, by the palette's name for it.
enum class ArrangementDotRole : uint8_t { ink3, amber, brand };

// One tile as drawn: where it is, whether it is carried by the drag, and how opaque it is.
struct ArrangementCanvasTile {
    std::string id;
    Rect displayedRect;  // layout points: the row's rect, offset by the drag when it is moved
    bool isMoved = false;
    double opacity = 1;
    bool operator==(const ArrangementCanvasTile&) const = default;
};

// How the arrangement canvas turns layout points into view points and gestures back into layout points.
// The arrangement is scaled to fit the canvas and anchored a fixed inset from its top-left corner;
// left-over space stays at the right or bottom.
struct ArrangementCanvasGeometry {
    // View points between the canvas's top-left corner and the arrangement.
    static constexpr double inset = 30;
    // View points of the canvas not given to the arrangement, both sides together.
    static constexpr double margin = 64;
    // The smallest scale, so a translation divided by it is always defined.
    static constexpr double minimumScale = 0.02;
    // View points between neighbouring tiles (and ghost seats).
    static constexpr double tileGap = 4;
    // The thinnest a dead-seam mark is drawn, in view points.
    static constexpr double minimumMarkThickness = 3;
    // View points the pointer must travel before a press on a tile becomes a drag.
    static constexpr double dragMinimumDistance = 10;
    // Layout points an arrow key moves a Mac, and with Shift.
    static constexpr double nudgeStep = 64;
    static constexpr double shiftNudgeStep = 512;

    Rect fitBounds;  // layout points
    double scale = 1;

    // The geometry for a canvas of the given size in view points: the frozen bounds when given, else the
    // union of the rows' rects.
    static ArrangementCanvasGeometry make(const std::vector<ArrangementScreenRow>& rows, double canvasWidth,
                                          double canvasHeight, const std::optional<Rect>& frozenBounds);

    // The union of the rows' rects; the zero rectangle without rows.
    static Rect rowsUnion(const std::vector<ArrangementScreenRow>& rows);
    // 1 unless both sides of the bounds are positive; otherwise the largest scale at which the bounds
    // fit the canvas less its margin, never below the minimum (not a number included).
    static double fitScale(const Rect& bounds, double canvasWidth, double canvasHeight);

    // A layout rectangle in view points.
    Rect mapped(const Rect& layoutRect) const;
    // A tile's or a ghost seat's view rectangle: the mapped one shrunk by the gap, at least one point
    // on each side, about the same centre.
    static Rect tileRect(const Rect& mappedRect);
    // A dead-seam mark's view rectangle: the mapped edge made at least the minimum thickness, about
    // the same centre.
    static Rect markRect(const Rect& mappedEdge);

    // Whether a pointer's displacement since the press (view points) makes a drag.
    static bool beginsDrag(Point displacement);
    // A drag's translation in layout points: the pointer's displacement over the scale.
    Point dragTranslation(Point displacement) const;
    // The step an arrow key moves the tile's Mac; none for another key or an offline tile. Of the
    // modifiers (InputEventFlags bits) only Shift counts.
    static std::optional<Point> nudgeDelta(const ArrangementScreenRow& tile, ArrangementCanvasKey key,
                                           uint64_t modifierFlags);

    // The Mac whose rows the drag carries: that of the row named by the drag; none when absent or when
    // no row has that id.
    static std::optional<std::string> draggedMachine(const std::vector<ArrangementScreenRow>& rows,
                                                     const std::optional<std::string>& draggingScreenID);
    // Every row as drawn, in row order, with the drag applied.
    static std::vector<ArrangementCanvasTile> tiles(const std::vector<ArrangementScreenRow>& rows,
                                                    const std::optional<std::string>& draggingScreenID,
                                                    Point dragTranslation);

    static double opacity(const ArrangementScreenRow& row);
    static ArrangementDotRole dotRole(const ArrangementScreenRow& row);
    // The tile's accessibility value, as the English key of the localized text.
    static const char* accessibilityValueKey(const ArrangementScreenRow& row);
};

// The fit bounds frozen while a drag is under way, so the arrangement does not rescale under the
// pointer. Fed the dragged row's id on every redraw: the first call only records it; a change to a
// present id freezes the rows' union at that moment, a change to none clears it.
class ArrangementCanvasFitFreeze {
public:
    void observe(const std::optional<std::string>& draggingScreenID,
                 const std::vector<ArrangementScreenRow>& rows);
    const std::optional<Rect>& frozenBounds() const { return frozen_; }

private:
    bool seen_ = false;
    std::optional<std::string> dragging_;
    std::optional<Rect> frozen_;
};

}  // namespace ferrovel

#pragma once
#include <optional>
#include <vector>

#include "FerrovelCore/Geometry/Rect.h"

namespace ferrovel {

// The display rectangles a pointer position must stay on. Built from one rectangle it keeps it in
// `single`, so the common one-display case clamps without a scan.
struct DisplayUnion {
    std::vector<Rect> rects;
    std::optional<Rect> single;  // present exactly when built from one rectangle

    // No rectangles: clamping leaves every point unchanged.
    DisplayUnion() = default;
    // One rectangle.
    explicit DisplayUnion(const Rect& bounds) : rects{bounds}, single(bounds) {}
    // Any number of rectangles; one element behaves exactly like the one-rectangle form.
    explicit DisplayUnion(std::vector<Rect> rectangles) : rects(std::move(rectangles)) {
        if (rects.size() == 1)
            single = rects.front();
    }

    bool operator==(const DisplayUnion&) const = default;

    bool isEmpty() const { return rects.empty(); }

    // The point kept on the union: unchanged when it is on any rectangle, otherwise the nearest clamp
    // (first rectangle on ties). A single rectangle without positive size leaves points unchanged.
    // Runs for every injected pointer event: a linear scan, nothing allocated.
    Point clamping(Point p) const {
        if (single) {
            if (single->width > 0 && single->height > 0)
                return single->clamping(p);
            return p;
        }
        return nearestRectangleClamp(rects, p);
    }
};

}  // namespace ferrovel

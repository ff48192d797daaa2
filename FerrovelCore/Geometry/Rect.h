#pragma once
#include <algorithm>
#include <cmath>
#include <limits>

#include "FerrovelCore/Geometry/Point.h"

namespace ferrovel {

// The largest double strictly below v (IEEE next-down); for +infinity the largest finite double.
inline double nextBelow(double v) {
    return std::nextafter(v, -std::numeric_limits<double>::infinity());
}

// A rectangle of a display space, half-open: the left and top edges belong to it, the right and bottom
// edges do not. No invariant is enforced; width and height may be zero, negative or not finite.
struct Rect {
    Point origin;
    double width = 0;
    double height = 0;

    Rect() = default;
    Rect(Point origin, double width, double height) : origin(origin), width(width), height(height) {}
    Rect(double x, double y, double width, double height) : origin{x, y}, width(width), height(height) {}

    bool operator==(const Rect&) const = default;  // all four numbers exactly equal

    double minX() const { return origin.x; }
    double minY() const { return origin.y; }
    double maxX() const { return origin.x + width; }
    double maxY() const { return origin.y + height; }

    // Whether the point lies on the rectangle; a point on an edge shared by two side-by-side rectangles
    // belongs to the one to its right or below.
    bool contains(Point p) const { return minX() <= p.x && p.x < maxX() && minY() <= p.y && p.y < maxY(); }

    // The point moved onto the rectangle axis by axis. The far edges are exclusive, so the bound is the
    // largest double below them; for a rectangle of positive size the result always satisfies contains,
    // and a point already inside comes back unchanged.
    Point clamping(Point p) const {
        return Point{std::min(std::max(p.x, minX()), nextBelow(maxX())),
                     std::min(std::max(p.y, minY()), nextBelow(maxY()))};
    }

    // The bounding rectangle of both. An empty rectangle still counts with its origin.
    Rect unionWith(const Rect& other) const {
        const double x = std::min(minX(), other.minX());
        const double y = std::min(minY(), other.minY());
        return Rect{x, y, std::max(maxX(), other.maxX()) - x, std::max(maxY(), other.maxY()) - y};
    }

    // Whether the two share positive area; rectangles touching along an edge or a corner do not.
    bool intersects(const Rect& other) const {
        return std::max(minX(), other.minX()) < std::min(maxX(), other.maxX()) &&
               std::max(minY(), other.minY()) < std::min(maxY(), other.maxY());
    }
};

// Squared Euclidean distance; enough to rank candidates without a square root.
inline double squaredDistance(Point a, Point b) {
    const double dx = a.x - b.x;
    const double dy = a.y - b.y;
    return dx * dx + dy * dy;
}

// The nearest-rectangle clamp used wherever a point must be kept on a set of screens: a point lying on
// any rectangle comes back unchanged; otherwise clamp into each rectangle in order and keep the first
// strictly nearest result (squared distance, so ties go to the earliest). An empty range returns the
// point. Rectangles are not checked for size. `rectOf` maps an element of the range to its Rect, so
// callers scan their own lists in place; nothing is allocated.
template <typename Range, typename RectOf>
Point nearestRectangleClamp(const Range& range, Point p, RectOf rectOf) {
    bool found = false;
    Point best = p;
    double bestDistance = 0;
    for (const auto& element : range) {
        const Rect& rect = rectOf(element);
        // Scanning on after a containing rectangle could not change the answer: the point is on screen.
        if (rect.contains(p))
            return p;
        const Point clamped = rect.clamping(p);
        const double distance = squaredDistance(clamped, p);
        if (!found || distance < bestDistance) {
            found = true;
            best = clamped;
            bestDistance = distance;
        }
    }
    return best;
}

template <typename Range>
Point nearestRectangleClamp(const Range& rects, Point p) {
    return nearestRectangleClamp(rects, p, [](const Rect& r) -> const Rect& { return r; });
}

}  // namespace ferrovel

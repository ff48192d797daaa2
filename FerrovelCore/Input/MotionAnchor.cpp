#include "FerrovelCore/Input/MotionAnchor.h"

#include <cmath>
#include <limits>

namespace ferrovel {

namespace {

constexpr double unitsPerPoint = 0.00390625;  // 1/256

// A movement in whole points: rounded half away from zero, saturating at the 32-bit limits, NaN 0.
int32_t wholePoints(double difference) {
    if (std::isnan(difference)) return 0;
    const double rounded = std::round(difference);
    if (rounded <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    if (rounded >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(rounded);
}

bool axisClamped(double clamped, double target) {
    return clamped != target || std::isnan(clamped) || std::isnan(target);
}

}  // namespace

Point MotionAnchor::Bounds::clampForResolve(Point p) const {
    if (unionBounds != nullptr) return unionBounds->clamping(p);
    // A union of this one rectangle: only a rectangle of positive size clamps.
    if (rect->width > 0 && rect->height > 0) return rect->clamping(p);
    return p;
}

Point MotionAnchor::Bounds::clampForHold(Point p) const {
    if (unionBounds != nullptr) return unionBounds->clamping(p);
    return rect->clamping(p);
}

std::optional<Point> MotionAnchor::current() const {
    if (!seeded) return std::nullopt;
    return Point{curX, curY};
}

void MotionAnchor::seed(Point p) {
    seeded = true;
    curX = anchorX = p.x;
    curY = anchorY = p.y;
    cumAtAnchorDX = 0;
    cumAtAnchorDY = 0;
    epoch.reset();
    lastAppliedCumDX.reset();
    lastAppliedCumDY.reset();
}

MotionAnchor::Resolved MotionAnchor::resolve(uint32_t motionEpoch, int64_t cumulativeDX, int64_t cumulativeDY,
                                             Bounds bounds, std::optional<Point> seedAt) {
    bool newEpoch = true;
    if (!seeded) {
        seeded = true;
        curX = seedAt->x;
        curY = seedAt->y;
    } else if (epoch == motionEpoch) {
        if (lastAppliedCumDX == cumulativeDX && lastAppliedCumDY == cumulativeDY) {
            // The message brings nothing new.
            const Point c = bounds.clampForResolve(Point{curX, curY});
            curX = c.x;
            curY = c.y;
            return Resolved{c, 0, 0};
        }
        newEpoch = false;
    }
    if (newEpoch) {
        epoch = motionEpoch;
        anchorX = curX;
        anchorY = curY;
        cumAtAnchorDX = 0;
        cumAtAnchorDY = 0;
        lastAppliedCumDX.reset();
        lastAppliedCumDY.reset();
    }

    const Point target{
        (static_cast<double>(cumulativeDX) - static_cast<double>(cumAtAnchorDX)) * unitsPerPoint + anchorX,
        (static_cast<double>(cumulativeDY) - static_cast<double>(cumAtAnchorDY)) * unitsPerPoint + anchorY};
    const Point c = bounds.clampForResolve(target);
    if (axisClamped(c.x, target.x)) {
        anchorX = c.x;
        cumAtAnchorDX = cumulativeDX;
    }
    if (axisClamped(c.y, target.y)) {
        anchorY = c.y;
        cumAtAnchorDY = cumulativeDY;
    }
    const Resolved result{c, wholePoints(c.x - curX), wholePoints(c.y - curY)};
    curX = c.x;
    curY = c.y;
    lastAppliedCumDX = cumulativeDX;
    lastAppliedCumDY = cumulativeDY;
    return result;
}

MotionAnchor::Resolved MotionAnchor::fence(uint32_t motionEpoch, int64_t cumulativeDX, int64_t cumulativeDY,
                                           Bounds bounds, std::optional<Point> seedAt) {
    if (!seeded) {
        seed(*seedAt);
    } else if (epoch == motionEpoch && (cumulativeDX != cumAtAnchorDX || cumulativeDY != cumAtAnchorDY)) {
        return resolve(motionEpoch, cumulativeDX, cumulativeDY, bounds, std::nullopt);
    }
    const Point c = bounds.clampForHold(Point{curX, curY});
    curX = c.x;
    curY = c.y;
    return Resolved{c, 0, 0};
}

Point MotionAnchor::holdAt(Bounds bounds, std::optional<Point> seedAt) {
    if (!seeded) seed(*seedAt);
    const Point c = bounds.clampForHold(Point{curX, curY});
    curX = c.x;
    curY = c.y;
    return c;
}

}  // namespace ferrovel

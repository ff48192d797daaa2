#pragma once
#include <cstdint>
#include <optional>

#include "FerrovelCore/Geometry/DisplayUnion.h"
#include "FerrovelCore/Geometry/Point.h"
#include "FerrovelCore/Geometry/Rect.h"

namespace ferrovel {

// Turns a controlling Mac's cumulative motion sums (1/256 point units since the start of its
// current motion epoch) into absolute pointer positions on this Mac, kept on screen. Because every
// message carries the whole sum, a lost motion datagram costs nothing. When clamping bites, the
// anchor moves to the edge so that motion back inward takes effect at once.
//
// The seedIfUnset argument of the operations is any callable returning a Point; it is called only
// while the anchor is not seeded, to supply the starting position.
struct MotionAnchor {
    // The position to post and the movement from the previous one in whole points.
    struct Resolved {
        Point point;
        int32_t dx = 0;
        int32_t dy = 0;
        bool operator==(const Resolved&) const = default;
    };

    bool seeded = false;
    double curX = 0;
    double curY = 0;
    std::optional<uint32_t> epoch;
    double anchorX = 0;
    double anchorY = 0;
    int64_t cumAtAnchorDX = 0;
    int64_t cumAtAnchorDY = 0;
    std::optional<int64_t> lastAppliedCumDX;
    std::optional<int64_t> lastAppliedCumDY;
    bool operator==(const MotionAnchor&) const = default;

    // The last position handed out, once seeded.
    std::optional<Point> current() const;
    // Seeds at a point: the anchor is there, no epoch, no sums applied.
    void seed(Point p);

    // The position for a motion message of an epoch with its cumulative sums.
    template <class SeedIfUnset>
    Resolved resolveCumulative(uint32_t motionEpoch, int64_t cumulativeDX, int64_t cumulativeDY,
                               const DisplayUnion& bounds, SeedIfUnset&& seedIfUnset) {
        return resolve(motionEpoch, cumulativeDX, cumulativeDY, Bounds{&bounds, nullptr}, seedPoint(seedIfUnset));
    }
    template <class SeedIfUnset>
    Resolved resolveCumulative(uint32_t motionEpoch, int64_t cumulativeDX, int64_t cumulativeDY, const Rect& bounds,
                               SeedIfUnset&& seedIfUnset) {
        return resolve(motionEpoch, cumulativeDX, cumulativeDY, Bounds{nullptr, &bounds}, seedPoint(seedIfUnset));
    }

    // The position a button or other non-motion event uses: catches up with motion of the current
    // epoch that the click carries but no motion message delivered; otherwise holds. A click of
    // another epoch never opens a new epoch.
    template <class SeedIfUnset>
    Resolved clickFence(uint32_t motionEpoch, int64_t cumulativeDX, int64_t cumulativeDY, const DisplayUnion& bounds,
                        SeedIfUnset&& seedIfUnset) {
        return fence(motionEpoch, cumulativeDX, cumulativeDY, Bounds{&bounds, nullptr}, seedPoint(seedIfUnset));
    }
    template <class SeedIfUnset>
    Resolved clickFence(uint32_t motionEpoch, int64_t cumulativeDX, int64_t cumulativeDY, const Rect& bounds,
                        SeedIfUnset&& seedIfUnset) {
        return fence(motionEpoch, cumulativeDX, cumulativeDY, Bounds{nullptr, &bounds}, seedPoint(seedIfUnset));
    }

    // Where the pointer is held when nothing moves; epoch, anchor and sums stay as they are.
    template <class SeedIfUnset>
    Point hold(const DisplayUnion& bounds, SeedIfUnset&& seedIfUnset) {
        return holdAt(Bounds{&bounds, nullptr}, seedPoint(seedIfUnset));
    }
    template <class SeedIfUnset>
    Point hold(const Rect& bounds, SeedIfUnset&& seedIfUnset) {
        return holdAt(Bounds{nullptr, &bounds}, seedPoint(seedIfUnset));
    }

private:
    // A union, or one rectangle. Resolving clamps a rectangle as a union of that one rectangle
    // does; holding clamps into the rectangle directly.
    struct Bounds {
        const DisplayUnion* unionBounds;
        const Rect* rect;
        Point clampForResolve(Point p) const;
        Point clampForHold(Point p) const;
    };

    template <class SeedIfUnset>
    std::optional<Point> seedPoint(SeedIfUnset& seedIfUnset) const {
        if (seeded) return std::nullopt;
        return Point(seedIfUnset());
    }

    Resolved resolve(uint32_t motionEpoch, int64_t cumulativeDX, int64_t cumulativeDY, Bounds bounds,
                     std::optional<Point> seedAt);
    Resolved fence(uint32_t motionEpoch, int64_t cumulativeDX, int64_t cumulativeDY, Bounds bounds,
                   std::optional<Point> seedAt);
    Point holdAt(Bounds bounds, std::optional<Point> seedAt);
};

}  // namespace ferrovel

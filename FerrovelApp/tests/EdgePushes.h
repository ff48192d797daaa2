// Where an app model's edge-crossing driver has put its peers, and pushes at the edge it shares with
// one: what the tests that cross between two models over loopback (and press a model's controls
// before they push) read and send.
#pragma once
#include <algorithm>
#include <optional>
#include <string>

#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/PointerSharing/EdgeCrossingDriver.h"
#include "platform/CoreGraphics/InputEvent.h"

namespace ferrovel::modeltest {

// Whether the model's driver routes over a plane.
inline bool routesOverAPlane(const PairingViewModel& model) {
    const auto driver = model.edgeDriver();
    return driver && driver->withState([](EdgeCrossingDriver::State& s) { return s.engine.has_value(); });
}

// The plane is composed from the peer's placement as it arrives: the first one may not seat the peer yet.
inline bool routesOverAPlaneHolding(const PairingViewModel& model, const std::string& peer) {
    const auto driver = model.edgeDriver();
    return driver && driver->withState([&](EdgeCrossingDriver::State& s) {
        return s.engine && s.engine->router().placement().machines.count(MachineID(peer)) == 1 &&
               s.engine->router().placement().machines.count(s.selfID) == 1;
    });
}

// Where the peer sits from this Mac in the plane its driver routes over; none without such a plane.
inline std::optional<Point> peerOffsetIn(const PairingViewModel& model, const std::string& peer) {
    if (!routesOverAPlaneHolding(model, peer))
        return std::nullopt;
    return model.edgeDriver()->withState([&](EdgeCrossingDriver::State& s) {
        const LayoutPlacement& plane = s.engine->router().placement();
        const auto offset = [&](const MachineID& id) {
            const auto found = plane.offsets.find(id);
            return found == plane.offsets.end() ? Point{} : found->second;
        };
        const Point self = offset(s.selfID);
        const Point other = offset(MachineID(peer));
        return std::optional<Point>(Point{other.x - self.x, other.y - self.y});
    });
}

// Where on A's screen a push reaches B, and which way, from the plane A's driver was built with.
struct EdgePush {
    Point at;
    double dx = 0;
    double dy = 0;
};
inline std::optional<EdgePush> edgePushTowards(const PairingViewModel& model, const std::string& peer) {
    return model.edgeDriver()->withState([&](EdgeCrossingDriver::State& s) -> std::optional<EdgePush> {
        if (!s.engine)
            return std::nullopt;
        const LayoutPlacement& plane = s.engine->router().placement();
        if (!plane.machines.count(s.selfID) || !plane.machines.count(MachineID(peer)))
            return std::nullopt;
        const auto frame = [&](const MachineID& id) {
            const Rect local = plane.machines.at(id).localUnion();
            const auto offset = plane.offsets.find(id);
            const Point o = offset == plane.offsets.end() ? Point{} : offset->second;
            return Rect(local.minX() + o.x, local.minY() + o.y, local.width, local.height);
        };
        const Rect self = frame(s.selfID);
        const Rect other = frame(MachineID(peer));
        const double midY = (std::max(self.minY(), other.minY()) + std::min(self.maxY(), other.maxY())) / 2;
        const double midX = (std::max(self.minX(), other.minX()) + std::min(self.maxX(), other.maxX())) / 2;
        if (other.minX() >= self.maxX() - 1)
            return EdgePush{{self.maxX() - 1, midY}, 8, 0};
        if (other.maxX() <= self.minX() + 1)
            return EdgePush{{self.minX(), midY}, -8, 0};
        if (other.minY() >= self.maxY() - 1)
            return EdgePush{{midX, self.maxY() - 1}, 0, 8};
        return EdgePush{{midX, self.minY()}, 0, -8};
    });
}

inline platform::InputEvent edgePushEvent(const EdgePush& push) {
    platform::InputEvent e(platform::InputEventType::mouseMoved);
    e.setLocation({push.at.x, push.at.y});
    e.setIntegerField(platform::InputEventField::mouseDeltaX, static_cast<int64_t>(push.dx));
    e.setIntegerField(platform::InputEventField::mouseDeltaY, static_cast<int64_t>(push.dy));
    return e;
}

// Each of the two models' planes seats the other where the other's plane seats it. Each seats a new
// peer on a side of its own until the arrangement they exchange settles it, and a push made before
// that can cross at an edge that is gone a moment later.
inline bool planesAgree(const PairingViewModel& a, const std::string& aID, const PairingViewModel& b,
                        const std::string& bID) {
    const std::optional<Point> bFromA = peerOffsetIn(a, bID);
    const std::optional<Point> aFromB = peerOffsetIn(b, aID);
    return bFromA && aFromB && bFromA->x == -aFromB->x && bFromA->y == -aFromB->y;
}

}  // namespace ferrovel::modeltest

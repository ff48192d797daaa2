#include "FerrovelCore/Geometry/LayoutPlacement.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace ferrovel {

namespace {

const Point* findPoint(const std::map<MachineID, Point>& map, const MachineID& id) {
    const auto it = map.find(id);
    return it == map.end() ? nullptr : &it->second;
}

bool isFiniteSizedWithin(const Rect& r, double maxDimension) {
    return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.width) &&
           std::isfinite(r.height) && r.width > 0 && r.height > 0 && r.width <= maxDimension &&
           r.height <= maxDimension;
}

}  // namespace

bool rectsFormSeam(const Rect& a, const Rect& b, double tolerance) {
    const bool verticalOverlap = std::min(a.maxY(), b.maxY()) > std::max(a.minY(), b.minY());
    if (verticalOverlap &&
        std::min(std::abs(b.maxX() - a.minX()), std::abs(a.maxX() - b.minX())) <= tolerance) {
        return true;
    }
    const bool horizontalOverlap = std::min(a.maxX(), b.maxX()) > std::max(a.minX(), b.minX());
    return horizontalOverlap &&
           std::min(std::abs(b.maxY() - a.minY()), std::abs(a.maxY() - b.minY())) <= tolerance;
}

std::vector<VirtualDisplay> LayoutPlacement::virtualDisplays() const {
    std::vector<VirtualDisplay> result;
    size_t count = 0;
    for (const auto& [id, machine] : machines)
        count += machine.displays.size();
    result.reserve(count);

    // std::map already walks the machines in ascending machine-ID order.
    std::vector<const Display*> sorted;
    for (const auto& [id, machine] : machines) {
        sorted.clear();
        for (const Display& display : machine.displays)
            sorted.push_back(&display);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Display* a, const Display* b) { return a->id < b->id; });
        const Point* offset = findPoint(offsets, id);
        for (const Display* display : sorted) {
            Point origin;
            const auto explicitOrigin = virtualOrigins.find(DisplayRef{id, display->id});
            if (explicitOrigin != virtualOrigins.end()) {
                origin = explicitOrigin->second;
            } else {
                origin = display->frame.origin;
                if (offset)
                    origin = Point{origin.x + offset->x, origin.y + offset->y};
            }
            result.push_back(
                VirtualDisplay{id, display->id, Rect{origin, display->frame.width, display->frame.height}});
        }
    }
    return result;
}

Rect LayoutPlacement::bounds() const {
    const auto displays = virtualDisplays();
    if (displays.empty())
        return Rect{};
    Rect result = displays.front().rect;
    for (size_t i = 1; i < displays.size(); ++i)
        result = result.unionWith(displays[i].rect);
    return result;
}

std::optional<LayoutPlacement::Hit> LayoutPlacement::hit(Point p) const {
    for (const auto& display : virtualDisplays()) {
        if (display.rect.contains(p))
            return Hit{display.machine, display.display};
    }
    return std::nullopt;
}

Point LayoutPlacement::machineUnionClamp(const MachineID& machine, Point p) const {
    std::vector<Rect> rects;
    for (const auto& display : virtualDisplays()) {
        if (display.machine == machine)
            rects.push_back(display.rect);
    }
    return nearestRectangleClamp(rects, p);
}

bool LayoutPlacement::validated(int maxDisplays, double maxDimension, bool requireCrossableSeam) const {
    if (machines.empty())
        return false;
    const auto displays = virtualDisplays();
    if (displays.empty() || displays.size() > static_cast<size_t>(std::max(maxDisplays, 0)))
        return false;
    for (const auto& display : displays) {
        if (!isFiniteSizedWithin(display.rect, maxDimension))
            return false;
    }
    for (size_t i = 0; i < displays.size(); ++i) {
        for (size_t j = i + 1; j < displays.size(); ++j) {
            if (displays[i].rect.intersects(displays[j].rect))
                return false;
        }
    }
    if (!requireCrossableSeam)
        return true;

    // The seam rule binds pairs only: it applies when exactly two Macs have displays. The displays come
    // grouped by machine in canonical order, so a change of machine starts the next group.
    const MachineID* first = &displays.front().machine;
    const MachineID* second = nullptr;
    for (const auto& display : displays) {
        if (display.machine == *first)
            continue;
        if (second == nullptr) {
            second = &display.machine;
        } else if (display.machine != *second) {
            return true;  // a third Mac
        }
    }
    if (second == nullptr)
        return true;

    for (const auto& a : displays) {
        if (a.machine != *first)
            continue;
        for (const auto& b : displays) {
            if (b.machine == *second && rectsFormSeam(a.rect, b.rect, 1.0))
                return true;
        }
    }
    return false;
}

std::optional<SeamSide> LayoutPlacement::seamSide(DisplayID ofDisplay, const MachineID& on,
                                                  const MachineID& facing, double tolerance) const {
    if (on == facing)
        return std::nullopt;
    const auto displays = virtualDisplays();
    const auto self = std::find_if(displays.begin(), displays.end(), [&](const VirtualDisplay& d) {
        return d.machine == on && d.display == ofDisplay;
    });
    if (self == displays.end() || !(self->rect.width > 0) || !(self->rect.height > 0))
        return std::nullopt;
    const Rect& s = self->rect;

    // Longest single overlap per side, in the tie order left, right, top, bottom.
    std::array<std::optional<double>, 4> best;
    const auto take = [&](SeamSide side, double overlap) {
        auto& slot = best[static_cast<size_t>(side)];
        slot = slot ? std::max(*slot, overlap) : overlap;
    };
    for (const auto& other : displays) {
        if (other.machine != facing || !(other.rect.width > 0) || !(other.rect.height > 0))
            continue;
        const Rect& f = other.rect;
        const double v = std::min(f.maxY(), s.maxY()) - std::max(f.minY(), s.minY());
        if (v > 0) {
            if (std::abs(f.minX() - s.maxX()) <= tolerance)
                take(SeamSide::right, v);
            if (std::abs(s.minX() - f.maxX()) <= tolerance)
                take(SeamSide::left, v);
        }
        const double h = std::min(f.maxX(), s.maxX()) - std::max(f.minX(), s.minX());
        if (h > 0) {
            if (std::abs(f.minY() - s.maxY()) <= tolerance)
                take(SeamSide::bottom, h);
            if (std::abs(s.minY() - f.maxY()) <= tolerance)
                take(SeamSide::top, h);
        }
    }
    std::optional<SeamSide> winner;
    double winnerValue = 0;
    for (size_t i = 0; i < best.size(); ++i) {
        if (best[i] && (!winner || *best[i] > winnerValue)) {
            winner = static_cast<SeamSide>(i);
            winnerValue = *best[i];
        }
    }
    return winner;
}

}  // namespace ferrovel

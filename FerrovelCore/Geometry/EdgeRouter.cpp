#include "FerrovelCore/Geometry/EdgeRouter.h"

#include <algorithm>
#include <cmath>

namespace ferrovel {

namespace {

Point plus(Point a, Point b) {
    return Point{a.x + b.x, a.y + b.y};
}
Point minus(Point a, Point b) {
    return Point{a.x - b.x, a.y - b.y};
}

}  // namespace

EdgeRouter::EdgeRouter(MachineID selfID, LayoutPlacement placement, Point startCursor,
                       std::vector<EdgeFunnelBarrier> funnelBarriers)
    : selfID_(std::move(selfID)),
      placement_(std::move(placement)),
      active_(selfID_),
      funnelBarriers_(std::move(funnelBarriers)) {
    rebuildCache();
    activeIndex_ = selfIndex_;
    const CachedDisplay* hit = hitTest(startCursor);
    cursor_ = (hit != nullptr && hit->machine == selfIndex_) ? startCursor : keepOn(selfIndex_, startCursor);
}

// ---- cache -------------------------------------------------------------------------------------------

void EdgeRouter::rebuildCache() {
    Cache cache;
    cache.hasVirtualOrigins = !placement_.virtualOrigins.empty();

    // Machines in ascending machine-ID order (the map's order), each with its offset and local displays.
    cache.machines.reserve(placement_.machines.size());
    for (const auto& [id, machine] : placement_.machines) {
        CachedMachine entry;
        entry.id = id;
        if (const auto offset = placement_.offsets.find(id); offset != placement_.offsets.end()) {
            entry.offset = offset->second;
        }
        entry.displays.reserve(machine.displays.size());
        for (const Display& display : machine.displays) {
            std::optional<Point> virtualOrigin;
            if (const auto it = placement_.virtualOrigins.find(DisplayRef{id, display.id});
                it != placement_.virtualOrigins.end()) {
                virtualOrigin = it->second;
            }
            entry.displays.push_back(LocalDisplay{display.id, display.frame, virtualOrigin});
        }
        cache.machines.push_back(std::move(entry));
    }

    const auto virtualDisplays = placement_.virtualDisplays();
    cache.displays.reserve(virtualDisplays.size());
    size_t machineIndex = 0;
    for (const VirtualDisplay& display : virtualDisplays) {
        // Both lists walk the machines in the same order.
        while (cache.machines[machineIndex].id != display.machine)
            ++machineIndex;
        CachedMachine& machine = cache.machines[machineIndex];
        const auto local = std::find_if(machine.displays.begin(), machine.displays.end(),
                                        [&](const LocalDisplay& d) { return d.id == display.display; });
        cache.displays.push_back(
            CachedDisplay{machineIndex, display.display, display.rect, local->frame.origin});
        machine.rects.push_back(display.rect);
    }
    cache.bounds = placement_.bounds();

    // Which Macs touch: some pair of their displays forms a seam.
    const size_t count = cache.machines.size();
    for (CachedMachine& machine : cache.machines)
        machine.adjacent.assign(count, 0);
    for (size_t a = 0; a < count; ++a) {
        for (size_t b = a + 1; b < count; ++b) {
            bool touching = false;
            for (const Rect& ra : cache.machines[a].rects) {
                for (const Rect& rb : cache.machines[b].rects) {
                    if (rectsFormSeam(ra, rb, seamTolerance)) {
                        touching = true;
                        break;
                    }
                }
                if (touching)
                    break;
            }
            if (touching)
                cache.machines[a].adjacent[b] = cache.machines[b].adjacent[a] = 1;
        }
    }

    // Barriers are stretches of this Mac's edges, moved into the virtual plane and clipped to the display.
    cache_ = std::move(cache);
    selfIndex_ = indexOf(selfID_);
    if (selfIndex_ != none) {
        const CachedMachine& self = cache_.machines[selfIndex_];
        for (const EdgeFunnelBarrier& barrier : funnelBarriers_) {
            if (barrier.peer == selfID_ || !(barrier.crossAxisMax > barrier.crossAxisMin))
                continue;
            const auto local =
                std::find_if(self.displays.begin(), self.displays.end(),
                             [&](const LocalDisplay& d) { return d.id == barrier.sourceDisplay; });
            const auto placed =
                std::find_if(cache_.displays.begin(), cache_.displays.end(), [&](const CachedDisplay& d) {
                    return d.machine == selfIndex_ && d.display == barrier.sourceDisplay;
                });
            if (local == self.displays.end() || placed == cache_.displays.end())
                continue;
            const bool alongY = barrier.edge == Edge::left || barrier.edge == Edge::right;
            const double extentLow = alongY ? local->frame.minY() : local->frame.minX();
            const double extentHigh = alongY ? local->frame.maxY() : local->frame.maxX();
            const double shift = alongY ? placed->rect.minY() - local->frame.minY()
                                        : placed->rect.minX() - local->frame.minX();
            const double low = std::max(barrier.crossAxisMin, extentLow);
            const double high = std::min(barrier.crossAxisMax, extentHigh);
            if (high > low) {
                cache_.barriers.push_back(ResolvedBarrier{barrier.peer, barrier.sourceDisplay, barrier.edge,
                                                          low + shift, high + shift});
            }
        }
    }
}

size_t EdgeRouter::indexOf(const MachineID& id) const {
    const auto it = std::lower_bound(cache_.machines.begin(), cache_.machines.end(), id,
                                     [](const CachedMachine& m, const MachineID& key) { return m.id < key; });
    if (it == cache_.machines.end() || it->id != id)
        return none;
    return static_cast<size_t>(it - cache_.machines.begin());
}

void EdgeRouter::setActive(size_t index, const MachineID& id) {
    active_ = id;
    activeIndex_ = index;
}

// ---- shared steps ------------------------------------------------------------------------------------

const EdgeRouter::CachedDisplay* EdgeRouter::hitTest(Point p) const {
    for (const CachedDisplay& display : cache_.displays) {
        if (display.rect.contains(p))
            return &display;
    }
    return nullptr;
}

Point EdgeRouter::keepOn(size_t machine, Point p) const {
    if (machine == none)
        return p;
    return nearestRectangleClamp(cache_.machines[machine].rects, p);
}

bool EdgeRouter::activeTouches(size_t machine) const {
    return activeIndex_ != none && machine != none && cache_.machines[activeIndex_].adjacent[machine] != 0;
}

// Moving home is always allowed; any other Mac must touch the active one.
bool EdgeRouter::isBlocked(size_t machine) const {
    if (machine != none && machine == selfIndex_)
        return false;
    return !activeTouches(machine);
}

Point EdgeRouter::steppedInBounds(double dx, double dy) const {
    return cache_.bounds.clamping(Point{cursor_.x + dx, cursor_.y + dy});
}

// ---- movement ----------------------------------------------------------------------------------------

std::optional<EdgeTransition> EdgeRouter::move(double dx, double dy) {
    const Point p = steppedInBounds(dx, dy);
    const CachedDisplay* hit = hitTest(p);
    if (hit == nullptr) {  // a gap between displays
        cursor_ = keepOn(activeIndex_, p);
        return std::nullopt;
    }
    if (hit->machine == activeIndex_) {
        cursor_ = p;
        return std::nullopt;
    }
    if (isBlocked(hit->machine)) {
        cursor_ = keepOn(activeIndex_, p);
        return std::nullopt;
    }
    EdgeTransition transition{active_, cache_.machines[hit->machine].id, p, hit->display};
    setActive(hit->machine, cache_.machines[hit->machine].id);
    cursor_ = p;
    return transition;
}

std::optional<EdgeTransition> EdgeRouter::probe(double dx, double dy) const {
    const Point p = steppedInBounds(dx, dy);
    const CachedDisplay* hit = hitTest(p);
    if (hit == nullptr || hit->machine == activeIndex_ || isBlocked(hit->machine))
        return std::nullopt;
    return EdgeTransition{active_, cache_.machines[hit->machine].id, p, hit->display};
}

std::optional<EdgeTransition> EdgeRouter::cross(const MachineID& to, double dx, double dy) {
    const size_t target = indexOf(to);
    if (to == active_ || target == none || cache_.machines[target].rects.empty() || isBlocked(target)) {
        return std::nullopt;
    }
    const Point q = keepOn(target, steppedInBounds(dx, dy));
    const CachedDisplay* hit = hitTest(q);
    if (hit == nullptr || hit->machine != target)
        return std::nullopt;
    EdgeTransition transition{active_, cache_.machines[target].id, q, hit->display};
    setActive(target, cache_.machines[target].id);
    cursor_ = q;
    return transition;
}

void EdgeRouter::pinWithinActive(double dx, double dy) {
    cursor_ = clampedWithinActive(dx, dy);
}

Point EdgeRouter::clampedWithinActive(double dx, double dy) const {
    return keepOn(activeIndex_, Point{cursor_.x + dx, cursor_.y + dy});
}

Point EdgeRouter::clampPointWithinActive(Point p) const {
    return keepOn(activeIndex_, p);
}

// ---- questions about an edge -------------------------------------------------------------------------

// The first display of another Mac met by the segment edgePoint + t * delta, t in [0, 1]. On an equal
// parameter a display of a Mac touching the active one wins over one that does not.
const EdgeRouter::CachedDisplay* EdgeRouter::rayCast(Point origin, Point delta) const {
    const CachedDisplay* winner = nullptr;
    double winnerT = 0;
    for (const CachedDisplay& display : cache_.displays) {
        if (display.machine == activeIndex_)
            continue;
        const Rect& r = display.rect;
        double enter = 0;
        double exit = 1;
        if (delta.x != 0) {
            const double t1 = (r.minX() - origin.x) / delta.x;
            const double t2 = (r.maxX() - origin.x) / delta.x;
            enter = std::max(std::min(t1, t2), 0.0);
            exit = std::min(std::max(t1, t2), 1.0);
        } else if (!(r.minX() <= origin.x && origin.x < r.maxX())) {
            continue;
        }
        if (delta.y != 0) {
            const double t1 = (r.minY() - origin.y) / delta.y;
            const double t2 = (r.maxY() - origin.y) / delta.y;
            enter = std::max(enter, std::min(t1, t2));
            exit = std::min(exit, std::max(t1, t2));
        } else if (!(r.minY() <= origin.y && origin.y < r.maxY())) {
            continue;
        }
        if (!(enter <= exit))
            continue;
        if (winner == nullptr || enter < winnerT ||
            (enter == winnerT && activeTouches(display.machine) && !activeTouches(winner->machine))) {
            winner = &display;
            winnerT = enter;
        }
    }
    return winner;
}

std::optional<EdgeRouteDestination> EdgeRouter::funnelLookup(Point edgePoint, Point delta) const {
    if (delta.x == 0 && delta.y == 0)
        return std::nullopt;
    constexpr double s = seamTolerance;
    constexpr double g = funnelSourceEdgeTolerance;

    const bool horizontal = std::abs(delta.x) >= std::abs(delta.y);
    const Edge edge =
        horizontal ? (delta.x > 0 ? Edge::right : Edge::left) : (delta.y > 0 ? Edge::bottom : Edge::top);
    const double c = horizontal ? edgePoint.y : edgePoint.x;

    // The best candidate so far, ranked by (distance of c to its interval, interval low, machine, display).
    struct Candidate {
        bool barrier;
        double distance;
        double low;
        const MachineID* machine;
        DisplayID display;
    };
    std::optional<Candidate> best;
    const auto offer = [&](bool barrier, double low, double high, const MachineID& machine,
                           DisplayID display) {
        const double distance = (c >= low && c <= high) ? 0.0 : (c < low ? low - c : c - high);
        const Candidate candidate{barrier, distance, low, &machine, display};
        if (!best) {
            best = candidate;
            return;
        }
        const auto keyOf = [](const Candidate& k) {
            return std::tie(k.distance, k.low, *k.machine, k.display);
        };
        const auto key = keyOf(candidate);
        const auto bestKey = keyOf(*best);
        if (key < bestKey || (barrier && !best->barrier && key == bestKey))
            best = candidate;
    };

    for (const CachedDisplay& source : cache_.displays) {
        if (source.machine != activeIndex_ || activeIndex_ == none)
            continue;
        const Rect& S = source.rect;
        double edgeGap = 0;
        switch (edge) {
            case Edge::right:
                edgeGap = std::abs(edgePoint.x - S.maxX());
                break;
            case Edge::left:
                edgeGap = std::abs(edgePoint.x - S.minX());
                break;
            case Edge::bottom:
                edgeGap = std::abs(edgePoint.y - S.maxY());
                break;
            case Edge::top:
                edgeGap = std::abs(edgePoint.y - S.minY());
                break;
        }
        const double crossLow = horizontal ? S.minY() : S.minX();
        const double crossHigh = horizontal ? S.maxY() : S.maxX();
        if (!(edgeGap <= g) || !(crossLow - g <= c && c <= crossHigh + g))
            continue;

        // Displays of touching Macs right across this edge.
        for (const CachedDisplay& other : cache_.displays) {
            if (other.machine == activeIndex_ || !activeTouches(other.machine))
                continue;
            const Rect& D = other.rect;
            double facingGap = 0;
            switch (edge) {
                case Edge::right:
                    facingGap = std::abs(S.maxX() - D.minX());
                    break;
                case Edge::left:
                    facingGap = std::abs(S.minX() - D.maxX());
                    break;
                case Edge::bottom:
                    facingGap = std::abs(S.maxY() - D.minY());
                    break;
                case Edge::top:
                    facingGap = std::abs(S.minY() - D.maxY());
                    break;
            }
            if (!(facingGap <= s))
                continue;
            const double low = std::max(crossLow, horizontal ? D.minY() : D.minX());
            const double high = std::min(crossHigh, horizontal ? D.maxY() : D.maxX());
            if (!(high > low))
                continue;
            offer(false, low, high, cache_.machines[other.machine].id, other.display);
        }

        // Barriers on this edge; only this Mac's own edges carry them.
        if (activeIndex_ == selfIndex_) {
            for (const ResolvedBarrier& barrier : cache_.barriers) {
                if (barrier.sourceDisplay == source.display && barrier.edge == edge) {
                    offer(true, barrier.low, barrier.high, barrier.peer, source.display);
                }
            }
        }
    }
    if (!best)
        return std::nullopt;
    return best->barrier ? EdgeRouteDestination::blocked(*best->machine)
                         : EdgeRouteDestination::peer(*best->machine);
}

std::optional<EdgeRouteDestination> EdgeRouter::destinationBeyond(Point edgePoint, Point delta,
                                                                  bool edgeFunnelingEnabled) const {
    const CachedDisplay* hit = rayCast(edgePoint, delta);
    if (hit != nullptr && !isBlocked(hit->machine))
        return EdgeRouteDestination::peer(cache_.machines[hit->machine].id);
    if (!edgeFunnelingEnabled)
        return std::nullopt;
    return funnelLookup(edgePoint, delta);
}

std::optional<MachineID> EdgeRouter::peerBeyond(Point edgePoint, Point delta,
                                                bool edgeFunnelingEnabled) const {
    const auto destination = destinationBeyond(edgePoint, delta, edgeFunnelingEnabled);
    if (!destination || destination->kind() != EdgeRouteDestination::Kind::peer)
        return std::nullopt;
    return destination->machine();
}

// ---- coordinates and re-anchoring --------------------------------------------------------------------

Point EdgeRouter::localPoint(Point p, const MachineID& on) const {
    const size_t machine = indexOf(on);
    if (cache_.hasVirtualOrigins && machine != none) {
        for (const CachedDisplay& display : cache_.displays) {
            if (display.machine == machine && display.rect.contains(p)) {
                return plus(minus(p, display.rect.origin), display.frameOrigin);
            }
        }
    }
    if (machine != none)
        return minus(p, cache_.machines[machine].offset);
    const auto offset = placement_.offsets.find(on);
    return offset == placement_.offsets.end() ? p : minus(p, offset->second);
}

Point EdgeRouter::virtualPoint(Point p, const MachineID& on) const {
    const size_t machine = indexOf(on);
    if (machine == none)
        return p;
    const CachedMachine& m = cache_.machines[machine];
    for (const LocalDisplay& display : m.displays) {
        if (display.frame.contains(p)) {
            if (display.virtualOrigin)
                return plus(minus(p, display.frame.origin), *display.virtualOrigin);
            break;
        }
    }
    return plus(p, m.offset);
}

void EdgeRouter::syncLocal(Point absolute) {
    if (active_ != selfID_)
        return;
    const LocalDisplay* taken = nullptr;
    Point takenPoint = absolute;
    if (selfIndex_ != none) {
        const auto& displays = cache_.machines[selfIndex_].displays;
        // The display under the pointer, whichever place it has in the list.
        for (const LocalDisplay& display : displays) {
            if (display.frame.contains(absolute)) {
                taken = &display;
                break;
            }
        }
        // A pointer outside every display (seen briefly around reconfigurations) belongs to the first
        // display it is within a point of on either axis, clamped onto that display.
        for (size_t i = 0; taken == nullptr && i < displays.size(); ++i) {
            const Point clamped = displays[i].frame.clamping(absolute);
            if (std::abs(clamped.x - absolute.x) <= 1.0 || std::abs(clamped.y - absolute.y) <= 1.0) {
                taken = &displays[i];
                takenPoint = clamped;
            }
        }
    }
    if (taken != nullptr && taken->virtualOrigin) {
        cursor_ = plus(minus(takenPoint, taken->frame.origin), *taken->virtualOrigin);
        return;
    }
    // Without a virtual origin the display sits where this Mac's offset puts it. Placements are normally
    // normalised to this Mac (offset (0, 0)), but the cursor must be the virtual point of the pointer in
    // any placement, or localCursor would no longer give back the real pointer position.
    const Point offset = selfIndex_ != none ? cache_.machines[selfIndex_].offset : Point{};
    cursor_ = plus(absolute, offset);
}

Point EdgeRouter::teleportTo(const MachineID& m, Point entryLocal) {
    const size_t machine = indexOf(m);
    cursor_ = keepOn(machine, virtualPoint(entryLocal, m));
    setActive(machine, m);
    return localPoint(cursor_, m);
}

void EdgeRouter::snapHome() {
    setActive(selfIndex_, selfID_);
    cursor_ = keepOn(selfIndex_, cursor_);
}

std::optional<Revalidation> EdgeRouter::updatePlacement(
    LayoutPlacement placement, std::optional<std::vector<EdgeFunnelBarrier>> funnelBarriers) {
    const Point local = localPoint(cursor_, active_);
    const Point oldCursor = cursor_;
    placement_ = std::move(placement);
    if (funnelBarriers)
        funnelBarriers_ = std::move(*funnelBarriers);
    rebuildCache();
    activeIndex_ = indexOf(active_);

    if (placement_.machines.contains(active_)) {
        cursor_ = keepOn(activeIndex_, virtualPoint(local, active_));
        return std::nullopt;
    }
    Revalidation revalidation{true, std::nullopt};
    // Only a peer can lose the cursor; when this Mac itself left the placement there is nobody to release.
    if (active_ != selfID_)
        revalidation.releasePeer = active_;
    setActive(selfIndex_, selfID_);
    cursor_ = keepOn(selfIndex_, oldCursor);
    return revalidation;
}

Point EdgeRouter::centerOfPrimaryDisplay(const Machine& machine) {
    if (machine.displays.empty())
        return Point{};
    const Display* primary = nullptr;
    for (const Display& display : machine.displays) {
        if (display.frame.contains(Point{0, 0})) {
            primary = &display;
            break;
        }
    }
    if (primary == nullptr) {
        double bestDistance = 0;
        for (const Display& display : machine.displays) {
            const Rect& f = display.frame;
            const double distance =
                squaredDistance(Point{f.minX() + f.width / 2, f.minY() + f.height / 2}, Point{0, 0});
            if (primary == nullptr || distance < bestDistance) {
                primary = &display;
                bestDistance = distance;
            }
        }
    }
    const Rect& f = primary->frame;
    return Point{f.minX() + f.width / 2, f.minY() + f.height / 2};
}

}  // namespace ferrovel

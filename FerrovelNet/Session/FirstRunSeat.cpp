#include "FerrovelNet/Session/FirstRunSeat.h"

#include <algorithm>
#include <cmath>

#include "FerrovelCore/Arrangement/ArrangementLayout.h"

namespace ferrovel {

FirstRunSeat firstRunSeat(const std::string& peer, const std::vector<Display>& displays,
                          const MeshScreenRegistry& registry, std::map<std::string, Point>& seats) {
    if (registry.localDisplays.empty())
        return {Point{}, true};
    std::vector<Rect> occupied;
    for (const auto& d : registry.localDisplays)
        occupied.push_back(d.frame);
    std::vector<Rect> moving;
    for (const auto& d : displays)
        moving.push_back(d.frame);
    for (const auto& [other, seat] : seats) {
        if (other == peer)
            continue;
        auto reported = registry.peerDisplays.find(other);
        if (reported == registry.peerDisplays.end())
            continue;
        for (const auto& w : reported->second)
            occupied.push_back(Rect{w.x + seat.x, w.y + seat.y, static_cast<double>(w.width),
                                    static_cast<double>(w.height)});
    }
    auto existing = seats.find(peer);
    if (existing != seats.end()) {
        bool overlaps = false;
        for (const auto& m : moving) {
            Rect shifted{m.origin.x + existing->second.x, m.origin.y + existing->second.y, m.width, m.height};
            for (const auto& o : occupied)
                overlaps =
                    overlaps || (std::max(shifted.minX(), o.minX()) < std::min(shifted.maxX(), o.maxX()) &&
                                 std::max(shifted.minY(), o.minY()) < std::min(shifted.maxY(), o.maxY()));
        }
        if (!overlaps || displays.empty())
            return {existing->second, false};
    }
    auto p = ArrangementLayout::firstRunOffset(moving, occupied);
    if (!std::isfinite(p.x) || !std::isfinite(p.y))
        return {Point{}, true};
    seats[peer] = p;
    return {p, false};
}

}  // namespace ferrovel

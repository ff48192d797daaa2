/*
 * Turns seats into rectangles and asks which of them share an edge long enough for the pointer to
 * cross. verdict accepts only a direct edge from an own screen to a paired machine, while
 * connectivity walks from machine to machine over the same kind of edge. A machine behind a paired
 * neighbour can therefore be connected without touching this Mac. Both start from measurable, so a
 * seat without a usable size and origin plays no part.
 */
#include "FerrovelCore/Mesh/MeshReachability.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace ferrovel {

namespace {

constexpr double edgeTolerance = 0.5;
constexpr double minimumCrossing = 100.0;

}  // namespace

std::set<MachineID> MeshReachability::Connectivity::unreachable() const {
    if (const auto* p = std::get_if<Partitioned>(&value))
        return p->machines;
    return {};
}

std::string MeshReachability::Connectivity::traceLabel() const {
    if (isConnected())
        return "connected";
    if (isUndecidable())
        return "undecidable";
    // Only the partitioned case is left here. The set is ordered, so the same machines give the
    // same label.
    std::string text = "partitioned[";
    bool first = true;
    for (const MachineID& machine : unreachable()) {
        if (!first)
            text += ",";
        first = false;
        text += machine.raw;
    }
    return text + "]";
}

std::vector<MeshReachability::MeasuredSeat> MeshReachability::measurable(const std::vector<MeshSeat>& seats,
                                                                         const ScreenSizeMap& sizes) {
    std::vector<MeasuredSeat> result;
    if (sizes.empty())
        return result;
    for (const MeshSeat& seat : seats) {
        const auto size = sizes.find(seat.screen);
        if (size == sizes.end())
            continue;
        // A NaN or infinite origin would make the edge arithmetic meaningless.
        if (!std::isfinite(seat.x) || !std::isfinite(seat.y))
            continue;
        // Written so that a NaN size fails.
        if (!(size->second.width > 0 && size->second.height > 0))
            continue;
        result.push_back(
            MeasuredSeat{seat.screen.machine, Rect{seat.x, seat.y, size->second.width, size->second.height}});
    }
    return result;
}

// Take p at (0,0) sized 1920x1080 and q at (1920,1000) sized 1280x800. Their vertical seam shares
// 1080-1000 = 80 points, under the required 100, so it cannot be crossed; with q at y 980 it
// shares 100 and can. A q only 60 high needs just 60.
bool MeshReachability::crossableEdge(const Rect& p, const Rect& q) {
    double overlap = 0;
    double span = 0;
    // The first seam that matches decides. Where the x edges meet, the screens overlap by under
    // half a point in x, so a horizontal seam would have almost nothing to share.
    if (std::abs(p.maxX() - q.minX()) < edgeTolerance || std::abs(q.maxX() - p.minX()) < edgeTolerance) {
        overlap = std::min(p.maxY(), q.maxY()) - std::max(p.minY(), q.minY());
        span = std::min(p.height, q.height);
    } else if (std::abs(p.maxY() - q.minY()) < edgeTolerance ||
               std::abs(q.maxY() - p.minY()) < edgeTolerance) {
        overlap = std::min(p.maxX(), q.maxX()) - std::max(p.minX(), q.minX());
        span = std::min(p.width, q.width);
    } else {
        return false;
    }
    // The test for a positive overlap matters when a side is zero: the required length is then
    // zero too, and touching at a point would pass.
    return overlap > 0 && overlap >= std::min(span, minimumCrossing);
}

MeshReachability::Verdict MeshReachability::verdict(const std::vector<MeshSeat>& seats,
                                                    const ScreenSizeMap& sizes, const MachineID& selfMachine,
                                                    const std::set<MachineID>& pairedMachines) {
    std::vector<Rect> own;
    std::vector<MeasuredSeat> others;
    for (MeasuredSeat& seat : measurable(seats, sizes)) {
        if (seat.machine == selfMachine)
            own.push_back(seat.rect);
        else
            others.push_back(std::move(seat));
    }
    // others also holds unpaired machines, so a single unpaired neighbour gives stranded, not
    // undecidable.
    if (own.empty() || others.empty())
        return Verdict::undecidable;
    for (const Rect& mine : own) {
        for (const MeasuredSeat& other : others) {
            if (pairedMachines.count(other.machine) && crossableEdge(mine, other.rect))
                return Verdict::reachable;
        }
    }
    return Verdict::stranded;
}

MeshReachability::Connectivity MeshReachability::connectivity(const std::vector<MeshSeat>& seats,
                                                              const ScreenSizeMap& sizes,
                                                              const MachineID& selfMachine,
                                                              const std::set<MachineID>& pairedMachines) {
    std::map<MachineID, std::vector<Rect>> byMachine;
    for (MeasuredSeat& seat : measurable(seats, sizes))
        byMachine[seat.machine].push_back(seat.rect);
    if (byMachine.size() < 2 || !byMachine.count(selfMachine))
        return Connectivity::undecidable();

    // This Mac counts as a member even when pairedMachines does not list it. An unpaired machine
    // is never linked, so it ends up among the unreached.
    const auto isMember = [&](const MachineID& m) { return m == selfMachine || pairedMachines.count(m) > 0; };
    const auto linked = [&](const MachineID& a, const MachineID& b) {
        if (a == b || !isMember(a) || !isMember(b))
            return false;
        // These lookups never insert: both IDs are keys of byMachine, this Mac's by the check
        // above. An added entry would show up in the final count of unreached machines.
        for (const Rect& p : byMachine[a]) {
            for (const Rect& q : byMachine[b]) {
                if (crossableEdge(p, q))
                    return true;
            }
        }
        return false;
    };

    // Machines are marked when pushed, so each enters the frontier once and the walk ends. If A is
    // this Mac, B touches A and C touches only B, then A brings in B and B brings in C.
    std::set<MachineID> visited{selfMachine};
    std::vector<MachineID> frontier{selfMachine};
    while (!frontier.empty()) {
        const MachineID current = frontier.back();
        frontier.pop_back();
        for (const auto& [candidate, rects] : byMachine) {
            if (!visited.count(candidate) && linked(current, candidate)) {
                visited.insert(candidate);
                frontier.push_back(candidate);
            }
        }
    }
    std::set<MachineID> unreached;
    for (const auto& [machine, rects] : byMachine) {
        if (!visited.count(machine))
            unreached.insert(machine);
    }
    // Partitioned is built only from a non-empty set, which keeps that type's promise.
    return unreached.empty() ? Connectivity::connected() : Connectivity::partitioned(std::move(unreached));
}

const char* meshVerdictName(MeshReachability::Verdict verdict) {
    switch (verdict) {
        case MeshReachability::Verdict::reachable:
            return "reachable";
        case MeshReachability::Verdict::stranded:
            return "stranded";
        case MeshReachability::Verdict::undecidable:
            return "undecidable";
    }
    // Reached only by a value outside the enumerators. Without a default case, compilers that
    // check enum switches can point out a missing verdict.
    return "?";
}

}  // namespace ferrovel

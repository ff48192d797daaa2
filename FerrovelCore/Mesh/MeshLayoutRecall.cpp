/*
 * Decides on a settled screen change through a chain of early exits, then tries the remembered
 * candidates in the order the memory gives them. Each candidate's placement is laid over the
 * current seats, so screens it does not mention keep their positions, and the merged list is what
 * gets judged. Seat lists are put in canonical order before they are compared or returned. No
 * state is kept between calls.
 */
#include "FerrovelCore/Mesh/MeshLayoutRecall.h"

#include <algorithm>
#include <cmath>

#include "FerrovelCore/Mesh/MeshAutoArrange.h"
#include "FerrovelCore/Mesh/MeshReachability.h"
#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

namespace {

// Borrows the ordering that MeshArrangement gives its seats; the zero stamp is discarded with the
// temporary.
std::vector<MeshSeat> canonical(const std::vector<MeshSeat>& seats) {
    return MeshArrangement(seats, MeshStamp::zero()).seats();
}

// Leaves out machines that are not live, so an edge to one of them cannot make this Mac reachable.
// If this Mac itself is not in the live set, the verdict is undecidable.
MeshReachability::Verdict liveVerdict(const std::vector<MeshSeat>& seats, const MeshLayoutContext& context) {
    std::vector<MeshSeat> live;
    for (const MeshSeat& seat : seats) {
        if (context.liveMachines.count(seat.screen.machine))
            live.push_back(seat);
    }
    return MeshReachability::verdict(live, context.sizes, context.selfMachine, context.pairedMachines);
}

}  // namespace

std::string MeshLayoutRecall::Skip::description() const {
    // One overload per alternative and no catch-all, so a new kind of skip does not compile until
    // it has a text here.
    struct Describe {
        std::string operator()(const NotRecaller& n) const {
            return "not recaller (" +
                   (n.recaller ? UnicodeText::prefix(n.recaller->raw, 6) : std::string("none")) + ")";
        }
        std::string operator()(const Unhealthy& u) const { return "unhealthy: " + u.problem.description(); }
        std::string operator()(const MembershipChanged&) const { return "membership changed"; }
        std::string operator()(const ScreensUnchanged&) const { return "same screens"; }
        std::string operator()(const NoDocument&) const { return "no document"; }
        std::string operator()(const NoCandidate&) const { return "no candidate"; }
        std::string operator()(const AlreadyInPlace&) const { return "unchanged"; }
        std::string operator()(const LosesReachable&) const { return "loses reachable"; }
    };
    return std::visit(Describe{}, value);
}

// Macs that see the same settle and the same live set pick the same machine. With A, B and C live
// and only A changed, B is chosen; if all three changed, A is. The result is empty when no machine
// of the settled screens is live.
std::optional<MachineID> MeshLayoutRecall::recaller(const MeshSettle::Settled& settled,
                                                    const std::set<MachineID>& liveMachines) {
    const std::set<MachineID> changed = settled.changedMachines();
    std::set<MachineID> pool, stable;
    for (const MachineID& m : settled.screens.machines()) {
        if (!liveMachines.count(m))
            continue;
        pool.insert(m);
        if (!changed.count(m))
            stable.insert(m);
    }
    const std::set<MachineID>& chosen = stable.empty() ? pool : stable;
    if (chosen.empty())
        return std::nullopt;
    return *chosen.begin();  // the set orders machine IDs by their strings
}

std::vector<MeshSeat> MeshLayoutRecall::applyPlacement(const std::vector<MeshSeat>& seats,
                                                       const std::unordered_map<ScreenID, Point>& placement) {
    // The map's iteration order is unspecified; sorting makes the lookups and appends below run in
    // a repeatable order.
    std::vector<std::pair<ScreenID, Point>> ordered(placement.begin(), placement.end());
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first.sortKey() < b.first.sortKey(); });
    std::vector<MeshSeat> result = seats;
    for (const auto& [screen, point] : ordered) {
        // Searches result rather than seats, so a screen appended earlier in this loop can be
        // found as well. A match changes only the position and keeps the seat's own screen ID.
        if (const auto index = MeshAutoArrange::seatIndex(result, screen)) {
            result[*index].x = point.x;
            result[*index].y = point.y;
        } else {
            result.push_back(MeshSeat{screen, point.x, point.y});
        }
    }
    return canonical(result);
}

// An x of 100 matches 100.4 but not 100.5. The size check also keeps the index into y within
// bounds.
bool MeshLayoutRecall::equivalent(const std::vector<MeshSeat>& a, const std::vector<MeshSeat>& b) {
    const std::vector<MeshSeat> x = canonical(a), y = canonical(b);
    if (x.size() != y.size())
        return false;
    for (size_t i = 0; i < x.size(); ++i) {
        // Written so that a NaN difference makes them different.
        if (!(x[i].screen == y[i].screen && std::abs(x[i].x - y[i].x) < 0.5 &&
              std::abs(x[i].y - y[i].y) < 0.5))
            return false;
    }
    return true;
}

MeshLayoutRecall::Decision MeshLayoutRecall::decide(const MeshSettle::Settled& settled,
                                                    const MeshLayoutMemory& memory,
                                                    const std::optional<MeshArrangement>& current,
                                                    const MeshLayoutContext& context) {
    if (!settled.previous)
        return Decision::skip(Skip::membershipChanged());
    // Only an added machine ends the decision here; one that has left does not.
    const std::set<MachineID> before = settled.previous->machines();
    for (const MachineID& m : settled.screens.machines()) {
        if (!before.count(m))
            return Decision::skip(Skip::membershipChanged());
    }
    const std::set<MachineID> changed = settled.screens.changedMachines(*settled.previous);
    if (changed.empty())
        return Decision::skip(Skip::screensUnchanged());
    const std::optional<MachineID> chosen = recaller(settled, context.liveMachines);
    if (!chosen || *chosen != context.selfMachine)
        return Decision::skip(Skip::notRecaller(chosen));
    if (!current)
        return Decision::skip(Skip::noDocument());
    const std::vector<MeshLayoutMemory::Candidate> candidates = memory.candidates(settled.screens, changed);
    if (candidates.empty())
        return Decision::skip(Skip::noCandidate());

    // Reachability is demanded of a candidate only if the current layout has it. A stranded or
    // undecidable layout has nothing to lose, so any healthy candidate will do.
    const bool wasReachable = liveVerdict(current->seats(), context) == MeshReachability::Verdict::reachable;
    Skip last = Skip::noCandidate();
    for (const MeshLayoutMemory::Candidate& candidate : candidates) {
        std::vector<MeshSeat> seats = applyPlacement(current->seats(), candidate.placement);
        // Returns instead of continuing, so a lower-ranked entry cannot displace a layout that
        // already matches a better one.
        if (equivalent(seats, current->seats()))
            return Decision::skip(Skip::alreadyInPlace());
        if (const auto problem = MeshLayoutHealth::problem(seats, context)) {
            last = Skip::unhealthy(*problem);
            continue;
        }
        if (!wasReachable || liveVerdict(seats, context) == MeshReachability::Verdict::reachable)
            return Decision::recall(std::move(seats), candidate.entry.screens);
        last = Skip::losesReachable();
    }
    // Reports why the last candidate was refused, not the first. The engine's choice to retry
    // rests on this reason: an unhealthy candidate followed by one that loses reachability gives
    // no retry.
    return Decision::skip(last);
}

}  // namespace ferrovel

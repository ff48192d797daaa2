#include "FerrovelCore/Mesh/MeshLayoutHealth.h"

#include <cmath>
#include <unordered_map>

#include "FerrovelCore/Mesh/MeshReachability.h"
#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

MeshScreenSet MeshLayoutContext::screens() const {
    std::vector<ScreenID> keys;
    keys.reserve(sizes.size());
    for (const auto& [screen, size] : sizes)
        keys.push_back(screen);
    return MeshScreenSet(keys);
}

std::string MeshLayoutHealth::Problem::description() const {
    if (const auto* u = std::get_if<Unseated>(&value))
        return "unseated " + UnicodeText::prefix(u->screen.machine.raw, 6) + ":" +
               UnicodeText::prefix(u->screen.uuid, 8);
    if (const auto* i = std::get_if<Incongruent>(&value))
        return "incongruent " + UnicodeText::prefix(i->machine.raw, 6);
    if (std::holds_alternative<Invalid>(value))
        return "overlap";
    if (std::holds_alternative<TooFewLiveMachines>(value))
        return "fewer than two live Macs";
    return "partitioned";
}

std::optional<MeshLayoutHealth::Problem> MeshLayoutHealth::problem(const std::vector<MeshSeat>& seats,
                                                                   const MeshLayoutContext& context) {
    // The document constructor puts the copy into canonical seat order.
    const MeshArrangement ordered(seats, MeshStamp::zero());
    const MeshScreenSet screens = context.screens();

    std::unordered_map<ScreenID, Point> positions;
    for (const ScreenID& screen : screens.screens()) {
        const std::optional<Point> seat = ordered.seat(screen);
        if (!seat)
            return Problem::unseated(screen);
        positions.emplace(screen, *seat);
    }

    if (!ordered.validated(context.sizes, MeshArrangement::maxDimension))
        return Problem::invalid();

    for (const auto& [machine, list] : screens.byMachine()) {
        std::optional<Point> first;
        for (const ScreenID& screen : list) {
            const auto frame = context.frames.find(screen);
            if (frame == context.frames.end())
                return Problem::incongruent(machine);
            const Point position = positions.at(screen);
            const Point displacement{position.x - frame->second.origin.x,
                                     position.y - frame->second.origin.y};
            if (!first) {
                first = displacement;
                continue;
            }
            // Written so that a non-finite difference fails.
            if (!(std::abs(displacement.x - first->x) < 0.5 && std::abs(displacement.y - first->y) < 0.5))
                return Problem::incongruent(machine);
        }
    }

    std::set<MachineID> liveGroup;
    for (const MachineID& machine : screens.machines()) {
        if (context.liveMachines.count(machine))
            liveGroup.insert(machine);
    }
    if (liveGroup.size() < 2 || !liveGroup.count(context.selfMachine))
        return Problem::tooFewLiveMachines();

    std::vector<MeshSeat> liveSeats;
    for (const ScreenID& screen : screens.screens()) {
        if (liveGroup.count(screen.machine)) {
            const Point position = positions.at(screen);
            liveSeats.push_back(MeshSeat{screen, position.x, position.y});
        }
    }
    if (!MeshReachability::connectivity(liveSeats, context.sizes, context.selfMachine, context.pairedMachines)
             .isConnected())
        return Problem::partitioned();
    return std::nullopt;
}

}  // namespace ferrovel

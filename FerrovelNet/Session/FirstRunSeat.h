#pragma once
// Where a peer with nothing stored sits the first time its displays are placed beside this Mac's.
#include <map>
#include <string>
#include <vector>

#include "FerrovelCore/Geometry/Display.h"
#include "FerrovelNet/Mesh/MeshScreenRegistry.h"

namespace ferrovel {

// The first seat the manager found for a new peer, or a request to tile.
struct FirstRunSeat {
    Point seat;
    bool tile = false;
};

// The first-run seat of a peer beside this Mac's displays and the other first-run peers, for the manager's
// firstRunOffset: `registry` is the manager's screen registry as read under its lock, `seats` its
// first-run seats, held under their own lock by the caller. A seat that is not finite asks to tile and is
// not remembered.
FirstRunSeat firstRunSeat(const std::string& peerMachineID, const std::vector<Display>& displays,
                          const MeshScreenRegistry& registry, std::map<std::string, Point>& seats);

}  // namespace ferrovel

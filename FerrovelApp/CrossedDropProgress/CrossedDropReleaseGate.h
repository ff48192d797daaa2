#pragma once

namespace ferrovel {

// What the center knows about the local ghost of a crossed drop, to tell a ghost that left without its
// drop landing.
struct CrossedDropReleaseGate {
    bool hostsLocalGhost = false;  // this Mac hosts the local ghost of a crossed drop
    bool landed = false;           // that ghost's drop landed here
    bool arrived = false;          // the notch announced the crossed drop's arrival
    bool operator==(const CrossedDropReleaseGate&) const = default;
};

}  // namespace ferrovel

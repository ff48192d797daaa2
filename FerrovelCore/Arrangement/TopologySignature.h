#pragma once
#include <functional>
#include <string>
#include <vector>

#include "FerrovelCore/Geometry/DisplayRef.h"
#include "FerrovelCore/Geometry/Machine.h"

namespace ferrovel {

// The combination of displays two Macs have connected right now, so that an arrangement can be
// remembered per set of displays. Both Macs of a pair compute the same topologyID for the same displays.
struct TopologySignature {
    MachineID selfID;
    MachineID peerID;
    std::vector<DisplayRef> displays;  // always sorted by machine ID, then display ID

    TopologySignature() = default;
    // Sorts whatever displays it is given.
    TopologySignature(MachineID selfID, MachineID peerID, std::vector<DisplayRef> displays);

    // The signature of every display of both Macs, the first being this Mac.
    static TopologySignature pairwise(const Machine& selfMachine, const Machine& peerMachine);

    // 16 lowercase hexadecimal digits: the first 8 bytes of SHA-256 over "machine:display" texts joined by
    // ",", in the sorted order. Depends only on the set of (Mac, display) pairs, not on which Mac is self.
    std::string topologyID() const;

    bool operator==(const TopologySignature&) const = default;
};

}  // namespace ferrovel

template <>
struct std::hash<ferrovel::TopologySignature> {
    size_t operator()(const ferrovel::TopologySignature& signature) const noexcept;
};

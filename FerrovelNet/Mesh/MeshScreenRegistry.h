#pragma once
#include <map>
#include <string>
#include <vector>

#include "FerrovelCore/Geometry/Display.h"
#include "FerrovelCore/Geometry/DisplayRef.h"
#include "FerrovelCore/Mesh/ScreenID.h"
#include "FerrovelCore/Arrangement/WireDisplay.h"

namespace ferrovel {

// The join of screen identities and the displays Macs report by display number: what this Mac knows of
// its own screens and what each peer last reported. A plain value; its owner keeps it under its own lock
// and calls the read-only operations on a copy.
struct MeshScreenRegistry {
    std::vector<WireScreenIdentity> localIdentities;
    std::vector<Display> localDisplays;
    std::map<std::string, std::vector<WireScreenIdentity>> peerIdentities;
    std::map<std::string, std::vector<WireDisplay>> peerDisplays;

    bool operator==(const MeshScreenRegistry&) const = default;

    // The frame of every identified screen that has a display with its number (the first such display);
    // a later identity with the same ScreenID overwrites, and peer entries are written after local ones.
    ScreenFrameMap screenFrames(const std::string& selfMachineID) const;
    // The same keys, each frame reduced to its size.
    ScreenSizeMap screenSizes(const std::string& selfMachineID) const;
    // Every identity, with or without a display; the last identity with a display number wins.
    std::map<DisplayRef, ScreenID> screenIDsByDisplayRef(const std::string& selfMachineID) const;

    // True when the peer named identities, reported displays, and every identity has a display with its
    // number (displays without an identity do not matter).
    bool hasDisplaysForAllIdentities(const std::string& machineID) const;
    // The other way round: the peer reported displays, named identities, and every display has an
    // identity with its number.
    bool hasIdentitiesForAllDisplays(const std::string& machineID) const;
};

}  // namespace ferrovel

#include "FerrovelNet/Mesh/MeshScreenRegistry.h"

#include <algorithm>

namespace ferrovel {

namespace {

const std::vector<WireDisplay>& displaysOf(const std::map<std::string, std::vector<WireDisplay>>& map,
                                           const std::string& machineID) {
    static const std::vector<WireDisplay> none;
    const auto found = map.find(machineID);
    return found == map.end() ? none : found->second;
}

const std::vector<WireScreenIdentity>& identitiesOf(
    const std::map<std::string, std::vector<WireScreenIdentity>>& map, const std::string& machineID) {
    static const std::vector<WireScreenIdentity> none;
    const auto found = map.find(machineID);
    return found == map.end() ? none : found->second;
}

ScreenID screenOf(const std::string& machineID, const WireScreenIdentity& identity) {
    return ScreenID(MachineID(machineID), identity.uuid, identity.fallback);
}

}  // namespace

ScreenFrameMap MeshScreenRegistry::screenFrames(const std::string& selfMachineID) const {
    ScreenFrameMap frames;
    for (const WireScreenIdentity& identity : localIdentities) {
        const auto display = std::find_if(localDisplays.begin(), localDisplays.end(),
                                          [&](const Display& d) { return d.id.raw == identity.displayID; });
        if (display != localDisplays.end())
            frames.insert_or_assign(screenOf(selfMachineID, identity), display->frame);
    }
    for (const auto& [machineID, identities] : peerIdentities) {
        const std::vector<WireDisplay>& displays = displaysOf(peerDisplays, machineID);
        for (const WireScreenIdentity& identity : identities) {
            const auto display = std::find_if(displays.begin(), displays.end(), [&](const WireDisplay& d) {
                return d.displayID == identity.displayID;
            });
            if (display == displays.end())
                continue;
            frames.insert_or_assign(
                screenOf(machineID, identity),
                Rect{static_cast<double>(display->x), static_cast<double>(display->y),
                     static_cast<double>(display->width), static_cast<double>(display->height)});
        }
    }
    return frames;
}

ScreenSizeMap MeshScreenRegistry::screenSizes(const std::string& selfMachineID) const {
    ScreenSizeMap sizes;
    for (const auto& [screen, frame] : screenFrames(selfMachineID))
        sizes.emplace(screen, ScreenSize{frame.width, frame.height});
    return sizes;
}

std::map<DisplayRef, ScreenID> MeshScreenRegistry::screenIDsByDisplayRef(
    const std::string& selfMachineID) const {
    std::map<DisplayRef, ScreenID> table;
    for (const WireScreenIdentity& identity : localIdentities)
        table.insert_or_assign(DisplayRef{MachineID(selfMachineID), DisplayID(identity.displayID)},
                               screenOf(selfMachineID, identity));
    for (const auto& [machineID, identities] : peerIdentities) {
        for (const WireScreenIdentity& identity : identities)
            table.insert_or_assign(DisplayRef{MachineID(machineID), DisplayID(identity.displayID)},
                                   screenOf(machineID, identity));
    }
    return table;
}

bool MeshScreenRegistry::hasDisplaysForAllIdentities(const std::string& machineID) const {
    const auto& identities = identitiesOf(peerIdentities, machineID);
    const auto& displays = displaysOf(peerDisplays, machineID);
    if (identities.empty() || displays.empty())
        return false;
    return std::all_of(identities.begin(), identities.end(), [&](const WireScreenIdentity& identity) {
        return std::any_of(displays.begin(), displays.end(),
                           [&](const WireDisplay& d) { return d.displayID == identity.displayID; });
    });
}

bool MeshScreenRegistry::hasIdentitiesForAllDisplays(const std::string& machineID) const {
    const auto& identities = identitiesOf(peerIdentities, machineID);
    const auto& displays = displaysOf(peerDisplays, machineID);
    if (identities.empty() || displays.empty())
        return false;
    return std::all_of(displays.begin(), displays.end(), [&](const WireDisplay& display) {
        return std::any_of(identities.begin(), identities.end(),
                           [&](const WireScreenIdentity& i) { return i.displayID == display.displayID; });
    });
}

}  // namespace ferrovel

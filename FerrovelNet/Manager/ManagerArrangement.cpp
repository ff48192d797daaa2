#include "FerrovelNet/Manager/ManagerArrangement.h"

#include "FerrovelNet/Manager/ManagerCore.h"

namespace ferrovel {

std::vector<Display> ManagerArrangement::localDisplays() {
    return core().localDisplays.get();
}

std::vector<WireScreenIdentity> ManagerArrangement::localScreenIdentities() {
    return core().meshScreens.with([](MeshScreens& screens) { return screens.registry.localIdentities; });
}

void ManagerArrangement::recordPeerDisplays(const std::string& peerMachineID,
                                            const std::vector<WireDisplay>& displays) {
    core().meshScreens.with(
        [&](MeshScreens& screens) { screens.registry.peerDisplays[peerMachineID] = displays; });
}

void ManagerArrangement::storePeerScreenIdentities(const std::string& peerMachineID,
                                                   const std::vector<WireScreenIdentity>& identities) {
    core().meshScreens.with(
        [&](MeshScreens& screens) { screens.registry.peerIdentities[peerMachineID] = identities; });
}

bool ManagerArrangement::removePeerScreenEntries(const std::string& peerMachineID) {
    return core().meshScreens.with([&](MeshScreens& screens) {
        bool identities = screens.registry.peerIdentities.erase(peerMachineID) > 0;
        bool displays = screens.registry.peerDisplays.erase(peerMachineID) > 0;
        return identities || displays;
    });
}

// Remembered layouts are forgotten by the layout-memory part; this manager keeps none.
void ManagerArrangement::forgetLayoutMemory(const std::string&) {}

FirstRunSeat ManagerArrangement::firstRunOffset(const std::string& peerMachineID,
                                                const std::vector<Display>& displays) {
    return core().meshScreens.with([&](MeshScreens& screens) {
        return firstRunSeat(peerMachineID, displays, screens.registry, screens.firstRunSeats);
    });
}

void ManagerArrangement::arrangementApplied(const std::string& peerMachineID,
                                            const LayoutPlacement& placement) {
    if (auto callback = core().callbacks.onArrangementApplied.get())
        callback(peerMachineID, placement);
}

std::shared_ptr<MeshArrangementCoordinator> ManagerArrangement::meshArrangementCoordinator() {
    return core().meshArrangementCoordinator;
}

// The projection of the mesh onto this Mac's display references comes with the mesh refresh.
std::unordered_map<ScreenID, uint32_t> ManagerArrangement::meshDisplayRefsByScreenID() {
    return {};
}

MeshArrangementCoordinator::Effect ManagerArrangement::receiveMeshDocument(const MeshArrangement& document,
                                                                           const std::string& from) {
    return core().meshArrangementCoordinator->receive(document, from);
}

// Carrying out mesh effects, repairing this Mac's own seats and refreshing the mesh configuration
// belong to the mesh refresh; a manager without it adopts and sends nothing.
void ManagerArrangement::performMeshEffect(const MeshArrangementCoordinator::Effect&) {}
void ManagerArrangement::repairOwnMeshSeats() {}
void ManagerArrangement::refreshMeshConfiguration() {}

}  // namespace ferrovel

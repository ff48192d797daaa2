/*
 * Serves screen and arrangement state from the shared core by three routes. The screen registry
 * and first-run seats are reached only inside meshScreens.with. Remembered layouts are forgotten
 * on their own queue, after the caller has returned. Questions about one peer go to its session,
 * and a peer without one gets none, false or no action.
 */
#include "FerrovelNet/Manager/ManagerArrangement.h"

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Mesh/MeshLayoutMemoryStore.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

std::vector<Display> ManagerArrangement::localDisplays() {
    return core().localDisplays.get();
}

std::vector<WireScreenIdentity> ManagerArrangement::localScreenIdentities() {
    // The lambda returns by value, so the caller holds its own copy and not a reference into the
    // registry.
    return core().meshScreens.with([](MeshScreens& screens) { return screens.registry.localIdentities; });
}

void ManagerArrangement::recordPeerDisplays(const std::string& peerMachineID,
                                            const std::vector<WireDisplay>& displays) {
    // Replaces the peer's whole list, so a display absent from the new report is gone; a peer not
    // yet recorded gets an entry.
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
        // Each erase runs on its own line before the results are combined. Joined directly with
        // ||, a peer with both entries would lose its identities and keep its displays, because
        // the second erase would be skipped.
        bool identities = screens.registry.peerIdentities.erase(peerMachineID) > 0;
        bool displays = screens.registry.peerDisplays.erase(peerMachineID) > 0;
        return identities || displays;
    });
}

// Runs on the layout-memory queue, also while the arrangement is read-only.
void ManagerArrangement::forgetLayoutMemory(const std::string& machineID) {
    // The block captures a bare this, so it touches the manager only after locking the owner, and
    // the lock holds the owner until the forget is done. If the owner has gone, the forget is
    // dropped. The machine ID is captured by copy because the caller's string may not outlive the
    // call.
    std::weak_ptr<PeerSessionOwner> weakOwner = sessionOwner();
    core().layoutMemoryQueue->async([this, weakOwner, machineID] {
        if (auto owner = weakOwner.lock())
            performLayoutMemoryForget(machineID);
    });
}

void ManagerArrangement::performLayoutMemoryForget(const std::string& machineID) {
    auto& c = core();
    auto engine = c.layoutMemory.get();
    if (!engine)
        return;
    // A copy taken before the forget, which changes the engine in place. Comparing the two avoids
    // a store and a trace line when the machine was not remembered.
    auto before = engine->memory();
    engine->forget(MachineID(machineID));
    if (engine->memory() == before)
        return;
    // Without a store the machine is still forgotten, but only in the engine's memory.
    if (c.args.layoutMemoryStore)
        c.args.layoutMemoryStore->store(engine->memory());
    DebugTrace::log("arrange", [&] {
        return "memory forget machine=" + MeshArrangementCoordinator::firstCharacters(machineID, 6);
    });
}

FirstRunSeat ManagerArrangement::firstRunOffset(const std::string& peerMachineID,
                                                const std::vector<Display>& displays) {
    // The registry and the seats are handed over within one with call, so the seat is worked out
    // from both together.
    return core().meshScreens.with([&](MeshScreens& screens) {
        return firstRunSeat(peerMachineID, displays, screens.registry, screens.firstRunSeats);
    });
}

void ManagerArrangement::arrangementApplied(const std::string& peerMachineID,
                                            const LayoutPlacement& placement) {
    core().notify(core().callbacks.onArrangementApplied, peerMachineID, placement);
}

std::shared_ptr<MeshArrangementCoordinator> ManagerArrangement::meshArrangementCoordinator() {
    return core().meshArrangementCoordinator;
}

void ManagerArrangement::setDisplayArrangement(const std::string& peerMachineID,
                                               const std::vector<WireDisplayVirtualOrigin>& origins) {
    if (auto session = core().sessions.session(peerMachineID))
        session->commitLocalArrangementEdit(origins);
}

std::optional<LayoutPlacement> ManagerArrangement::currentPlacement(const std::string& peerMachineID) {
    auto session = core().sessions.session(peerMachineID);
    return session ? session->currentPlacement() : std::nullopt;
}

std::optional<DeviceRole> ManagerArrangement::role(const std::string& peerMachineID) {
    auto session = core().sessions.session(peerMachineID);
    // The role is wrapped in an optional because the two branches of the conditional need a common
    // type with nullopt.
    return session ? std::optional(session->pairingRole()) : std::nullopt;
}

bool ManagerArrangement::peerAdvertisesRichClipboard(const std::string& peerMachineID) {
    auto session = core().sessions.session(peerMachineID);
    // The flags are read under the session's lock. False means either no session or a peer that
    // has not advertised the flag, and the caller can't tell which.
    return session && session->withLock([](PeerSession::Core& state) {
        return CapabilityFlags::supports(state.peerCapabilities, CapabilityFlags::richClipboardText);
    });
}

MeshArrangementCoordinator::Effect ManagerArrangement::receiveMeshDocument(const MeshArrangement& document,
                                                                           const std::string& from) {
    // The coordinator's effect goes back to the caller; nothing is acted on here.
    return core().meshArrangementCoordinator->receive(document, from);
}

}  // namespace ferrovel

// The arrangement editor's requests of the manager: placing one screen on the shared plane, the
// reachability verdicts and the fix-layout request, and what the editor reads of the mesh.
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Manager/ManagerMeshArrangement.h"

namespace ferrovel {

namespace {

// The seat of the screen: the one naming it exactly, else the first naming the same screen.
std::optional<size_t> seatIndexOf(const std::vector<MeshSeat>& seats, const ScreenID& screen) {
    for (size_t i = 0; i < seats.size(); ++i)
        if (seats[i].screen == screen)
            return i;
    for (size_t i = 0; i < seats.size(); ++i)
        if (seats[i].screen.isSameScreen(screen))
            return i;
    return std::nullopt;
}

// The seat placed on the document current now, committed only while that document stays current.
MeshArrangementCoordinator::CommitOutcome commitSeatOnto(MeshArrangementCoordinator& coordinator,
                                                         const ScreenID& screenID, Point point) {
    const std::optional<MeshArrangement> base = coordinator.current();
    std::vector<MeshSeat> seats;
    if (base)
        seats = base->seats();
    if (auto found = seatIndexOf(seats, screenID)) {
        // A Mac's screens keep their places relative to each other.
        MeshSeat& moved = seats[*found];
        double dx = point.x - moved.x;
        double dy = point.y - moved.y;
        for (size_t i = 0; i < seats.size(); ++i) {
            if (i == *found || seats[i].screen.machine != moved.screen.machine)
                continue;
            seats[i].x += dx;
            seats[i].y += dy;
        }
        moved.x = point.x;
        moved.y = point.y;
    } else {
        seats.push_back(MeshSeat{screenID, point.x, point.y});
    }
    return coordinator.commitLocal(seats, base);
}

}  // namespace

bool ManagerMeshArrangement::commitMeshSeat(const ScreenID& screenID, Point point) {
    auto& coordinator = *core().meshArrangementCoordinator;
    // The move is made on the document current when it commits: a repair or a peer's document that
    // lands meanwhile is kept, and the screen still goes where the user put it.
    auto outcome = MeshArrangementCoordinator::CommitOutcome::superseded();
    for (int attempt = 0; attempt < MeshArrangementCoordinator::maxEditAttempts && outcome.isSuperseded();
         ++attempt)
        outcome = commitSeatOnto(coordinator, screenID, point);
    // A refused commit still projects and re-evaluates, from the document as it stands.
    performMeshEffect(outcome.effect());
    return outcome.isCommitted();
}

MeshReachability::Verdict ManagerMeshArrangement::meshReachabilityVerdict() {
    return core().meshArrangementCoordinator->reachabilityVerdict(pairedMachines());
}

MeshReachability::Connectivity ManagerMeshArrangement::meshConnectivityVerdict() {
    return core().meshArrangementCoordinator->connectivityVerdict(pairedMachines());
}

MeshArrangementCoordinator::ReachabilityFix ManagerMeshArrangement::fixMeshLayoutForReachability() {
    using Fix = MeshArrangementCoordinator::ReachabilityFix;
    auto frames = localFramesByScreenID();
    if (frames.empty()) {
        DebugTrace::log("arrange", "fix-layout declined — no local screen identities yet");
        return Fix(Fix::NothingToDock{});
    }
    auto fix = core().meshArrangementCoordinator->fixLayoutOnUserRequest(frames, pairedMachines());
    if (std::holds_alternative<Fix::Repaired>(fix.value) ||
        std::holds_alternative<Fix::StillStranded>(fix.value))
        performMeshEffect(fix.effect());
    return fix;
}

ScreenSizeMap ManagerMeshArrangement::meshScreenSizes() {
    auto& c = core();
    return c.meshScreens.with(
        [&](MeshScreens& screens) { return screens.registry.screenSizes(c.args.selfMachineID); });
}

std::map<DisplayRef, ScreenID> ManagerMeshArrangement::meshScreenIDs() {
    auto& c = core();
    return c.meshScreens.with(
        [&](MeshScreens& screens) { return screens.registry.screenIDsByDisplayRef(c.args.selfMachineID); });
}

std::optional<MeshArrangement> ManagerMeshArrangement::meshArrangementDocument() {
    return core().meshArrangementCoordinator->current();
}

bool ManagerMeshArrangement::meshArrangementSeededThisLaunch() {
    return core().meshArrangementCoordinator->didSeedThisLaunch();
}

std::optional<std::string> ManagerMeshArrangement::meshArrangementSeedEditor() {
    return core().meshArrangementCoordinator->seedEditorName();
}

bool ManagerMeshArrangement::meshArrangementSeedTookInOtherMacs() {
    return core().meshArrangementCoordinator->seedTookInOtherMacs();
}

}  // namespace ferrovel

/*
 * Turns the coordinator's decisions about the mesh arrangement into sends and into projections on
 * the pair sessions. Changed displays or identities are first stored in the screen registry and
 * handed to the sessions, then refreshMeshConfiguration recomputes everything from that registry.
 * Effects from the coordinator go through performMeshEffect, which sends the document, projects it
 * locally and schedules the layout memory evaluation. The registry is read in short guarded calls
 * that copy out what is needed, so sending and projecting work on those copies.
 */
#include "FerrovelNet/Manager/ManagerMeshArrangement.h"

#include "FerrovelCore/Mesh/MeshComposition.h"
#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

std::unordered_map<ScreenID, uint32_t> ManagerMeshArrangement::meshDisplayRefsByScreenID() {
    auto& c = core();
    auto byRef = c.meshScreens.with(
        [&](MeshScreens& screens) { return screens.registry.screenIDsByDisplayRef(c.args.selfMachineID); });
    std::unordered_map<ScreenID, uint32_t> byScreen;
    // Turns the registry's map round: an entry from this Mac's display 7 to screen S becomes S to
    // 7, the form in which the coordinator is asked for pair origins.
    for (const auto& [ref, screen] : byRef)
        byScreen[screen] = ref.displayID.raw;
    return byScreen;
}

ScreenFrameMap ManagerMeshArrangement::localFramesByScreenID() {
    auto& c = core();
    // The identities and the displays are taken in one guarded call so that they belong to the
    // same state; with two calls an update could fall in between and pair new displays with old
    // identities.
    auto [byRef, displays] = c.meshScreens.with([&](MeshScreens& screens) {
        return std::pair{screens.registry.screenIDsByDisplayRef(c.args.selfMachineID),
                         screens.registry.localDisplays};
    });
    ScreenFrameMap frames;
    MachineID self(c.args.selfMachineID);
    for (const auto& display : displays) {
        auto found = byRef.find(DisplayRef{self, display.id});
        if (found != byRef.end())
            frames[found->second] = display.frame;
    }
    return frames;
}

void ManagerMeshArrangement::updateLocalDisplays(const std::vector<Display>& displays) {
    auto& c = core();
    // The displays are kept in two places, the core's own cell and the screen registry, and both
    // must be updated before the sessions and the recomputation below rely on them.
    c.localDisplays.set(displays);
    c.meshScreens.with([&](MeshScreens& screens) { screens.registry.localDisplays = displays; });
    auto sessions = c.sessions.sessions();
    for (const auto& session : sessions)
        session->applyLocalDisplays(displays);
    // A second loop, so that every session has been given the new displays before the first
    // identity set goes out.
    for (const auto& session : sessions)
        session->sendScreenIdentitySetIfCapable();
    refreshMeshConfiguration();
}

void ManagerMeshArrangement::updateLocalScreenIdentities(const std::vector<WireScreenIdentity>& identities) {
    auto& c = core();
    c.meshScreens.with([&](MeshScreens& screens) { screens.registry.localIdentities = identities; });
    for (const auto& session : c.sessions.sessions())
        session->sendScreenIdentitySetIfCapable();
    refreshMeshConfiguration();
}

void ManagerMeshArrangement::setArrangementReadOnly(bool readOnly) {
    core().arrangementReadOnly = readOnly;
}

bool ManagerMeshArrangement::isArrangementReadOnly() {
    return core().arrangementReadOnly.load();
}

std::set<MachineID> ManagerMeshArrangement::pairedMachines() {
    std::set<MachineID> machines;
    // IDs that are empty or hold a disallowed character are skipped before a MachineID is built
    // from them, so one bad pin does not keep the others from counting.
    for (const auto& id : pinnedMachineIDs())
        if (!id.empty() && !machineIDHasDisallowedCharacter(id))
            machines.insert(MachineID(id));
    return machines;
}

std::vector<std::string> ManagerMeshArrangement::meshCapableMachineIDs() {
    std::vector<std::string> ids;
    for (const auto& session : core().sessions.sessions())
        if (session->isMeshCapable())
            ids.push_back(session->peerMachineID());
    // This Mac is always the last entry, so the list is never empty, even without a session.
    ids.push_back(core().args.selfMachineID);
    return ids;
}

void ManagerMeshArrangement::sendMeshDocument(PeerSession& session, const MeshArrangement& document,
                                              bool pairFormToOthers,
                                              const std::unordered_map<ScreenID, uint32_t>& displayIDs) {
    // There are three ways to stop here: the document was sent, the caller does not want the pair
    // form sent, or the peer is mesh-capable though its send returned false. Such a peer is not
    // given the pair form as a substitute.
    if (session.sendMeshDocumentIfCapable(document) || !pairFormToOthers || session.isMeshCapable())
        return;
    auto pair = core().meshArrangementCoordinator->currentPairOrigins(session.peerMachineID(), displayIDs);
    if (pair)
        session.sendPairFormIfNotMesh(pair->origins, pair->stamp);
}

void ManagerMeshArrangement::performMeshEffect(const MeshArrangementCoordinator::Effect& effect) {
    using Effect = MeshArrangementCoordinator::Effect;
    auto displayIDs = meshDisplayRefsByScreenID();
    auto sessions = core().sessions.sessions();
    // A broadcast also gives the pair form to peers that are not mesh-capable, while a relay goes
    // to mesh-capable ones alone. In both, the excluded peer is skipped entirely.
    auto send = [&](const MeshArrangement& document, const std::optional<std::string>& excluding,
                    bool pairForm) {
        for (const auto& session : sessions)
            if (!excluding || session->peerMachineID() != *excluding)
                sendMeshDocument(*session, document, pairForm, displayIDs);
    };
    if (const auto* broadcast = std::get_if<Effect::Broadcast>(&effect.value))
        send(broadcast->document, broadcast->excluding, true);
    else if (const auto* relay = std::get_if<Effect::Relay>(&effect.value))
        send(relay->document, relay->excluding, false);
    else if (const auto* reply = std::get_if<Effect::ReplyTo>(&effect.value)) {
        if (auto session = core().sessions.session(reply->peer))
            sendMeshDocument(*session, reply->document, true, displayIDs);
    }
    // Runs for every effect, including one that sends nothing, so the pair sessions follow the
    // current document whatever the coordinator decided.
    projectMeshArrangement(false);
    scheduleLayoutMemoryEvaluation();
}

void ManagerMeshArrangement::repairOwnMeshSeats() {
    if (isArrangementReadOnly())
        return;
    // No frames means that no display here has a screen identity yet, so there is no seat to
    // compare with the document.
    auto frames = localFramesByScreenID();
    if (frames.empty())
        return;
    performMeshEffect(core().meshArrangementCoordinator->repairOwnSeats(frames, pairedMachines()));
}

void ManagerMeshArrangement::seedMeshArrangementIfNeeded() {
    auto& c = core();
    // An existing document is never seeded over; the first one comes from what the pair sessions
    // show at this moment.
    if (isArrangementReadOnly() || c.meshArrangementCoordinator->current())
        return;
    auto [displays, screenIDs] = c.meshScreens.with([&](MeshScreens& screens) {
        return std::pair{screens.registry.localDisplays,
                         screens.registry.screenIDsByDisplayRef(c.args.selfMachineID)};
    });
    MachineID self(c.args.selfMachineID);
    std::vector<PeerPlacement> peers;
    // A session without a placement yet adds nothing to the composition, so its Mac is not among
    // the peers the first document is composed from.
    for (const auto& session : c.sessions.sessions())
        if (auto placement = session->currentPlacement())
            peers.push_back({MachineID(session->peerMachineID()), *placement});
    auto composed = MeshComposition::compose(self, Machine{self, displays}, peers);
    if (!composed)
        return;
    performMeshEffect(
        c.meshArrangementCoordinator->seedIfNeeded(composed, screenIDs, meshCapableMachineIDs()));
}

// The order matters. The coordinator gets the new screen sizes first; legacy documents are
// migrated before seeding, because seeding does nothing once a document exists; and seats are
// repaired after that, so the repair can work on a document that was only just made.
void ManagerMeshArrangement::refreshMeshConfiguration() {
    auto& c = core();
    auto sizes = c.meshScreens.with(
        [&](MeshScreens& screens) { return screens.registry.screenSizes(c.args.selfMachineID); });
    auto update = c.meshArrangementCoordinator->updateConfiguration(sizes);
    for (const auto& effect : update.effects)
        performMeshEffect(effect);
    performMeshEffect(c.meshArrangementCoordinator->migrateLegacyDocumentsIfNeeded());
    seedMeshArrangementIfNeeded();
    repairOwnMeshSeats();
    // Read again here because the steps above may have created or changed the document. It is
    // offered to every session even if nothing changed.
    if (auto document = c.meshArrangementCoordinator->current()) {
        auto displayIDs = meshDisplayRefsByScreenID();
        for (const auto& session : c.sessions.sessions())
            sendMeshDocument(*session, *document, true, displayIDs);
    }
    // The effects above have already projected without force; this pass applies even unchanged
    // origins when the size update reported a change to the current document.
    projectMeshArrangement(update.currentChanged);
    scheduleLayoutMemoryEvaluation();
}

void ManagerMeshArrangement::projectMeshArrangement(bool force) {
    auto& c = core();
    if (!c.meshArrangementCoordinator->current())
        return;
    auto registry = c.meshScreens.with([](MeshScreens& screens) { return screens.registry; });
    auto displayIDs = meshDisplayRefsByScreenID();
    for (const auto& session : c.sessions.sessions()) {
        auto pair = c.meshArrangementCoordinator->currentPairOrigins(session->peerMachineID(), displayIDs);
        if (!pair)
            continue;
        bool awaiting = session->withLock(
            [](PeerSession::Core& state) { return state.meshProjectionAwaitingCompletePeerReport; });
        bool nowComplete = registry.hasIdentitiesForAllDisplays(session->peerMachineID());
        // Suppose the caller does not force. A session that is waiting while its peer's report is
        // incomplete gets an ordinary projection; once the report is complete, the same session
        // gets a forced one, so origins that look unchanged are still applied.
        applyMeshProjection(pair->origins, force || (awaiting && nowComplete), *session);
    }
}

void ManagerMeshArrangement::applyMeshProjection(const std::vector<WireDisplayVirtualOrigin>& origins,
                                                 bool force, PeerSession& session) {
    bool complete = core().meshScreens.with([&](MeshScreens& screens) {
        return screens.registry.hasIdentitiesForAllDisplays(session.peerMachineID());
    });
    if (origins.empty()) {
        // Sets the flag that projectMeshArrangement reads on its next pass. With a complete report
        // there is nothing to wait for, so the empty origins are simply ignored.
        if (!complete)
            session.withLock(
                [](PeerSession::Core& state) { state.meshProjectionAwaitingCompletePeerReport = true; });
        return;
    }
    session.applyMeshProjection(origins, force, complete);
}

}  // namespace ferrovel

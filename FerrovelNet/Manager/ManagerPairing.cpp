#include "FerrovelNet/Manager/ManagerPairing.h"

#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Manager/ManagerStatus.h"
#include "FerrovelNet/Session/AdvertisedCapabilities.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

void ManagerPairing::setWithheldCapabilities(uint64_t withheld) {
    core().withheldCapabilities = withheld;
}

uint64_t ManagerPairing::withheldCapabilities() {
    return core().withheldCapabilities.load();
}

uint64_t ManagerPairing::advertisedCapabilities() {
    return AdvertisedCapabilities::minus(core().withheldCapabilities.load());
}

std::shared_ptr<UnpairTombstoneBook> ManagerPairing::unpairTombstones() {
    return core().args.unpairTombstones;
}

// A pairing that began on an inbound connection learned the peer's machine ID: the session moves from
// its provisional key to that ID, with its status and link health, unless an established session
// already owns the ID (the pairing flow refuses that case before any pin is written; this is the
// second guard).
void ManagerPairing::adoptPinVerifiedSession(const std::shared_ptr<PeerSession>& session,
                                             const std::string& from, const std::string& as) {
    if (from == as)
        return;
    auto& c = core();
    std::lock_guard lifeCycle(c.lifeCycleLock);
    auto owner = c.sessions.session(as);
    if (owner && owner != session &&
        owner->withLock([](PeerSession::Core& state) { return state.sessionControlEstablished(); })) {
        pairingLog_.error(
            "re-key refused: an established pinned session already owns this identity — "
            "retiring the newcomer instead of displacing it");
        if (c.sessions.maps(from, *session))
            c.sessions.remove(from);
        session->stop(false, true);
        return;
    }
    if (!c.sessions.maps(from, *session))
        return;
    c.sessions.remove(from);
    if (auto displaced = c.sessions.remove(as); displaced && displaced != session)
        displaced->stop(false, true);
    c.sessions.store(as, session);
    auto status = c.tables.statuses.with([&](auto& statuses) -> std::optional<PeerStatus> {
        auto found = statuses.find(from);
        if (found == statuses.end())
            return std::nullopt;
        PeerStatus moved = found->second;
        statuses.erase(found);
        statuses[as] = moved;
        return moved;
    });
    if (!status)
        return;
    c.tables.linkHealth.with([&](auto& health) {
        auto found = health.find(from);
        if (found == health.end())
            return;
        auto record = std::move(found->second);
        health.erase(found);
        health[as] = std::move(record);
    });
    auto shown = effectiveStatus(c, as).value_or(*status);
    noteLinkHealth(c, as, shown == PeerStatus::inputReady || shown == PeerStatus::remote,
                   "machineID " + from + "→" + as);
    c.notify(c.callbacks.onStatusChange, as, shown);
}

void ManagerPairing::displaySAS(const std::string& machineID, uint32_t code, const std::string& deviceName,
                                const std::string& verifiedMachineID) {
    core().notify(core().callbacks.onDisplaySAS, machineID, code, deviceName, verifiedMachineID);
}

void ManagerPairing::pairingFailed(const std::string& key, const std::string& deviceName, PairingFailure why) {
    core().notify(core().callbacks.onPairingFailed, key, deviceName, why);
}

// The session calls these at once, on its own thread and perhaps under the life-cycle lock, so each
// goes through notify like the manager's own events.
PairingRole::PeerCallback ManagerPairing::onPeerUnpaired() {
    auto& c = core();
    if (!c.callbacks.onPeerUnpaired.get())
        return {};
    return [&c](const std::string& peer) { c.notify(c.callbacks.onPeerUnpaired, peer); };
}

PairingRole::PeerCallback ManagerPairing::onPairingRefusedByPeer() {
    auto& c = core();
    if (!c.callbacks.onPairingRefusedByPeer.get())
        return {};
    return [&c](const std::string& peer) { c.notify(c.callbacks.onPairingRefusedByPeer, peer); };
}

}  // namespace ferrovel

/*
 * Registers, replaces and retires peer sessions, and keeps the status tables and the owner's
 * callbacks in step with them. The life-cycle lock covers each change of registry or status
 * together with the notification it queues, and methods here call one another while holding it, so
 * it must allow re-entry. Reports from a session are checked against the registry or the session's
 * own currency first, so that a replaced session cannot overwrite the status of its successor.
 */
#include "FerrovelNet/Manager/ManagerLifeCycle.h"

#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Manager/ManagerStatus.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

std::shared_ptr<PeerSession> ManagerLifeCycle::session(const std::string& key) {
    return core().sessions.session(key);
}

void ManagerLifeCycle::registerSession(const std::string& key, const std::shared_ptr<PeerSession>& session) {
    auto& c = core();
    std::lock_guard lifeCycle(c.lifeCycleLock);
    // Set before the session is stored, so whoever finds it in the registry already sees the mark.
    session->withLock([](PeerSession::Core& state) { state.wasRegisteredWithManager = true; });
    auto displaced = c.sessions.store(key, session);
    applyStatus(PeerStatus::discovered, key);
    // Whatever replaced the session meanwhile wins; a replaced one never starts. (The status callback
    // itself runs once the caller lets go of the life-cycle lock.)
    if (c.sessions.maps(key, *session))
        session->start();
}

bool ManagerLifeCycle::isRegistered(const PeerSession& session, const std::string& peerMachineID) {
    return core().sessions.isRegistered(session, peerMachineID);
}

// Takes the session out of the registry without stopping it or touching its status, unlike
// retireSession.
std::shared_ptr<PeerSession> ManagerLifeCycle::removeSession(const std::string& key) {
    std::lock_guard lifeCycle(core().lifeCycleLock);
    return core().sessions.remove(key);
}

// Compares with the stored status and returns early when it is the same, so repeats cause neither
// a link note nor a callback. What is announced is the effective status, which may differ from the
// stored one; the given status stands in when there is none.
void ManagerLifeCycle::applyStatus(PeerStatus status, const std::string& key) {
    auto& c = core();
    std::lock_guard lifeCycle(c.lifeCycleLock);
    bool changed = c.tables.statuses.with([&](auto& statuses) {
        auto found = statuses.find(key);
        if (found != statuses.end() && found->second == status)
            return false;
        statuses[key] = status;
        return true;
    });
    if (!changed)
        return;
    auto shown = effectiveStatus(c, key).value_or(status);
    noteLink(key, isEstablished(shown), std::string("status\u2192") + peerStatusName(shown));
    c.notify(c.callbacks.onStatusChange, key, shown);
}

bool ManagerLifeCycle::noteLink(const std::string& key, bool established, const std::string& reason) {
    return noteLinkHealth(core(), key, established, reason);
}

void ManagerLifeCycle::clearStatusNow(const std::string& key) {
    forgetStatus(key, true);
}

void ManagerLifeCycle::clearStatusIfKnown(const std::string& key) {
    forgetStatus(key, false);
}

// Adds up the entries erased from the four tables. A key found in none gives 0, and then only
// clearStatusNow still announces the clearing; one leftover entry, such as readiness alone, is
// enough for clearStatusIfKnown to announce it too.
void ManagerLifeCycle::forgetStatus(const std::string& key, bool announceEvenIfUnknown) {
    auto& c = core();
    std::lock_guard lifeCycle(c.lifeCycleLock);
    size_t erased = c.tables.statuses.with([&](auto& map) { return map.erase(key); });
    // The link is noted as down even when no table knew the key.
    noteLink(key, false, "status cleared");
    erased += c.tables.readiness.with([&](auto& map) { return map.erase(key); });
    erased += c.tables.displayState.with([&](auto& map) { return map.erase(key); });
    erased += c.tables.networkContext.with([&](auto& map) { return map.erase(key); });
    if (erased == 0 && !announceEvenIfUnknown)
        return;
    c.notify(c.callbacks.onPeerStatusCleared, key);
}

CallbackDeferringLock& ManagerLifeCycle::lifeCycleLock() {
    return core().lifeCycleLock;
}

bool ManagerLifeCycle::registryHolds(const PeerSession& session) {
    return core().sessions.holds(session);
}

std::vector<std::shared_ptr<PeerSession>> ManagerLifeCycle::registeredSessions() {
    return core().sessions.sessions();
}

SessionConfig ManagerLifeCycle::sessionConfig() {
    auto& c = core();
    SessionConfig config;
    config.selfMachineID = c.args.selfMachineID;
    config.selfDeviceName = c.args.selfDeviceName;
    config.selfPublicKey = c.args.selfPublicKey;
    config.selfFingerprint = c.args.selfFingerprint;
    config.identity = c.args.identity;
    config.pinStore = c.args.pinStore;
    config.trustStore = c.trustStore;
    config.loginWindowPins = c.args.loginWindowPins;
    config.arrangementStore = c.args.arrangementStore;
    config.sink = c.args.sink;
    config.jitter = c.jitter;
    config.now = c.now;
    config.unpinnedPairings = c.unpinnedPairings;
    config.localAwdlHost = c.localAwdlHost;
    // Holds the callback that is set at the time of this call.
    config.pointerCurve = c.callbacks.readPointerCurve.get();
    config.network = c.args.network;
    config.queues = c.args.queues;
    return config;
}

// A session that is no longer current is ignored. While a control hold deadline is set, statuses
// other than remote are dropped, not kept for later, so the shown status stays as it was until a
// remote status arrives or the hold is gone.
void ManagerLifeCycle::sessionDidChangeStatus(PeerStatus status, const std::string& peerMachineID,
                                              const std::shared_ptr<PeerSession>& session) {
    std::lock_guard lifeCycle(core().lifeCycleLock);
    if (!session->isCurrent())
        return;
    // While the session holds the controller role across a brief interruption, only remote passes.
    bool holding = session->withLock(
        [](PeerSession::Core& state) { return state.controlHoldDeadlineNanos.has_value(); });
    if (status != PeerStatus::remote && holding)
        return;
    applyStatus(status, peerMachineID);
}

// Removes the session from the registry before stopping it, and stops it even if it was not
// registered; stop is told which case it was. Only a registered session is announced as retired,
// under the key it was filed under.
void ManagerLifeCycle::retireSession(const std::shared_ptr<PeerSession>& session,
                                     const std::string& peerMachineID) {
    auto& c = core();
    std::lock_guard lifeCycle(c.lifeCycleLock);
    auto key = c.sessions.removeSession(*session, peerMachineID);
    session->stop(false, key.has_value());
    if (!key)
        return;
    c.notify(c.callbacks.onPeerSessionRetired, *key);
    // For a session filed under A but retired as B, the status under A is cleared here. When both
    // are the same, the status is left as it is.
    if (*key != peerMachineID)
        clearStatus(*key, session);
}

void ManagerLifeCycle::peerChannelReset(const std::string& peerMachineID) {
    core().notify(core().callbacks.onPeerChannelReset, peerMachineID);
}

bool ManagerLifeCycle::isSuperseded(const PeerSession& session, const std::string& peerMachineID) {
    return core().sessions.isSuperseded(session, peerMachineID);
}

// Clears when the ID has no session or still has this one. If another session has taken the ID,
// the status belongs to that one and stays. After retireSession has removed the session, the
// lookup finds nothing or a successor.
void ManagerLifeCycle::clearStatus(const std::string& peerMachineID,
                                   const std::shared_ptr<PeerSession>& session) {
    auto& c = core();
    std::lock_guard lifeCycle(c.lifeCycleLock);
    auto registered = c.sessions.session(peerMachineID);
    if (registered && registered != session)
        return;
    clearStatusNow(peerMachineID);
}

void ManagerLifeCycle::peerUnreachable(const std::string& peerMachineID) {
    core().notify(core().callbacks.onPeerUnreachable, peerMachineID);
}

}  // namespace ferrovel

#include "FerrovelNet/Manager/ManagerControlOwnership.h"

#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

void ManagerControlOwnership::edge(const std::string& peerMachineID, const ControlInput& input) {
    if (auto session = core().sessions.session(peerMachineID))
        session->applyControlInput(input, false, ControlFeedOrigin::ordinary());
}

std::recursive_mutex& ManagerControlOwnership::controlRoleLock() {
    return core().controlRoleLock;
}

// A Mac with nothing to apply a driver's input would strand the peer's pointer here: without a sink
// every claim is refused. A suspend for the screen lock does not refuse a claim while the screen is
// still locked (the peer drives the login screen); any other suspend does.
bool ManagerControlOwnership::localClaimRejection() {
    auto& c = core();
    if (!c.args.sink)
        return true;
    bool latched = c.controlSuspendLatched.load();
    if (latched && c.lastSuspendReason.load() != 1)
        return true;
    if (c.screenLocked.load())
        return false;
    return latched;
}

bool ManagerControlOwnership::screenLocked() {
    return core().screenLocked.load();
}

uint8_t ManagerControlOwnership::lastSuspendReason() {
    return core().lastSuspendReason.load();
}

bool ManagerControlOwnership::localDisplayAsleep() {
    auto provider = core().callbacks.localDisplayAsleepProvider.get();
    return provider && provider();
}

void ManagerControlOwnership::clearControlSuspendLatch() {
    core().controlSuspendLatched = false;
}

bool ManagerControlOwnership::screenLockSuspendApplies() {
    return core().lastSuspendReason.load() == 1 && core().screenLocked.load();
}

void ManagerControlOwnership::noteLastControlling(const std::string& peerMachineID) {
    auto& c = core();
    uint64_t nowNanos = c.continuousNow();
    c.tables.lastControllingAt.with([&](auto& map) { map[peerMachineID] = nowNanos; });
}

bool ManagerControlOwnership::isControllerHeldElsewhere(const std::string& machineID,
                                                        const PeerSession& except) {
    for (const auto& session : core().sessions.sessions()) {
        if (session.get() == &except)
            continue;
        if (session->peerMachineID() == machineID)
            return true;
        bool controls =
            session->withLock([&](PeerSession::Core& state) { return state.controlledBy == machineID; });
        if (controls)
            return true;
    }
    return false;
}

bool ManagerControlOwnership::isDriving(const std::string& peerMachineID) {
    auto session = core().sessions.session(peerMachineID);
    return session &&
           session->withLock([](PeerSession::Core& state) { return state.controlOwnership.isRemote(); });
}

}  // namespace ferrovel

/*
 * Holds this Mac's consent switches and decides whether a peer's lock or sleep request is obeyed.
 * Suspending and resuming update the shared flags in the core first and then feed each session, so
 * a claim arriving in between already meets the new state. A request passes the consent checks,
 * then the recent driving check, then the duplicate check, and leaves a stamp only when obeyed.
 */
#include "FerrovelNet/Manager/ManagerConsent.h"

#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

namespace {

// The stamp is less than `window` before now, or lies ahead of it.
bool within(uint64_t stamp, uint64_t nowNanos, uint64_t window) {
    return stamp > nowNanos || nowNanos - stamp < window;
}

// Callers read the clock before this takes the mutex, so another thread may store a later stamp in
// between. That case gives 0 instead of a wrapped difference; a gap of 2'500'000'000 ns gives 2.5.
std::optional<double> secondsSince(RequestInstantBox& box, uint64_t nowNanos) {
    std::lock_guard guard(box.mutex);
    if (!box.at)
        return std::nullopt;
    if (*box.at > nowNanos)
        return 0.0;
    return static_cast<double>(nowNanos - *box.at) / 1e9;
}

}  // namespace

void ManagerConsent::suspendAll(uint8_t reason) {
    auto& c = core();
    // The reason is stored before the latch, so a claim check that sees the new latch does not
    // judge it by an older reason.
    c.lastSuspendReason = reason;
    c.controlSuspendLatched = true;
    for (const auto& session : c.sessions.sessions())
        session->applyControlInput(ControlInput::suspend(reason), false, ControlFeedOrigin::ordinary());
}

void ManagerConsent::resumeAll() {
    auto& c = core();
    c.sleepAnnouncedAt.set(std::nullopt);
    c.lastSuspendReason = 0;
    c.controlSuspendLatched = false;
    // One list serves both loops: every session in it is fed the resume before the first one is
    // refreshed.
    auto sessions = c.sessions.sessions();
    for (const auto& session : sessions)
        session->applyControlInput(ControlInput::resume(), false, ControlFeedOrigin::ordinary());
    for (const auto& session : sessions)
        session->refreshAfterSystemResume();
}

void ManagerConsent::setScreenLocked(bool locked) {
    core().screenLocked = locked;
}

bool ManagerConsent::isScreenLocked() {
    return core().screenLocked.load();
}

void ManagerConsent::setLockSyncConsent(bool consent) {
    core().lockSyncConsent = consent;
}

void ManagerConsent::setSleepSyncConsent(bool consent) {
    core().sleepSyncConsent = consent;
}

bool ManagerConsent::lockSyncConsent() {
    return core().lockSyncConsent.load();
}

bool ManagerConsent::sleepSyncConsent() {
    return core().sleepSyncConsent.load();
}

std::optional<double> ManagerConsent::secondsSincePeerRequestedLock() {
    auto& c = core();
    return secondsSince(c.peerRequestedLockAt, c.continuousNow());
}

std::optional<double> ManagerConsent::secondsSincePeerRequestedSleep() {
    auto& c = core();
    return secondsSince(c.peerRequestedSleepAt, c.continuousNow());
}

void ManagerConsent::setLocalInputSharingPaused(bool paused) {
    core().inputSharingPaused = paused;
}

std::set<std::string> ManagerConsent::pausedPeerMachineIDs() {
    // The set is built inside the table's access and returned by value, so the caller holds no
    // reference into the table.
    return core().tables.inputSharing.with([](const auto& states) {
        std::set<std::string> paused;
        for (const auto& [peer, state] : states)
            if (state == PeerInputSharingState::paused)
                paused.insert(peer);
        return paused;
    });
}

// The stamp is copied out of the table and compared afterwards. A peer this Mac has not driven has
// no entry, and the answer is false.
bool ManagerConsent::droveRecently(const std::string& peerMachineID, uint64_t nowNanos) {
    auto stamp = core().tables.lastControllingAt.with([&](const auto& stamps) -> std::optional<uint64_t> {
        auto found = stamps.find(peerMachineID);
        if (found == stamps.end())
            return std::nullopt;
        return found->second;
    });
    return stamp && within(*stamp, nowNanos, recentlyDroveNanos);
}

// The instant's mutex is held from the first check to the stamp; the consent, the screen lock and
// the driving stamps are read inside it, never the other way round.
bool ManagerConsent::shouldHonorLockRequest(const std::string& from, bool peerAdvertised, bool controlling) {
    auto& c = core();
    auto& box = c.peerRequestedLockAt;
    std::lock_guard guard(box.mutex);
    uint64_t nowNanos = c.continuousNow();
    if (!peerAdvertised || !c.lockSyncConsent.load() || controlling || c.screenLocked.load())
        return false;
    if (droveRecently(from, nowNanos))
        return false;
    // The stamp is shared by all peers, so a second peer's request inside the window is refused as
    // well.
    if (box.at && within(*box.at, nowNanos, duplicateLockNanos))
        return false;
    // Refused requests leave the stamp alone and so do not lengthen the window. After a request
    // obeyed at 10 s, one at 10.4 s is refused and one at 11 s can pass.
    box.at = nowNanos;
    return true;
}

// Same order and locking as for the lock request, but a locked screen does not refuse sleep, and
// the duplicate window is 5 s instead of 1 s.
bool ManagerConsent::shouldHonorSleepRequest(const std::string& from, bool peerAdvertised, bool controlling) {
    auto& c = core();
    auto& box = c.peerRequestedSleepAt;
    std::lock_guard guard(box.mutex);
    uint64_t nowNanos = c.continuousNow();
    if (!peerAdvertised || !c.sleepSyncConsent.load() || controlling)
        return false;
    if (droveRecently(from, nowNanos))
        return false;
    if (box.at && within(*box.at, nowNanos, duplicateSleepNanos))
        return false;
    box.at = nowNanos;
    return true;
}

}  // namespace ferrovel

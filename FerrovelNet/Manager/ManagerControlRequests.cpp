/*
 * Carries the owner's requests to the peers: claiming and releasing control, small control
 * messages, panic releases and a bounded wait for pending sends. Most methods look up the peer's
 * session and do nothing, or answer false, when there is none. State is read under the session
 * lock, the channel pointer is copied out, and the message is sent once the lock is released.
 * Claims and releases go through each session's ownership machine, with an origin that tells an
 * ordinary request from a drag handoff.
 */
#include "FerrovelNet/Manager/ManagerControlRequests.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

namespace {

bool isDrivingPeer(PeerSession& session) {
    return session.withLock([](PeerSession::Core& state) { return state.controlOwnership.isRemote(); });
}

bool phaseEstablished(const PeerSession::Core& state) {
    return state.phase == PeerSessionPhase::session;
}

// The session's control channel when the peer advertises every bit of `flags` and, with
// `needsEstablished`, the session is established; read under the session lock, sent after it.
std::shared_ptr<ControlChannel> controlFor(PeerSession& session, uint64_t flags, bool needsEstablished) {
    // The returned shared pointer keeps the channel alive after the lock is released. Passing 0
    // for the flags asks for no capability, which the wait for pending sends relies on.
    return session.withLock([&](PeerSession::Core& state) -> std::shared_ptr<ControlChannel> {
        if (needsEstablished && !phaseEstablished(state))
            return nullptr;
        if (!CapabilityFlags::supports(state.peerCapabilities, flags))
            return nullptr;
        return state.control;
    });
}

// The channel drops what it cannot send (closed, or over one frame).
void sendIfAny(const std::shared_ptr<ControlChannel>& channel, const ControlMessage& message) {
    if (channel)
        channel->send(message);
}

// Each established session whose peer advertises the flag, from a copy of the registry.
void broadcastToAdvertising(ManagerCore& core, uint64_t flag, const ControlMessage& message) {
    for (const auto& session : core.sessions.sessions())
        sendIfAny(controlFor(*session, flag, true), message);
}

// A claim that is already in force answers true without feeding the ownership machine again.
bool feedClaim(const std::shared_ptr<PeerSession>& session, Point entry, const ControlFeedOrigin& origin) {
    if (!session)
        return false;
    if (isDrivingPeer(*session))
        return true;
    session->applyControlInput(ControlInput::edgeCross(entry), false, origin);
    // The session may refuse the input, so the answer comes from reading the ownership again, not
    // from having fed the claim.
    return isDrivingPeer(*session);
}

void feedRelease(const std::shared_ptr<PeerSession>& session, const ControlFeedOrigin& origin) {
    if (session)
        session->applyControlInput(ControlInput::edgeExit(), false, origin);
}

}  // namespace

bool ManagerControlRequests::claimControl(const std::string& peerMachineID, Point entry,
                                          const ControlFeedOrigin& origin) {
    auto target = core().sessions.session(peerMachineID);
    // Tested before anything is released, so a claim on a peer without a session leaves the Mac
    // now being driven as it is.
    if (!target)
        return false;
    // A switch straight from one driven Mac to another lets the one it leaves go first: what is held
    // there is released, it is told, and it is input ready again; otherwise it would stay driven with
    // the keys down for as long as its link lives.
    if (!isDrivingPeer(*target))
        for (const auto& session : core().sessions.sessions())
            if (session != target && isDrivingPeer(*session))
                feedRelease(session, origin);
    // The other sessions have been let go by now, so a refusal here can leave this Mac driving
    // none of them.
    return feedClaim(target, entry, origin);
}

void ManagerControlRequests::releaseControl(const std::string& peerMachineID,
                                            const ControlFeedOrigin& origin) {
    feedRelease(core().sessions.session(peerMachineID), origin);
}

// Goes straight to the feed: unlike an ordinary claim, it does not first release another driven
// Mac.
bool ManagerControlRequests::claimDragControl(const std::string& peerMachineID, Point entry) {
    return feedClaim(core().sessions.session(peerMachineID), entry, ControlFeedOrigin::nativeDragHandoff());
}

void ManagerControlRequests::releaseDragControlKeepingBulkTransfers(const std::string& peerMachineID) {
    feedRelease(core().sessions.session(peerMachineID), ControlFeedOrigin::nativeDragHandoff());
}

// Differs from the release above only in the origin, which lets the session tell a pointer coming
// home from a plain handoff release.
void ManagerControlRequests::returnDragPointerHomeKeepingBulkTransfers(const std::string& peerMachineID) {
    feedRelease(core().sessions.session(peerMachineID), ControlFeedOrigin::nativeDragHandoffReturn());
}

// The session need not be established, but a peer that does not advertise the flag gets nothing,
// and the caller is not told.
void ManagerControlRequests::sendReturnGlow(const std::string& peerMachineID, bool active, uint8_t edge,
                                            int32_t seamX, int32_t seamY) {
    if (auto session = core().sessions.session(peerMachineID))
        sendIfAny(controlFor(*session, CapabilityFlags::returnGlow, false),
                  ControlMessage(control::EdgeApproachHint{active, edge, seamX, seamY}));
}

bool ManagerControlRequests::sendJumpSwitcherToggle(const std::string& peerMachineID,
                                                    const std::string& hotkeyDisplay) {
    auto session = core().sessions.session(peerMachineID);
    if (!session)
        return false;
    // The flags are joined, so the peer must advertise both; one that has the switcher without the
    // selection gets no toggle.
    auto channel = controlFor(
        *session, CapabilityFlags::remoteJumpSwitcher | CapabilityFlags::remoteJumpSwitcherSelection, false);
    if (!channel)
        return false;
    sendIfAny(channel, ControlMessage(control::JumpSwitcherToggle{hotkeyDisplay}));
    // True means the message was handed to a channel, not that the peer received it, since the
    // channel may still drop it.
    return true;
}

bool ManagerControlRequests::sendJumpSwitcherSelection(const std::string& peerMachineID,
                                                       const std::string& targetMachineID) {
    auto session = core().sessions.session(peerMachineID);
    if (!session)
        return false;
    // Here the peer must be the one driving this Mac, the reverse of a claim. The controller, the
    // capability and the channel are read under one lock, so they belong to the same moment.
    auto channel = session->withLock([](PeerSession::Core& state) -> std::shared_ptr<ControlChannel> {
        bool controlsThisMac = state.controlledBy && *state.controlledBy == state.peerID;
        if (!controlsThisMac ||
            !CapabilityFlags::supports(state.peerCapabilities, CapabilityFlags::remoteJumpSwitcherSelection))
            return nullptr;
        return state.control;
    });
    if (!channel)
        return false;
    sendIfAny(channel, ControlMessage(control::JumpSwitcherSelection{targetMachineID}));
    return true;
}

void ManagerControlRequests::sendPointerLockState(const std::string& peerMachineID, bool locked) {
    if (auto session = core().sessions.session(peerMachineID))
        session->sendPointerLockState(locked);
}

bool ManagerControlRequests::peerShowsPointerLock(const std::string& peerMachineID) {
    return peerHasCapability(CapabilityFlags::pointerLockState, peerMachineID);
}

// An unknown peer answers false before any lock is taken, and so does a session that is not yet
// established, whatever it has advertised.
bool peerHasCapability(ManagerCore& core, uint64_t flags, const std::string& peerMachineID) {
    auto session = core.sessions.session(peerMachineID);
    return session && session->withLock([&](PeerSession::Core& state) {
        return phaseEstablished(state) && CapabilityFlags::supports(state.peerCapabilities, flags);
    });
}

bool ManagerControlRequests::peerHasCapability(uint64_t flag, const std::string& peerMachineID) {
    // The qualified name is needed: inside the member, a plain call would find the member itself,
    // which hides the free function.
    return ferrovel::peerHasCapability(core(), flag, peerMachineID);
}

// Needs an established session, unlike the glow hint and the switcher toggle.
void ManagerControlRequests::sendWakeDisplay(const std::string& peerMachineID) {
    if (auto session = core().sessions.session(peerMachineID))
        sendIfAny(controlFor(*session, CapabilityFlags::wakeOnLAN, true),
                  ControlMessage(control::WakeDisplay{}));
}

void ManagerControlRequests::localInputReclaim(const std::string& peerMachineID) {
    if (auto session = core().sessions.session(peerMachineID))
        session->reclaimLocalInput();
}

void ManagerControlRequests::panicReleaseAll() {
    for (const auto& session : core().sessions.sessions())
        session->releaseEverythingHeld();
}

void ManagerControlRequests::panicReleaseForPeer(const std::string& peerMachineID) {
    auto session = core().sessions.session(peerMachineID);
    if (!session)
        return;
    // The ID is copied under the lock and the revocation runs after the lock is released.
    auto peerID = session->withLock([](PeerSession::Core& state) { return state.peerID; });
    session->revokeController(peerID, true);
}

void ManagerControlRequests::broadcastWakeDisplay() {
    broadcastToAdvertising(core(), CapabilityFlags::wakeOnLAN, ControlMessage(control::WakeDisplay{}));
}

void ManagerControlRequests::broadcastLockScreen() {
    broadcastToAdvertising(core(), CapabilityFlags::lockScreenSync, ControlMessage(control::LockScreen{}));
}

void ManagerControlRequests::broadcastSleepNow() {
    broadcastToAdvertising(core(), CapabilityFlags::sleepSync, ControlMessage(control::SleepNow{}));
}

// Asks each channel to report when its sends are done, then blocks until all have reported or the
// limit passes. With three channels, one of them stalled, and a limit of 500'000'000 ns, it
// returns false after about half a second.
bool ManagerControlRequests::awaitControlSendsFinished(uint64_t limitNanos) {
    struct Count {
        std::mutex lock;
        std::condition_variable changed;
        size_t outstanding = 0;
    };
    // Shared with the callbacks because one may run after a timeout has ended this call; a counter
    // on the stack would be gone by then.
    const auto count = std::make_shared<Count>();
    std::vector<std::shared_ptr<ControlChannel>> channels;
    // No capability and no established session are required, so a session still being set up is
    // waited for too if it has a channel.
    for (const auto& session : core().sessions.sessions())
        if (auto channel = controlFor(*session, 0, false))
            channels.push_back(std::move(channel));
    // Set before any callback is registered. A callback that ran first would take the unsigned
    // count below zero, and this assignment would then overwrite its report.
    count->outstanding = channels.size();
    // The mutex is not held while registering, so a callback that runs at once can take it.
    for (const auto& channel : channels)
        channel->whenSent([count] {
            {
                std::lock_guard guard(count->lock);
                --count->outstanding;
            }
            count->changed.notify_all();
        });
    std::unique_lock guard(count->lock);
    // The predicate is tested before waiting, so having no channels returns true at once, and a
    // report that came before the wait is not missed.
    return count->changed.wait_for(guard, std::chrono::nanoseconds(limitNanos),
                                   [&] { return count->outstanding == 0; });
}

}  // namespace ferrovel

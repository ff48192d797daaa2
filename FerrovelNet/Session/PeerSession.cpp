/*
 * Creates a link to one peer and runs its early life: an Origin records how the link arose, make
 * builds the session and arms its tick timer, and start picks the first action from the origin.
 * Timer and queue callbacks hold the session weakly, so neither keeps it alive. Shared state sits
 * in core_ under lock_; timers are cancelled and the owner is called only after that lock is
 * released.
 */
#include "FerrovelNet/Session/PeerSession.h"

#include "FerrovelSecurityTransport/Pairing/UnpinnedPairingRegistry.h"

namespace ferrovel {

PeerSession::Origin PeerSession::Origin::outbound(platform::NetworkEndpoint control) {
    Origin origin;
    origin.kind = Kind::outbound;
    origin.control = std::move(control);
    return origin;
}

PeerSession::Origin PeerSession::Origin::inbound(std::shared_ptr<platform::Connection> control,
                                                 std::shared_ptr<platform::DispatchQueue> queue,
                                                 TLSFingerprint fingerprint) {
    Origin origin;
    origin.kind = Kind::inbound;
    origin.accepted = std::move(control);
    origin.queue = std::move(queue);
    origin.fingerprint = std::move(fingerprint);
    return origin;
}

PeerSession::Origin PeerSession::Origin::inbound(std::shared_ptr<platform::Connection> control,
                                                 std::shared_ptr<platform::DispatchQueue> queue,
                                                 TLSFingerprint fingerprint, Bytes alreadyRead) {
    Origin origin = inbound(std::move(control), std::move(queue), std::move(fingerprint));
    // Bytes already taken off the connection cannot be read from it again, so they travel with the
    // origin.
    origin.alreadyRead = std::move(alreadyRead);
    return origin;
}

PeerSession::Origin PeerSession::Origin::inboundSession(TLSFingerprint fingerprint) {
    Origin origin;
    origin.kind = Kind::inboundSession;
    origin.fingerprint = std::move(fingerprint);
    return origin;
}

const char* channelKindName(PeerSession::ChannelKind kind) {
    switch (kind) {
        case PeerSession::ChannelKind::pairing:
            return "pairing";
        case PeerSession::ChannelKind::control:
            return "control";
        case PeerSession::ChannelKind::reliableInput:
            return "reliableInput";
        case PeerSession::ChannelKind::bulk:
            return "bulk";
        case PeerSession::ChannelKind::drive:
            return "drive";
    }
    return "unknown";
}

// Members initialise in declaration order, and two rely on it: currentPeerMachineID_ copies
// peerMachineID_ because the parameter is already moved from, and controlQueue_ is made through
// cfg_. The manager must not be null here; afterwards only a weak reference to it is kept.
PeerSession::PeerSession(std::string peerMachineID, Origin origin, DeviceRole pairingRole,
                         std::shared_ptr<UnpinnedPairingAttempt> attempt,
                         const std::shared_ptr<PeerSessionOwner>& manager)
    : peerMachineID_(std::move(peerMachineID)),
      currentPeerMachineID_(peerMachineID_),
      origin_(std::move(origin)),
      pairingRole_(pairingRole),
      cfg_(manager->sessionConfig()),
      controlQueue_(cfg_.queues->makeQueue("app.ferrovel.session." + peerMachineID_)),
      manager_(manager) {
    core_.peerID = peerMachineID_;
    core_.unpinnedPairingAttempt = std::move(attempt);
}

// Returns a copy, since the ID can change once the peer is pinned. It has its own mutex, so this
// neither waits for lock_ nor locks it a second time.
std::string PeerSession::peerMachineID() const {
    std::lock_guard guard(currentPeerMachineIDLock_);
    return currentPeerMachineID_;
}

PeerSession::~PeerSession() {
    std::shared_ptr<platform::DispatchTimer> timer;
    {
        std::lock_guard guard(lock_);
        timer = std::move(core_.timer);
    }
    if (timer)
        timer->cancel();
}

std::shared_ptr<PeerSession> PeerSession::make(std::string peerMachineID, Origin origin,
                                               DeviceRole pairingRole,
                                               std::shared_ptr<UnpinnedPairingAttempt> unpinnedPairingAttempt,
                                               const std::shared_ptr<PeerSessionOwner>& manager) {
    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<PeerSession> session(new PeerSession(std::move(peerMachineID), std::move(origin),
                                                         pairingRole, std::move(unpinnedPairingAttempt),
                                                         manager));
    // Must follow the shared_ptr's creation: weak_from_this is empty inside the constructor, and
    // the timer's handler would then never reach the session.
    session->startTimer(false);
    return session;
}

std::shared_ptr<PeerSession> PeerSession::makeInboundSession(
    std::string peerMachineID, TLSFingerprint fingerprint, const std::shared_ptr<PeerSessionOwner>& manager) {
    // The fingerprint is copied into the origin here because the original is moved into core
    // below.
    auto session = make(std::move(peerMachineID), Origin::inboundSession(fingerprint), DeviceRole::client,
                        nullptr, manager);
    session->withLock([&](Core& core) {
        core.phase = Phase::session;
        core.presentedFingerprint = std::move(fingerprint);
    });
    return session;
}

// A restart leaves a live timer and the teardown flags untouched. Otherwise it installs a new
// timer and clears the flags, so isCurrent no longer fails on finalTeardownStarted. The lock is
// dropped between check and install: if two restarts both find no live timer, the first installs
// A, the second swaps in B and cancels A, leaving one.
void PeerSession::startTimer(bool restart) {
    if (restart) {
        bool live = withLock([](Core& core) { return core.timer && !core.timerStopped; });
        if (live)
            return;
    }
    // core_ owns the timer and the timer owns this handler, so a strong capture would form a cycle
    // and the destructor would never run.
    std::weak_ptr<PeerSession> weak = weak_from_this();
    auto timer = controlQueue_->makeTimer(tickIntervalNanos, tickIntervalNanos, tickLeewayNanos, [weak] {
        if (auto self = weak.lock())
            self->tick();
    });
    std::shared_ptr<platform::DispatchTimer> toCancel;
    {
        std::lock_guard guard(lock_);
        if (restart) {
            toCancel = std::exchange(core_.timer, timer);
            core_.timerStopped = false;
            core_.finalTeardownStarted = false;
            core_.teardownRequested = false;
        } else if (!core_.timerStopped) {
            core_.timer = timer;
        } else {
            // The session was stopped before its first timer could be stored, so the new one is
            // cancelled instead of reviving it.
            toCancel = timer;
        }
    }
    if (toCancel)
        toCancel->cancel();
}

void PeerSession::start() {
    switch (origin_.kind) {
        case Origin::Kind::outbound: {
            std::weak_ptr<PeerSession> weak = weak_from_this();
            // Dialing happens later on the control queue; if the last owner lets go before then,
            // nothing is dialed.
            controlQueue_->async([weak] {
                if (auto self = weak.lock())
                    self->startOutbound();
            });
            break;
        }
        case Origin::Kind::inbound:
            startInboundPairingChannel();
            break;
        case Origin::Kind::inboundSession:
            break;
    }
}

bool PeerSession::isCurrent() {
    // Both flags are read in one locked section so that they belong to the same moment; the
    // registry is asked only after the lock is released.
    auto [finalTeardown, registered] = withLock([](Core& core) {
        return std::pair{core.finalTeardownStarted, core.wasRegisteredWithManager};
    });
    if (finalTeardown)
        return false;
    auto manager = ownerRole<SessionLifeCycleRole>();
    // With the owner gone there is no registry to ask, so a session not finally torn down counts
    // as current, registered or not.
    if (!manager)
        return true;
    // A never-registered session passes without a lookup; one that was registered and then
    // replaced fails.
    return !registered || manager->registryHolds(*this);
}

uint64_t PeerSession::now() const {
    return cfg_.now();
}

void PeerSession::reportStatus(PeerStatus status) {
    auto manager = ownerRole<SessionLifeCycleRole>();
    if (!manager)
        return;
    // The ID is copied out first because lock_ is not recursive: calling the owner while holding
    // it would deadlock if the owner came back through withLock.
    auto peerID = withLock([](Core& core) { return core.peerID; });
    manager->sessionDidChangeStatus(status, peerID, shared_from_this());
}

void PeerSession::retire() {
    retireFromManager();
}

}  // namespace ferrovel

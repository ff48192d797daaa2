// What a session does when one of its channels fails or closes, and the two teardowns: the channel
// teardown that resets the link but keeps the session, and the final teardown that ends it.
#include <algorithm>
#include <limits>
#include <tuple>

#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Channels/ReliableInputChannel.h"
#include "FerrovelNet/EdgeCrossing/RemoteEffectSink.h"
#include "FerrovelNet/Policy/ReconnectPolicy.h"
#include "FerrovelNet/Session/PeerSession.h"
#include "FerrovelSecurityTransport/Handshake/SecurityHandshakeChannel.h"
#include "FerrovelSecurityTransport/Pairing/UnpinnedPairingRegistry.h"

namespace ferrovel {

PeerSessionCore::HoldDecision ControlState::decideControllerHold(bool pinned, bool ownSleepAnnounced,
                                                                 uint64_t nowNanos) {
    if (pinned && controlOwnership.isRemote() && !ownSleepAnnounced) {
        if (controlHoldDeadlineNanos)
            return HoldDecision::alreadyPending;
        controlHoldDeadlineNanos = nowNanos + controllerHoldNanos;
        return HoldDecision::started;
    }
    return controlHoldDeadlineNanos ? HoldDecision::alreadyPending : HoldDecision::none;
}

bool PeerSessionCore::beginReconnectEvaluation() {
    bool alreadyInFlight = reconnectInFlight;
    reconnectInFlight = true;
    return alreadyInFlight;
}

int64_t PeerSessionCore::beginRedial() {
    teardownRequested = true;
    pendingReconnectEstablish = true;
    int64_t attempt = reconnectAttempt;
    if (reconnectAttempt < std::numeric_limits<int64_t>::max())
        ++reconnectAttempt;
    return attempt;
}

bool PeerSessionCore::decideFireReconnect(uint64_t generation) {
    if (generation != reconnectGeneration || timerStopped) {
        reconnectInFlight = false;
        return false;
    }
    teardownRequested = false;
    phase = PeerSessionPhase::session;
    advanceLink(LinkEvent::linkReset);
    reconnectInFlight = false;
    return true;
}

PeerSessionCore::LinkResetResult PeerSessionCore::resetLinkState() {
    LinkResetResult result;
    result.peerID = peerID;

    // Every channel and connection. Cancelling only posts each connection's state report to its own
    // queue, so nothing runs under this lock.
    if (pairingChannel)
        pairingChannel->cancel();
    if (control)
        control->cancel();
    if (reliable)
        reliable->cancel();
    if (controlConn)
        controlConn->cancel();
    if (reliableConn)
        reliableConn->cancel();
    pairingChannel.reset();
    control.reset();
    reliable.reset();
    controlConn.reset();
    reliableConn.reset();
    advancePairing(PairingStepEvent::linkReset);

    // Link flags.
    advanceLink(LinkEvent::linkReset);
    capabilitiesReconciledThisEstablishment = false;
    controlDialStartedNanos.reset();
    sessionID = 0;
    result.unpinnedPairingAttempt = std::move(unpinnedPairingAttempt);
    unpinnedPairingAttempt.reset();

    // Each topic's link-scoped state, one resetLink... call per topic; a topic that holds channels
    // of its own cancels and forgets them in its call.
    resetLinkControl();
    resetLinkMotion();
    resetLinkArrangement();
    resetLinkClipboard();
    lastInboundNanos.reset();
    lastControlInboundNanos.reset();
    lastSentNetworkContext.reset();
    lastMeshRosterSent.reset();
    lastClipboardBatchID.reset();
    canceledBulkIDs.clear();
    canceledBulkIDsFirstSeenNanos.clear();
    return result;
}

bool PeerSession::isDesignatedDialer(const std::string& selfMachineID, const std::string& peerMachineID) {
    return selfMachineID != peerMachineID && selfMachineID < peerMachineID;
}

void PeerSession::onChannelLost(ChannelKind kind) {
    // Once both Macs confirmed, the unpinned link belongs to the pivot, which closes it (and the peer's
    // pivot closes the other end): a report of its end must not tear down the pinned link that follows.
    if (kind == ChannelKind::pairing && withLock([](Core& core) {
            return core.pinVerifiedReconnectStarted() && !core.pairingChannel;
        })) {
        log_.notice("pairing link closed after both sides confirmed — the pivot owns it, not a channel loss");
        return;
    }
    if (kind == ChannelKind::pairing)
        pairingLinkLost();
    if (kind == ChannelKind::bulk) {
        log_.notice("onChannelLost(.bulk) ignored — routed to onBulkChannelLost");
        return;
    }
    if (kind == ChannelKind::drive) {
        log_.notice("onChannelLost(.drive) ignored — routed to onDriveChannelLost");
        return;
    }
    auto manager = ownerRole<SessionLifeCycleRole>();
    if (!manager) {
        handleChannelLoss();
        return;
    }
    std::lock_guard lifeCycle(manager->lifeCycleLock());
    routeChannelLoss(isCurrent());
}

void PeerSession::routeChannelLoss(bool isCurrent) {
    if (isCurrent) {
        handleChannelLoss();
        return;
    }
    log_.notice("late channel-loss callback ignored for replaced session");
    stop(false, false);
}

void PeerSession::handleChannelLoss() {
    auto [controller, driving, peerID, teardown] = withLock([](Core& core) {
        return std::tuple{core.controlledBy, core.controlOwnership.isRemote(), core.peerID,
                          core.teardownRequested};
    });
    // A teardown or a back-off already under way owns this loss.
    if (teardown)
        return;
    auto manager = ownerRole<SessionLifeCycleRole>();
    if (manager &&
        (manager->isSuperseded(*this, peerID) || (controller && manager->isSuperseded(*this, *controller)))) {
        log_.notice("channel loss on a SUPERSEDED session — retiring it, live session untouched");
        stop(false, false);
        return;
    }
    if (driving) {
        switch (controllerHoldDecision()) {
            case Core::HoldDecision::started:
                log_.notice(
                    "control channel lost while driving this peer — HOLDING the controller role across the "
                    "blip");
                break;
            case Core::HoldDecision::alreadyPending:
                break;
            case Core::HoldDecision::none:
                applyControlInput(ControlInput::channelLost(), false, ControlFeedOrigin::ordinary());
                break;
        }
    } else if (controller && cfg_.sink) {
        cfg_.sink->apply(ControlEffect::cursorDecouple(false), peerID);
    }
    if (controller)
        revokeController(*controller, false);
    if (!withLock([](Core& core) { return core.controlOwnership.isRemote(); }))
        reportStatus(PeerStatus::discovered);
    scheduleReconnectOrRetire();
    auto [holding, stopped] = withLock([](Core& core) {
        return std::pair{core.controlHoldDeadlineNanos.has_value(), core.timerStopped};
    });
    if (holding && stopped)
        endControllerHold("session retired before the hold could resume");
}

PeerSessionCore::HoldDecision PeerSession::controllerHoldDecision() {
    auto manager = ownerRole<SessionLifeCycleRole>();
    bool ownSleep = manager && manager->localSleepAnnouncementAgeSeconds().has_value();
    auto peerID = withLock([](Core& core) { return core.peerID; });
    bool pinned = cfg_.pinStore && cfg_.pinStore->pinnedPeer(peerID).has_value();
    uint64_t nowNanos = now();
    return withLock([&](Core& core) { return core.decideControllerHold(pinned, ownSleep, nowNanos); });
}

void PeerSession::scheduleReconnectOrRetire() {
    auto peerID = withLock([](Core& core) { return core.peerID; });
    bool pinned = cfg_.pinStore && cfg_.pinStore->pinnedPeer(peerID).has_value();
    bool alreadyInFlight = withLock([](Core& core) { return core.beginReconnectEvaluation(); });
    auto manager = ownerRole<SessionLifeCycleRole>();
    auto retireInstead = [&] {
        withLock([](Core& core) { core.reconnectInFlight = false; });
        retireFromManager();
    };

    if (!pinned) {
        log_.notice("channel lost on unpinned peer — not reconnecting");
        retireInstead();
        return;
    }
    if (alreadyInFlight)
        return;
    if (manager && manager->localSleepAnnouncementAgeSeconds()) {
        log_.notice("channel lost while our own sleep is announced — retiring instead of re-dialing");
        retireInstead();
        return;
    }

    if (const char* awaitReason = redialAwaitReason(peerID)) {
        awaitPeerRedial(awaitReason);
        return;
    }

    // A peer that keeps accepting the control channel and never answers on it no longer pins this
    // Mac; redialing it forever would only churn.
    if (manager && manager->foldDialAnswer(peerID) && manager->autoDialSuppressedByOneWayPin(peerID)) {
        retireInstead();
        return;
    }
    int64_t attempt = withLock([](Core& core) { return core.beginRedial(); });
    double jitter = cfg_.jitter ? cfg_.jitter() : 0.0;
    uint64_t delay = ReconnectPolicy(reconnectBaseNanos, reconnectMaxNanos).delay(attempt, jitter);
    tearDownChannels();
    log_.notice("reconnecting pinned peer (attempt {}, next in {}ms)", attempt, delay / 1'000'000);
    uint64_t generation = withLock([](Core& core) { return ++core.reconnectGeneration; });
    delay = std::min<uint64_t>(delay, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    std::weak_ptr<PeerSession> weak = weak_from_this();
    controlQueue_->asyncAfter(delay, [weak, generation] {
        if (auto self = weak.lock())
            self->fireReconnect(generation);
    });
}

const char* PeerSession::redialAwaitReason(const std::string& peerID) {
    bool canDial = origin_.kind == Origin::Kind::outbound;
    auto manager = ownerRole<SessionLifeCycleRole>();
    if (manager && manager->peerHasRecentlyDialedUs(peerID)) {
        if (isDesignatedDialer(cfg_.selfMachineID, peerID))
            return canDial ? nullptr : "on inbound responder";
        return "while the peer is dialing us";
    }
    return canDial ? nullptr : "on inbound responder";
}

// A peer that leaves closes its reliable-input and control connections together, and this Mac may
// hear either end first. Its control stream still holds what it sent before closing (an unpair, a
// farewell of any kind), and that stream's own end follows it. A side that can redial loses nothing
// by giving up the link at once: the redial brings the news. A side that waits for the peer to dial
// again would throw the unread bytes away with the connection and then wait for a dial that may never
// come, so it keeps reading control until that connection ends or the grace passes.
bool PeerSession::deferReliableInputLoss(const std::shared_ptr<platform::Connection>& ended) {
    if (!ended || !waitsOnControlAfterReliableEnd(ended))
        return false;
    log_.notice("reliable input ended while the control connection is up — reading control for up to {}ms "
                "before giving up the link",
                reliableInputEndGraceNanos / 1'000'000);
    std::weak_ptr<PeerSession> weak = weak_from_this();
    std::weak_ptr<platform::Connection> weakEnded = ended;
    std::weak_ptr<platform::Connection> weakControl = withLock([](Core& core) { return core.controlConn; });
    controlQueue_->asyncAfter(reliableInputEndGraceNanos, [weak, weakEnded, weakControl] {
        if (auto self = weak.lock())
            self->reliableInputEndGraceEnded(weakEnded, weakControl);
    });
    return true;
}

bool PeerSession::waitsOnControlAfterReliableEnd(const std::shared_ptr<platform::Connection>& ended) {
    auto [current, control, peerID] = withLock([&](Core& core) {
        bool live = core.reliableConn == ended && core.phase == Phase::session && !core.teardownRequested &&
                    !core.finalTeardownStarted;
        return std::tuple{live, core.controlConn, core.peerID};
    });
    if (!current || !control || control->state().kind != platform::ConnectionState::Kind::ready)
        return false;
    auto manager = ownerRole<SessionLifeCycleRole>();
    std::unique_lock<CallbackDeferringLock> lifeCycle;
    if (manager)
        lifeCycle = std::unique_lock(manager->lifeCycleLock());
    // A replaced session, or one that would retire on the loss, has nothing to wait for.
    bool pinned = cfg_.pinStore && cfg_.pinStore->pinnedPeer(peerID).has_value();
    return isCurrent() && pinned && redialAwaitReason(peerID) != nullptr;
}

void PeerSession::reliableInputEndGraceEnded(const std::weak_ptr<platform::Connection>& ended,
                                             const std::weak_ptr<platform::Connection>& control) {
    auto reliable = ended.lock();
    auto controlConn = control.lock();
    // A reset, or a connection the peer dialed since, has settled the end already.
    bool unsettled = reliable && controlConn && withLock([&](Core& core) {
        return core.reliableConn == reliable && core.controlConn == controlConn;
    });
    if (unsettled)
        onChannelLost(ChannelKind::reliableInput);
}

void PeerSession::awaitPeerRedial(const char* why) {
    log_.notice("channel lost {} — awaiting peer re-dial", why);
    withLock([](Core& core) {
        core.teardownRequested = true;
        core.pendingReconnectEstablish = true;
        core.reconnectInFlight = false;
    });
    tearDownChannels();
    reportStatus(PeerStatus::discovered);
    withLock([](Core& core) { core.teardownRequested = false; });
}

void PeerSession::fireReconnect(uint64_t generation) {
    if (withLock([&](Core& core) { return core.decideFireReconnect(generation); }))
        dialControlChannel();
}

void PeerSession::tearDownChannels() {
    uint64_t nowNanos = now();
    // The side channels reset in the same lock section as the control link, so no record of the old
    // link is taken for the new one; what they leave to finish runs after the lock.
    auto [reset, bulk, drive] = withLock([&](Core& core) {
        auto link = core.resetLinkState();
        auto bulkReset = core.resetLinkBulk(nowNanos);
        auto driveReset = core.resetLinkDrive();
        return std::tuple{std::move(link), std::move(bulkReset), std::move(driveReset)};
    });
    if (reset.unpinnedPairingAttempt)
        reset.unpinnedPairingAttempt->finish();
    finishBulkLinkReset(std::move(bulk));
    // A drive channel that goes with the link is lost as a closed one is, so its requests in flight
    // fail now rather than at their own deadlines: its own close, after this, finds it replaced.
    const bool droppedDrive = drive.channel != nullptr;
    finishDriveLinkReset(std::move(drive));
    if (droppedDrive)
        if (auto bulkRole = ownerRole<BulkRole>())
            bulkRole->driveChannelLost(reset.peerID);
    failDragBulkReceives();
    // Gestures the link carried die with it; the drag model hears of it once.
    if (resetDragGestures())
        if (auto manager = ownerRole<DragRole>())
            manager->dragPeerLost(reset.peerID);
    if (auto manager = ownerRole<SessionLifeCycleRole>())
        manager->peerChannelReset(reset.peerID);
}

void PeerSession::failDragBulkReceives() {
    auto manager = ownerRole<BulkRole>();
    if (!manager)
        return;
    auto peerID = withLock([](Core& core) { return core.peerID; });
    manager->failDragBulkReceives(peerID);
}

void PeerSession::finishTeardown(bool retire, const std::shared_ptr<PeerSessionOwner>& manager,
                                 const std::string& peerMachineID) {
    withLock([](Core& core) {
        core.finalTeardownStarted = true;
        core.teardownRequested = true;
    });
    if (retire) {
        auto [driving, controller] = withLock([](Core& core) {
            return std::pair{core.controlOwnership.isRemote(), core.controlledBy};
        });
        if (driving)
            applyControlInput(ControlInput::channelLost(), true, ControlFeedOrigin::ordinary());
        if (controller)
            revokeController(*controller, true);
        if (cfg_.sink)
            cfg_.sink->clearBeingControlled(peerMachineID);
    }
    tearDownChannels();
    auto [controller, timer, held, releases] = withLock([](Core& core) {
        // Whatever the controller still holds down here goes up with it, retiring or not.
        auto stillHeld =
            core.controlledBy ? core.tracker.releaseAll(*core.controlledBy) : std::vector<ReleaseAction>{};
        auto taken = std::exchange(core.controlledBy, std::nullopt);
        core.advanceLink(LinkEvent::linkReset);
        core.phase = Phase::idle;
        core.timerStopped = true;
        ++core.reconnectGeneration;
        return std::tuple{std::move(taken), std::exchange(core.timer, nullptr), core.earlyReliable.takeAll(),
                          std::move(stillHeld)};
    });
    if (timer)
        timer->cancel();
    for (auto& early : held)
        early.connection->cancel();
    if (cfg_.sink && !releases.empty())
        cfg_.sink->applyReleases(releases);
    if (retire && manager) {
        manager->clearStatus(peerMachineID, shared_from_this());
        manager->meshSessionEnded(peerMachineID);
    }
    if (!retire && controller && cfg_.sink &&
        !(manager && manager->isControllerHeldElsewhere(*controller, *this)))
        cfg_.sink->clearBeingControlled(*controller);
}

void PeerSession::stop(bool channelsOnly, bool retire) {
    if (channelsOnly) {
        tearDownChannels();
        return;
    }
    auto peerID = withLock([](Core& core) { return core.peerID; });
    // The teardown reaches several roles: the life cycle, control ownership and presence.
    auto manager = manager_.lock();
    if (!manager) {
        finishTeardown(retire, nullptr, peerID);
        return;
    }
    std::lock_guard lifeCycle(manager->lifeCycleLock());
    // Retiring clears the peer's status; a newer session registered under the peer ID keeps it.
    bool retiring = retire && !manager->isSuperseded(*this, peerID);
    finishTeardown(retiring, manager, peerID);
}

void PeerSession::retireFromManager() {
    auto peerID = withLock([](Core& core) { return core.peerID; });
    if (auto manager = ownerRole<SessionLifeCycleRole>())
        manager->retireSession(shared_from_this(), peerID);
    else
        stop(false, true);
}

}  // namespace ferrovel

// Pairing inside the session: the unpinned link that carries the commit-reveal exchange, the short
// code both users compare, the pin written before this Mac confirms, its undo when the peer declines,
// and the pivot to a pin-verified session once both sides confirmed. Every failure fails closed.
#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Mesh/UnpairTombstoneBook.h"
#include "FerrovelNet/Power/WakeEndpointStore.h"
#include "FerrovelNet/Session/PeerSession.h"
#include "FerrovelSecurityTransport/Handshake/SecurityHandshakeChannel.h"
#include "FerrovelSecurityTransport/Pairing/UnpinnedPairingRegistry.h"
#include "FerrovelSecurityTransport/Trust/PinVerification.h"

namespace ferrovel {

namespace {

// Serves only the log text for words that were computed but not shown. The switch has no default,
// so a compiler that warns about unhandled enumerators can point here when a phase is added; a
// value outside the enum falls through to "unknown".
const char* phaseName(PeerSessionPhase phase) {
    switch (phase) {
        case PeerSessionPhase::idle:
            return "idle";
        case PeerSessionPhase::pairing:
            return "pairing";
        case PeerSessionPhase::session:
            return "session";
    }
    return "unknown";
}

}  // namespace

// Runs inside the caller's lock section. The first events are therefore returned, not performed:
// performPairingActions takes the session lock itself and calls out to the manager, so it has to
// run once this section has ended. An empty optional means the exchange was refused and no pairing
// was created.
std::optional<std::vector<PairingEvent>> PeerSessionCore::startPairing(DeviceRole role,
                                                                       const SessionConfig& cfg,
                                                                       PairingKeyPair keyPair,
                                                                       const TLSFingerprint& presented,
                                                                       uint64_t nowNanos) {
    if (phase != PeerSessionPhase::pairing || finalTeardownStarted)
        return std::nullopt;
    // An attempt held already is the slot of a stranger that connected here to pair.
    pairingCommitDueNanos.reset();
    // Only an inbound stranger gets a deadline, nowNanos + pairingCommitDeadlineNanos, and an
    // accepted pairCommit clears it. An outbound session holds no attempt at this point and takes
    // one from the registry, if there is one. The old deadline is reset first, so an outbound
    // start never inherits one.
    if (unpinnedPairingAttempt)
        pairingCommitDueNanos = nowNanos + pairingCommitDeadlineNanos;
    else if (cfg.unpinnedPairings)
        unpinnedPairingAttempt = cfg.unpinnedPairings->beginOutbound(nowNanos);
    pairing = std::make_shared<PairingSession>(role, cfg.selfMachineID, cfg.selfDeviceName,
                                               cfg.selfFingerprint, std::move(keyPair), presented);
    presentedFingerprint = presented;
    advancePairing(PairingStepEvent::started);
    return pairing->start();
}

// Answers in one of three ways: pivot now, wait with a reason to log, or neither when the
// pin-verified reconnect has already begun. It also changes state, since a positive answer
// advances the pairing step and moves the attempt out, so it must run under the session lock and
// its result must be used.
PeerSessionCore::ConfirmationVerdict PeerSessionCore::confirmationVerdict() {
    if (pinVerifiedReconnectStarted())
        return {};
    if (pairingStep == PairingStep::bothConfirmed) {
        advancePairing(PairingStepEvent::pivotDecided);
        // The attempt is handed to the caller, which finishes it after the lock is released. From
        // here on the session holds none, so a late SAS or pin event fails its check for a live
        // attempt.
        return {true, std::exchange(unpinnedPairingAttempt, nullptr), std::nullopt};
    }
    if (localSasConfirmed())
        return {false, nullptr, "waiting for the OTHER Mac's Pair press"};
    if (peerSasConfirmed())
        return {false, nullptr, "waiting for THIS Mac's Pair press"};
    return {false, nullptr, "neither side has confirmed yet"};
}

// Turns the pairing session into a pinned one in place. The old channel and connection are moved
// out instead of being closed here, because the caller still has to send the confirm over them;
// whoever receives the leftovers must cancel both. Must run in the same lock section as the
// verdict.
PeerSessionCore::PivotLeftovers PeerSessionCore::resetForPinnedPivot() {
    PivotLeftovers leftovers{std::exchange(pairingChannel, nullptr), std::exchange(controlConn, nullptr)};
    control.reset();
    pairing.reset();
    phase = PeerSessionPhase::session;
    advanceLink(LinkEvent::linkReset);
    capabilitiesReconciledThisEstablishment = false;
    // Capabilities belong to a link, not to a peer. At zero, the handlers that test a capability
    // flag drop their messages until the pinned link has announced its own set.
    peerCapabilities = 0;
    reliableSendInFlight = false;
    lastReclaimNanos = 0;
    outgoing.clear();
    controlledBy.reset();
    tracker = PanicReleaseTracker{};
    controlOwnership = ControlOwnership{};
    motionLatency = MotionLatencyFilter{};
    // The link state each topic keeps (motion totals, the reliable admission gate, the arrangement
    // send record, the clipboard sequence) starts over as on any link reset.
    resetLinkControl();
    resetLinkMotion();
    resetLinkArrangement();
    resetLinkClipboard();
    lastInboundNanos.reset();
    lastControlInboundNanos.reset();
    return leftovers;
}

// The queued work holds the session weakly, so waiting work does not keep it alive, and a session
// destroyed in the meantime makes it a no-op. It does not check whether the session is still the
// current one; the operation has to do that itself, as pivotToPinnedSession does.
void PeerSession::scheduleOnControlQueue(std::function<void(PeerSession&)> operation) {
    std::weak_ptr<PeerSession> weak = weak_from_this();
    controlQueue_->async([weak, operation = std::move(operation)] {
        if (auto self = weak.lock())
            operation(*self);
    });
}

// Outbound side. The TLS callback stores the presented fingerprint in a shared box, and the ready
// handler reads it from there and passes it to onPairingChannelReady. The box is shared because
// both closures outlive this call. Without an endpoint nothing is dialed and no state changes.
void PeerSession::dialPairingChannel() {
    auto endpoint = controlDialEndpoint();
    if (!endpoint)
        return;
    // The fingerprint box is a lock of its own, never held together with the session lock. Every
    // certificate is accepted here: which Mac it is gets proven by the exchange.
    auto boxLock = std::make_shared<std::mutex>();
    auto box = std::make_shared<std::optional<TLSFingerprint>>();
    auto tls = PinVerification::makeTLSOptions(
        cfg_.identity,
        [box, boxLock](const TLSFingerprint& fingerprint) {
            std::lock_guard guard(*boxLock);
            *box = fingerprint;
            return true;
        },
        *cfg_.queues);
    auto connection = makeChannelConnection(*endpoint, std::move(tls));
    auto channel = SecurityHandshakeChannel::make(connection, *cfg_.queues);
    std::weak_ptr<PeerSession> weak = weak_from_this();
    // The handler holds the session weakly because the session stores this connection; a strong
    // reference would form a cycle and keep both alive.
    installStateHandler(connection, ChannelKind::pairing, [weak, box, boxLock] {
        auto self = weak.lock();
        if (!self)
            return;
        std::optional<TLSFingerprint> presented;
        {
            std::lock_guard guard(*boxLock);
            presented = *box;
        }
        self->onPairingChannelReady(presented);
    });
    // Stored before the channel starts. handleHandshakeMessage accepts a message only from the
    // channel the session holds, so one delivered before this assignment would be dropped as
    // coming from a closed link.
    withLock([&](Core& core) {
        core.controlConn = connection;
        core.pairingChannel = channel;
        core.controlDialStartedNanos = now();
    });
    // The channel's own callback refers to it weakly, since a channel that owned a closure owning
    // the channel would never be freed.
    std::weak_ptr<SecurityHandshakeChannel> weakChannel = channel;
    channel->start([weak, weakChannel](const SecurityHandshakeMessage& message) {
        if (auto self = weak.lock())
            self->receiveOnPairingChannel(weakChannel, message);
    });
}

// Inbound side, for a connection accepted before this session existed. The phase must be pairing
// before onPairingChannelReady runs, because startPairing refuses any other phase.
void PeerSession::startInboundPairingChannel() {
    withLock([](Core& core) {
        core.phase = Phase::pairing;
        core.advanceLink(LinkEvent::linkReset);
    });
    reportStatus(PeerStatus::pairing);
    auto connection = origin_.accepted;
    if (!connection)
        return;
    auto channel = SecurityHandshakeChannel::make(connection, origin_.queue);
    // No ready handler is passed: the fingerprint is already known from the origin, and this
    // method calls onPairingChannelReady directly. A handler here would start the exchange a
    // second time.
    installStateHandler(connection, ChannelKind::pairing, nullptr);
    withLock([&](Core& core) {
        core.controlConn = connection;
        core.pairingChannel = channel;
        core.presentedFingerprint = origin_.fingerprint;
    });
    // The exchange is set up before the first message is read: a message read earlier would find no
    // pairing to take it (the peer's first ones may be at hand already, read before this session).
    onPairingChannelReady(origin_.fingerprint);
    std::weak_ptr<PeerSession> weak = weak_from_this();
    std::weak_ptr<SecurityHandshakeChannel> weakChannel = channel;
    // Messages read before the session existed are handed over with the callback, so the exchange
    // sees them too and the peer need not repeat them.
    channel->startAdopted(
        [weak, weakChannel](const SecurityHandshakeMessage& message) {
            if (auto self = weak.lock())
                self->receiveOnPairingChannel(weakChannel, message);
        },
        origin_.alreadyRead);
}

// Shared by both directions. The dial start time is cleared first, since the dial is over whatever
// follows. A missing fingerprint ends the session, because the exchange would have no certificate
// to tie the revealed identity to.
void PeerSession::onPairingChannelReady(const std::optional<TLSFingerprint>& presentedFingerprint) {
    withLock([](Core& core) { core.controlDialStartedNanos.reset(); });
    if (!presentedFingerprint) {
        log_.notice("pairing: {}", "channel ready but presented NO leaf fingerprint — failing closed");
        // Reported before retire() so that this specific reason settles the outcome.
        // reportPairingFailure speaks once per session, and a link loss noticed later can no
        // longer replace it with a vaguer reason.
        reportPairingFailure(PairingFailure::handshakeViolation);
        retire();
        return;
    }
    log_.notice("pairing: channel ready as {} — starting commit-reveal",
                pairingRole_ == DeviceRole::host ? "initiator" : "responder");
    PairingKeyPair keyPair;
    auto events = withLock([&](Core& core) {
        return core.startPairing(pairingRole_, cfg_, std::move(keyPair), *presentedFingerprint, now());
    });
    // Empty when the session left the pairing phase or began its final teardown while the channel
    // was coming up; then nothing is sent.
    if (events)
        performPairingActions(*events);
}

void PeerSession::receiveOnPairingChannel(const std::weak_ptr<SecurityHandshakeChannel>& channel,
                                          const SecurityHandshakeMessage& message) {
    // The strong reference keeps the channel alive while the message is handled and gives
    // handleHandshakeMessage a pointer to compare with the channel the session holds.
    auto from = channel.lock();
    if (!from) {
        log_.notice("security-handshake message from a closed pairing link ignored");
        return;
    }
    receiveHandshakeMessage(message, from);
}

// The currency check and the handling share one hold of the manager's life-cycle lock, so a
// replacement made under that lock cannot fall between them. Without a manager there is no such
// lock and isCurrent() alone decides.
void PeerSession::receiveHandshakeMessage(const SecurityHandshakeMessage& message,
                                          const std::shared_ptr<SecurityHandshakeChannel>& from) {
    auto manager = ownerRole<SessionLifeCycleRole>();
    std::unique_lock<CallbackDeferringLock> lifeCycle;
    if (manager)
        lifeCycle = std::unique_lock(manager->lifeCycleLock());
    if (!isCurrent()) {
        log_.notice("late security-handshake message ignored for replaced session");
        return;
    }
    handleHandshakeMessage(message, from);
}

// Gatekeeper for each handshake message: first the link it came from, then a refusal, then the
// phase and kind. Whatever no case accepts reaches the end and retires the session.
void PeerSession::handleHandshakeMessage(const SecurityHandshakeMessage& message,
                                         const std::shared_ptr<SecurityHandshakeChannel>& from) {
    using Kind = SecurityHandshakeMessage::Kind;
    // The phase and the channel are read together: the pivot replaces both in one step, so a message
    // still in flight from the pairing link never meets the pinned session's phase.
    auto [phase, held] = withLock([&](Core& core) {
        // A null channel means the message did not come through a pairing link, so there is
        // nothing to compare and it counts as held.
        return std::pair{core.phase, !from || core.pairingChannel == from};
    });
    if (!held) {
        log_.notice("security-handshake message from a closed pairing link ignored");
        return;
    }
    auto* confirm = message.as<SecurityHandshakeMessage::PairSasConfirm>();
    // A refusal is taken before the phase is looked at and is never fed to the state machine, so
    // it counts in any phase, including while the local pin is still being written.
    if (confirm && !confirm->accepted) {
        undoLocalPinAfterRefusal();
        log_.notice("pairing: {}", "the other Mac declined to complete the pairing — retiring");
        reportPairingFailure(PairingFailure::declinedByPeer);
        retire();
        return;
    }
    if (phase == Phase::pairing) {
        switch (message.kind()) {
            case Kind::pairCommit:
                // The deadline falls only if the exchange accepted the commit. A commit that is
                // refused, or that finds no pairing, leaves it running.
                if (feedPairing(message))
                    withLock([](Core& core) { core.pairingCommitDueNanos.reset(); });
                return;
            case Kind::negotiate:
            case Kind::pairReveal:
            case Kind::failure:
                feedPairing(message);
                return;
            case Kind::pairSasConfirm:
                // The step moves only after the state machine has accepted the confirm. If this
                // Mac's pin is already written, the pivot follows at once; otherwise the check
                // only logs what is missing and persistPeerPin repeats it later.
                if (feedPairing(message)) {
                    withLock([](Core& core) { core.advancePairing(PairingStepEvent::peerConfirmReceived); });
                    log_.notice("pairing: {}", "peer confirmed on its end");
                    pivotIfBothConfirmed();
                } else {
                    log_.notice("pairing: {}",
                                "peer confirmed, but the pairing state machine refused the message");
                }
                return;
            // These kinds have no place in the commit-reveal exchange, so they leave the switch
            // and meet the rejection below. With no default, a new kind without a case ends there
            // as well.
            case Kind::sessionKeyOffer:
            case Kind::sessionKeyAccept:
            case Kind::complete:
                break;
        }
    }
    log_.error("message rejected on security-handshake channel — failing closed");
    // Outside the pairing phase there is no pairing outcome to report, but the session is retired
    // all the same.
    if (phase == Phase::pairing)
        reportPairingFailure(PairingFailure::handshakeViolation);
    retire();
}

// The message is handled under the lock and the resulting events are performed after it. False
// means there was no pairing or the exchange failed; in the second case performPairingActions has
// already reported and retired. An empty event list counts as accepted.
bool PeerSession::feedPairing(const SecurityHandshakeMessage& message) {
    std::optional<std::vector<PairingEvent>> events = withLock([&](Core& core) {
        return core.pairing ? std::optional(core.pairing->handle(message)) : std::nullopt;
    });
    if (!events)
        return false;
    performPairingActions(*events);
    for (auto& event : *events)
        if (event.as<PairingEvent::Failed>())
            return false;
    return true;
}

// Performs the events in list order, outside the session lock. Words that may not be shown, or a
// pin that is refused, stop the loop, so events later in the list are not carried out for a
// pairing that has ended.
void PeerSession::performPairingActions(const std::vector<PairingEvent>& events) {
    for (auto& event : events) {
        if (auto* send = event.as<PairingEvent::Send>()) {
            // The channel is looked up again for each send, because a retirement or pivot may have
            // taken it since the events were made. If it is gone, the message is dropped.
            if (auto channel = withLock([](Core& core) { return core.pairingChannel; }))
                channel->send(send->message);
        } else if (auto* sas = event.as<PairingEvent::DisplaySAS>()) {
            struct Read {
                Phase phase;
                bool attempt;
                std::string peerID;
                std::string name;
                std::string verifiedMachineID;
            };
            auto read = withLock([](Core& core) {
                std::string name, verified;
                if (core.pairing && core.pairing->pairedPeerDeviceName())
                    name = *core.pairing->pairedPeerDeviceName();
                if (core.pairing && core.pairing->pairedPeerMachineID())
                    verified = *core.pairing->pairedPeerMachineID();
                // Set in the same lock section that finds the attempt alive. From then on an
                // inbound session may report a failure to the user, and it has the peer's name to
                // do so.
                if (core.phase == Phase::pairing && core.unpinnedPairingAttempt) {
                    core.pairingWordsShown = true;
                    core.pairingPeerDeviceName = name;
                }
                return Read{core.phase, core.unpinnedPairingAttempt != nullptr, core.peerID, name, verified};
            });
            // The words are worth showing only while a confirmation can still lead to a pin, which
            // persistPeerPin allows under the same two conditions: pairing phase and a live
            // attempt.
            if (read.phase != Phase::pairing || !read.attempt) {
                std::string why = read.phase == Phase::pairing
                                      ? std::string("the unpinned pairing attempt was already retired")
                                      : std::string("phase=") + phaseName(read.phase) + " (not pairing)";
                log_.notice("pairing: SAS computed but NOT shown — {}", why);
                return;
            }
            log_.notice("pairing: {}", "SAS ready — showing the confirmation window");
            log_.info("pairing detail: peer device name: {}", read.name);
            if (auto pairing = ownerRole<PairingRole>())
                pairing->displaySAS(read.peerID, sas->value, read.name, read.verifiedMachineID);
        } else if (auto* pin = event.as<PairingEvent::PinPeer>()) {
            if (!persistPeerPin(*pin))
                return;
        } else if (auto* failed = event.as<PairingEvent::Failed>()) {
            log_.error("pairing failed ({}) — failing closed", PairingSASErrorName(failed->error));
            reportPairingFailure(PairingFailure::handshakeViolation);
            retire();
        }
    }
}

// Returns true only when the pin is stored and the session runs under the peer's machine ID. The
// trust store is written without the session lock, so the peer may refuse or the session retire
// meanwhile; the state is therefore marked before the write and checked again after it.
bool PeerSession::persistPeerPin(const PairingEvent::PinPeer& pin) {
    PinnedPeer peer{pin.machineID, pin.fingerprint, pin.deviceName};
    bool started = withLock([](Core& core) {
        // The check and the step change share one lock section, so nothing can move the pairing
        // between them. The begun write is also what lets undoLocalPinAfterRefusal recognise a
        // refusal that arrives too early to remove anything.
        if (core.phase != Phase::pairing || !core.unpinnedPairingAttempt || !core.pinWriteAllowed())
            return false;
        core.advancePairing(PairingStepEvent::pinWriteBegan);
        return true;
    });
    if (!started) {
        log_.notice("late local pairing confirmation ignored after pairing retired");
        return false;
    }
    auto manager = manager_.lock();

    // Writing the pin replaces whatever is pinned under that machine ID, so a newcomer claiming this
    // Mac's own identity, or that of a Mac connected right now, would lock the real one out.
    bool claimsAConnectedMac = peer.machineID == cfg_.selfMachineID;
    // Example: a newcomer reveals machine ID "A" while another session with peerID "A" has its
    // control link established. The claim is then true and the method ends before the trust store
    // is touched. Each session is asked under its own lock, and this one skips itself.
    if (manager && !claimsAConnectedMac) {
        for (auto& other : manager->registeredSessions()) {
            if (other.get() == this)
                continue;
            claimsAConnectedMac = other->withLock([&](Core& core) {
                return core.sessionControlEstablished() && core.peerID == peer.machineID;
            });
            if (claimsAConnectedMac)
                break;
        }
    }
    if (claimsAConnectedMac) {
        log_.error(
            "pairing: the revealed machine ID is this Mac's own or an established session's — failing closed "
            "before re-key");
        reportPairingFailure(PairingFailure::handshakeViolation);
        retire();
        return false;
    }

    // A trust store without pins counts as a failed write, so the pairing cannot go on with a peer
    // that was never stored.
    if (!cfg_.trustStore.pins || !cfg_.trustStore.pin(peer)) {
        log_.error("pairing pin persistence failed — failing closed before re-key");
        retire();
        return false;
    }
    // The unpair record is removed only after the pin is stored; a failed write leaves it in
    // place.
    if (manager)
        if (auto tombstones = manager->unpairTombstones())
            tombstones->remove(peer.machineID);
    // From here a refusal can take the pin back itself, through undoLocalPinAfterRefusal. One that
    // came earlier found no ID and only left a mark, which the recheck below picks up.
    withLock([&](Core& core) { core.locallyPinnedMachineID = peer.machineID; });
    if (manager)
        manager->broadcastMeshRoster();

    struct Recheck {
        bool retired;
        bool refused;
    };
    // All three conditions must still hold, or the pairing ended during the write. Example: a
    // refusal arrives before the machine ID is recorded; it marks the step, the recheck finds the
    // write no longer in flight, and the pin is removed here.
    auto recheck = withLock([](Core& core) {
        if (core.phase == Phase::pairing && core.unpinnedPairingAttempt && core.localPinPersistenceInFlight())
            return Recheck{false, false};
        // Read before the step moves to abandoned, since that transition may erase the mark of the
        // refusal.
        bool refused = core.peerRefusedDuringPinPersistence();
        core.advancePairing(PairingStepEvent::pinWriteAbandoned);
        core.locallyPinnedMachineID.reset();
        return Recheck{true, refused};
    });
    if (recheck.retired) {
        removePinLogged(peer.machineID);
        log_.notice(
            "pairing retired while the local pin was being persisted — unpinned it rather than leave "
            "this Mac holding a one-way pin");
        log_.notice("pairing: {}", "pairing retired mid-persist — took the pin back off");
        log_.info("pairing detail: unpinned machineID: {}", peer.machineID);
        if (manager) {
            // The roster already went out with this peer pinned, so it is sent again after the
            // removal. The refusal callback runs only when the peer declined, not when the session
            // merely retired.
            manager->broadcastMeshRoster();
            if (recheck.refused)
                if (auto refused = manager->onPairingRefusedByPeer())
                    refused(peer.machineID);
        }
        return false;
    }

    if (manager)
        if (auto store = manager->wakeEndpointStore())
            (void)store->value(peer);
    // The old key is kept because the manager needs both to move the session: the one it was
    // registered under and the verified machine ID. The copy under its own lock is updated
    // afterwards, with the session lock released.
    auto oldID = withLock([&](Core& core) { return std::exchange(core.peerID, peer.machineID); });
    {
        std::lock_guard renamed(currentPeerMachineIDLock_);
        currentPeerMachineID_ = peer.machineID;
    }
    if (manager) {
        auto self = shared_from_this();
        // Adoption precedes the status, which is reported under the new machine ID and so should
        // find the session registered there.
        manager->adoptPinVerifiedSession(self, oldID, peer.machineID);
        manager->sessionDidChangeStatus(PeerStatus::paired, peer.machineID, self);
    }
    log_.notice("pairing: {}",
                "this side confirmed — pinned the peer; awaiting the peer's confirm before pivoting");
    log_.info("pairing detail: pinned machineID: {}", peer.machineID);
    // Advanced only after the re-key, so that a pivot following from this step works with the
    // verified peer ID. The check that follows covers a peer that confirmed first.
    withLock([](Core& core) { core.advancePairing(PairingStepEvent::pinWritten); });
    pivotIfBothConfirmed();
    return true;
}

// A failed removal is logged and not returned, so callers carry on with their notifications either
// way.
void PeerSession::removePinLogged(const std::string& machineID) {
    if (!cfg_.trustStore.pins)
        return;
    if (cfg_.trustStore.unpair(machineID) == PinRemoval::failed)
        log_.error("pairing: could not remove the pin of {} — it may return at the next load", machineID);
}

// Called after each side's confirmation; whichever comes second finds both and pivots. Example:
// this Mac's pin is written first, so the call logs that it waits for the other Mac; the peer's
// confirm then calls again and gets the pivot.
void PeerSession::pivotIfBothConfirmed() {
    // The verdict and the reset happen in one lock section: from the moment the pivot is decided the
    // session is a pinned session without a pairing link. The peer pivots as soon as it reads the
    // confirm sent below and may dial at once; that dial must find this session ready to adopt it,
    // and nothing still in flight on the unpinned link may act on the session any more.
    struct Decision {
        Core::ConfirmationVerdict verdict;
        Core::PivotLeftovers leftovers;
    };
    auto decision = withLock([](Core& core) {
        Decision d{core.confirmationVerdict(), {}};
        if (d.verdict.pivot)
            d.leftovers = core.resetForPinnedPivot();
        return d;
    });
    auto& verdict = decision.verdict;
    if (verdict.reason) {
        log_.notice("pairing: not pivoting yet — {}", *verdict.reason);
        return;
    }
    // Neither a pivot nor a reason: the pin-verified reconnect is already under way, so a repeated
    // call does nothing.
    if (!verdict.pivot)
        return;
    if (verdict.attempt)
        verdict.attempt->finish();
    log_.notice("pairing: {}",
                "BOTH sides confirmed — tearing down the unpinned link and re-dialing pin-verified");
    // The unpinned link is closed on purpose: its end is no loss of the session.
    auto leftovers = std::move(decision.leftovers);
    if (leftovers.controlConn)
        leftovers.controlConn->setStateUpdateHandler(nullptr);
    // The link is held until the confirm has been handed to the network, then closed.
    auto close = [leftovers] {
        if (leftovers.pairingChannel)
            leftovers.pairingChannel->cancel();
        if (leftovers.controlConn)
            leftovers.controlConn->cancel();
    };
    auto pivot = [](PeerSession& session) { session.pivotToPinnedSession(); };
    // Without a channel there is no confirm to wait for, so the close and the pivot follow
    // immediately.
    if (!leftovers.pairingChannel) {
        close();
        scheduleOnControlQueue(pivot);
        return;
    }
    std::weak_ptr<PeerSession> weak = weak_from_this();
    // The completion closes the link even if the session is gone by then; only the pivot needs a
    // living session. Closing before completion could cut off the confirm and leave the peer
    // waiting.
    leftovers.pairingChannel->send(SecurityHandshakeMessage::pairSasConfirm(true), [weak, close, pivot] {
        close();
        if (auto self = weak.lock())
            self->scheduleOnControlQueue(pivot);
    });
}

// Runs later on the control queue, so it checks again under the life-cycle lock that the session
// is current and keeps that lock while the timer and the dial start.
void PeerSession::pivotToPinnedSession() {
    // A session retired or replaced since the pivot was decided stays down.
    auto manager = ownerRole<SessionLifeCycleRole>();
    std::unique_lock<CallbackDeferringLock> lifeCycle;
    if (manager)
        lifeCycle = std::unique_lock(manager->lifeCycleLock());
    if (!isCurrent()) {
        log_.notice("pairing: {}", "session ended before the pivot — not dialing");
        return;
    }
    startTimer(true);
    log_.notice("pairing: {}", "pivoting to the pinned session — dialing");
    dialControlChannel();
}

// Tells the user at most once per session why pairing ended. The decision and the copies of key
// and name are made under the lock, the call to the manager after it.
void PeerSession::reportPairingFailure(PairingFailure why) {
    struct Report {
        bool due = false;
        std::string key;
        std::string name;
    };
    const bool dialledHere = origin_.kind == Origin::Kind::outbound;
    auto report = withLock([&](Core& core) {
        Report taken{false, core.peerID, core.pairingPeerDeviceName};
        // Example: a stranger connects and drops before any words appear; nothing is reported and
        // the outcome stays open. The same loss on a session dialed from this Mac is reported,
        // because a user here is waiting for it.
        if (core.pairingOutcomeSettled || (!dialledHere && !core.pairingWordsShown))
            return taken;
        core.pairingOutcomeSettled = true;
        taken.due = true;
        return taken;
    });
    if (!report.due)
        return;
    log_.notice("pairing: ended without pairing ({})", pairingFailureName(why));
    if (auto pairing = ownerRole<PairingRole>())
        pairing->pairingFailed(report.key, report.name, why);
}

// Turns the loss of the unpinned link into a reason. After the pivot the phase is no longer
// pairing, and a teardown begun on this side is excluded too, so neither appears as a failure
// caused by the peer.
void PeerSession::pairingLinkLost() {
    struct Read {
        bool pairing = false;
        bool exchangeStarted = false;
        std::shared_ptr<SecurityHandshakeChannel> channel;
    };
    auto read = withLock([](Core& core) {
        Read taken;
        taken.pairing =
            core.phase == Phase::pairing && !core.teardownRequested && !core.finalTeardownStarted;
        // Any one of three signs is enough: a pairing object, words already shown, or a step that
        // has moved past its first state.
        taken.exchangeStarted =
            core.pairing != nullptr || core.pairingWordsShown || core.pairingStep != PairingStep::confirming;
        taken.channel = core.pairingChannel;
        return taken;
    });
    if (!read.pairing)
        return;
    // With no exchange and no channel there was no link to lose.
    if (!read.exchangeStarted && !read.channel)
        return;
    // A link that never carried the exchange never came up; one that did was closed by the other end,
    // or broke on a frame the exchange cannot carry.
    if (!read.exchangeStarted)
        reportPairingFailure(PairingFailure::unreachable);
    else if (read.channel && read.channel->brokeFraming())
        reportPairingFailure(PairingFailure::handshakeViolation);
    else
        reportPairingFailure(PairingFailure::peerClosed);
}

// Takes back a pin written before the peer refused. Three cases: the pin is recorded and is
// removed here; the write is still running and persistPeerPin removes it; or nothing was pinned
// and there is nothing to undo.
void PeerSession::undoLocalPinAfterRefusal() {
    struct Taken {
        std::optional<std::string> machineID;
        bool writing;
    };
    auto taken = withLock([](Core& core) {
        // Moving the ID out means a second refusal finds nothing, so the removal and its callback
        // do not run twice from here.
        Taken t{std::exchange(core.locallyPinnedMachineID, std::nullopt), core.localPinPersistenceInFlight()};
        if (!t.machineID && t.writing)
            core.advancePairing(PairingStepEvent::peerRefusalReceived);
        return t;
    });
    if (!taken.machineID) {
        log_.notice(
            "pairing: {}",
            taken.writing
                ? "the other Mac refused while this side was still writing the pin — the pin handler will "
                  "take it back off"
                : "the other Mac refused the pairing — this side had not pinned yet, nothing to undo");
        return;
    }
    removePinLogged(*taken.machineID);
    log_.notice("pairing: {}",
                "the other Mac refused the pairing — unpinned rather than leave this Mac holding a "
                "one-way pin");
    log_.info("pairing detail: unpinned machineID: {}", *taken.machineID);
    if (auto manager = manager_.lock()) {
        manager->broadcastMeshRoster();
        if (auto refused = manager->onPairingRefusedByPeer())
            refused(*taken.machineID);
    }
}

}  // namespace ferrovel

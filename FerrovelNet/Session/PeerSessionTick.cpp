// The session's 250 ms tick: one decision under the lock of everything that is due (liveness,
// heartbeat, network context, an unpinned pairing's lifetime, a control dial that never became
// ready, the reconnect backoff, the statistics line and the motion path's rules), then the actions.
#include <algorithm>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Session/PeerSession.h"
#include "FerrovelSecurityTransport/Pairing/UnpinnedPairingRegistry.h"

namespace ferrovel {

namespace {

// Both intervals are checked by a 250 ms tick, so an active session is looked at for one heartbeat
// per tick and an idle one sends on about every eighth.
constexpr uint64_t activeHeartbeatMs = 250;
constexpr uint64_t idleHeartbeatMs = 2000;
// These two limits equal the 5 s and 8 s that livenessWindowNanos gives an active session that is
// not driving. A change to one set shifts which rule fires first for a controlled Mac.
constexpr uint64_t granteeWindowNanos = 5'000'000'000ull;
constexpr uint64_t granteeBulkWindowNanos = 8'000'000'000ull;
// A driven Mac heartbeats every 250 ms; heard on no path for this long, it cannot take input, and
// this Mac's own keyboard and pointer must not stay captured until its link is declared dead.
constexpr uint64_t driveeSilenceHomeNanos = 2'000'000'000ull;
// The motion statistics windows start again every 2 s of motion activity: the congestion verdict
// that paces the pointer and the delay figures describe the last two seconds, not the last minute.
constexpr uint64_t motionWindowNanos = 2'000'000'000ull;
// The motion statistics line comes at most once a minute: every few seconds it filled the log and
// the log slice a report carries.
constexpr uint64_t motionLogIntervalNanos = 60'000'000'000ull;

// The sum serves only to detect change: tickOutcome compares it with the value it stored last
// time, and an equal sum means no motion worth a log line or a fresh window.
uint64_t motionActivity(const MotionDebugStats& stats) {
    return stats.sentTCP + stats.sentUDP + stats.udpFallback + stats.sendGated + stats.injected +
           stats.tcpCongestionCount + stats.motionRetrySuccess;
}

}  // namespace

// Longest control-channel silence allowed before the link is declared dead. Driving is tested
// first, so it gives 8 s whatever the other flags say. Otherwise a bulk transfer stretches 5 s to
// 8 s when active and 10 s to 16 s when idle.
uint64_t PeerSessionCore::livenessWindowNanos(bool controlling, bool active, bool bulkActive) {
    if (controlling)
        return 8'000'000'000ull;
    if (bulkActive)
        return active ? 8'000'000'000ull : 16'000'000'000ull;
    return active ? 5'000'000'000ull : 10'000'000'000ull;
}

// True hands the caller the duty to send: the context is recorded as sent here, before anything
// goes out, so a caller that drops it will not be offered the same context again until it changes
// or the record does.
bool PeerSessionCore::takeNetworkContextToSend(const NetworkLinkContext& context) {
    if ((peerCapabilities & CapabilityFlags::networkContext) == 0 || lastSentNetworkContext == context)
        return false;
    lastSentNetworkContext = context;
    return true;
}

// Runs with the core lock held and changes core state as it decides, so calling it twice is not
// harmless. Hold, pairing expiry, dial timeout and liveness each return at once: at most one of
// them is set, and no heartbeat, statistics or motion rule runs on that tick.
std::optional<PeerSessionCore::TickOutcome> PeerSessionCore::tickOutcome(const TickInputs& inputs) {
    if (timerStopped)
        return std::nullopt;
    const uint64_t now = inputs.nowNanos;
    TickOutcome outcome;
    bool controlling = controlOwnership.isRemote();

    // Resume is tested before expiry, so a link that becomes ready on the very tick the deadline
    // passes still resumes. Before the deadline, with the link not ready, the remaining rules run
    // as usual. The deadline is not cleared here.
    if (controlHoldDeadlineNanos) {
        if (inputReady() && phase == PeerSessionPhase::session && controlling) {
            outcome.controlHoldResume = true;
            return outcome;
        }
        if (now >= *controlHoldDeadlineNanos) {
            outcome.controlHoldExpired = true;
            return outcome;
        }
    }
    // A pin being written is never cut off half-way: the write finishes and decides the pairing.
    const bool commitOverdue = pairingCommitDueNanos && now >= *pairingCommitDueNanos;
    // An overdue commit short-circuits the lifetime check, so expireIfNeeded is not called in that
    // case. commitOverdue is kept apart because tick logs a different reason for it.
    if (phase == PeerSessionPhase::pairing && !localPinPersistenceInFlight() && unpinnedPairingAttempt &&
        (commitOverdue || unpinnedPairingAttempt->expireIfNeeded(now))) {
        unpinnedPairingAttempt->finish();
        unpinnedPairingAttempt.reset();
        pairingCommitDueNanos.reset();
        outcome.pairingCommitOverdue = commitOverdue;
        // Nothing of the expired exchange may act later: a confirmation still in flight finds no
        // pairing to feed, and the pivot counts as started so no late confirm can start one.
        pairing.reset();
        // The phase leaves pairing before the step machine hears of the expiry, and the early
        // return keeps the rules below from acting on the retired exchange.
        phase = PeerSessionPhase::idle;
        advancePairing(PairingStepEvent::expired);
        outcome.pairingExpired = true;
        return outcome;
    }

    bool established = phase == PeerSessionPhase::session && control != nullptr;
    // Zero means no bulk activity yet. The activity time is read under the lock, after the tick's
    // clock was taken, so it can be later than now; the order test keeps the unsigned subtraction
    // from wrapping.
    bool bulkActive = inputs.lastBulkActivityNanos != 0 && now >= inputs.lastBulkActivityNanos &&
                      now - inputs.lastBulkActivityNanos < bulkActiveNanos;
    // The marker holds the control arrival time seen when the driven Mac fell silent. Any newer
    // arrival, or a cleared time, differs from it and ends the marker.
    if (silentDriveeLastHeardNanos && lastControlInboundNanos != silentDriveeLastHeardNanos)
        silentDriveeLastHeardNanos.reset();
    // After control has come home from a silent Mac, the marker keeps the driving window and the
    // fast heartbeat in force until that Mac is heard again or the link is declared dead.
    const bool drivingWindow = controlling || silentDriveeLastHeardNanos.has_value();
    bool active = drivingWindow || controlledBy.has_value();
    auto cadence = active ? HeartbeatCadence::active : HeartbeatCadence::idle;
    // Zeroing the send time makes a heartbeat due on this same tick if the session is established,
    // so a switch from idle to active does not wait out the rest of a 2 s interval.
    if (cadence != heartbeatCadence) {
        heartbeatCadence = cadence;
        lastHeartbeatSendNanos = 0;
    }

    // Clearing the start time makes this fire once per dial, and clearing reconnectInFlight lets a
    // later reconnect begin. The phase is noted now because tick acts on it after the lock is
    // released.
    if (!controlChannelReady() && controlDialStartedNanos && now >= *controlDialStartedNanos &&
        now - *controlDialStartedNanos >= controlDialTimeoutNanos) {
        controlDialStartedNanos.reset();
        reconnectInFlight = false;
        outcome.controlDialTimedOut = true;
        outcome.controlDialTimedOutWhilePairing = phase == PeerSessionPhase::pairing;
        return outcome;
    }

    // An arrival stamped after now was taken counts as no silence at all. Without the order test,
    // now = 100 and an arrival at 103 would wrap to a huge silence and kill a live link.
    bool heardRecently = sessionControlEstablished() && established && lastControlInboundNanos &&
                         *lastControlInboundNanos <= now;
    uint64_t silence = heardRecently ? now - *lastControlInboundNanos : 0;
    // Only control-channel arrivals count here; datagrams do not extend the window. Clearing the
    // arrival times stops the next tick from declaring the same loss again, since heardRecently
    // needs one.
    if (heardRecently && silence >= livenessWindowNanos(drivingWindow, active, bulkActive)) {
        silentDriveeLastHeardNanos.reset();
        lastInboundNanos.reset();
        lastControlInboundNanos.reset();
        outcome.livenessDead = true;
        return outcome;
    }

    if (established) {
        uint64_t sinceHeartbeatMs = (now - lastHeartbeatSendNanos) / 1'000'000;
        if (sinceHeartbeatMs >= (active ? activeHeartbeatMs : idleHeartbeatMs)) {
            lastHeartbeatSendNanos = now;
            heartbeatSaidReady = reliableChannelReady();
            outcome.heartbeatToken =
                heartbeatToken(reliableChannelReady(), inputs.displayAsleep, inputs.inputSharingPaused);
            // The network context is considered only when a heartbeat is due, so changes between
            // heartbeats collapse into the latest one.
            if (takeNetworkContextToSend(inputs.networkContext))
                outcome.networkContext = inputs.networkContext;
        }
    }

    // When this Mac is also inside a driving window, liveness allows 8 s. Without bulk traffic,
    // control silence between 5 s and 8 s then revokes the controller while the link stays up.
    if (heardRecently && controlledBy &&
        silence >= (bulkActive ? granteeBulkWindowNanos : granteeWindowNanos))
        outcome.granteeFailClosePeer = controlledBy;
    // Silent on every path: a peer whose datagrams still come is alive, and its control connection's
    // stall is left to the liveness rules.
    const uint64_t lastHeard = std::max(lastInboundNanos.value_or(0), lastControlInboundNanos.value_or(0));
    // Example without bulk traffic and with nobody controlling this Mac: last heard on every path
    // at 10 s, control comes home at 12 s. The marker keeps the 8 s window, so the link is
    // declared dead at 18 s; the idle window would have held it until 20 s.
    if (heardRecently && controlling && lastHeard <= now && now - lastHeard >= driveeSilenceHomeNanos) {
        outcome.driveeSilentHome = true;
        silentDriveeLastHeardNanos = lastControlInboundNanos;
    }

    auto secondary = secondaryPathTickRules(now, established, inputs.dualPathMotion);
    outcome.motionSecondaryDroppedBySwitch = secondary.droppedBySwitch;
    outcome.motionSecondaryRedial = secondary.redial;
    outcome.motionSecondaryRedialIsDeadPath = secondary.redialIsDeadPath;

    // The attempt count survives a brief recovery: input must have been ready for the whole
    // stability window before the backoff starts over, so a flapping link keeps its longer delays.
    if (reconnectAttempt != 0 && inputReady() && inputReadyAtNanos && now >= *inputReadyAtNanos &&
        now - *inputReadyAtNanos >= stabilityWindowNanos) {
        reconnectAttempt = 0;
        outcome.backoffStabilized = true;
    }

    const uint64_t activity = motionActivity(motionStats);
    // The time moves only when a line is produced. After a quiet spell longer than a minute, the
    // first new motion is therefore logged on the next tick.
    if (now - lastMotionLogNanos >= motionLogIntervalNanos && activity != lastMotionActivity) {
        lastMotionLogNanos = now;
        lastMotionActivity = activity;
        outcome.motionStatsLog = motionStats;
    }
    // This must follow the copy into motionStatsLog, so that a line due on the same tick still
    // shows the window's figures before they are reset.
    if (now - lastMotionWindowNanos >= motionWindowNanos && activity != lastMotionWindowActivity) {
        lastMotionWindowNanos = now;
        lastMotionWindowActivity = activity;
        motionStats.resetWindows();
    }

    auto rules = motionPathTickRules(now, established);
    outcome.udpReprobe = rules.udpReprobe;
    outcome.emitKeepalive = rules.emitKeepalive;
    // Dropping the secondary path by the switch also forces a fresh choice of motion path, even
    // when the primary's own rules ask for none.
    outcome.refreshAfterStale = rules.refreshAfterStale || secondary.droppedBySwitch;
    outcome.fallbackAction = rules.fallbackAction;
    outcome.fallbackActiveNanos = rules.fallbackActiveNanos;
    return outcome;
}

// Gathers the manager's answers before taking the core lock, decides under it, then acts with it
// released, because the actions take the lock again themselves. State may have moved on by then,
// so actions rely on the copied values or read afresh.
void PeerSession::tick() {
    auto manager = manager_.lock();
    Core::TickInputs inputs;
    if (manager) {
        inputs.displayAsleep = manager->localDisplayAsleep();
        inputs.inputSharingPaused = manager->inputSharingPaused();
        inputs.networkContext = manager->localNetworkContext();
    }
    inputs.dualPathMotion = NetworkPathPreference::dualPathMotion();
    inputs.nowNanos = now();
    auto [decided, peerID, control, refusedStep, refusedPairing] = withLock([&](Core& core) {
        inputs.lastBulkActivityNanos = core.lastBulkActivityNanos;
        // Braced initialization evaluates left to right, so the peer ID and control channel are
        // copied after the decision has made its changes. The exchanges empty the refused steps,
        // so each is logged once, even when the stopped timer yields no decision.
        return std::tuple{core.tickOutcome(inputs), core.peerID, core.control,
                          std::exchange(core.refusedLinkStep, std::nullopt),
                          std::exchange(core.refusedPairingStep, std::nullopt)};
    });
    if (refusedStep)
        log_.fault("impossible link step refused: {} in state {}", linkEventName(refusedStep->second),
                   linkStateName(refusedStep->first));
    if (refusedPairing)
        log_.fault("impossible pairing step refused: {} at {}", pairingStepEventName(refusedPairing->second),
                   pairingStepName(refusedPairing->first));
    if (!decided)
        return;
    const auto& outcome = *decided;

    if (outcome.pairingExpired) {
        if (outcome.pairingCommitOverdue)
            log_.notice("unpinned pairing: no commit from the other Mac within {} s of the channel being ready "
                        "— retiring provisional session",
                        PeerSessionCore::pairingCommitDeadlineNanos / 1'000'000'000ull);
        else
            log_.notice("unpinned pairing lifetime expired — retiring provisional session");
        reportPairingFailure(PairingFailure::timedOut);
        retire();
        return;
    }
    if (outcome.controlDialTimedOut) {
        controlDialTimedOut(outcome.controlDialTimedOutWhilePairing);
        return;
    }
    if (outcome.controlHoldResume) {
        resumeControllerHold();
        return;
    }
    if (outcome.controlHoldExpired) {
        endControllerHold("the link did not come back in time");
        return;
    }
    if (outcome.livenessDead) {
        // A superseded session must not start loss handling or a reconnect, which would compete
        // with the live session to the same peer; it only stops itself.
        if (manager && manager->isSuperseded(*this, peerID)) {
            log_.notice("liveness timeout on a SUPERSEDED session — retiring it, live session untouched");
            stop(false, true);
            return;
        }
        log_.error("heartbeat-absence liveness timeout — link declared dead, driving loss/reconnect");
        onChannelLost(ChannelKind::control);
        return;
    }

    if (outcome.granteeFailClosePeer && !(manager && manager->isSuperseded(*this, peerID))) {
        log_.notice("grantee fail-close: controller silent past liveness window — releasing consent glow + "
                    "injected input");
        revokeController(*outcome.granteeFailClosePeer, false);
        // Ownership is read again because revoking the controller happened outside the deciding
        // lock. The plain ready status is reported only if this Mac is not itself driving.
        bool controlling = withLock([](Core& core) { return core.controlOwnership.isRemote(); });
        if (!controlling)
            reportStatus(PeerStatus::inputReady);
    }
    if (outcome.driveeSilentHome && !(manager && manager->isSuperseded(*this, peerID))) {
        log_.notice("the driven Mac has been silent for {} s — control comes home, releasing what it held; "
                    "the link stays until its liveness rules end it",
                    driveeSilenceHomeNanos / 1'000'000'000ull);
        applyControlInput(ControlInput::channelLost(), false, ControlFeedOrigin::ordinary());
    }
    if (outcome.backoffStabilized)
        log_.notice("stability window passed — link stable, reconnect backoff reset");
    // Canceled IDs pruned, a stalled batch's channel recycled, idle inbound transfers reaped.
    bulkTick();
    if (control && outcome.heartbeatToken)
        control->send(ControlMessage(control::Heartbeat{*outcome.heartbeatToken}));
    if (control && outcome.networkContext)
        control->send(ControlMessage(control::NetworkContext{*outcome.networkContext}));
    if (outcome.motionStatsLog) {
        auto level = outcome.motionStatsLog->fallbackActiveNanos != 0 ? platform::LogLevel::notice
                                                                      : platform::LogLevel::info;
        log_.log(level, "[INPUT] {}", outcome.motionStatsLog->summaryLine());
    }

    if (outcome.udpReprobe) {
        sendUDPProbes();
        scheduleUDPRetryCheck();
    }
    if (outcome.motionSecondaryDroppedBySwitch) {
        log_.notice("dual-path motion switched off: dropped the live P2P secondary, motion continues on the "
                    "primary");
        DebugTrace::log("net", [&] { return dualPathDropTraceMessage(); });
    }
    if (outcome.refreshAfterStale)
        reevaluateMotionPath();
    if (outcome.emitKeepalive)
        sendUDPProbes();
    if (outcome.fallbackAction) {
        performMotionFallbackAction(*outcome.fallbackAction, outcome.fallbackActiveNanos);
        // A reconnect replaces the link, so redialing a secondary path for the current one is
        // skipped.
        if (*outcome.fallbackAction == Core::MotionFallbackAction::reconnect)
            return;
    }
    // Redialing needs this Mac's own AWDL host. With no lookup function set, or no answer from it,
    // the secondary is suspended instead.
    if (outcome.motionSecondaryRedial) {
        auto localAwdl = cfg_.localAwdlHost ? cfg_.localAwdlHost() : std::nullopt;
        if (localAwdl)
            redialMotionSecondary(outcome.motionSecondaryRedial->first, outcome.motionSecondaryRedial->second,
                                  outcome.motionSecondaryRedialIsDeadPath);
        else
            suspendMotionSecondary();
    }
}

// Handles a dial already marked as over by tickOutcome. An unresolved name gets one attempt at the
// advertised address; otherwise the failure is reported. Both ways end in onChannelLost, which
// drives what follows.
void PeerSession::controlDialTimedOut(bool whilePairing) {
    auto [controlConn, triedDirect, direct] = withLock([](Core& core) {
        return std::tuple{core.controlConn, core.triedDirectEndpoint, core.directEndpoint};
    });
    std::optional<platform::NetworkEndpoint> path;
    if (controlConn)
        path = controlConn->remoteEndpoint();
    // Only a host and port on the connection's remote end proves that the name resolved. No
    // connection, or no reported endpoint, counts as unresolved.
    bool resolved = path && path->isHostPort();
    if (!resolved && !triedDirect && direct) {
        // The flag is set before the loss is handled, so that the next timeout sees the direct
        // address as used and goes on to the failure path. No pairing failure is reported on this
        // branch, since the attempt continues.
        withLock([](Core& core) { core.triedDirectEndpoint = true; });
        log_.notice("pairing: {}", "no resolved address for the Bonjour name — retrying at the address the peer "
                                   "advertised");
        log_.info("pairing detail: {}", "advertised address: " + direct->description());
        log_.notice("dial saw no resolved address for the peer's Bonjour name — retrying at its advertised "
                    "address, which needs no mDNS and can cross a router");
        onChannelLost(ChannelKind::control);
        return;
    }
    auto peerID = withLock([](Core& core) { return core.peerID; });
    auto dialled = controlDialEndpoint();
    // The peer is called unreachable only when the dial went to a name that never resolved. A dial
    // made straight to a host and port says nothing about the name.
    if (!resolved && dialled && !dialled->isHostPort())
        if (auto lifeCycle = ownerRole<SessionLifeCycleRole>())
            lifeCycle->peerUnreachable(peerID);
    log_.notice("{} never became ready — {} — {}", whilePairing ? "pairing dial" : "dialed control connection",
                resolved ? "resolved, but TCP/TLS never completed"
                         : "no resolved address on the dial's path (Bonjour name unresolved, or the path never "
                           "reported one)",
                whilePairing ? "retiring it — press Pair again once the peer is reachable"
                             : "abandoning it so the reconnect policy can re-dial");
    if (whilePairing)
        reportPairingFailure(PairingFailure::unreachable);
    onChannelLost(ChannelKind::control);
}

}  // namespace ferrovel

// What the peer sends this Mac: sealed datagrams on the inbound flows of the motion listener (motion,
// gestures, probes and the datagram copies of reliable input) and reliable-input frames over TLS.
// Everything a peer sends is checked here; every refusal is a silent drop on this hot path.
#include <algorithm>
#include <limits>
#include <utility>

#include "FerrovelCore/Codec/DecodeError.h"
#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Motion/ReliableFastDatagram.h"
#include "FerrovelNet/Session/PeerSession.h"
#include "platform/Network/LoopbackSockets.h"

namespace ferrovel {

namespace {

// A frame older than the typical age by more than this, soon after the last injection, is stale.
constexpr uint64_t staleMarginNanos = 80'000'000;
// After a pause this long in injected motion, the first frame is never stale.
constexpr uint64_t staleWindowNanos = 200'000'000;

}  // namespace

// ---- Core: opening one datagram ----

PeerSessionCore::MotionDatagramOutcome PeerSessionCore::openMotionDatagram(
    ByteView datagram, const std::shared_ptr<platform::UdpFlow>& flow, uint64_t nowNanos) {
    using Kind = MotionDatagramOutcome::Kind;
    MotionDatagramOutcome outcome;
    MotionOpener::Opened opened;
    if (opener && opener->tryOpen(datagram, opened)) {
        motionFlowAuthenticated = true;
        promoteUnprovenFlow(flow);
        if (flow == motionRecvConn)
            motionRecvLastSeenNanos = nowNanos;
        bool fresh = motionReplayWindow.admit(opened.epoch, opened.sequence);
        if (fresh) {
            lastInboundNanos = nowNanos;
            lastInboundSource = InboundLivenessSource::motionUDP;
        }
        const Bytes& plain = opened.plaintext;
        if (plain.empty())
            return outcome;
        if (plain[0] == SealedDatagramKind::probe) {
            if (!fresh || plain.size() < 9)
                return outcome;
            uint64_t token = 0;
            for (size_t i = 1; i < 9; ++i)
                token = (token << 8) | plain[i];
            receiveGate.noteNonMotionSequence();
            outcome.kind = Kind::probe;
            outcome.token = token;
            if (!udpProbeAcked && !reprobedOnPeerProbe && sealer && motion) {
                reprobedOnPeerProbe = true;
                outcome.reprobe = true;
            }
            return outcome;
        }
        if (plain[0] != SealedDatagramKind::motion)
            return outcome;
        // While the claim is still being taken the sink has not yet placed the pointer at the entry:
        // motion now would be resolved from wherever the pointer was and could land after the entry
        // placement. The next datagram carries the whole sum, so dropping this one loses no movement.
        if (finalTeardownStarted || !controlledBy || *controlledBy != peerID || preClaimReplayPending)
            return outcome;
        MotionFrame frame;
        try {
            frame = MotionFrame::decode(ByteView(plain).subspan(1));
        } catch (const DecodeError&) {
            return outcome;
        }
        uint32_t epoch = frame.epoch;
        uint64_t sequence = opened.sequence;
        if (EventCodec::isGesture(frame.event)) {
            if (!gestureReceiveGate.accept(epoch, sequence))
                return outcome;
            receiveGate.noteNonMotionSequence();
            switchMotionFlow(flow, nowNanos);
            auto identity = EventCodec::gestureIdentity(frame.event).value_or(EventCodec::GestureIdentity{});
            auto phase = EventCodec::gesturePhase(frame.event).value_or(EventCodec::GesturePhase::none);
            if (gestureGate.decide(phase, identity.gestureID, identity.ordinal) == GestureGate::Decision::drop)
                return outcome;
            ++motionStats.injected;
            ++motionStats.injectedUDP;
            outcome.kind = Kind::inject;
            outcome.event = std::move(frame.event);
            outcome.motionEpoch = epoch;
            outcome.cumulativeDX = frame.cumulativeDX;
            outcome.cumulativeDY = frame.cumulativeDY;
            outcome.ageNanos = 0;
            outcome.isGesture = true;
            return outcome;
        }
        bool redundant = receiveGate.isRedundantCopyOfLatest(epoch, sequence);
        if (!receiveGate.accept(epoch, sequence)) {
            if (redundant)
                motionStats.noteRedundantCopy(nowNanos);
            return outcome;
        }
        motionStats.gaps = receiveGate.estimatedLoss();
        motionStats.nonMotionSeq = receiveGate.nonMotionSequences;
        uint64_t age = motionLatency.age(nowNanos, frame.sendTimeNanos);
        motionStats.noteReceive(nowNanos, age);
        if (lastMotionInjectNanos != 0 && nowNanos - lastMotionInjectNanos < staleWindowNanos &&
            age > motionLatency.typicalAgeNanos() + staleMarginNanos) {
            ++motionStats.staleDropped;
            return outcome;
        }
        switchMotionFlow(flow, nowNanos);
        if (frame.lastReliableSeq < dragGuard.lastButtonSeq)
            return outcome;
        Bytes event;
        if (!dragGuard.buttonDown && !dragGuard.proxyDragLive) {
            auto moved = EventCodec::compactMotionAsMove(frame.event);
            if (!moved)
                return outcome;
            event = std::move(*moved);
        } else if (dragGuard.proxyDragLive) {
            auto dragged = EventCodec::compactMotionAsLeftDrag(frame.event);
            event = dragged ? std::move(*dragged) : std::move(frame.event);
        } else {
            event = std::move(frame.event);
        }
        ++motionStats.injected;
        ++motionStats.injectedUDP;
        lastMotionInjectNanos = nowNanos;
        outcome.kind = Kind::inject;
        outcome.event = std::move(event);
        outcome.motionEpoch = epoch;
        outcome.cumulativeDX = frame.cumulativeDX;
        outcome.cumulativeDY = frame.cumulativeDY;
        outcome.ageNanos = age;
        return outcome;
    }

    if (!reliableFastOpener || !reliableFastOpener->tryOpen(datagram, opened))
        return outcome;
    ReliableInputFrame frame;
    try {
        frame = ReliableFastDatagram::decode(opened.plaintext);
    } catch (const DecodeError&) {
        return outcome;
    }
    motionFlowAuthenticated = true;
    promoteUnprovenFlow(flow);
    if (flow == motionRecvConn)
        motionRecvLastSeenNanos = nowNanos;
    if (!reliableFastReplayWindow.admit(opened.epoch, opened.sequence))
        return outcome;
    lastInboundNanos = nowNanos;
    lastInboundSource = InboundLivenessSource::reliableFastUDP;
    outcome.kind = Kind::reliableFast;
    outcome.frame = std::move(frame);
    return outcome;
}

// ---- Core: reliable input ----

std::vector<ReliableInputFrame> PeerSessionCore::admitReliableFrame(const ReliableInputFrame& frame, bool viaTCP,
                                                                    uint64_t nowNanos) {
    if (viaTCP) {
        lastInboundNanos = nowNanos;
        lastInboundSource = InboundLivenessSource::reliableTCP;
    }
    if (viaTCP && EventCodec::isCompactMotion(frame.event)) {
        auto expected = reliableAdmissionGate.nextExpected;
        // TLS motion never waits for a missing earlier frame; an older one is stale.
        if (expected && frame.reliableSeq < *expected)
            return {};
        return reliableAdmissionGate.forceAdvanceAdmitting(frame.reliableSeq, frame);
    }
    auto belowBaseline = reliableAdmissionGate.droppedBelowBaseline;
    auto overflow = reliableAdmissionGate.droppedOverflow;
    auto admitted = viaTCP ? reliableAdmissionGate.admit(frame.reliableSeq, frame)
                           : reliableAdmissionGate.admitCopy(frame.reliableSeq, frame);
    // A datagram copy the gate refuses is no loss: every frame also goes over TLS, and that copy is
    // applied in its turn. Only refusals of the TLS copy lose input.
    if (viaTCP) {
        noteReliableDrop(ReliableDropCause::belowResetBaseline,
                         reliableAdmissionGate.droppedBelowBaseline - belowBaseline);
        noteReliableDrop(ReliableDropCause::admissionOverflow,
                         reliableAdmissionGate.droppedOverflow - overflow);
    }
    return admitted;
}

std::vector<ReleaseAction> PeerSessionCore::noteHeldTransition(const HeldTransition& transition,
                                                               const std::string& peer, uint64_t reliableSeq) {
    using Kind = HeldTransition::Kind;
    if (controlledBy && *controlledBy == peer) {
        switch (transition.kind()) {
            case Kind::down: {
                const auto& item = std::get<HeldTransition::Down>(transition.value).item;
                tracker.down(peer, item);
                if (item.kind() == HeldItem::Kind::button) {
                    dragGuard.onButtonDown(reliableSeq, std::get<HeldItem::Button>(item.value).number);
                }
                break;
            }
            case Kind::up: {
                const auto& item = std::get<HeldTransition::Up>(transition.value).item;
                tracker.up(peer, item);
                if (item.kind() == HeldItem::Kind::button)
                    dragGuard.onButtonUp(reliableSeq, std::get<HeldItem::Button>(item.value).number);
                break;
            }
            case Kind::scrollBegan:
                tracker.scrollPhaseBegan(peer);
                break;
            case Kind::scrollEnded:
                tracker.scrollPhaseEnded(peer);
                break;
        }
        return {};
    }
    switch (transition.kind()) {
        case Kind::down:
            return {ReleaseAction::releasing(std::get<HeldTransition::Down>(transition.value).item)};
        case Kind::scrollBegan:
            return {ReleaseAction::scrollPhaseEnd()};
        case Kind::up:
        case Kind::scrollEnded:
            break;
    }
    return {};
}

// ---- Core: telemetry ----

namespace {

double millis(uint64_t nanos) {
    return static_cast<double>(nanos) / 1'000'000.0;
}

// The median of the newest `limit` samples and how many there were.
std::pair<double, int64_t> recentMedianMs(const SampleWindow& window, size_t limit) {
    auto samples = window.inArrivalOrder();
    if (samples.size() > limit)
        samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(limit));
    if (samples.empty())
        return {0, 0};
    std::sort(samples.begin(), samples.end());
    return {millis(MotionDebugStats::percentile(0.5, samples)), static_cast<int64_t>(samples.size())};
}

}  // namespace

MotionTelemetrySnapshot PeerSessionCore::telemetrySnapshot() const {
    if (phase != PeerSessionPhase::session)
        return MotionTelemetrySnapshot::idle;
    using PathState = MotionTelemetrySnapshot::PathState;
    MotionTelemetrySnapshot snapshot;
    snapshot.connected = true;
    if (!motionUdpReady)
        snapshot.pathState = PathState::tcpFallback;
    else if (udpSecondaryProbeAcked && motionSecondary && motionSecondary->isReady())
        snapshot.pathState = PathState::dualPath;
    else
        snapshot.pathState = PathState::primaryOnly;
    auto latency = MotionDebugStats::medianAndP99(motionStats.latencyWindow);
    snapshot.latP50Ms = millis(latency.p50);
    snapshot.latP99Ms = millis(latency.p99);
    snapshot.latSampleCount = static_cast<int64_t>(motionStats.latencyWindow.size());
    snapshot.fallbackActiveMs = millis(motionStats.fallbackActiveNanos);
    std::tie(snapshot.rttPrimaryP50Ms, snapshot.rttPrimarySampleCount) =
        recentMedianMs(motionStats.rttPrimaryWindow, 40);
    std::tie(snapshot.rttSecondaryP50Ms, snapshot.rttSecondarySampleCount) =
        recentMedianMs(motionStats.rttSecondaryWindow, 40);
    if (controlConn)
        if (const auto remote = controlConn->remoteEndpoint())
            snapshot.sameHost = platform::isLoopback(*remote);
    return snapshot;
}

// ---- Session: the receive loops ----

void PeerSession::receiveMotion(const std::shared_ptr<platform::UdpFlow>& flow) {
    std::weak_ptr<PeerSession> weak = weak_from_this();
    std::weak_ptr<platform::UdpFlow> weakFlow = flow;
    flow->receiveEachDatagram([weak, weakFlow](ByteView datagram) {
        if (datagram.empty())
            return;
        auto self = weak.lock();
        auto held = weakFlow.lock();
        if (self && held)
            self->handleMotionDatagram(datagram, held);
    });
}

void PeerSession::handleMotionDatagram(ByteView datagram, const std::shared_ptr<platform::UdpFlow>& flow) {
    using Kind = Core::MotionDatagramOutcome::Kind;
    uint64_t nowNanos = now();
    std::shared_ptr<ControlChannel> control;
    // The datagram copy of a reliable frame is admitted in the section that opened it: the key it
    // carries waits on one lock section the less.
    std::optional<Core::ReliableApply> next;
    std::vector<ReliableDropCause> drops;
    auto outcome = withLock([&](Core& core) {
        auto result = core.openMotionDatagram(datagram, flow, nowNanos);
        if (result.kind == Kind::probe)
            control = core.control;
        if (result.kind == Kind::reliableFast) {
            next = core.queueReliableFrame(result.frame, false, nowNanos);
            drops = std::exchange(core.reliableDropsToLog, {});
        }
        return result;
    });
    switch (outcome.kind) {
        case Kind::probe:
            if (control)
                control->send(ControlMessage(control::UdpProbeAck{outcome.token}));
            if (outcome.reprobe)
                sendUDPProbes();
            break;
        case Kind::inject:
            if (cfg_.sink) {
                if (!outcome.isGesture)
                    cfg_.sink->noteMotionLatency(outcome.ageNanos);
                cfg_.sink->injectRemote(outcome.event, outcome.motionEpoch, outcome.cumulativeDX,
                                        outcome.cumulativeDY);
            }
            break;
        case Kind::reliableFast:
            logReliableDrops(drops);
            if (next)
                drainReliableApplyQueue(std::move(*next));
            break;
        case Kind::drop:
            break;
    }
}

std::optional<PeerSessionCore::ReliableApply> PeerSessionCore::queueReliableFrame(const ReliableInputFrame& frame,
                                                                                bool viaTCP, uint64_t nowNanos) {
    for (auto& admitted : admitReliableFrame(frame, viaTCP, nowNanos)) {
        if (reliableApplyQueue.size() >= maxReliableApplyQueue) {
            noteReliableDrop(ReliableDropCause::applyQueueOverflow);
            continue;
        }
        reliableApplyQueue.emplace_back(std::move(admitted), nowNanos);
    }
    if (reliableApplyRunning)
        return std::nullopt;
    return takeNextReliableApply();
}

void PeerSession::receiveReliableFrame(const ReliableInputFrame& frame, bool viaTCP) {
    uint64_t nowNanos = now();
    std::vector<ReliableDropCause> drops;
    auto next = withLock([&](Core& core) {
        auto taken = core.queueReliableFrame(frame, viaTCP, nowNanos);
        drops = std::exchange(core.reliableDropsToLog, {});
        return taken;
    });
    logReliableDrops(drops);
    if (next)
        drainReliableApplyQueue(std::move(*next));
}

std::optional<PeerSessionCore::ReliableApply> PeerSessionCore::takeNextReliableApply() {
    std::optional<ReliableApply> next;
    if (controlledBy && !preClaimReplayPending && !preClaimFrames.empty()) {
        next = ReliableApply{std::move(preClaimFrames.front().first), preClaimFrames.front().second, true};
        preClaimFrames.pop_front();
    } else if (!reliableApplyQueue.empty()) {
        next = ReliableApply{std::move(reliableApplyQueue.front().first), reliableApplyQueue.front().second,
                             false};
        reliableApplyQueue.pop_front();
    }
    reliableApplyRunning = next.has_value();
    return next;
}

void PeerSession::replayPreClaimFrames() {
    uint64_t nowNanos = now();
    auto next = withLock([&](Core& core) -> std::optional<Core::ReliableApply> {
        core.preClaimReplayPending = false;
        // Those that waited longer than a claim may lag its input are dropped; the rest go first, in
        // their order, ahead of anything admitted since. A frame another thread received after the
        // clock was read here, and held before the lock was taken, is the newest of all, not expired.
        auto expired = std::erase_if(core.preClaimFrames, [&](const auto& held) {
            return nowNanos - std::min(nowNanos, held.second) > Core::preClaimHoldNanos;
        });
        core.noteReliableDrop(ReliableDropCause::preClaimExpired, expired);
        // A thread already applying frames takes the held ones next.
        if (core.reliableApplyRunning)
            return std::nullopt;
        return core.takeNextReliableApply();
    });
    logReliableDrops();
    if (next)
        drainReliableApplyQueue(std::move(*next));
}

void PeerSession::logReliableDrops() {
    logReliableDrops(withLock([](Core& core) { return std::exchange(core.reliableDropsToLog, {}); }));
}

void PeerSession::logReliableDrops(const std::vector<ReliableDropCause>& causes) {
    for (auto cause : causes)
        log_.error("a reliable input frame of the peer was dropped: {}; this link's drops of that kind are "
                   "counted and not logged again",
                   ReliableInputDrops::describe(cause));
}

void PeerSession::drainReliableApplyQueue(Core::ReliableApply first) {
    std::optional<Core::ReliableApply> next = std::move(first);
    // This thread hands on every queued frame, including those another queue admits meanwhile; it
    // gives the role up in the same lock section that finds nothing left. Should the sink throw,
    // the role is given up on the way out so later frames are not stranded.
    struct HandOff {
        PeerSession& session;
        bool done = false;
        ~HandOff() {
            if (!done)
                session.withLock([](Core& core) { core.reliableApplyRunning = false; });
        }
    };
    HandOff handOff{*this};
    while (next) {
        applyReliableFrame(*next);
        next = withLock([](Core& core) { return core.takeNextReliableApply(); });
    }
    handOff.done = true;
}

void PeerSession::applyReliableFrame(const Core::ReliableApply& apply) {
    const ReliableInputFrame& frame = apply.frame;
    const uint64_t receivedAtNanos = apply.receivedAtNanos;
    std::optional<uint64_t> latency;
    auto decide = [&](Core& core) {
        // The claim is still being taken, or frames held for it are not yet applied: this one goes
        // after them, so the peer's input reaches the sink in the order it was sent.
        if (!apply.held && !core.finalTeardownStarted && core.waitsBehindHeldClaimFrames()) {
            if (core.preClaimFrames.size() < Core::maxReliableApplyQueue)
                core.preClaimFrames.emplace_back(frame, receivedAtNanos);
            else
                core.noteReliableDrop(ReliableDropCause::applyQueueOverflow);
            return false;
        }
        if (!core.finalTeardownStarted && !core.controlledBy && core.phase == Phase::session &&
            !core.unpinnedPairingAttempt) {
            uint64_t nowNanos = now();
            while (!core.preClaimFrames.empty() &&
                   nowNanos - std::min(nowNanos, core.preClaimFrames.front().second) >
                       Core::preClaimHoldNanos) {
                core.preClaimFrames.pop_front();
                core.noteReliableDrop(ReliableDropCause::preClaimExpired);
            }
            if (core.preClaimFrames.size() < Core::maxPreClaimFrames)
                core.preClaimFrames.emplace_back(frame, receivedAtNanos);
            else
                core.noteReliableDrop(ReliableDropCause::preClaimOverflow);
            return false;
        }
        if (core.finalTeardownStarted)
            return false;
        if (!core.controlledBy || *core.controlledBy != core.peerID) {
            core.noteReliableDrop(ReliableDropCause::notControlled);
            return false;
        }
        if (EventCodec::isTrackpadGesture(frame.event) && EventCodec::isGesture(frame.event)) {
            auto identity = EventCodec::gestureIdentity(frame.event).value_or(EventCodec::GestureIdentity{});
            auto phase = EventCodec::gesturePhase(frame.event).value_or(EventCodec::GesturePhase::none);
            if (core.gestureGate.decide(phase, identity.gestureID, identity.ordinal) ==
                GestureGate::Decision::drop)
                return false;
        } else {
            latency = core.motionLatency.age(receivedAtNanos, frame.sendTimeNanos);
            core.motionStats.noteReceive(receivedAtNanos, *latency);
        }
        ++core.motionStats.injected;
        return true;
    };
    std::vector<ReliableDropCause> drops;
    bool applies = withLock([&](Core& core) {
        bool injects = decide(core);
        drops = std::exchange(core.reliableDropsToLog, {});
        return injects;
    });
    logReliableDrops(drops);
    if (!applies || !cfg_.sink)
        return;
    if (latency)
        cfg_.sink->noteMotionLatency(*latency);
    auto transition =
        cfg_.sink->injectRemote(frame.event, frame.motionEpoch, frame.cumulativeDX, frame.cumulativeDY);
    if (!transition)
        return;
    auto releases = withLock([&](Core& core) {
        return core.noteHeldTransition(*transition, core.peerID, frame.reliableSeq);
    });
    if (!releases.empty())
        cfg_.sink->applyReleases(releases);
}

}  // namespace ferrovel

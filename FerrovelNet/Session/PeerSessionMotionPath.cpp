// Whether motion may ride UDP: sealed probes on each path, their acknowledgements over the control
// channel, the readiness evaluation that switches motion between UDP and the TLS fallback, the
// 100 ms retry series while UDP is unproven, and the fallback watchdog's rules for the tick.
#include <limits>

#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Motion/ReliableFastDatagram.h"
#include "FerrovelNet/Session/PeerSession.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

namespace {

constexpr uint64_t retryCheckNanos = 100'000'000;

// Uniform over 1 ... 2^64 - 1: 0 means "no token".
uint64_t randomProbeToken() {
    for (;;) {
        uint64_t value = 0;
        platform::secureRandomFill(std::span(reinterpret_cast<uint8_t*>(&value), sizeof value));
        if (value != 0)
            return value;
    }
}

std::optional<ControlMessage> readvertisement(const std::optional<uint16_t>& port,
                                              const std::optional<std::string>& awdlHost) {
    if (!port || *port == 0)
        return std::nullopt;
    return ControlMessage(control::MotionEndpoint{*port, awdlHost});
}

}  // namespace

// ---- Core: probes ----

std::optional<Bytes> MotionState::sealProbe(uint64_t& token, uint64_t& sentNanos, uint64_t nowNanos) {
    if (token == 0)
        token = randomProbeToken();
    Bytes plaintext(9);
    plaintext[0] = SealedDatagramKind::probe;
    for (int i = 0; i < 8; ++i)
        plaintext[1 + i] = static_cast<uint8_t>(token >> (56 - 8 * i));
    ++motionSendSeq;  // spent even when sealing fails
    try {
        auto sealed = sealer->seal(plaintext, motionEpoch, motionSendSeq);
        sentNanos = nowNanos;
        return sealed;
    } catch (const platform::CryptoError&) {
        return std::nullopt;
    }
}

PeerSessionCore::UdpProbes PeerSessionCore::makeUDPProbes(uint64_t nowNanos) {
    UdpProbes probes;
    if (!sealer || !motion)
        return probes;
    bool stale = nowNanos - lastUdpKeepaliveNanos >= keepaliveNanos;
    bool secondaryReady = motionSecondary && motionSecondary->isReady();
    bool probePrimary = !udpProbeAcked || stale;
    bool probeSecondary = secondaryReady && (!udpSecondaryProbeAcked || stale);
    if (!probePrimary && !probeSecondary)
        return probes;
    lastUdpKeepaliveNanos = nowNanos;
    if (probePrimary) {
        probes.primary = motion;
        probes.primaryDatagram = sealProbe(udpProbeToken, udpProbeSentNanos, nowNanos);
    }
    if (probeSecondary) {
        probes.secondary = motionSecondary;
        probes.secondaryDatagram = sealProbe(udpSecondaryProbeToken, udpSecondaryProbeSentNanos, nowNanos);
    }
    return probes;
}

bool MotionState::noteProbeAck(uint64_t token, uint64_t nowNanos) {
    bool matched = false;
    if (udpProbeToken != 0 && udpProbeToken == token) {
        matched = true;
        udpProbeAcked = true;
        primaryAckNanos = nowNanos;
        if (udpProbeSentNanos >= 1 && udpProbeSentNanos <= nowNanos)
            motionStats.rttPrimaryWindow.append(nowNanos - udpProbeSentNanos);
        udpProbeSentNanos = 0;
    }
    if (udpSecondaryProbeToken != 0 && udpSecondaryProbeToken == token) {
        matched = true;
        udpSecondaryProbeAcked = true;
        secondaryAckNanos = nowNanos;
        if (udpSecondaryProbeSentNanos >= 1 && udpSecondaryProbeSentNanos <= nowNanos)
            motionStats.rttSecondaryWindow.append(nowNanos - udpSecondaryProbeSentNanos);
        udpSecondaryProbeSentNanos = 0;
        motionSecondaryEverProven = true;
    }
    return matched;
}

// ---- Core: readiness ----

PeerSessionCore::MotionReadiness PeerSessionCore::evaluateMotionReadiness(uint64_t nowNanos) {
    using Transition = MotionReadiness::Transition;
    MotionReadiness result;
    result.peerID = peerID;
    bool wasReady = motionUdpReady;
    auto switchToFallback = [&] {
        motionFallbackActiveNanos = 0;
        lastFallbackCountSeen = motionStats.udpFallback;
        motionStats.fallbackActiveNanos = 0;
        result.transition = Transition::switchedToFallback;
    };
    if (!sealer || !motion) {
        motionUdpReady = false;
        if (wasReady)
            switchToFallback();
        return result;
    }
    bool ready = udpProbeAcked || udpSecondaryProbeAcked;
    motionUdpReady = ready;
    if (!ready) {
        result.probe = true;
        if (wasReady)
            switchToFallback();
        return result;
    }
    udpEverProven = true;
    motionFallbackActiveNanos = 0;
    motionFallbackEscalations = 0;
    motionStats.fallbackActiveNanos = 0;
    result.probe = !udpProbeAcked;
    if (wasReady)
        return result;
    if (inputReadyAtNanos && !motionStats.udpReadyDelayNanos) {
        motionStats.udpReadyDelayNanos = nowNanos - *inputReadyAtNanos;
        result.measuredDelayNanos = motionStats.udpReadyDelayNanos;
    }
    if (udpRetryChecksRemaining > 0 || udpRetryScheduled) {
        ++motionStats.motionRetrySuccess;
        udpRetryChecksRemaining = 0;
        udpRetryScheduled = false;
    }
    result.transition = Transition::becameReady;
    if (!inputReady() && reliableChannelReady() && phase == PeerSessionPhase::session) {
        advanceLink(LinkEvent::inputDeclared);
        preferUdpBeforeInputReady = false;
        reconnectInFlight = false;
        if (!inputReadyAtNanos)
            inputReadyAtNanos = nowNanos;
        if (!motionStats.udpReadyDelayNanos) {
            motionStats.udpReadyDelayNanos = 0;
            result.measuredDelayNanos = 0;
        }
        result.transition = Transition::becameReadyWithInputReady;
    }
    if (motionCongestionThrottle) {
        motionCongestionThrottle = false;
        coalescer.setMinGapNanos(motionGapNanos);
    }
    return result;
}

bool MotionState::armUDPRetryCheck(uint64_t* generation) {
    if (motionUdpReady || udpRetryScheduled)
        return false;
    if (udpRetryChecksRemaining == 0)
        udpRetryChecksRemaining = udpRetryChecksPerSeries;
    udpRetryScheduled = true;
    *generation = motionSetupGeneration;
    return true;
}

PeerSessionCore::UdpRetryStep MotionState::runUDPRetryCheck(uint64_t generation) {
    udpRetryScheduled = false;
    bool current = generation == motionSetupGeneration;
    if (current && !motionUdpReady && udpRetryChecksRemaining > 0) {
        bool last = udpRetryChecksRemaining == 1;
        --udpRetryChecksRemaining;
        return last ? UdpRetryStep::reevaluate : UdpRetryStep::reevaluateAndContinue;
    }
    if (current)
        udpRetryChecksRemaining = 0;
    return UdpRetryStep::reevaluate;
}

// ---- Core: the tick's rules and repairs ----

PeerSessionCore::MotionPathTickRules PeerSessionCore::motionPathTickRules(uint64_t nowNanos, bool live) {
    MotionPathTickRules rules;
    bool keyed = sealer && motion;
    if (keyed && !udpProbeAcked && live && nowNanos - lastUdpReprobeNanos >= reprobeNanos) {
        lastUdpReprobeNanos = nowNanos;
        rules.udpReprobe = true;
    }
    if (keyed && nowNanos - lastUdpKeepaliveNanos >= keepaliveNanos)
        rules.emitKeepalive = true;
    bool secondaryWasAcked = udpSecondaryProbeAcked;
    if (udpProbeAcked && primaryAckNanos != 0 && primaryAckNanos < nowNanos &&
        nowNanos - primaryAckNanos > ackLifetimeNanos) {
        udpProbeAcked = false;
        udpProbeToken = 0;
        primaryAckNanos = 0;
        rules.refreshAfterStale = true;
    }
    if (secondaryWasAcked && secondaryAckNanos != 0 && secondaryAckNanos < nowNanos &&
        nowNanos - secondaryAckNanos > ackLifetimeNanos) {
        udpSecondaryProbeAcked = false;
        udpSecondaryProbeToken = 0;
        secondaryAckNanos = 0;
        rules.refreshAfterStale = true;
    }

    uint64_t previousTick = lastFallbackTickNanos;
    uint64_t previousCount = lastFallbackCountSeen;
    lastFallbackTickNanos = nowNanos;
    lastFallbackCountSeen = motionStats.udpFallback;
    if (motionUdpReady) {
        motionFallbackActiveNanos = 0;
        motionStats.fallbackActiveNanos = 0;
        motionFallbackEscalations = 0;
        return rules;
    }
    if (motionStats.udpFallback == previousCount)
        return rules;
    if (previousTick != 0 && nowNanos > previousTick)
        motionFallbackActiveNanos += std::min(nowNanos - previousTick, fallbackTickCapNanos);
    motionStats.fallbackActiveNanos = motionFallbackActiveNanos;
    if (!live || !udpEverProven)
        return rules;
    if (motionFallbackEscalations == 0 && motionFallbackActiveNanos > rekeyAfterNanos) {
        motionFallbackEscalations = 1;
        rules.fallbackAction = MotionFallbackAction::rekey;
    } else if (motionFallbackEscalations == 1 && motionFallbackActiveNanos > reconnectAfterNanos) {
        motionFallbackEscalations = 2;
        rules.fallbackAction = MotionFallbackAction::reconnect;
    }
    if (rules.fallbackAction)
        rules.fallbackActiveNanos = motionFallbackActiveNanos;
    return rules;
}

PeerSessionCore::MotionFallbackRepair PeerSessionCore::motionFallbackRepair(
    const std::optional<std::string>& awdlHost) {
    MotionFallbackRepair repair;
    if (!sealer) {
        opener.reset();
        reliableFastSealer.reset();
        reliableFastOpener.reset();
        offerPrivateKey.reset();
        repair.rekeyedMotionKeys = true;
    }
    resetProbeState();
    repair.readvertise = readvertisement(localMotionPort, awdlHost);
    return repair;
}

PeerSessionCore::ResumeRefreshOutcome PeerSessionCore::resumeRefresh(uint64_t nowNanos, bool peerStillPinned,
                                                                     const std::optional<std::string>& awdlHost) {
    ResumeRefreshOutcome outcome;
    if (phase != PeerSessionPhase::session || timerStopped || !peerStillPinned)
        return outcome;
    resetProbeState();
    if (!lastInboundNanos || inputReady()) {
        lastInboundNanos = nowNanos;
        lastControlInboundNanos = nowNanos;
        lastInboundSource = InboundLivenessSource::none;
    }
    reconnectAttempt = 0;
    outcome.refreshed = true;
    outcome.readvertise = readvertisement(localMotionPort, awdlHost);
    return outcome;
}

// ---- Session ----

void PeerSession::reevaluateMotionPath() {
    using Transition = Core::MotionReadiness::Transition;
    uint64_t nowNanos = now();
    auto readiness = withLock([&](Core& core) { return core.evaluateMotionReadiness(nowNanos); });
    if (readiness.probe) {
        sendUDPProbes();
        scheduleUDPRetryCheck();
    }
    switch (readiness.transition) {
        case Transition::none:
            break;
        case Transition::becameReady:
        case Transition::becameReadyWithInputReady: {
            std::string delay = readiness.measuredDelayNanos
                                    ? fmt::format("{:.2f}", double(*readiness.measuredDelayNanos) / 1e6)
                                    : std::string("n/a");
            log_.info("UDP motion ready; latency from inputReady={}ms", delay);
            if (readiness.transition == Transition::becameReadyWithInputReady) {
                reportStatus(PeerStatus::inputReady);
                log_.notice("reliable input channel established; inputReady");
                resumeControllerHold();
            }
            break;
        }
        case Transition::switchedToFallback: {
            bool everProven = withLock([](Core& core) { return core.udpEverProven; });
            log_.notice(
                "Motion switched UDP→TCP (fallback) peer={} udpEverProven={} — motion is now head-of-line "
                "blocked; watchdog will re-key after {}s of active fallback",
                readiness.peerID, everProven, 6);
            break;
        }
    }
}

void PeerSession::sendUDPProbes() {
    uint64_t nowNanos = now();
    auto probes = withLock([&](Core& core) { return core.makeUDPProbes(nowNanos); });
    if (probes.primary && probes.primaryDatagram)
        probes.primary->send(*probes.primaryDatagram);
    if (probes.secondary && probes.secondaryDatagram)
        probes.secondary->send(*probes.secondaryDatagram);
}

void PeerSession::scheduleUDPRetryCheck() {
    uint64_t generation = 0;
    if (!withLock([&](Core& core) { return core.armUDPRetryCheck(&generation); }))
        return;
    std::weak_ptr<PeerSession> weak = weak_from_this();
    controlQueue_->asyncAfter(retryCheckNanos, [weak, generation] {
        if (auto self = weak.lock())
            self->runUDPRetryCheck(generation);
    });
}

void PeerSession::runUDPRetryCheck(uint64_t generation) {
    auto step = withLock([&](Core& core) { return core.runUDPRetryCheck(generation); });
    reevaluateMotionPath();
    if (step == Core::UdpRetryStep::reevaluateAndContinue)
        scheduleUDPRetryCheck();
}

void PeerSession::performMotionFallbackAction(Core::MotionFallbackAction action, uint64_t activeNanos) {
    std::string secs = fmt::format("{:.1f}", double(activeNanos) / 1e9);
    if (action == Core::MotionFallbackAction::reconnect) {
        log_.error(
            "motion fallback watchdog: re-key did NOT restore a proven UDP path — motion has been on the TCP "
            "fallback for {}s of ACTIVE motion. Driving ONE reconnect; the escalation ladder is now "
            "exhausted for this session",
            secs);
        onChannelLost(ChannelKind::control);
        return;
    }
    auto awdlHost = cfg_.localAwdlHost ? cfg_.localAwdlHost() : std::nullopt;
    auto [repair, peerID] = withLock([&](Core& core) {
        return std::pair{core.motionFallbackRepair(awdlHost), core.peerID};
    });
    bool designated = Core::isDesignatedOfferer(cfg_.selfMachineID, peerID);
    bool sendOffer = repair.rekeyedMotionKeys && designated;
    log_.error(
        "motion fallback watchdog: motion stuck on the TCP fallback for {}s of ACTIVE motion after UDP was "
        "proven this session — re-keying in place (clearedMotionKeys={}, sentSessionKeyOffer={}, "
        "readvertised={}); {}will drive ONE reconnect if UDP is still not proven after {}s more",
        secs, repair.rekeyedMotionKeys, sendOffer, repair.readvertise.has_value(),
        repair.rekeyedMotionKeys && !designated
            ? "this side is not the designated offerer, so the re-advertisement is what solicits the peer's "
              "offer; "
            : "",
        10);
    if (sendOffer)
        sendSessionKeyOffer();
    if (repair.readvertise)
        sendControl(*repair.readvertise);
    sendUDPProbes();
    scheduleUDPRetryCheck();
}

}  // namespace ferrovel

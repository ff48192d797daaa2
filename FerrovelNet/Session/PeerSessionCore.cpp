#include "FerrovelNet/Session/PeerSessionCore.h"

#include <cassert>

namespace ferrovel {

bool PeerSessionCore::advanceLink(LinkEvent event) {
    if (auto next = linkTransition(link, event)) {
        link = *next;
        if (link == LinkState::down || link == LinkState::reestablishing) {
            heartbeatSaidReady.reset();
            peerSaidReady = false;
        }
        return true;
    }
    assert(!"impossible link transition");
    refusedLinkStep = std::pair{link, event};
    return false;
}

void PeerSessionCore::setDirectEndpoint(std::optional<platform::NetworkEndpoint> endpoint) {
    directEndpoint = std::move(endpoint);
}

bool PeerSessionCore::keepsDirectEndpoint(const std::optional<platform::NetworkEndpoint>& endpoint) const {
    return endpoint && triedDirectEndpoint && directEndpoint && *directEndpoint == *endpoint;
}

bool PeerSessionCore::refusesLoginWindowTakeover(uint64_t nowNanos, uint64_t windowNanos) const {
    if (peerKeyRole != PeerKeyRole::main || !sessionControlEstablished() || !lastInboundNanos)
        return false;
    return *lastInboundNanos > nowNanos || nowNanos - *lastInboundNanos < windowNanos;
}

bool PeerSessionCore::markControlEstablished(uint64_t nowNanos) {
    controlDialStartedNanos.reset();
    bool wasEstablished = sessionControlEstablished();
    advanceLink(LinkEvent::controlEstablished);
    if (wasEstablished)
        return false;
    lastInboundNanos = nowNanos;
    lastControlInboundNanos = nowNanos;
    capabilitiesReconciledThisEstablishment = false;
    return true;
}

bool PeerSessionCore::takePendingReconnectEstablish() {
    bool afterLoss = pendingReconnectEstablish;
    pendingReconnectEstablish = false;
    if (!afterLoss)
        preferUdpBeforeInputReady = true;
    return !afterLoss;
}

void PeerSessionCore::declareInputReady(uint64_t nowNanos) {
    advanceLink(LinkEvent::inputDeclared);
    preferUdpBeforeInputReady = false;
    if (!inputReadyAtNanos)
        inputReadyAtNanos = nowNanos;
    if (motionUdpReady && !motionStats.udpReadyDelayNanos)
        motionStats.udpReadyDelayNanos = 0;
    reconnectInFlight = false;
}

InputReadyDecision PeerSessionCore::decideInputReady(uint64_t nowNanos, uint64_t* waitGeneration) {
    if (phase != PeerSessionPhase::session || inputReady() || !reliableChannelReady())
        return InputReadyDecision::notApplicable;
    if (motionUdpReady || !preferUdpBeforeInputReady) {
        declareInputReady(nowNanos);
        return InputReadyDecision::declared;
    }
    if (inputReadyUdpWaitPending())
        return InputReadyDecision::alreadyWaiting;
    advanceLink(LinkEvent::udpWaitStarted);
    if (waitGeneration)
        *waitGeneration = motionSetupGeneration;
    return InputReadyDecision::wait;
}

UdpWaitDecision PeerSessionCore::decideUdpWaitExpired(uint64_t generation, uint64_t nowNanos) {
    if (inputReady() || phase != PeerSessionPhase::session || !reliableChannelReady()) {
        advanceLink(LinkEvent::udpWaitEnded);
        return UdpWaitDecision::cleared;
    }
    if (generation == motionSetupGeneration) {
        declareInputReady(nowNanos);
        return UdpWaitDecision::declared;
    }
    advanceLink(LinkEvent::udpWaitEnded);
    return UdpWaitDecision::evaluateAgain;
}

ControlAdoptionOutcome PeerSessionCore::decideControlAdoption(const std::optional<std::string>& awdlHost) {
    if (!sessionControlEstablished())
        return {ControlAdoptionOutcome::Kind::freshEstablishment, std::nullopt};
    advanceLink(LinkEvent::controlReadopted);
    capabilitiesReconciledThisEstablishment = false;
    dropMotionKeysForReestablishment();
    // What the new establishment sends and admits afresh.
    lastArrangementSend.reset();
    arrangementConflictResyncSent = false;
    lastSentNetworkContext.reset();
    lastMeshRosterSent.reset();
    gestureGate = GestureGate{};
    latestInboundClipboardSequence = 0;
    ControlAdoptionOutcome outcome{ControlAdoptionOutcome::Kind::reestablished, std::nullopt};
    if (localMotionPort && *localMotionPort != 0)
        outcome.message = ControlMessage(control::MotionEndpoint{*localMotionPort, awdlHost});
    return outcome;
}

}  // namespace ferrovel

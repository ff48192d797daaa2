// Bringing a link's UDP motion path up: the listener for inbound motion and its advertisement, the
// send channels toward the peer's listener, the session-key agreement over the control channel and
// the bookkeeping of the inbound flows that reach the listener.
#include <algorithm>
#include <cctype>

#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Session/PeerSession.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

namespace {

constexpr uint64_t offerRepeatGuardNanos = 5'000'000'000ull;

std::optional<std::string> endpointHost(const std::optional<platform::NetworkEndpoint>& endpoint) {
    if (endpoint && endpoint->isHostPort())
        return endpoint->host;
    return std::nullopt;
}

std::string describe(const std::optional<platform::NetworkEndpoint>& endpoint) {
    return endpoint ? endpoint->description() : std::string("none");
}

}  // namespace

// ---- Core: keys ----

bool MotionState::isDesignatedOfferer(const std::string& selfMachineID, const std::string& peerMachineID) {
    return selfMachineID < peerMachineID;
}

void MotionState::resetProbeState() {
    udpProbeAcked = false;
    udpSecondaryProbeAcked = false;
    udpProbeToken = 0;
    udpSecondaryProbeToken = 0;
    primaryAckNanos = 0;
    secondaryAckNanos = 0;
    lastUdpKeepaliveNanos = 0;
    reprobedOnPeerProbe = false;
}

bool PeerSessionCore::installResponderKeys(const MotionKeys& keys, const MotionKeys& reliableFast) {
    if (sealer)
        return false;
    sealer.emplace(keys);
    opener.emplace(keys);
    reliableFastSealer.emplace(reliableFast);
    reliableFastOpener.emplace(reliableFast);
    ++motionEpoch;  // unsigned: wraps at 2^32
    cumulativeDX = 0;
    cumulativeDY = 0;
    sentIntX = 0;
    sentIntY = 0;
    motionSendSeq = 0;
    motionAccel.lastNanos = 0;
    resetProbeState();
    lastFallbackMotionNanos = 0;
    pendingFallbackEvent.reset();
    receiveGate = MotionSequenceGate{};
    gestureReceiveGate = MotionSequenceGate{};
    dragGuard = DragOrderGuard{};
    reliableAdmissionGate = ReliableAdmissionGate{};
    motionReplayWindow = DatagramReplayWindow{};
    reliableFastReplayWindow = DatagramReplayWindow{};
    return true;
}

bool PeerSessionCore::installOffererKeys(const MotionKeys& keys, const MotionKeys& reliableFast) {
    if (!installResponderKeys(keys, reliableFast))
        return false;
    offerPrivateKey.reset();
    return true;
}

void MotionState::dropMotionKeysForReestablishment() {
    sealer.reset();
    opener.reset();
    reliableFastSealer.reset();
    reliableFastOpener.reset();
    offerPrivateKey.reset();
    resetProbeState();
    reliableAdmissionGate = ReliableAdmissionGate{};
}

// ---- Core: where the peer listens ----

PeerSessionCore::PeerMotionHost PeerSessionCore::resolvePeerMotionHost(
    const std::optional<platform::NetworkEndpoint>& dialled) const {
    std::optional<platform::NetworkEndpoint> path;
    std::optional<platform::NetworkEndpoint> endpoint;
    if (controlConn) {
        path = controlConn->remoteEndpoint();
        endpoint = controlConn->endpoint();
    }
    PeerMotionHost result;
    result.pathDescription = describe(path);
    result.endpointDescription = describe(endpoint);
    result.host = endpointHost(path);
    if (!result.host)
        result.host = endpointHost(endpoint);
    if (!result.host)
        result.host = endpointHost(dialled);
    return result;
}

// ---- Core: inbound flows ----

void MotionState::noteInboundMotionFlow(const std::shared_ptr<platform::UdpFlow>& flow, uint64_t nowNanos) {
    if (!motionRecvConn) {
        motionRecvConn = flow;
        motionRecvLastSeenNanos = nowNanos;
        return;
    }
    if (flow == motionRecvConn || flow == motionCandidateConn)
        return;
    motionUnprovenFlows.push_back(flow);
    if (motionUnprovenFlows.size() > maxUnprovenMotionFlows) {
        auto oldest = motionUnprovenFlows.front();
        motionUnprovenFlows.erase(motionUnprovenFlows.begin());
        oldest->cancel();
    }
}

void MotionState::promoteUnprovenFlow(const std::shared_ptr<platform::UdpFlow>& flow) {
    auto it = std::find(motionUnprovenFlows.begin(), motionUnprovenFlows.end(), flow);
    if (it == motionUnprovenFlows.end())
        return;
    motionUnprovenFlows.erase(it);
    if (motionCandidateConn)
        motionCandidateConn->cancel();
    motionCandidateConn = flow;
}

void MotionState::switchMotionFlow(const std::shared_ptr<platform::UdpFlow>& flow, uint64_t nowNanos) {
    if (flow == motionRecvConn)
        return;
    if (motionRecvConn && nowNanos - motionRecvLastSeenNanos < motionFlowSilenceNanos)
        return;
    if (motionRecvConn)
        motionRecvConn->cancel();
    motionRecvConn = flow;
    motionRecvLastSeenNanos = nowNanos;
    if (flow == motionCandidateConn)
        motionCandidateConn.reset();
}

// ---- Core: link reset ----

void PeerSessionCore::resetLinkMotion() {
    if (motion)
        motion->cancel();
    if (motionSecondary)
        motionSecondary->cancel();
    if (motionListener)
        motionListener->cancel();
    if (motionRecvConn)
        motionRecvConn->cancel();
    if (motionCandidateConn)
        motionCandidateConn->cancel();
    for (auto& flow : motionUnprovenFlows)
        flow->cancel();
    motion.reset();
    motionSecondary.reset();
    motionListener.reset();
    motionRecvConn.reset();
    motionCandidateConn.reset();
    motionUnprovenFlows.clear();

    motionFlowAuthenticated = false;
    motionRecvLastSeenNanos = 0;
    localMotionPort.reset();
    peerMotionPort.reset();
    motionSecondaryAwdlHost.reset();
    motionSecondaryUnreadyStart.reset();
    motionSecondaryLastRedialNanos = 0;
    motionSecondaryRedialFailStreak = 0;
    motionSecondarySuspended = false;
    motionUdpReady = false;
    preferUdpBeforeInputReady = false;
    inputReadyAtNanos.reset();
    preClaimFrames.clear();
    preClaimReplayPending = false;
    reliableDrops.startLink();
    ++motionSetupGeneration;
    offerPrivateKey.reset();
    sealer.reset();
    opener.reset();
    reliableFastSealer.reset();
    reliableFastOpener.reset();
    resetProbeState();
    receiveGate = MotionSequenceGate{};
    gestureReceiveGate = MotionSequenceGate{};

    motionSendSeq = 0;
    cumulativeDX = 0;
    cumulativeDY = 0;
    sentIntX = 0;
    sentIntY = 0;
    motionAccel.lastNanos = 0;
    dragGuard = DragOrderGuard{};
    reliableAdmissionGate = ReliableAdmissionGate{};

    // The secondary path's watchdog, the retry series and the congestion throttle start over.
    motionSecondaryDeadStart.reset();
    lastSentUDPCountSeen = 0;
    motionSecondaryEverProven = false;
    udpRetryScheduled = false;
    udpRetryChecksRemaining = 0;
    motionCongestionThrottle = false;
    motionLatency = MotionLatencyFilter{};

    // The input stream: a restarted peer numbers its frames and gestures from the start again.
    reliableSendSeq = 0;
    outgoing.clear();
    reliableSendInFlight = false;
    gestureGate = GestureGate{};
    gestureIDCounter = 0;
    gestureSendOrdinal = 0;
    coalescer = MotionCoalescer{motionGapNanos, EventCodec::withCompactMotionDeltas};
    motionFlushScheduled = false;
}

// ---- Session: establishment ----

void PeerSession::beginMotionPathSetup() {
    auto peerID = withLock([](Core& core) { return core.peerID; });
    if (Core::isDesignatedOfferer(cfg_.selfMachineID, peerID))
        sendSessionKeyOffer();
    startMotionListener();
}

void PeerSession::startMotionListener() {
    if (withLock([](Core& core) { return core.motionListener != nullptr; }))
        return;
    auto queue = cfg_.queues->makeQueue("app.ferrovel.motion.listen." + peerMachineID_);
    auto parameters = platform::NetworkParameters::udp();
    parameters.serviceClass = platform::ServiceClass::interactiveVoice;
    parameters.includePeerToPeer = true;
    std::shared_ptr<platform::UdpListener> listener;
    try {
        listener = cfg_.network->makeUdpListener(parameters, 0);
    } catch (const std::exception&) {
    }
    if (!listener) {
        log_.error("failed to bind UDP motion listener — fail closed");
        return;
    }
    std::weak_ptr<PeerSession> weak = weak_from_this();
    listener->setNewFlowHandler([weak, queue](std::shared_ptr<platform::UdpFlow> flow) {
        if (auto self = weak.lock())
            self->acceptMotionFlow(flow, queue);
    });
    std::weak_ptr<platform::UdpListener> weakListener = listener;
    listener->setStateUpdateHandler([weak, weakListener](const platform::ListenerState& state) {
        auto self = weak.lock();
        auto held = weakListener.lock();
        if (self && held)
            self->motionListenerStateChanged(state, held);
    });
    std::shared_ptr<platform::UdpListener> replaced;
    withLock([&](Core& core) { replaced = std::exchange(core.motionListener, listener); });
    replaced.reset();
    listener->start(queue);
}

void PeerSession::motionListenerStateChanged(const platform::ListenerState& state,
                                             const std::shared_ptr<platform::UdpListener>& listener) {
    if (state.kind != platform::ListenerState::Kind::ready)
        return;
    auto port = listener->port();
    if (!port)
        return;
    withLock([&](Core& core) { core.localMotionPort = *port; });
    auto awdlHost = cfg_.localAwdlHost ? cfg_.localAwdlHost() : std::nullopt;
    sendControl(ControlMessage(control::MotionEndpoint{*port, awdlHost}));
    log_.notice("UDP motion listener ready; advertised port={}", *port);
}

void PeerSession::acceptMotionFlow(const std::shared_ptr<platform::UdpFlow>& flow,
                                   const std::shared_ptr<platform::DispatchQueue>& queue) {
    uint64_t nowNanos = now();
    withLock([&](Core& core) { core.noteInboundMotionFlow(flow, nowNanos); });
    flow->start(queue);
    receiveMotion(flow);
}

// ---- Session: key agreement ----

void PeerSession::sendSessionKeyOffer() {
    auto offer = SessionKeyNegotiation::makeOffer();
    uint64_t nowNanos = now();
    withLock([&](Core& core) {
        core.offerPrivateKey = offer.privateKey;
        core.lastSessionKeyOfferNanos = nowNanos;
    });
    sendControl(offer.message);
}

void PeerSession::offerSessionKeyIfDesignated() {
    uint64_t nowNanos = now();
    auto [designated, keyless, established, lastOffer] = withLock([&](Core& core) {
        return std::tuple{Core::isDesignatedOfferer(cfg_.selfMachineID, core.peerID),
                          !core.sealer.has_value(), core.sessionControlEstablished(),
                          core.lastSessionKeyOfferNanos};
    });
    if (!designated || !keyless || !established)
        return;
    if (lastOffer != 0 && nowNanos - lastOffer < offerRepeatGuardNanos)
        return;
    log_.notice(
        "motion endpoint re-advertised while this session holds NO motion keys — sending a session-key "
        "offer (this side is the designated offerer; the peer's own rung 1 cannot offer and would "
        "otherwise wait for the destructive reconnect rung)");
    sendSessionKeyOffer();
}

void PeerSession::handleSessionKeyOffer(const control::SessionKeyOffer& message) {
    if (withLock([](Core& core) { return core.sealer.has_value(); })) {
        log_.error("drop session-key offer: keys already installed (anomalous re-offer)");
        return;
    }
    std::optional<SessionKeyNegotiation::Acceptance> acceptance;
    try {
        acceptance = SessionKeyNegotiation::accept(message.ephPublicKey);
    } catch (const SessionKeyError&) {
    } catch (const platform::CryptoError&) {
    }
    if (!acceptance) {
        log_.error("session-key offer accept failed — failing closed");
        tearDownChannels();
        return;
    }
    bool installed = withLock([&](Core& core) {
        return core.installResponderKeys(acceptance->keys, acceptance->reliableFastKeys);
    });
    if (!installed) {
        log_.error("drop session-key offer: keys installed concurrently");
        return;
    }
    sendControl(acceptance->message);
    log_.notice("UDP motion keys installed (responder)");
    reevaluateMotionPath();
}

void PeerSession::handleSessionKeyAccept(const control::SessionKeyAccept& message) {
    auto [privateKey, keyed] = withLock([](Core& core) {
        return std::pair{core.offerPrivateKey, core.sealer.has_value()};
    });
    if (keyed) {
        log_.error("drop session-key accept: keys already installed (anomalous)");
        return;
    }
    if (!privateKey)
        return;
    std::optional<SessionKeyNegotiation::Completion> completion;
    try {
        completion = SessionKeyNegotiation::complete(*privateKey, message.ephPublicKey);
    } catch (const SessionKeyError&) {
    } catch (const platform::CryptoError&) {
    }
    if (!completion) {
        log_.error("session-key complete failed — failing closed");
        tearDownChannels();
        return;
    }
    bool installed = withLock([&](Core& core) {
        return core.installOffererKeys(completion->keys, completion->reliableFastKeys);
    });
    if (!installed) {
        log_.error("drop session-key accept: keys installed concurrently");
        return;
    }
    log_.notice("UDP motion keys installed (offerer)");
    reevaluateMotionPath();
}

// ---- Session: the peer's endpoint ----

std::optional<std::string> PeerSession::validatedAwdlHost(const std::string& host) const {
    std::string lowered = host;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (isLinkLocalIPv6Literal(lowered))
        return lowered;
    log_.error("motionEndpoint: rejected malformed advertised awdlHost — no secondary (fail closed)");
    return std::nullopt;
}

void PeerSession::handleMotionEndpoint(const control::MotionEndpoint& message) {
    if (message.port == 0) {
        log_.error("motionEndpoint: invalid port — fail closed");
        return;
    }
    offerSessionKeyIfDesignated();
    auto dialled = controlDialEndpoint();
    auto resolved = withLock([&](Core& core) { return core.resolvePeerMotionHost(dialled); });
    if (!resolved.host) {
        log_.error("motionEndpoint: no resolvable peer host — fail closed (path={} endpoint={})",
                   resolved.pathDescription, resolved.endpointDescription);
        return;
    }
    auto primary = MotionDatagramChannel::make(
        *cfg_.network, platform::NetworkEndpoint::hostPort(*resolved.host, message.port), false, "primary",
        *cfg_.queues);
    bool dualPath = NetworkPathPreference::dualPathMotion();
    std::optional<std::string> awdlHost;
    if (message.awdlHost)
        awdlHost = validatedAwdlHost(*message.awdlHost);
    std::shared_ptr<MotionDatagramChannel> secondary;
    bool suspended = false;
    if (awdlHost && dualPath) {
        auto localAwdl = cfg_.localAwdlHost ? cfg_.localAwdlHost() : std::nullopt;
        if (!localAwdl) {
            suspended = true;
        } else {
            secondary = MotionDatagramChannel::make(
                *cfg_.network, platform::NetworkEndpoint::hostPort(*awdlHost + "%awdl0", message.port), true,
                "secondary", *cfg_.queues);
        }
    }
    uint64_t nowNanos = now();
    withLock([&](Core& core) {
        core.peerMotionPort = message.port;
        if (core.motion)
            core.motion->cancel();
        core.motion = primary;
        if (core.motionSecondary)
            core.motionSecondary->cancel();
        core.motionSecondary = secondary;
        core.motionSecondaryAwdlHost = awdlHost;
        core.motionSecondaryUnreadyStart.reset();
        core.motionSecondaryLastRedialNanos = nowNanos;
        core.motionSecondaryRedialFailStreak = 0;
        core.motionSecondarySuspended = suspended;
    });
    // Inbound motion reaches this side only through its listener.
    primary->start([](const Bytes&) {});
    if (secondary)
        secondary->start([](const Bytes&) {});
    log_.notice("UDP motion send channel dialed; peerPort={} dualPath={} awdlSecondary={}", message.port,
                dualPath, secondary != nullptr);
    if (suspended)
        log_.notice(
            "motion secondary suspended: local awdl0 has no link-local address — will retry when it returns");
    reevaluateMotionPath();
}

}  // namespace ferrovel

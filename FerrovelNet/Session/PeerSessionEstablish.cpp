// Bringing a session's link up: the pinned control dial, the reliable-input dial, input readiness and
// the adoption of connections the peer dialed.
#include <limits>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Channels/ReliableInputChannel.h"
#include "FerrovelNet/Session/PeerSession.h"
#include "FerrovelSecurityTransport/Trust/PinVerification.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

namespace {

// Uniform over 1 ... 2^64 - 1: 0 means "no session".
uint64_t randomSessionID() {
    for (;;) {
        uint64_t value = 0;
        platform::secureRandomFill(std::span(reinterpret_cast<uint8_t*>(&value), sizeof value));
        if (value != std::numeric_limits<uint64_t>::max())
            return value + 1;
    }
}

}  // namespace

std::optional<platform::NetworkEndpoint> PeerSession::controlDialEndpoint() {
    if (origin_.kind != Origin::Kind::outbound)
        return std::nullopt;
    return withLock([&](Core& core) -> std::optional<platform::NetworkEndpoint> {
        if (core.triedDirectEndpoint && core.directEndpoint)
            return core.directEndpoint;
        return origin_.control;
    });
}

std::shared_ptr<platform::Connection> PeerSession::makeChannelConnection(
    const platform::NetworkEndpoint& endpoint, std::shared_ptr<platform::TlsOptions> tls) {
    auto parameters = platform::NetworkParameters::tcp(std::move(tls));
    // A path that stops acknowledging fails within seconds, not after the kernel's long retries:
    // held keys and control messages must not wait out a stall.
    parameters.userTimeoutMs = channelUserTimeoutMs;
    parameters.serviceClass = platform::ServiceClass::interactiveVoice;
    parameters.includePeerToPeer = false;
    parameters.prohibitedInterfaceTypes = {platform::InterfaceType::other};
    return cfg_.network->makeConnection(endpoint, parameters);
}

void PeerSession::installStateHandler(const std::shared_ptr<platform::Connection>& connection,
                                      ChannelKind kind, ReadyAction onReady) {
    std::weak_ptr<PeerSession> weak = weak_from_this();
    std::weak_ptr<platform::Connection> weakConnection = connection;
    connection->setStateUpdateHandler(
        [weak, weakConnection, kind, onReady = std::move(onReady)](const platform::ConnectionState& s) {
            if (auto self = weak.lock())
                self->onConnectionState(s, onReady, kind, weakConnection.lock());
        });
}

void PeerSession::onConnectionState(const platform::ConnectionState& state, const ReadyAction& onReady,
                                    ChannelKind kind, const std::shared_ptr<platform::Connection>& connection) {
    using Kind = platform::ConnectionState::Kind;
    if (state.kind == Kind::failed || state.kind == Kind::cancelled) {
        if (kind == ChannelKind::reliableInput && deferReliableInputLoss(connection))
            return;
        onChannelLost(kind);
        return;
    }
    if (state.kind != Kind::ready || !onReady)
        return;
    if (auto manager = ownerRole<SessionLifeCycleRole>()) {
        std::lock_guard lifeCycle(manager->lifeCycleLock());
        if (isCurrent())
            onReady();
        return;
    }
    onReady();
}

void PeerSession::startOutbound() {
    auto peerID = withLock([](Core& core) { return core.peerID; });
    bool pinned = cfg_.pinStore && cfg_.pinStore->pinnedPeer(peerID).has_value();
    // A session stopped between its start and this turn (replaced or disconnected at once) stays down.
    bool stopped = withLock([&](Core& core) {
        if (core.finalTeardownStarted)
            return true;
        core.phase = pinned ? Phase::session : Phase::pairing;
        core.advanceLink(LinkEvent::linkReset);
        return false;
    });
    if (stopped)
        return;
    reportStatus(pinned ? PeerStatus::connected : PeerStatus::pairing);
    if (pinned)
        dialControlChannel();
    else
        dialPairingChannel();
}

void PeerSession::dialControlChannel() {
    auto endpoint = controlDialEndpoint();
    if (!endpoint)
        return;
    auto peerID = withLock([](Core& core) { return core.peerID; });
    if (auto manager = ownerRole<SessionLifeCycleRole>())
        manager->noteDialStarted(peerID);

    // The generation box is a lock of its own, never held together with the session lock.
    auto generationLock = std::make_shared<std::mutex>();
    auto generationBox = std::make_shared<std::optional<uint64_t>>();
    std::weak_ptr<PeerSession> weak = weak_from_this();
    auto tls = PinVerification::makeTLSOptions(
        cfg_.identity,
        [weak, generationBox, generationLock](const TLSFingerprint& fingerprint) {
            auto self = weak.lock();
            return self && self->acceptsControlLeaf(fingerprint, generationBox, generationLock);
        },
        *cfg_.queues);
    auto connection = makeChannelConnection(*endpoint, std::move(tls));
    auto channel = ControlChannel::make(connection, *cfg_.queues);

    uint64_t sessionID = randomSessionID();
    // The peer may dial too, and its control connection be adopted while this dial is being made: the
    // link is then up on that connection, whose establishment sent this Mac's hello and capabilities.
    // This dial yields to it. Taking its place would drop the connection the peer talks on and leave
    // the link counted as established on one that never runs the establishment's steps.
    auto installed = withLock([&](Core& core) -> std::optional<uint64_t> {
        if (core.controlConn)
            return std::nullopt;
        core.controlConn = connection;
        core.control = channel;
        core.controlDialStartedNanos = now();
        core.sessionID = sessionID;
        core.peerKeyRole = PeerKeyRole::loginWindow;
        return core.reconnectGeneration;
    });
    if (!installed) {
        log_.notice("control dial withdrawn — the peer's control connection was adopted while it was made");
        connection->cancel();
        return;
    }
    uint64_t generation = *installed;
    {
        std::lock_guard guard(*generationLock);
        *generationBox = generation;
    }
    installStateHandler(connection, ChannelKind::control, [weak, generation, sessionID] {
        if (auto self = weak.lock())
            self->onControlChannelReady(generation, sessionID);
    });
    // The purpose header goes first on the stream whatever the connection reports: sends made
    // before start are kept in order, so nothing the ready handler sends can overtake it.
    channel->sendPurpose(SessionPurpose::control, sessionID);
    channel->start(
        [weak](const ControlMessage& message) {
            if (auto self = weak.lock())
                self->receiveControlMessage(message);
        },
        endOfStreamHandler(connection, ChannelKind::control));
}

bool PeerSession::acceptsControlLeaf(const TLSFingerprint& fingerprint,
                                     const std::shared_ptr<std::optional<uint64_t>>& generationBox,
                                     const std::shared_ptr<std::mutex>& generationLock) {
    auto peerID = withLock([](Core& core) { return core.peerID; });
    if (!cfg_.pinStore)
        return false;
    auto leaf = PinnedLeaf::resolve(fingerprint, *cfg_.pinStore, cfg_.loginWindowPins.get());
    if (!leaf || leaf->machineID != peerID)
        return false;
    std::optional<uint64_t> generation;
    {
        std::lock_guard guard(*generationLock);
        generation = *generationBox;
    }
    withLock([&](Core& core) {
        if (!generation || *generation != core.reconnectGeneration)
            return;
        core.peerKeyRole = leaf->role;
        if (leaf->role == PeerKeyRole::loginWindow)
            core.peerCapabilities &= CapabilityFlags::loginWindowSessionAllowed;
    });
    return true;
}

bool PeerSession::acceptsChannelLeaf(const TLSFingerprint& fingerprint, PeerKeyRole keyRole) {
    auto peerID = withLock([](Core& core) { return core.peerID; });
    if (!cfg_.pinStore)
        return false;
    auto leaf = PinnedLeaf::resolve(fingerprint, *cfg_.pinStore, cfg_.loginWindowPins.get());
    return leaf && leaf->machineID == peerID && leaf->role == keyRole;
}

void PeerSession::onControlChannelReady(uint64_t generation, uint64_t sessionID) {
    auto peerID = withLock([](Core& core) { return core.peerID; });
    if (auto manager = ownerRole<SessionLifeCycleRole>())
        manager->noteControlReady(peerID);
    onControlEstablished();
    dialReliableInput(generation, sessionID);
}

void PeerSession::onControlEstablished() {
    bool first = withLock([&](Core& core) { return core.markControlEstablished(now()); });
    if (!first) {
        attachHeldReliableInput();
        return;
    }
    reportStatus(PeerStatus::connected);
    sendHello();
    readvertiseCapabilities();
    beginMotionPathSetup();
    establishArrangement();
    withLock([](Core& core) { core.takePendingReconnectEstablish(); });
    attachHeldReliableInput();
    evaluateInputReady();
}

void PeerSession::holdEarlyReliableInput(std::shared_ptr<platform::Connection> connection,
                                         std::shared_ptr<platform::DispatchQueue> queue, uint64_t sessionID,
                                         PeerKeyRole keyRole) {
    auto outcome = withLock([&](Core& core) {
        return core.earlyReliable.hold(std::move(connection), std::move(queue), sessionID, keyRole);
    });
    for (auto& evicted : outcome.evicted) {
        log_.error(
            "attachAdopted: purpose 2 sessionID {} mismatch/absent — refusing stale connection (fail "
            "closed; a newer one waits)",
            evicted.sessionID);
        evicted.connection->cancel();
    }
    log_.info("reliable input connection of session {} arrived before its control connection — held",
              sessionID);
    std::weak_ptr<PeerSession> weak = weak_from_this();
    controlQueue_->asyncAfter(EarlyReliableInput::holdNanos, [weak, id = outcome.id] {
        if (auto self = weak.lock())
            self->expireHeldReliableInput(id);
    });
    // The control connection may have been established between the verdict and the hold.
    attachHeldReliableInput();
}

void PeerSession::attachHeldReliableInput() {
    auto taken = withLock([](Core& core) {
        if (core.phase != Phase::session || !core.sessionControlEstablished() || core.sessionID == 0)
            return std::vector<EarlyReliableInput::Held>{};
        return core.earlyReliable.takeFor(core.sessionID);
    });
    for (auto& held : taken)
        attachAdopted(std::move(held.connection), SessionPurpose::reliableInput, held.sessionID,
                      std::move(held.queue), held.keyRole);
}

void PeerSession::expireHeldReliableInput(uint64_t id) {
    auto taken = withLock([&](Core& core) { return core.earlyReliable.expire(id); });
    for (auto& held : taken) {
        log_.error(
            "attachAdopted: purpose 2 sessionID {} mismatch/absent — refusing stale connection (fail "
            "closed; its control connection never came)",
            held.sessionID);
        held.connection->cancel();
    }
}

void PeerSession::sendHello() {
    auto control = withLock([](Core& core) { return core.control; });
    if (!control)
        return;
    control::Hello hello;
    hello.version = helloVersion;
    hello.role = pairingRole_;
    hello.deviceID = cfg_.selfMachineID;
    hello.deviceName = cfg_.selfDeviceName;
    hello.publicKey = cfg_.selfPublicKey;
    control->send(ControlMessage(std::move(hello)));
}

void PeerSession::dialReliableInput(uint64_t generation, uint64_t sessionID) {
    auto endpoint = controlDialEndpoint();
    if (!endpoint)
        return;
    auto keyRole = withLock([](Core& core) { return core.peerKeyRole; });
    std::weak_ptr<PeerSession> weak = weak_from_this();
    auto tls = PinVerification::makeTLSOptions(
        cfg_.identity,
        [weak, keyRole](const TLSFingerprint& fingerprint) {
            auto self = weak.lock();
            return self && self->acceptsChannelLeaf(fingerprint, keyRole);
        },
        *cfg_.queues);
    auto connection = makeChannelConnection(*endpoint, std::move(tls));
    auto channel = ReliableInputChannel::make(connection, *cfg_.queues);
    bool stale = withLock([&](Core& core) {
        if (core.reliableConn || core.phase != Phase::session || core.reconnectGeneration != generation ||
            core.sessionID != sessionID)
            return true;
        core.reliableConn = connection;
        core.reliable = channel;
        return false;
    });
    if (stale) {
        connection->cancel();
        return;
    }
    std::weak_ptr<platform::Connection> weakReady = connection;
    installStateHandler(connection, ChannelKind::reliableInput, [weak, weakReady] {
        auto self = weak.lock();
        if (!self)
            return;
        // A report of a connection a reset already took away changes nothing.
        self->withLock([&](Core& core) {
            if (core.reliableConn && core.reliableConn == weakReady.lock())
                core.advanceLink(LinkEvent::reliableReady);
        });
        self->evaluateInputReady();
    });
    channel->sendPurpose(SessionPurpose::reliableInput, sessionID);
    channel->start(
        [weak](const ReliableInputFrame& frame) {
            if (auto self = weak.lock())
                self->receiveReliableFrame(frame, true);
        },
        endOfStreamHandler(connection, ChannelKind::reliableInput));
}

std::function<void()> PeerSession::endOfStreamHandler(const std::shared_ptr<platform::Connection>& connection,
                                                      ChannelKind kind) {
    // The peer's orderly close (or a frame that ends the stream) leaves the connection reading ready,
    // so no state report would tell this session: cancelling it reports the loss at once, instead of
    // a failed write or the liveness window noticing seconds later. A close of our own has already
    // taken the connection away.
    std::weak_ptr<PeerSession> weak = weak_from_this();
    std::weak_ptr<platform::Connection> weakConnection = connection;
    return [weak, weakConnection, kind] {
        auto self = weak.lock();
        auto closed = weakConnection.lock();
        if (!self || !closed)
            return;
        // A failed or cancelled connection has reported its end already.
        if (closed->state().kind != platform::ConnectionState::Kind::ready)
            return;
        bool current = self->withLock([&](Core& core) {
            return kind == ChannelKind::control ? core.controlConn == closed : core.reliableConn == closed;
        });
        if (!current)
            return;
        self->log_.notice("the peer closed the {} connection — treating it as lost",
                          kind == ChannelKind::control ? "control" : "reliable input");
        closed->cancel();
    };
}

void PeerSession::evaluateInputReady() {
    sendReadinessHeartbeat();
    uint64_t generation = 0;
    auto decision = withLock([&](Core& core) { return core.decideInputReady(now(), &generation); });
    if (decision == InputReadyDecision::declared) {
        reportStatus(PeerStatus::inputReady);
        log_.notice("reliable input channel established; inputReady");
        resumeControllerHold();
    } else if (decision == InputReadyDecision::wait) {
        std::weak_ptr<PeerSession> weak = weak_from_this();
        controlQueue_->asyncAfter(udpWaitNanos, [weak, generation] {
            if (auto self = weak.lock())
                self->udpWaitExpired(generation);
        });
    }
}

void PeerSession::udpWaitExpired(uint64_t generation) {
    auto decision = withLock([&](Core& core) { return core.decideUdpWaitExpired(generation, now()); });
    if (decision == UdpWaitDecision::declared) {
        reportStatus(PeerStatus::inputReady);
        log_.notice("reliable input channel established; inputReady (UDP wait timed out)");
        resumeControllerHold();
    } else if (decision == UdpWaitDecision::evaluateAgain) {
        evaluateInputReady();
    }
}

void PeerSession::attachAdopted(std::shared_ptr<platform::Connection> connection, SessionPurpose purpose,
                                uint64_t sessionID, std::shared_ptr<platform::DispatchQueue> queue,
                                PeerKeyRole keyRole) {
    enum class Verdict { notPinVerified, stale, early, accepted };
    auto verdict = withLock([&](Core& core) {
        if (core.phase != Phase::session || core.unpinnedPairingAttempt)
            return Verdict::notPinVerified;
        // Reliable input of a session whose control connection is not established here yet waits
        // for it; the peer dials both at once and either may arrive first.
        if (purpose == SessionPurpose::reliableInput && sessionID != 0 &&
            (sessionID != core.sessionID || !core.sessionControlEstablished()))
            return Verdict::early;
        if (purpose != SessionPurpose::control) {
            bool sideChannel = purpose == SessionPurpose::bulk || purpose == SessionPurpose::drive;
            if (sessionID == 0 || sessionID != core.sessionID || keyRole != core.peerKeyRole ||
                (sideChannel && keyRole != PeerKeyRole::main))
                return Verdict::stale;
            return Verdict::accepted;
        }
        // The clock is read under the lock: other threads stamp the last inbound traffic under it.
        if (keyRole == PeerKeyRole::loginWindow &&
            core.refusesLoginWindowTakeover(now(), loginWindowDisplaceWindowNanos))
            return Verdict::stale;
        core.sessionID = sessionID;
        core.peerKeyRole = keyRole;
        if (keyRole == PeerKeyRole::loginWindow)
            core.peerCapabilities &= CapabilityFlags::loginWindowSessionAllowed;
        return Verdict::accepted;
    });
    if (verdict == Verdict::early) {
        holdEarlyReliableInput(std::move(connection), std::move(queue), sessionID, keyRole);
        return;
    }
    if (verdict == Verdict::notPinVerified) {
        log_.error("attachAdopted: not a pin-verified session (phase/provisional) — fail closed");
        connection->cancel();
        return;
    }
    bool known = purpose == SessionPurpose::control || purpose == SessionPurpose::reliableInput ||
                 purpose == SessionPurpose::bulk || purpose == SessionPurpose::drive;
    if (verdict == Verdict::stale || !known) {
        log_.error(
            "attachAdopted: purpose {} sessionID {} mismatch/absent — refusing stale connection (fail "
            "closed)",
            static_cast<unsigned>(purpose), sessionID);
        connection->cancel();
        return;
    }
    // The side channels report their own end; their connections carry no state handler.
    if (purpose == SessionPurpose::bulk) {
        adoptBulkConnection(std::move(connection), std::move(queue));
        return;
    }
    if (purpose == SessionPurpose::drive) {
        adoptDriveConnection(std::move(connection), std::move(queue));
        return;
    }
    auto kind = static_cast<ChannelKind>(static_cast<uint8_t>(purpose));
    installStateHandler(connection, kind, nullptr);

    std::shared_ptr<platform::Connection> replacedConn;
    std::weak_ptr<PeerSession> weak = weak_from_this();
    if (purpose == SessionPurpose::control) {
        auto channel = ControlChannel::make(connection, queue);
        std::shared_ptr<ControlChannel> replaced;
        withLock([&](Core& core) {
            replaced = std::exchange(core.control, channel);
            replacedConn = std::exchange(core.controlConn, connection);
            ++core.reconnectGeneration;
            if (!core.finalTeardownStarted)
                core.teardownRequested = false;
        });
        if (replacedConn && replacedConn != connection)
            replacedConn->setStateUpdateHandler(nullptr);
        if (replaced)
            replaced->cancel();
        if (replacedConn && replacedConn != connection)
            replacedConn->cancel();
        dropSideChannelsForLoginWindowKey();
        channel->startAdopted(
            [weak](const ControlMessage& message) {
                if (auto self = weak.lock())
                    self->receiveControlMessage(message);
            },
            endOfStreamHandler(connection, ChannelKind::control));
        adoptControlChannel(cfg_.localAwdlHost ? cfg_.localAwdlHost() : std::nullopt);
        return;
    }
    auto channel = ReliableInputChannel::make(connection, queue);
    std::shared_ptr<ReliableInputChannel> replaced;
    withLock([&](Core& core) {
        replaced = std::exchange(core.reliable, channel);
        replacedConn = std::exchange(core.reliableConn, connection);
        ++core.reconnectGeneration;
        if (!core.finalTeardownStarted)
            core.teardownRequested = false;
    });
    if (replacedConn && replacedConn != connection)
        replacedConn->setStateUpdateHandler(nullptr);
    if (replaced)
        replaced->cancel();
    if (replacedConn && replacedConn != connection)
        replacedConn->cancel();
    // Frames of an adopted channel count only while the session is still the one it was adopted into.
    auto [adoptedSessionID, adoptedKeyRole] =
        withLock([](Core& core) { return std::pair{core.sessionID, core.peerKeyRole}; });
    channel->startAdopted(
        [weak, adoptedSessionID, adoptedKeyRole](const ReliableInputFrame& frame) {
            auto self = weak.lock();
            if (!self)
                return;
            bool same = self->withLock([&](Core& core) {
                bool current = core.sessionID == adoptedSessionID && core.peerKeyRole == adoptedKeyRole;
                if (!current)
                    core.noteReliableDrop(ReliableDropCause::staleSession);
                return current;
            });
            if (same)
                self->receiveReliableFrame(frame, true);
            else
                self->logReliableDrops();
        },
        endOfStreamHandler(connection, ChannelKind::reliableInput));
    withLock([](Core& core) { core.advanceLink(LinkEvent::reliableReady); });
    evaluateInputReady();
}

void PeerSession::adoptControlChannel(const std::optional<std::string>& awdlHost) {
    auto [outcome, peerID, control] = withLock([&](Core& core) {
        auto decided = core.decideControlAdoption(awdlHost);
        return std::tuple{std::move(decided), core.peerID, core.control};
    });
    bool reestablished = outcome.kind == ControlAdoptionOutcome::Kind::reestablished;
    if (reestablished) {
        // The peer started over: it drives nothing of this Mac's any more and holds nothing of its
        // own down here.
        auto [driving, controller] = withLock([](Core& core) {
            return std::pair{core.controlOwnership.isRemote(), core.controlledBy};
        });
        if (driving)
            applyControlInput(ControlInput::controlRevoked(), false, ControlFeedOrigin::ordinary());
        if (controller)
            revokeController(*controller, true);
        if (auto manager = ownerRole<SessionLifeCycleRole>())
            manager->peerChannelReset(peerID);
        reevaluateMotionPath();
        log_.notice(
            "control adoption on an established session — re-establishing and re-keying (no teardown)");
    }
    onControlEstablished();
    if (reestablished && outcome.message && control)
        control->send(*outcome.message);
}

}  // namespace ferrovel

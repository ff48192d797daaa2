// The two-Mac harness's bodies: set-up, listening, adoption and teardown.
#include "FerrovelNet/tests/PeerSessionHarness.h"

#include <tuple>

#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Channels/ReliableInputChannel.h"
#include "FerrovelNet/Mesh/PinnedLeaf.h"

namespace ferrovel::sessiontest {

Mac::Mac(std::string id)
    : machineID(std::move(id)), identity(testsupport::makeTestIdentity(machineID)), presented(identity) {}

uint16_t Mac::port() const {
    return *listener->port();
}

TwoMacHarness::TwoMacHarness(bool live) {
    if (live) {
        this->live = std::make_shared<platform::LiveDispatchQueueFactory>(2);
        queues = this->live;
    } else {
        manual = std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
        queues = manual;
    }
    setUp(a);
    setUp(b);
    a.pins->add({b.machineID, b.identity.fingerprint, "Mac B"});
    b.pins->add({a.machineID, a.identity.fingerprint, "Mac A"});
}

TwoMacHarness::~TwoMacHarness() {
    shutDown();
    // The live queue threads are joined here, not when the last holder of the factory lets go:
    // every session and owner holds it too, and a task still running (a state report that
    // reached a session) holds its session, so that could be a pool thread after the test, even
    // after main returned. A task running now finishes first; what is still queued is dropped.
    if (live)
        live->shutDown();
    queues.reset();
    manual.reset();
    live.reset();
}

void TwoMacHarness::listen(Mac& mac) {
    auto parameters = platform::NetworkParameters::tcp(
        SecureInboundTLSAdmission::makePairingTLSOptions(mac.presented.self.identity, *queues));
    parameters.localHost = "127.0.0.1";
    mac.listener = network->makeListener(parameters, 0);
    InboundAcceptor::Handlers handlers;
    handlers.onHeader = [this, &mac](const SessionPurposeHeader& header,
                                     std::shared_ptr<platform::Connection> connection,
                                     std::shared_ptr<platform::DispatchQueue> queue) {
        adopt(mac, header, std::move(connection), std::move(queue));
    };
    mac.acceptor = makeAcceptor(std::move(handlers));
    mac.listener->setNewConnectionHandler([&mac](std::shared_ptr<platform::Connection> connection) {
        keep(mac, connection);
        mac.acceptor->accept(std::move(connection));
    });
    mac.listener->start(queues->makeQueue("listener." + mac.machineID));
    pumpUntil([&] { return mac.listener->port().has_value(); });
}

std::shared_ptr<InboundAcceptor> TwoMacHarness::makeAcceptor(InboundAcceptor::Handlers handlers) {
    InboundAcceptor::Timing timing{3600'000'000'000ull, 3600'000'000'000ull};
    return InboundAcceptor::make(queues, std::move(handlers), timing);
}

void TwoMacHarness::keep(Mac& mac, const std::shared_ptr<platform::Connection>& connection) {
    std::lock_guard lock(mac.acceptedMutex);
    mac.accepted.push_back(connection);
}

std::shared_ptr<PeerSession> TwoMacHarness::dial(Mac& from, Mac& to) {
    auto session = PeerSession::make(
        to.machineID,
        PeerSession::Origin::outbound(platform::NetworkEndpoint::hostPort("127.0.0.1", to.port())),
        DeviceRole::host, nullptr, from.owner);
    from.owner->registerSession(session);
    session->start();
    return session;
}

PeerSession::Core TwoMacHarness::snapshot(const std::shared_ptr<PeerSession>& session) {
    return session->withLock([](PeerSession::Core& core) { return core; });
}

void TwoMacHarness::shutDown() {
    // The sessions stop hearing their connections before any is cancelled: the accepted
    // connections are the ones adopted into sessions, and a cancel reported to a live session
    // is a channel loss it would act on while the harness is taken down around it.
    std::vector<std::shared_ptr<ControlChannel>> controls;
    std::vector<std::shared_ptr<ReliableInputChannel>> reliables;
    for (Mac* mac : {&a, &b}) {
        if (!mac->owner)
            continue;
        for (auto& session : mac->owner->sessions()) {
            auto [control, reliable, controlConn, reliableConn] =
                session->withLock([](PeerSession::Core& core) {
                    return std::tuple{core.control, core.reliable, core.controlConn, core.reliableConn};
                });
            for (auto& c : {controlConn, reliableConn})
                if (c)
                    c->setStateUpdateHandler(nullptr);
            if (control)
                controls.push_back(control);
            if (reliable)
                reliables.push_back(reliable);
        }
    }
    for (Mac* mac : {&a, &b}) {
        if (mac->listener)
            mac->listener->cancel();
        if (mac->acceptor)
            mac->acceptor->stop();
        for (auto& connection : acceptedOf(*mac))
            connection->cancel();
    }
    for (auto& control : controls)
        control->cancel();
    for (auto& reliable : reliables)
        reliable->cancel();
    // Let the network finish every cancellation before anything it made is released, so the
    // last reference never goes away on its own I/O thread.
    pumpUntil([&] { return allClosed(); });
    for (Mac* mac : {&a, &b})
        if (mac->owner)
            mac->owner->clearRegistry();
    if (manual)
        manual->runUntilIdle();
}

bool TwoMacHarness::closed(const std::shared_ptr<platform::Connection>& connection) {
    if (!connection)
        return true;
    auto kind = connection->state().kind;
    return kind == platform::ConnectionState::Kind::cancelled ||
           kind == platform::ConnectionState::Kind::failed;
}

std::vector<std::shared_ptr<platform::Connection>> TwoMacHarness::acceptedOf(Mac& mac) {
    std::lock_guard lock(mac.acceptedMutex);
    return mac.accepted;
}

bool TwoMacHarness::allClosed() {
    for (Mac* mac : {&a, &b}) {
        for (auto& connection : acceptedOf(*mac))
            if (!closed(connection))
                return false;
        if (!mac->owner)
            continue;
        for (auto& session : mac->owner->sessions()) {
            auto [controlConn, reliableConn] = session->withLock([](PeerSession::Core& core) {
                return std::pair{core.controlConn, core.reliableConn};
            });
            if (!closed(controlConn) || !closed(reliableConn))
                return false;
        }
    }
    return true;
}

void TwoMacHarness::setUp(Mac& mac) {
    const auto& machineID = mac.machineID;
    SessionConfig config;
    config.selfMachineID = machineID;
    config.selfDeviceName = "Mac " + machineID;
    config.selfPublicKey = Bytes(32, 0x42);
    config.selfFingerprint = mac.identity.fingerprint;
    config.identity = mac.identity.self.identity;
    config.pinStore = mac.pins;
    config.trustStore = TrustStore{mac.pins};
    config.loginWindowPins = mac.loginWindowPins;
    config.jitter = [] { return 0.5; };
    auto clock = queues->clock();
    config.now = [clock] { return clock->uptimeNanos(); };
    config.localAwdlHost = [] { return std::optional<std::string>{}; };
    config.network = network;
    config.queues = queues;
    mac.owner = std::make_shared<RecordingOwner>(std::move(config));
}

void TwoMacHarness::adopt(Mac& mac, const SessionPurposeHeader& header,
                          std::shared_ptr<platform::Connection> connection,
                          std::shared_ptr<platform::DispatchQueue> queue) {
    auto fingerprint = SecureInboundTLSAdmission::fingerprintProvider(connection)();
    std::optional<PinnedLeaf> leaf;
    if (fingerprint)
        leaf = PinnedLeaf::resolve(*fingerprint, *mac.pins, mac.loginWindowPins.get());
    if (!leaf) {
        connection->cancel();
        return;
    }
    std::lock_guard lifeCycle(mac.owner->lifeCycleLock());
    auto session = mac.owner->session(leaf->machineID);
    if (!session) {
        session = PeerSession::makeInboundSession(leaf->machineID, *fingerprint, mac.owner);
        mac.owner->registerSession(session);
    }
    session->attachAdopted(connection, header.purpose, header.sessionID, queue, leaf->role);
}

}  // namespace ferrovel::sessiontest

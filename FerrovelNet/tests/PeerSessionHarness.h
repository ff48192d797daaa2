#pragma once
// Two Macs on loopback for the peer session tests: each has its own identity, pins the other, owns a
// recording session owner and a listener that reads each connection's purpose header and adopts it
// into the peer's session, as the manager does. Every queue comes from one ManualDispatchQueueFactory
// that the test pumps; the network's I/O thread only posts onto those queues.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "FerrovelCore/Wire/SessionPurpose.h"
#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Channels/LengthPrefixCodec.h"
#include "FerrovelNet/Channels/ReliableInputChannel.h"
#include "FerrovelNet/Mesh/MeshScreenRegistry.h"
#include "FerrovelNet/Mesh/UnpairTombstoneBook.h"
#include "FerrovelNet/Power/MeshActivityCoordinator.h"
#include "FerrovelNet/Power/WakeEndpointStore.h"
#include "FerrovelNet/Session/PeerSession.h"
#include "FerrovelSecurityTransport/tests/SecurityHandshakeLoopback.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Network/Network.h"

namespace ferrovel::sessiontest {

// Records what sessions tell their manager. Publishes a status only for a current session.
class RecordingOwner final : public PeerSessionOwner {
public:
    explicit RecordingOwner(SessionConfig config) : config_(std::move(config)) {}

    std::recursive_mutex& lifeCycleLock() override { return lifeCycle_; }
    bool registryHolds(const PeerSession& session) override {
        std::lock_guard lock(mutex_);
        for (auto& s : registry_)
            if (s.get() == &session)
                return true;
        return false;
    }
    SessionConfig sessionConfig() override {
        std::lock_guard lock(mutex_);
        return config_;
    }
    void sessionDidChangeStatus(PeerStatus status, const std::string& peerMachineID,
                                const std::shared_ptr<PeerSession>& session) override {
        std::lock_guard lifeCycle(lifeCycle_);
        if (!session->isCurrent())
            return;
        std::lock_guard lock(mutex_);
        statuses_.push_back({status, peerMachineID});
    }
    void retireSession(const std::shared_ptr<PeerSession>&, const std::string& peerMachineID) override {
        std::lock_guard lock(mutex_);
        retired_.push_back(peerMachineID);
    }
    void peerChannelReset(const std::string&) override {
        std::lock_guard lock(mutex_);
        ++channelResets_;
    }
    void noteDialStarted(const std::string&) override {
        std::lock_guard lock(mutex_);
        ++dialsStarted_;
    }
    void noteControlReady(const std::string&) override {
        std::lock_guard lock(mutex_);
        ++controlReadies_;
    }
    uint64_t advertisedCapabilities() override { return capabilities.load(); }

    std::atomic<uint64_t> capabilities{0};

    // ---- dispatch, control ownership, loss and teardown ----
    // ---- end dispatch, control ownership, loss and teardown ----

    // ---- pairing, capabilities, login-window key, unpair, power and presence ----
    bool wakeFeatureEnabled() override { return wakeFeature.load(); }
    std::vector<WireWakeEndpoint> localWakeEndpoints() override {
        std::lock_guard lock(mutex_);
        return localWake;
    }
    std::shared_ptr<WakeEndpointStore> wakeEndpointStore() override { return wakeStore; }
    void storePeerWakeEndpoints(const std::vector<WireWakeEndpoint>& endpoints,
                                const std::string& peerMachineID) override {
        std::lock_guard lock(mutex_);
        storedWakeEndpoints_.push_back({peerMachineID, endpoints});
    }
    std::optional<MeshSettingsDocument> meshSettingsSnapshot() override {
        std::lock_guard lock(mutex_);
        return meshSettings;
    }
    std::shared_ptr<MeshActivityCoordinator> meshCoordinator() override { return coordinator.lock(); }
    std::set<std::string> pinnedMachineIDs() override {
        std::set<std::string> ids;
        for (auto& pin : config_.pinStore->load())
            ids.insert(pin.machineID);
        return ids;
    }
    std::vector<WireMeshPeer> currentMeshRoster() override {
        std::vector<WireMeshPeer> roster;
        for (auto& pin : config_.pinStore->load())
            roster.push_back({pin.machineID, pin.fingerprint.bytes});
        return roster;
    }
    void broadcastMeshRoster() override { note("broadcastMeshRoster"); }
    bool removePeerScreenEntries(const std::string& peerMachineID) override {
        std::lock_guard lock(mutex_);
        bool identities = screens.peerIdentities.erase(peerMachineID) > 0;
        bool displays = screens.peerDisplays.erase(peerMachineID) > 0;
        return identities || displays;
    }
    void refreshMeshConfiguration() override { note("refreshMeshConfiguration"); }
    void forgetLayoutMemory(const std::string& machineID) override {
        note("forgetLayoutMemory " + machineID);
    }
    std::optional<Bytes> loginWindowKeyAnnouncement(const std::string&) override {
        std::lock_guard lock(mutex_);
        return loginWindowKey;
    }
    PeerCallback onPeerUnpaired() override {
        std::lock_guard lock(mutex_);
        return peerUnpaired;
    }
    PeerCallback onPeerAnnouncedQuit() override {
        std::lock_guard lock(mutex_);
        return peerAnnouncedQuit;
    }
    PeerCallback onPairingRefusedByPeer() override {
        std::lock_guard lock(mutex_);
        return pairingRefusedByPeer;
    }
    NotchDropPayloadCallback onNotchDropPayload() override {
        std::lock_guard lock(mutex_);
        return notchDropPayload;
    }
    NotchDropReceiptCallback onNotchDropReceipt() override {
        std::lock_guard lock(mutex_);
        return notchDropReceipt;
    }
    bool isDriving(const std::string&) override { return driving.load(); }
    bool shouldHonorLockRequest(const std::string& from, bool peerAdvertised, bool controlling) override {
        note("lock? " + from + " " + std::to_string(peerAdvertised) + std::to_string(controlling));
        return honorLock.load();
    }
    bool shouldHonorSleepRequest(const std::string& from, bool peerAdvertised, bool controlling) override {
        note("sleep? " + from + " " + std::to_string(peerAdvertised) + std::to_string(controlling));
        return honorSleep.load();
    }
    std::shared_ptr<UnpairTombstoneBook> unpairTombstones() override { return tombstones; }
    std::vector<std::shared_ptr<PeerSession>> registeredSessions() override { return sessions(); }
    void adoptPinVerifiedSession(const std::shared_ptr<PeerSession>&, const std::string& from,
                                 const std::string& as) override {
        note("adoptPinVerifiedSession " + from + " -> " + as);
    }

    // Steering, set by the test before the session acts.
    std::atomic<bool> wakeFeature{false};
    std::atomic<bool> driving{false};
    std::atomic<bool> honorLock{false};
    std::atomic<bool> honorSleep{false};
    std::vector<WireWakeEndpoint> localWake;
    std::shared_ptr<WakeEndpointStore> wakeStore;
    std::optional<MeshSettingsDocument> meshSettings;
    std::weak_ptr<MeshActivityCoordinator> coordinator;
    MeshScreenRegistry screens;
    std::optional<Bytes> loginWindowKey;
    std::shared_ptr<UnpairTombstoneBook> tombstones;
    PeerCallback peerUnpaired;
    PeerCallback peerAnnouncedQuit;
    PeerCallback pairingRefusedByPeer;
    NotchDropPayloadCallback notchDropPayload;
    NotchDropReceiptCallback notchDropReceipt;

    // What the sessions asked of this owner, in order, as short texts.
    void note(std::string what) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(what));
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::pair<std::string, std::vector<WireWakeEndpoint>>> storedWakeEndpoints() {
        std::lock_guard lock(mutex_);
        return storedWakeEndpoints_;
    }
    std::vector<std::string> retired() {
        std::lock_guard lock(mutex_);
        return retired_;
    }
    std::vector<PeerStatus> statusesOf(const std::string& machineID) {
        std::lock_guard lock(mutex_);
        std::vector<PeerStatus> out;
        for (auto& [status, id] : statuses_)
            if (id == machineID)
                out.push_back(status);
        return out;
    }
    // ---- end pairing, capabilities, login-window key, unpair, power and presence ----

    // ---- motion path, input and the tick ----
    // ---- end motion path, input and the tick ----

    // ---- arrangement ----
    // ---- end arrangement ----

    // ---- clipboard and drag ----
    // ---- end clipboard and drag ----

    // ---- bulk and drive channels ----
    // ---- end bulk and drive channels ----

    void registerSession(const std::shared_ptr<PeerSession>& session) {
        session->withLock([](PeerSession::Core& core) { core.wasRegisteredWithManager = true; });
        std::lock_guard lock(mutex_);
        registry_.push_back(session);
    }
    std::shared_ptr<PeerSession> session(const std::string& machineID) {
        std::lock_guard lock(mutex_);
        for (auto& s : registry_)
            if (s->peerMachineID() == machineID)
                return s;
        return nullptr;
    }
    std::vector<std::shared_ptr<PeerSession>> sessions() {
        std::lock_guard lock(mutex_);
        return registry_;
    }
    void clearRegistry() {
        std::lock_guard lock(mutex_);
        registry_.clear();
    }
    int count(PeerStatus status) {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (auto& [s, _] : statuses_)
            n += s == status;
        return n;
    }
    int channelResets() {
        std::lock_guard lock(mutex_);
        return channelResets_;
    }
    int dialsStarted() {
        std::lock_guard lock(mutex_);
        return dialsStarted_;
    }
    int controlReadies() {
        std::lock_guard lock(mutex_);
        return controlReadies_;
    }

private:
    std::recursive_mutex lifeCycle_;
    std::mutex mutex_;
    SessionConfig config_;
    std::vector<std::shared_ptr<PeerSession>> registry_;
    std::vector<std::pair<PeerStatus, std::string>> statuses_;
    std::vector<std::string> retired_;
    int channelResets_ = 0;
    int dialsStarted_ = 0;
    int controlReadies_ = 0;
    // ---- dispatch, control ownership, loss and teardown: recorded ----
    // ---- end dispatch, control ownership, loss and teardown: recorded ----
    // ---- pairing, capabilities, login-window key, unpair, power and presence: recorded ----
    std::vector<std::string> calls_;
    std::vector<std::pair<std::string, std::vector<WireWakeEndpoint>>> storedWakeEndpoints_;
    // ---- end pairing, capabilities, login-window key, unpair, power and presence: recorded ----
    // ---- motion path, input and the tick: recorded ----
    // ---- end motion path, input and the tick: recorded ----
    // ---- arrangement: recorded ----
    // ---- end arrangement: recorded ----
    // ---- clipboard and drag: recorded ----
    // ---- end clipboard and drag: recorded ----
    // ---- bulk and drive channels: recorded ----
    // ---- end bulk and drive channels: recorded ----
};

struct Mac {
    explicit Mac(std::string id)
        : machineID(std::move(id)), identity(testing::makeTestIdentity(machineID)), presented(identity) {}
    std::string machineID;
    testing::TestIdentity identity;
    // What this Mac's listener presents (its main identity unless a test swaps in another key).
    testing::TestIdentity presented;
    std::shared_ptr<InMemoryPinStore> pins = std::make_shared<InMemoryPinStore>();
    std::shared_ptr<InMemoryPinStore> loginWindowPins = std::make_shared<InMemoryPinStore>();
    std::shared_ptr<RecordingOwner> owner;
    std::shared_ptr<platform::Listener> listener;
    // Every connection the listener accepted, so teardown can wait for each to close.
    std::vector<std::shared_ptr<platform::Connection>> accepted;
    std::mutex acceptedMutex;

    uint16_t port() const { return *listener->port(); }
};

class TwoMacHarness {
public:
    // Manual queues pumped by the test, or (live) queues on their own threads against each other.
    std::shared_ptr<platform::ManualDispatchQueueFactory> manual;
    std::shared_ptr<platform::DispatchQueueFactory> queues;
    std::shared_ptr<platform::LiveNetwork> network =
        platform::LiveNetwork::make({std::make_shared<platform::InProcessServiceDirectory>(), nullptr, 1});
    Mac a{"machine-a"};
    Mac b{"machine-b"};

    explicit TwoMacHarness(bool live = false) {
        if (live) {
            queues = std::make_shared<platform::LiveDispatchQueueFactory>(2);
        } else {
            manual = std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
            queues = manual;
        }
        setUp(a);
        setUp(b);
        a.pins->add({b.machineID, b.identity.fingerprint, "Mac B"});
        b.pins->add({a.machineID, a.identity.fingerprint, "Mac A"});
    }
    ~TwoMacHarness() {
        shutDown();
        // Live queue threads are joined here, so what their tasks hold is released on this thread.
        queues.reset();
        manual.reset();
    }

    void listen(Mac& mac) {
        auto parameters = platform::NetworkParameters::tcp(
            SecureInboundTLSAdmission::makePairingTLSOptions(mac.presented.self.identity, *queues));
        parameters.localHost = "127.0.0.1";
        mac.listener = network->makeListener(parameters, 0);
        mac.listener->setNewConnectionHandler([this, &mac](std::shared_ptr<platform::Connection> connection) {
            accept(mac, std::move(connection));
        });
        mac.listener->start(queues->makeQueue("listener." + mac.machineID));
        pumpUntil([&] { return mac.listener->port().has_value(); });
    }

    // A pinned outbound session of `from` toward `to`'s listener, registered and started.
    std::shared_ptr<PeerSession> dial(Mac& from, Mac& to) {
        auto session = PeerSession::make(
            to.machineID,
            PeerSession::Origin::outbound(platform::NetworkEndpoint::hostPort("127.0.0.1", to.port())),
            DeviceRole::host, nullptr, from.owner);
        from.owner->registerSession(session);
        session->start();
        return session;
    }

    // Pumps the queues until the predicate holds; false after the bounded wait.
    template <typename P>
    bool pumpUntil(P predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (manual)
                manual->runUntilIdle();
            if (predicate())
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    static PeerSession::Core snapshot(const std::shared_ptr<PeerSession>& session) {
        return session->withLock([](PeerSession::Core& core) { return core; });
    }

    void shutDown() {
        for (Mac* mac : {&a, &b}) {
            if (mac->listener)
                mac->listener->cancel();
            for (auto& connection : acceptedOf(*mac))
                connection->cancel();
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
                    control->cancel();
                if (reliable)
                    reliable->cancel();
            }
        }
        // Let the network finish every cancellation before anything it made is released, so the
        // last reference never goes away on its own I/O thread.
        pumpUntil([&] { return allClosed(); });
        for (Mac* mac : {&a, &b})
            if (mac->owner)
                mac->owner->clearRegistry();
        if (manual)
            manual->runUntilIdle();
    }

    static bool closed(const std::shared_ptr<platform::Connection>& connection) {
        if (!connection)
            return true;
        auto kind = connection->state().kind;
        return kind == platform::ConnectionState::Kind::cancelled ||
               kind == platform::ConnectionState::Kind::failed;
    }

    static std::vector<std::shared_ptr<platform::Connection>> acceptedOf(Mac& mac) {
        std::lock_guard lock(mac.acceptedMutex);
        return mac.accepted;
    }

    bool allClosed() {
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

private:
    void setUp(Mac& mac) {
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

    void accept(Mac& mac, std::shared_ptr<platform::Connection> connection) {
        {
            std::lock_guard lock(mac.acceptedMutex);
            mac.accepted.push_back(connection);
        }
        auto queue = queues->makeQueue("accepted." + mac.machineID);
        connection->start(queue);
        connection->receive(
            SessionPurposeHeader::framedSize, SessionPurposeHeader::framedSize,
            [this, &mac, connection, queue](platform::NetworkBytes bytes, bool, std::error_code error) {
                std::optional<SessionPurposeHeader> header;
                if (!error) {
                    try {
                        Bytes buffer(bytes.begin(), bytes.end());
                        if (auto payload =
                                LengthPrefixCodec::parse(buffer, SessionPurposeHeader::payloadSize))
                            header = SessionPurposeHeader::decode(*payload);
                    } catch (const std::exception&) {
                    }
                }
                auto fingerprint = SecureInboundTLSAdmission::fingerprintProvider(connection)();
                std::optional<PinnedLeaf> leaf;
                if (fingerprint)
                    leaf = PinnedLeaf::resolve(*fingerprint, *mac.pins, mac.loginWindowPins.get());
                if (!header || !leaf) {
                    connection->cancel();
                    return;
                }
                std::lock_guard lifeCycle(mac.owner->lifeCycleLock());
                auto session = mac.owner->session(leaf->machineID);
                if (!session) {
                    session = PeerSession::makeInboundSession(leaf->machineID, *fingerprint, mac.owner);
                    mac.owner->registerSession(session);
                }
                session->attachAdopted(connection, header->purpose, header->sessionID, queue, leaf->role);
            });
    }
};

}  // namespace ferrovel::sessiontest

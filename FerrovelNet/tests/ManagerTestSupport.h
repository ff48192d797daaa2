#pragma once
// A session manager for tests, and real sessions registered with it that hold a control channel over a
// fake connection, so what the manager sends them can be read back.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Channels/LengthPrefixCodec.h"
#include "FerrovelNet/tests/SentControlMessages.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Mesh/MeshIntroductionLedger.h"
#include "FerrovelNet/Session/PeerSession.h"
#include "FerrovelSecurityTransport/Trust/TrustStore.h"
#include "testsupport/FakeNetwork.h"
#include "testsupport/PinnedTls.h"
#include "platform/Log/Logger.h"

namespace ferrovel::managertest {

// Pins in memory that count their loads and can refuse the persistent add of one machine.
class ScriptedPinStore final : public PinStore {
public:
    explicit ScriptedPinStore(std::string refusedMachineID = {}) : refused_(std::move(refusedMachineID)) {}
    std::vector<PinnedPeer> load() override {
        ++loads_;
        auto pins = inner_.load();
        std::function<void()> hook;
        {
            std::lock_guard guard(hookLock_);
            hook = std::exchange(afterNextLoad_, nullptr);
        }
        if (hook)
            hook();
        return pins;
    }
    // Runs once, after the next load has taken its copy of the pins and before it returns.
    void setAfterNextLoad(std::function<void()> hook) {
        std::lock_guard guard(hookLock_);
        afterNextLoad_ = std::move(hook);
    }
    void add(const PinnedPeer& peer) override { inner_.add(peer); }
    bool addPersisting(const PinnedPeer& peer) override {
        if (!refused_.empty() && peer.machineID == refused_)
            return false;
        inner_.add(peer);
        return true;
    }
    PinRemoval remove(const std::string& machineID) override { return inner_.remove(machineID); }
    int loads() const { return loads_.load(); }

private:
    InMemoryPinStore inner_;
    const std::string refused_;
    std::atomic<int> loads_{0};
    std::mutex hookLock_;
    std::function<void()> afterNextLoad_;
};

// What a test manager is made with beyond its identity; empty stores are left out.
struct ManagerStores {
    std::shared_ptr<PinStore> pins = std::make_shared<InMemoryPinStore>();
    std::shared_ptr<WakeEndpointStore> wakeEndpoints;
    std::shared_ptr<MeshLayoutMemoryStore> layoutMemory;
    std::shared_ptr<UnpairTombstoneBook> tombstones;
    std::shared_ptr<RemoteEffectSink> sink;
    std::shared_ptr<ArrangementStore> arrangement;
    std::shared_ptr<MeshIntroductionLedger> introductions =
        std::make_shared<MeshIntroductionLedger>(std::make_shared<platform::InMemoryDefaultsStore>());
};

inline std::shared_ptr<PeerSessionManager> makeManager(
    const std::string& selfID, std::shared_ptr<platform::DispatchQueueFactory> queues,
    std::shared_ptr<platform::Network> network = nullptr, ManagerStores stores = {},
    std::optional<testsupport::TestIdentity> identity = {}) {
    if (!identity)
        identity = testsupport::makeTestIdentity(selfID);
    return PeerSessionManager::make(selfID, "Mac " + selfID, Bytes(32, 0x42), identity->fingerprint,
                                    identity->self.identity, std::move(stores.pins), nullptr,
                                    std::move(stores.tombstones), std::move(stores.introductions),
                                    std::move(stores.arrangement),
                                    std::move(stores.wakeEndpoints),
                                    std::move(stores.layoutMemory), std::move(stores.sink), nullptr, nullptr,
                                    nullptr, nullptr, std::move(queues), std::move(network));
}

// A session of `peer` made by the manager and registered with it, in phase session, advertising
// `capabilities`, its control channel over a fake connection. Never started: nothing dials.
struct ChannelSession {
    std::shared_ptr<PeerSession> session;
    std::shared_ptr<testsupport::FakeConnection> connection;

    static ChannelSession make(const std::shared_ptr<PeerSessionManager>& manager, const std::string& peer,
                               uint64_t capabilities, DeviceRole role = DeviceRole::client) {
        ChannelSession made;
        made.session = role == DeviceRole::client
                           ? PeerSession::makeInboundSession(peer, TLSFingerprint{Bytes(32, 0x22)}, manager)
                           : PeerSession::make(
                                 peer, PeerSession::Origin::inboundSession(TLSFingerprint{Bytes(32, 0x22)}),
                                 role, nullptr, manager);
        made.connection = std::make_shared<testsupport::FakeConnection>();
        auto channel = ControlChannel::make(made.connection, made.session->controlQueue());
        channel->startAdopted([](const ControlMessage&) {});
        made.session->withLock([&](PeerSession::Core& core) {
            core.phase = PeerSessionPhase::session;
            core.control = channel;
            core.controlConn = made.connection;
            core.peerCapabilities = capabilities;
        });
        std::lock_guard lifeCycle(manager->lifeCycleLock());
        manager->registerSession(peer, made.session);
        return made;
    }

    // The control messages written so far, oldest first; forgets them.
    std::vector<ControlMessage> takeSent() { return testing::takeSentControlMessages(*connection); }
    std::vector<std::string> takeSentLabels() { return testing::takeSentControlLabels(*connection); }
};

// How many captured lines contain the text.
inline size_t linesContaining(const platform::LogCapture& capture, const std::string& text) {
    size_t count = 0;
    for (const auto& line : capture.lines())
        count += line.find(text) != std::string::npos;
    return count;
}

}  // namespace ferrovel::managertest

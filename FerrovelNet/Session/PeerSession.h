#pragma once
// One link to one paired (or pairing) Mac: its channels, its state under one lock, and the steps that
// bring the link up. Created and registered only by the manager (PeerSessionOwner).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FerrovelCore/Wire/ControlMessage.h"
#include "FerrovelCore/Wire/DeviceRole.h"
#include "FerrovelCore/Wire/SessionPurpose.h"
#include "FerrovelNet/Session/PeerSessionCore.h"
#include "FerrovelNet/Session/PeerSessionOwner.h"
#include "FerrovelNet/Session/SessionConfig.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

class PeerSession : public std::enable_shared_from_this<PeerSession> {
public:
    // How the session came to be.
    struct Origin {
        enum class Kind : uint8_t { outbound, inbound, inboundSession };
        Kind kind = Kind::outbound;
        platform::NetworkEndpoint control;               // outbound: where to dial
        std::shared_ptr<platform::Connection> accepted;  // inbound: the unpinned peer's connection
        std::shared_ptr<platform::DispatchQueue> queue;  // inbound: the queue it already runs on
        TLSFingerprint fingerprint;                      // inbound, inboundSession: the presented leaf

        static Origin outbound(platform::NetworkEndpoint control);
        static Origin inbound(std::shared_ptr<platform::Connection> control,
                              std::shared_ptr<platform::DispatchQueue> queue, TLSFingerprint fingerprint);
        static Origin inboundSession(TLSFingerprint fingerprint);
    };
    using Phase = PeerSessionPhase;
    enum class LinkReadiness : uint8_t { unknown, notReady, ready };
    // The kind of a lost channel; for an adopted connection its purpose's raw value.
    enum class ChannelKind : uint8_t { pairing = 0, control = 1, reliableInput = 2, bulk = 3, drive = 4 };
    using ControlAdoptionOutcome = ferrovel::ControlAdoptionOutcome;
    template <typename F>
    struct ClosureRef {
        F value;
    };
    using Core = PeerSessionCore;

    static constexpr uint16_t helloVersion = 3;
    static constexpr uint64_t tickIntervalNanos = 250'000'000;
    static constexpr uint64_t tickLeewayNanos = 50'000'000;
    static constexpr uint64_t udpWaitNanos = 75'000'000;
    // A login-window key may not displace a main-key session heard from within this window.
    static constexpr uint64_t loginWindowDisplaceWindowNanos = 5'000'000'000ull;

    // Not registered and not started; its tick timer already runs.
    static std::shared_ptr<PeerSession> make(std::string peerMachineID, Origin origin, DeviceRole pairingRole,
                                             std::shared_ptr<UnpinnedPairingAttempt> unpinnedPairingAttempt,
                                             const std::shared_ptr<PeerSessionOwner>& manager);
    // A pinned peer that dialed this Mac: phase session, channels arrive through attachAdopted.
    static std::shared_ptr<PeerSession> makeInboundSession(std::string peerMachineID,
                                                           TLSFingerprint fingerprint,
                                                           const std::shared_ptr<PeerSessionOwner>& manager);

    ~PeerSession();
    PeerSession(const PeerSession&) = delete;
    PeerSession& operator=(const PeerSession&) = delete;

    const std::string& peerMachineID() const { return peerMachineID_; }
    const Origin& origin() const { return origin_; }
    DeviceRole pairingRole() const { return pairingRole_; }
    const SessionConfig& cfg() const { return cfg_; }
    const std::shared_ptr<platform::DispatchQueue>& controlQueue() const { return controlQueue_; }

    // Runs fn on Core under the session lock; fn must not send, log or call out.
    template <typename Fn>
    auto withLock(Fn&& fn) {
        std::lock_guard guard(lock_);
        return fn(core_);
    }

    void startTimer(bool restart);
    // By origin: outbound dials on controlQueue; inboundSession waits for attachAdopted.
    void start();

    // Current: not finally torn down and either registered (this very object) or never registered.
    // Callers evaluate it under the owner's life-cycle lock.
    bool isCurrent();

    std::optional<platform::NetworkEndpoint> controlDialEndpoint();

    // Takes an accepted connection of the pinned peer, already running on `queue`.
    void attachAdopted(std::shared_ptr<platform::Connection> connection, SessionPurpose purpose,
                       uint64_t sessionID, std::shared_ptr<platform::DispatchQueue> queue,
                       PeerKeyRole keyRole);
    void adoptControlChannel(const std::optional<std::string>& awdlHost);
    // With the login-window key the session keeps no bulk or drive channel (none exist yet in this
    // session, so there is nothing to close until those channels join it).
    void dropSideChannelsForLoginWindowKey();
    void evaluateInputReady();

    // TLS checks of the dials. The control check records the proven key role only while the dial's
    // generation is still the session's.
    bool acceptsControlLeaf(const TLSFingerprint& fingerprint,
                            const std::shared_ptr<std::optional<uint64_t>>& generation,
                            const std::shared_ptr<std::mutex>& generationLock);
    bool acceptsChannelLeaf(const TLSFingerprint& fingerprint, PeerKeyRole keyRole);

    void onChannelLost(ChannelKind kind);

private:
    PeerSession(std::string peerMachineID, Origin origin, DeviceRole pairingRole,
                std::shared_ptr<UnpinnedPairingAttempt> attempt,
                const std::shared_ptr<PeerSessionOwner>& manager);

    void startOutbound();
    void dialControlChannel();
    void dialReliableInput(uint64_t generation, uint64_t sessionID);
    std::shared_ptr<platform::Connection> makeChannelConnection(const platform::NetworkEndpoint& endpoint,
                                                                std::shared_ptr<platform::TlsOptions> tls);
    using ReadyAction = std::function<void()>;
    void onConnectionState(const platform::ConnectionState& state, const ReadyAction& onReady,
                           ChannelKind kind);
    void onControlChannelReady(uint64_t generation, uint64_t sessionID);
    void onControlEstablished();
    void sendHello();
    void udpWaitExpired(uint64_t generation);
    void reportStatus(PeerStatus status);
    void retire();
    void installStateHandler(const std::shared_ptr<platform::Connection>& connection, ChannelKind kind,
                             ReadyAction onReady);
    void receiveControlMessage(const ControlMessage& message);
    uint64_t now() const;
    std::optional<PinnedPeer> pinFor(const std::string& peerID, PeerKeyRole role);

    const std::string peerMachineID_;
    const Origin origin_;
    const DeviceRole pairingRole_;
    const SessionConfig cfg_;
    std::shared_ptr<platform::DispatchQueue> controlQueue_;
    std::mutex lock_;
    Core core_;
    std::weak_ptr<PeerSessionOwner> manager_;
    platform::Logger log_{"app.ferrovel", "session"};
};

const char* channelKindName(PeerSession::ChannelKind kind);

}  // namespace ferrovel

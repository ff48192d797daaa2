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
#include "FerrovelSecurityTransport/Handshake/SecurityHandshakeMessage.h"
#include "FerrovelSecurityTransport/Pairing/PairingSession.h"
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

    // ---- dispatch, control ownership, loss and teardown: public ----
    void dispatchControlMessage(const ControlMessage& message);
    void handleControlClaim(const control::ControlClaim& message);
    void handleControlRelease(const control::ControlRelease& message);
    // ---- end dispatch, control ownership, loss and teardown: public ----

    // ---- pairing, capabilities, login-window key, unpair, power and presence: public ----
    void reconcileCapabilities(const control::Capabilities& message);
    void handleLoginWindowKey(const control::LoginWindowKey& message);
    void handleUnpair(const control::Unpair& message);
    void handleWakeEndpoints(const control::WakeEndpoints& message);
    void handleMeshActivity(const control::MeshActivity& message);
    void handleNotchDropPayload(const control::NotchDropPayload& message);
    void handleNotchDropReceipt(const control::NotchDropReceipt& message);
    void handlePointerLockState(const control::PointerLockState& message);
    void handlePeerWillSleep(const control::PeerWillSleep& message);
    void handleWakeDisplay(const control::WakeDisplay& message);
    void handlePeerWillQuit(const control::PeerWillQuit& message);
    void handleLockScreen(const control::LockScreen& message);
    void handleSleepNow(const control::SleepNow& message);

    // Whether a login-window key is already pinned, main or login-window, for a Mac other than the peer.
    bool isKeyPinnedToAnotherMac(const Bytes& key);
    // Each sends only when the session is established and the peer advertises the matching flag.
    void sendWakeEndpointsIfCapable(const std::vector<WireWakeEndpoint>& endpoints);
    void sendMeshRosterIfCapable();
    void sendMeshSettingsIfCapable(const MeshSettingsDocument& document);
    void sendLoginWindowKeyIfCapable();

    // The pairing link: a dialed one once ready, and the one an unpinned Mac dialed to this Mac.
    void onPairingChannelReady(const std::optional<TLSFingerprint>& presentedFingerprint);
    void startInboundPairingChannel();
    // Every handshake message of the pairing link arrives here.
    void receiveHandshakeMessage(const SecurityHandshakeMessage& message);
    void handleHandshakeMessage(const SecurityHandshakeMessage& message);
    // Hands a message to the exchange and carries out its events; false when one of them failed, or
    // when no exchange runs.
    bool feedPairing(const SecurityHandshakeMessage& message);
    // Carries out the exchange's events in order (also those of the local Pair press).
    void performPairingActions(const std::vector<PairingEvent>& events);
    void pivotIfBothConfirmed();
    void pivotToPinnedSession();
    void undoLocalPinAfterRefusal();
    // Runs a session operation later on the control queue, unless the session is gone by then.
    void scheduleOnControlQueue(std::function<void(PeerSession&)> operation);
    // ---- end pairing, capabilities, login-window key, unpair, power and presence: public ----

    // ---- motion path, input and the tick: public ----
    void handleSessionKeyOffer(const control::SessionKeyOffer& message);
    void handleSessionKeyAccept(const control::SessionKeyAccept& message);
    void handleMotionEndpoint(const control::MotionEndpoint& message);
    void reevaluateMotionPath();
    // ---- end motion path, input and the tick: public ----

    // ---- arrangement: public ----
    void handleDisplaySet(const control::DisplaySet& message);
    void handleArrangement(const control::Arrangement& message);
    void handleDisplayArrangement(const control::DisplayArrangement& message);
    // ---- end arrangement: public ----

    // ---- clipboard and drag: public ----
    void handleClipboardUpdate(const control::ClipboardUpdate& message);
    void handleClipboardRequest(const control::ClipboardRequest& message);
    void handleClipboardBundle(const control::ClipboardBundle& message);
    void handleClipboardBundleOffer(const control::ClipboardBundleOffer& message);
    void handleClipboardBundleV2(const control::ClipboardBundleV2& message);
    void handleClipboardBundleOfferV2(const control::ClipboardBundleOfferV2& message);
    void handleDragHandoff(const control::DragHandoff& message);
    void handleDragGesture(const control::DragGesture& message);
    // ---- end clipboard and drag: public ----

    // ---- bulk and drive channels: public ----
    // ---- end bulk and drive channels: public ----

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

    // ---- dispatch, control ownership, loss and teardown: private ----
    // ---- end dispatch, control ownership, loss and teardown: private ----

    // ---- pairing, capabilities, login-window key, unpair, power and presence: private ----
    void dialPairingChannel();
    // Delivery from one pairing link: dropped once the session no longer holds that link (closed by
    // the pivot or replaced), so a message still in flight cannot act on the session that follows.
    void receiveOnPairingChannel(const std::weak_ptr<SecurityHandshakeChannel>& channel,
                                 const SecurityHandshakeMessage& message);
    // The peer's ID and flags, read together under the lock.
    std::pair<std::string, uint64_t> peerAndCapabilities();
    // The control channel when the session is established with a peer that advertises `flag`.
    std::shared_ptr<ControlChannel> establishedControlFor(uint64_t flag);
    // Carries out the pin write of a verified peer; false when the remaining events must not run.
    bool persistPeerPin(const PairingEvent::PinPeer& peer);
    void removePinLogged(const std::string& machineID);
    void pushMeshRosterToSessions();
    // ---- end pairing, capabilities, login-window key, unpair, power and presence: private ----

    // ---- motion path, input and the tick: private ----
    // ---- end motion path, input and the tick: private ----

    // ---- arrangement: private ----
    // ---- end arrangement: private ----

    // ---- clipboard and drag: private ----
    // ---- end clipboard and drag: private ----

    // ---- bulk and drive channels: private ----
    // ---- end bulk and drive channels: private ----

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

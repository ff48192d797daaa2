#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/WakeCoordinator/WakeAttemptToken.h"
#include "FerrovelApp/WakeCoordinator/WakeCoordinating.h"
#include "FerrovelApp/WakeCoordinator/WakeTimerScheduling.h"
#include "FerrovelCore/Arrangement/WireDisplay.h"
#include "FerrovelNet/Power/WakeEndpointStore.h"
#include "FerrovelNet/Power/WakePacketSender.h"
#include "FerrovelNet/Status/PeerStatus.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// "manual", "offlineSeam", "edgeCross", "autoPolicy".
const char* wakeReasonName(WakeReason reason);
// "idle", "waking", "online", "staleAddress", "unavailable", "timedOut".
const char* wakeAttemptStateName(WakeAttemptState state);

// Runs the application's wake-on-LAN attempts, at most one per paired Mac. An attempt sends one burst
// of magic packets to the Mac's stored endpoints, may ask the session layer to dial it, and then waits
// until the Mac comes online (input-ready or remote), its deadline passes or its owner cancels it;
// every attempt that ends is followed by a short cooldown. The coordinator holds no policy and never
// retries: follow-up attempts come from the wake policy through the app model, which owns it.
//
// Main queue only: every operation, deadline and completion runs there, so nothing is locked. Late
// completions and deadlines are told apart by the attempt's generation and do nothing.
class WakeCoordinator final : public WakeCoordinating, public std::enable_shared_from_this<WakeCoordinator> {
public:
    using BurstCompletion = std::function<void(const WakeBurstOutcome&)>;
    // Sends one burst to the endpoints; the completion runs once, on the main queue.
    using SendPackets = std::function<void(const std::vector<WireWakeEndpoint>&, BurstCompletion)>;
    // Asks the session layer to connect to the peer; the Boolean tells whether it did.
    using Dial = std::function<void(const std::string& peerID, std::function<void(bool)>)>;

    struct Dependencies {
        // Wake-on-LAN is switched on.
        std::function<bool()> featureEnabled;
        // The peer's stored wake record, or none.
        std::function<std::optional<StoredWakeEndpoints>(const PinnedPeer&)> endpoints;
        SendPackets sendPackets;
        // Optional.
        Dial dial;
        // Monotonic uptime in nanoseconds.
        std::function<uint64_t()> now;
        std::shared_ptr<WakeTimerScheduling> timers;
    };

    static constexpr double attemptDeadlineSeconds = 30;
    // Replaces the remaining deadline once per attempt, when the Mac reappears on the network.
    static constexpr double reappearanceGraceSeconds = 45;
    static constexpr uint64_t cooldownNanos = 10'000'000'000ull;

    // Throws std::invalid_argument when a required dependency is missing.
    static std::shared_ptr<WakeCoordinator> make(Dependencies deps);
    // Cancels every pending deadline.
    ~WakeCoordinator() override;
    WakeCoordinator(const WakeCoordinator&) = delete;
    WakeCoordinator& operator=(const WakeCoordinator&) = delete;

    // A `sendPackets` that hands the endpoints to the sender and posts its outcome, which arrives on
    // the sender's burst queue, to the main queue.
    static SendPackets sendingThrough(std::shared_ptr<WakePacketSender> sender,
                                      std::shared_ptr<platform::DispatchQueue> mainQueue);

    // A running attempt ended because its Mac came online.
    std::function<void(const WakeAttemptToken&)> onAttemptInputReady;
    // The current attempt's burst left through no interface; the attempt keeps running.
    std::function<void(const WakeAttemptToken&)> onBurstReachedNoInterface;
    // After every change of the published states; the model re-announces its own change.
    std::function<void()> onChange;

    // Starts an attempt for the peer, or returns the running one's token. None when no attempt runs
    // after the call: wake-on-LAN off, cooling down, no record, no endpoints or stale endpoints.
    std::optional<WakeAttemptToken> wake(const PinnedPeer& peer, WakeReason reason) override;
    WakeAttemptState state(const std::string& peerID) const override;
    bool isWaking(const std::string& peerID) const override;
    // No attempt runs for the peer and its cooldown has not passed yet.
    bool isCoolingDown(const std::string& peerID) const;
    // The token names the peer's running attempt.
    bool isCurrent(const WakeAttemptToken& token) const;
    // Ends the peer's attempt, if any, and starts its cooldown; writes no state (the caller does).
    void endAttempt(const std::string& peerID);
    // Publishes the state; nothing (and no notice) when it is already the stored one.
    void setState(WakeAttemptState state, const std::string& peerID);
    // A peer's connection status changed; `isWakeUnresponsive`: the model counts it unresponsive.
    void peerStatusChanged(const std::string& peerID, PeerStatus status, bool isWakeUnresponsive);
    // Discovery sees the peer advertise again.
    void peerReappearedOnBonjour(const std::string& peerID);
    // Drops the peer's attempt (without cooldown), state and cooldown: it was unpaired.
    void forget(const std::string& peerID);
    // Ends every running attempt, each with its cooldown, and shows the peers idle.
    void cancelAll();

    // The published states; a peer without an entry reads `idle`.
    const std::map<std::string, WakeAttemptState>& stateByPeer() const { return stateByPeer_; }

private:
    struct Attempt {
        WakeAttemptToken token;
        std::shared_ptr<WakeTimerCancellable> timeout;
        bool grantedReappearanceGrace = false;
    };

    explicit WakeCoordinator(Dependencies deps);
    std::shared_ptr<WakeTimerCancellable> scheduleDeadline(double seconds, const WakeAttemptToken& token);
    void deadlinePassed(const WakeAttemptToken& token);
    void burstFinished(const WakeAttemptToken& token, const WakeBurstOutcome& outcome);

    Dependencies deps_;
    std::map<std::string, WakeAttemptState> stateByPeer_;
    std::map<std::string, Attempt> attempts_;
    std::map<std::string, uint64_t> cooldownUntilNanos_;
    uint64_t lastGeneration_ = 0;
};

}  // namespace ferrovel

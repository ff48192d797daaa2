#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/WakeCoordinator/WakeCoordinator.h"
#include "FerrovelApp/WakeCoordinator/WakePolicy.h"
#include "FerrovelApp/WakeCoordinator/WakeTimerScheduling.h"
#include "FerrovelNet/Power/WakePolicyEvent.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

class WakePacketSender;

// The app model's wake wiring: the wake coordinator that runs single wake attempts, the wake policy
// that decides automatic ones, and the feed of events into the policy with its launch gate and tick.
// Built and owned by the app model; main queue only. What it asks of the model comes in as closures
// that hold the model weakly and answer their neutral value once it is gone.
class WakeWiring : public std::enable_shared_from_this<WakeWiring> {
public:
    // How long after launch the policy hears no network-path or launch event.
    static constexpr double launchGateSeconds = 10.0;
    // Events raised while a feed's effects run wait here, oldest first; beyond it the oldest goes.
    static constexpr size_t pendingEventLimit = 64;
    // A crossing toward a wake-unresponsive Mac feeds the policy once its session was this quiet.
    static constexpr uint64_t edgeCrossSilenceNanos = 8'000'000'000ull;

    struct Dependencies {
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        std::shared_ptr<WakeTimerScheduling> timers;
        // Uptime now, in nanoseconds.
        std::function<uint64_t()> nowNanos;
        // The two wake settings, read at each call.
        std::function<bool()> wakeOnLANEnabled;
        std::function<bool()> autoWakeEnabled;
        std::shared_ptr<WakePacketSender> sender;
        std::function<std::optional<StoredWakeEndpoints>(const PinnedPeer&)> endpoints;
        WakeCoordinator::Dial dial;
        // The paired Macs, in the model's order, and the policy's view of them.
        std::function<std::vector<PinnedPeer>()> pairedPeers;
        std::function<std::vector<WakePolicyPeer>()> policyPeers;
        // The peer's published status is connected, input-ready or remote.
        std::function<bool(const std::string&)> isConnected;
        std::function<bool(const std::string&)> isWakeUnresponsive;
        // The manager finds the peer's session quiet for longer than the span.
        std::function<bool(const std::string&, uint64_t)> isSessionUnresponsive;
        // The coordinator changed what it publishes.
        std::function<void()> onChange;
        // An attempt ended because its Mac came online.
        std::function<void(const WakeAttemptToken&)> onAttemptInputReady;
    };

    static std::shared_ptr<WakeWiring> make(Dependencies dependencies);
    ~WakeWiring();
    WakeWiring(const WakeWiring&) = delete;
    WakeWiring& operator=(const WakeWiring&) = delete;

    // Feeds one event and carries out its effects; an event raised by those effects is fed after them.
    void feed(const WakePolicyEvent& event);
    // Arms the launch gate's timer (once).
    void armLaunchGate();
    // Opens the gate and feeds appLaunched; a second call does nothing.
    void openLaunchGate();
    bool launchGateOpen() const { return launchGateOpen_; }
    // The wake intent of an edge crossing toward the peer.
    void noteEdgeCrossWakeIntent(const std::string& peerMachineID);
    // A wake the user asked for: the attempt, then (when it is new) the policy hears of it.
    std::optional<WakeAttemptToken> manualWake(const PinnedPeer& peer);
    // The wake settings changed: when wake-on-LAN went off every attempt ends; the policy hears it.
    void settingsChanged(bool wakeOnLANChanged);
    // Ends the timers and every attempt; again does nothing.
    void stop();

    const std::shared_ptr<WakeCoordinator>& coordinator() const { return coordinator_; }
    WakePolicy* policy() const { return policy_.get(); }
    bool tickPending() const { return tick_ != nullptr; }

    // "peerSessionChanged(m-desk, hasSession=true)", "tick".
    static std::string describe(const WakePolicyEvent& event);

private:
    explicit WakeWiring(Dependencies dependencies);
    void build();
    void carryOut(const WakePolicyEvent& event);

    const Dependencies deps_;
    std::shared_ptr<WakeCoordinator> coordinator_;
    std::unique_ptr<WakePolicy> policy_;
    std::shared_ptr<WakeTimerCancellable> tick_;
    std::shared_ptr<WakeTimerCancellable> launchGate_;
    bool launchGateOpen_ = false;
    bool feeding_ = false;
    std::deque<WakePolicyEvent> pending_;
    bool stopped_ = false;
};

}  // namespace ferrovel

#pragma once
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FerrovelApp/JumpSwitcherPanel/JumpSwitcherPanelController.h"
#include "FerrovelApp/WakeCoordinator/WakeAttemptToken.h"
#include "FerrovelCore/Geometry/LayoutPlacement.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {

// Carries out a jump of the pointer onto a paired Mac. The chosen Mac may first have to be connected
// or woken, and it must appear in the mesh's composed layout; each step has a time limit, and a step
// that fails leaves a short text in the `failed` state for 2.5 seconds. The coordinator also decides
// whether the Jump hotkey opens the switcher or jumps at once, and, when the switcher was opened for
// the Mac controlling this one, hands the choice back to that Mac instead of jumping from here.
//
// Everything it learns about peers, the layout, waking and control comes through its dependencies;
// its one window is the switcher. Main queue only: the public operations, the flow's steps and the
// failure reset all run there.
class JumpCoordinator final : public QObject {
    Q_OBJECT

public:
    struct State {
        // A sleeping Mac is being woken and awaited.
        struct Waking {
            std::string peerID;
            std::string name;
            bool operator==(const Waking&) const = default;
        };
        // Connecting to the Mac, waiting for it in the layout, or asking for the jump.
        struct Jumping {
            std::string peerID;
            std::string name;
            bool operator==(const Jumping&) const = default;
        };
        // The last jump failed; the message is shown for 2.5 seconds.
        struct Failed {
            std::string message;
            bool operator==(const Failed&) const = default;
        };
        struct Idle {
            bool operator==(const Idle&) const = default;
        };
        // The switcher panel is open.
        struct ShowingSwitcher {
            bool operator==(const ShowingSwitcher&) const = default;
        };

        std::variant<Waking, Jumping, Failed, Idle, ShowingSwitcher> value = Idle{};
        bool operator==(const State&) const = default;

        static State waking(std::string peerID, std::string name) {
            return {Waking{std::move(peerID), std::move(name)}};
        }
        static State jumping(std::string peerID, std::string name) {
            return {Jumping{std::move(peerID), std::move(name)}};
        }
        static State failed(std::string message) { return {Failed{std::move(message)}}; }
        static State idle() { return {Idle{}}; }
        static State showingSwitcher() { return {ShowingSwitcher{}}; }

        template <class Case>
        bool is() const {
            return std::holds_alternative<Case>(value);
        }
        // The failure text, when failed.
        std::optional<std::string> failureMessage() const;
        // Whether this Mac is being woken for a jump.
        bool isWaking(const std::string& peerID) const;
        // "waking(id, name)", "failed(text)", "idle" ...
        std::string description() const;
    };

    struct SwitcherOrigin {
        // The switcher was opened here at the request of the Mac controlling this one; a choice is
        // handed back to that Mac.
        struct Controller {
            std::string peerID;
            bool operator==(const Controller&) const = default;
        };
        // Opened by this Mac's own Jump hotkey; a choice is carried out here.
        struct Local {
            bool operator==(const Local&) const = default;
        };

        std::variant<Controller, Local> value = Local{};
        bool operator==(const SwitcherOrigin&) const = default;

        static SwitcherOrigin controller(std::string peerID) { return {Controller{std::move(peerID)}}; }
        static SwitcherOrigin local() { return {Local{}}; }
        // The controlling Mac's machine ID, for a controller origin.
        const std::string* controllerID() const;
    };

    // What the coordinator reads and does through its owner. Every closure is required.
    struct Dependencies {
        std::function<std::string()> selfMachineID;
        // The name shown for this Mac in the switcher.
        std::function<std::string()> selfDisplayName;
        // The paired Macs, in the order the owner keeps them.
        std::function<std::vector<PinnedPeer>()> pairedPeers;
        std::function<std::string(const PinnedPeer&)> displayName;
        // The Mac's link is ready for input.
        std::function<bool(const std::string& machineID)> isConnected;
        // The Mac is discovered on the local network now.
        std::function<bool(const std::string& machineID)> isOnline;
        std::function<bool()> isInputSharingPaused;
        // The mesh's live composed layout; none when there is none.
        std::function<std::optional<LayoutPlacement>()> composedPlacement;
        // Recomposes the mesh edges from the Macs connected now, so a Mac just connected gets placed.
        std::function<void()> reconfigureMesh;
        // Asks the edge-crossing driver to move the pointer onto that Mac; false when it refuses.
        std::function<bool(const std::string& machineID)> requestJump;
        // Starts or joins a wake attempt for the Mac; none when no attempt could start.
        std::function<std::optional<WakeAttemptToken>(const PinnedPeer&)> wake;
        // A wake of that Mac was tried too recently to try again.
        std::function<bool(const std::string& machineID)> isWakeCoolingDown;
        // A wake endpoint is stored for the Mac.
        std::function<bool(const PinnedPeer&)> hasWakeEndpoint;
        // Starts connecting to that discovered Mac.
        std::function<void(const std::string& machineID)> connect;
        // Runs the action once on the main queue after the delay in seconds.
        std::function<void(double seconds, std::function<void()> action)> schedule;
        // The main queue, whose timers pace the polls, and the monotonic clock the deadlines use.
        std::shared_ptr<platform::DispatchQueueFactory> queues;
        // Limits for a connection to come up after connect, for a woken Mac to connect and for a
        // connected Mac to appear in the layout.
        double connectTimeoutSeconds = 30;
        double wakeTimeoutSeconds = 60;
        double placementTimeoutSeconds = 5;
        // The glyphs of the current Jump hotkey, shown in the switcher.
        std::function<std::string()> jumpHotkeyDisplay;
        // Show the switcher even when only one Mac qualifies.
        std::function<bool()> forceSwitcher;
        // Another Mac controls this one right now.
        std::function<bool()> isBeingControlled;
        // Ends that control, so this Mac's own keyboard and pointer drive it again.
        std::function<void()> releaseControlFromPeer;
        // Tells the controlling Mac which Mac was chosen; false when that could not be sent.
        std::function<bool(const std::string& target, const std::string& controller)> forwardJumpSelection;
        // Called after every assignment of the state.
        std::function<void(const State&)> onStateChange;
    };

    static constexpr uint64_t pollIntervalNanos = 250'000'000;
    static constexpr uint64_t releaseSettleNanos = 50'000'000;
    static constexpr double failureDisplaySeconds = 2.5;

    // Sets the switcher's selection and dismissal callbacks (both hold the coordinator weakly).
    // Throws std::invalid_argument when a dependency is missing.
    JumpCoordinator(Dependencies deps, std::shared_ptr<JumpSwitcherPanelControlling> switcher,
                    QObject* parent = nullptr);
    // Stops the running flow; a reset still scheduled does nothing.
    ~JumpCoordinator() override;
    JumpCoordinator(const JumpCoordinator&) = delete;
    JumpCoordinator& operator=(const JumpCoordinator&) = delete;

    // The display text of the Jump hotkey stored under "app.ferrovel.settings.jumpHotkey" (the default
    // Jump hotkey when absent or undecodable), or the default's glyphs when its key does not bind.
    static std::string liveJumpHotkeyDisplay(const platform::DefaultsStore& defaults);
    // A `schedule` dependency that runs its actions on `queue` after their delay.
    static std::function<void(double, std::function<void()>)> scheduleOn(
        std::shared_ptr<platform::DispatchQueue> queue);

    const State& state() const { return state_; }
    const SwitcherOrigin& switcherOrigin() const { return switcherOrigin_; }

    // The switcher's rows: this Mac, then the paired Macs grouped connected, discovered, other (each
    // group in the paired order).
    std::vector<JumpSwitcherPeer> switcherPeers() const;

    // The Jump hotkey. Closes an open switcher; otherwise jumps at once to the one Mac that can be
    // reached, or opens the switcher with every row. `hotkeyDisplay` none: the current Jump hotkey's.
    // Nothing while pointer sharing is paused.
    void toggleSwitcher(SwitcherOrigin origin, std::optional<std::string> hotkeyDisplay = std::nullopt);
    // Jumps to a paired Mac other than this one, or, when the switcher was opened for the controlling
    // Mac, hands the choice back to it. Nothing while paused, for this Mac or for an unpaired ID.
    void jump(const std::string& machineID);
    void switcherDidSelect(const std::string& machineID) { jump(machineID); }
    // The switcher closed: an open switcher's state returns to idle.
    void switcherDidDismiss();
    // Stops the running flow, hides the switcher and returns to idle (the user paused sharing).
    void cancel();

Q_SIGNALS:
    void stateChanged();
    void switcherOriginChanged();

private:
    enum class WaitResult { connected, timedOut };
    enum class WakeResult { connected, failed, coolingDown };
    using Step = std::function<void()>;

    void setState(State state);
    void setSwitcherOrigin(SwitcherOrigin origin);
    // Starts a new flow generation: a step of an older one ends without a word.
    void cancelFlow();
    bool current(uint64_t flow) const { return flow == flowGeneration_; }
    void after(uint64_t flow, uint64_t delayNanos, Step step);
    uint64_t now() const;
    uint64_t deadlineAfter(double seconds) const;

    void handBack(const std::string& target, const std::string& name, const std::string& controller);
    void runJump(uint64_t flow, const PinnedPeer& peer);
    void waitForConnection(uint64_t flow, const std::string& machineID, uint64_t deadline,
                           std::function<void(WaitResult)> done);
    void wakePeer(uint64_t flow, const PinnedPeer& peer, std::function<void(WakeResult)> done);
    void waitForPlacement(uint64_t flow, const std::string& machineID, uint64_t deadline,
                          std::function<void(bool placed)> done);
    bool isPlaced(const std::string& machineID) const;
    void finishJump(uint64_t flow, const std::string& machineID, const std::string& name);
    void fail(std::string message);
    void clearFailure();

    State state_;
    Dependencies deps_;
    std::shared_ptr<JumpSwitcherPanelControlling> switcher_;
    std::shared_ptr<platform::DispatchQueue> mainQueue_;
    SwitcherOrigin switcherOrigin_;
    uint64_t flowGeneration_ = 0;
    // The flow's one pending step; replaced by each wait, cancelled with the flow.
    std::shared_ptr<platform::DispatchTimer> pendingStep_;
    // Held weakly by the switcher's callbacks and the failure reset, so they do nothing once the
    // coordinator is gone.
    std::shared_ptr<JumpCoordinator*> alive_;
};

}  // namespace ferrovel

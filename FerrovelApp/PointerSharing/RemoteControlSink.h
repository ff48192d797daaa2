#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelApp/DragGestureOwner/DragBoundaryRealizing.h"
#include "FerrovelApp/DragGestureOwner/DragGestureTapGate.h"
#include "FerrovelApp/PointerSharing/RemoteControlSinkCell.h"
#include "FerrovelApp/PointerSharing/RemotePointerLockMirror.h"
#include "FerrovelApp/PointerSharing/ScrollSmoothing.h"
#include "FerrovelApp/PointerSharing/SecureInputReleaseLedger.h"
#include "FerrovelApp/SeamCaptureRuntime/NativeDragCaptureInterlock.h"
#include "FerrovelApp/SystemActivity/LocalActivitySource.h"
#include "FerrovelCore/Geometry/DisplayUnion.h"
#include "FerrovelCore/Input/HeldReconciler.h"
#include "FerrovelCore/Input/MotionAnchor.h"
#include "FerrovelInput/Capture/InputCapture.h"
#include "FerrovelInput/Injection/EventPoster.h"
#include "FerrovelInput/Injection/InputInjector.h"
#include "FerrovelInput/Tap/EventTap.h"
#include "FerrovelInput/Topology/DisplayTopology.h"
#include "FerrovelNet/EdgeCrossing/ExitReason.h"
#include "FerrovelNet/EdgeCrossing/RemoteEffectSink.h"
#include "FerrovelNet/EdgeCrossing/RemoteInputRouting.h"
#include "platform/CoreGraphics/DisplayLinks.h"
#include "platform/CoreGraphics/EventSystem.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Defaults.h"
#include "platform/IOKit/PowerManager.h"
#include "platform/Log/LogLineRateLimiter.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

// The one object through which input crosses between this Mac and the others. While this Mac drives
// a peer, local input is swallowed, encoded and routed to that peer, the hardware pointer is
// decoupled from the cursor and the cursor held at a parked point; held keys and buttons are handed
// across the boundary both ways; a watchdog undoes a swallow left over with no peer. A cross-Mac drag
// takes and gives back this input authority through the drag boundary operations. While a peer drives
// this Mac, its sessions hand the sink that peer's input to post here, placed from the cumulative
// motion sums, and its requests, matched against the controlling peer.
//
// Every operation may be called from any thread (tap, capture worker, session queues, main queue).
// Each mutable field sits in its own cell; no two cells are locked together and no callback runs under
// a lock.
class RemoteControlSink final : public DragBoundaryRealizing,
                                public RemoteEffectSink,
                                public std::enable_shared_from_this<RemoteControlSink> {
public:
    static constexpr long ringCapacity = 4096;
    static constexpr const char* watchdogQueueLabel = "app.ferrovel.recouple.watchdog";
    static constexpr uint64_t watchdogIntervalNanos = 500'000'000;
    static constexpr uint64_t watchdogLeewayNanos = 250'000'000;
    static constexpr const char* parkQueueLabel = "com.ferrovel.cursor-park";
    static constexpr uint64_t parkIntervalNanos = 8'000'000;
    static constexpr uint64_t parkLeewayNanos = 1'000'000;
    static constexpr int64_t reclaimMoveThreshold = 4;
    static constexpr const char* forwardPowerSystemKeysKey = "app.ferrovel.settings.forwardPowerSystemKeys";

    // What the sink is built from: parts of the environment, this Mac's machine ID and the shared drag
    // gate; a null replacement is built live over the environment's parts.
    struct Parts {
        std::shared_ptr<platform::DispatchQueueFactory> queues;
        std::shared_ptr<platform::EventSystem> events;
        std::shared_ptr<platform::PowerManager> power;
        std::shared_ptr<platform::DefaultsStore> defaults;
        std::string selfMachineID;
        std::shared_ptr<DragGestureTapGate> dragTapGate;
        std::shared_ptr<EventTap> eventTap;                   // null: the active hardware tap
        std::shared_ptr<EventPoster> poster;                  // null: the hardware-level poster
        std::shared_ptr<UserActivityDeclaring> userActivity;  // null: the power manager's declarer
        std::shared_ptr<DisplayTopologyProviding> topology;   // null: the live topology of "local"
        // Raised, during make, when input capture fails to start; later owners read isInputInert.
        std::function<void()> onInputInert;
        // Builds the smoother injected scrolling goes through; none: the scroll smoother, paced by
        // the display links below (none: its interval timer).
        ScrollSmoothing::Factory makeScrollSmoother;
        std::shared_ptr<platform::DisplayLinks> displayLinks;
        // The application's interlock of seam captures; null: one of the sink's own.
        std::shared_ptr<NativeDragCaptureInterlock> captureInterlock;
    };

    // Builds the sink: the display union is filled, the capture is started (a failure leaves the sink
    // inert and logged) and the recouple watchdog runs before it returns.
    static std::shared_ptr<RemoteControlSink> make(Parts parts);
    // Cancels both timers, recouples a decoupled cursor and stops the capture.
    ~RemoteControlSink() override;
    RemoteControlSink(const RemoteControlSink&) = delete;
    RemoteControlSink& operator=(const RemoteControlSink&) = delete;

    // ---- driving side ----
    // The edge-crossing driver's active-target command: a peer to drive, this Mac's own ID to come
    // home, none to change nothing. Commands whose generation is not above the last one are dropped.
    void setActiveTarget(const std::optional<std::string>& peer, std::optional<ExitReason> reason,
                         std::optional<Point> point, uint64_t generation);
    // True when input capture failed to start.
    bool isInputInert() const { return isInputInert_.get(); }
    // Brings input and cursor home whatever the driver believes (pause, suspend, no live peer left).
    void forceRecoupleHome();

    // ---- drag boundary ----
    void commitDragAuthority(const DragSessionID& sessionID, const std::string& peer,
                             uint64_t generation) override;
    void routeDragMouseUp(const DragSessionID& sessionID, uint64_t generation) override;
    void releaseDragAuthority(const DragSessionID& sessionID) override;
    bool returnOrdinaryControlHome(Point entry) override;
    void settleDragBoundary(const DragSessionID& sessionID, uint64_t generation) override;
    bool returnHome(bool keepPrimaryButton, ReturnWarp warp, bool clearDragAuthority) override;

    using DragAuthorityToken = ferrovel::DragAuthorityToken;
    std::optional<DragAuthorityToken> dragAuthority() const override { return dragAuthority_.get(); }
    bool clearDragAuthority(const DragSessionID& sessionID, uint64_t generation) override;

    // ---- driven side: what a controlling peer's sessions hand this Mac ----
    void apply(const ControlEffect& effect, const std::string& peer) override;
    void applyReleases(const std::vector<ReleaseAction>& releases) override;
    std::optional<HeldTransition> injectReliable(ByteView event) override;
    // Decodes, places and posts one event of the controller; reports what it changed in what is held
    // (whatever then happens to the event), none for bytes that do not decode.
    std::optional<HeldTransition> injectRemote(ByteView event, uint32_t motionEpoch, int64_t cumulativeDX,
                                               int64_t cumulativeDY) override;
    void setBeingControlled(const std::string& peer, Point entry) override;
    void clearBeingControlled(const std::string& peer) override;
    void controllerExited(ExitReason reason, const std::string& peer) override;
    std::optional<Point> heldControlResumeEntry(const std::string& peer) override;
    void setReturnGlow(bool active, uint8_t edge, Point seam, const std::string& peer) override;
    void showRemoteJumpSwitcher(const std::string& hotkeyDisplay, const std::string& from) override;
    void jumpSwitcherSelected(const std::string& targetMachineID, const std::string& from) override;
    void wakeLocalDisplay() override;
    void lockLocalScreen() override;
    void setPointerLockHeld(bool held, const std::string& by) override;
    void sleepLocalMac() override;
    // The held-input change an injected event makes; none when it changes nothing held.
    static std::optional<HeldTransition> heldTransition(const platform::InputEvent& event);

    // ---- state the owner reads ----
    std::optional<std::string> activePeer() const { return activePeer_.get(); }
    std::optional<std::string> beingControlled() const { return beingControlled_.get(); }
    bool isSwallowing() const { return swallowActive_.get(); }
    bool isDecoupled() const { return decoupled_.get(); }
    std::optional<Point> parkedPoint() const { return parkedPoint_.get(); }
    bool isParkTimerArmed() const { return parkTimer_.get() != nullptr; }
    DisplayUnion displayUnion() const { return boundsBox_.get(); }
    MotionAnchor motionAnchor() const { return anchor_.get(); }
    // The capture, for the edge-crossing driver's pre-swallow hook.
    const std::shared_ptr<InputCapture>& capture() const { return capture_; }
    LocalActivitySource& localActivitySource() { return localActivitySource_; }
    const std::string& selfMachineID() const { return selfMachineID_; }

    // ---- what the owner installs ----
    // The session manager; held weakly. None: nothing is routed.
    void setManager(std::weak_ptr<RemoteInputRouting> manager) { manager_.set(std::move(manager)); }
    void setJumpSwitcherOpen(bool open) { jumpSwitcherOpen_.set(open); }
    // Control came home and the cursor was warped to the point.
    void setOnControlReturnedHome(std::function<void(Point)> f) { onControlReturnedHome_.set(std::move(f)); }
    // A physical left-button release during a drag.
    void setOnDragPhysicalMouseUp(std::function<void()> f) { onDragPhysicalMouseUp_.set(std::move(f)); }
    // User activity, local intent or a remote wake request, with an uptime instant in nanoseconds.
    void setOnHumanActivity(std::function<void(uint64_t)> f) { onHumanActivity_.set(std::move(f)); }
    // The driven side's callbacks.
    void setOnEffectObserver(std::function<void(const ControlEffect&, const std::string&)> f) {
        onEffectObserver_.set(std::move(f));
    }
    void setOnControllerExit(std::function<void(ExitReason, const std::string&)> f) {
        onControllerExit_.set(std::move(f));
    }
    void setOnHeldControlResumeEntry(std::function<std::optional<Point>(const std::string&)> f) {
        onHeldControlResumeEntry_.set(std::move(f));
    }
    void setOnReturnGlow(std::function<void(bool, uint8_t, Point, const std::string&)> f) {
        onReturnGlow_.set(std::move(f));
    }
    // beingControlled was set or cleared by a session.
    void setOnGrantorStateChanged(std::function<void()> f) { onGrantorStateChanged_.set(std::move(f)); }
    void setOnRemoteJumpSwitcherToggle(std::function<void(const std::string&, const std::string&)> f) {
        onRemoteJumpSwitcherToggle_.set(std::move(f));
    }
    void setOnJumpSwitcherSelection(std::function<void(const std::string&, const std::string&)> f) {
        onJumpSwitcherSelection_.set(std::move(f));
    }
    void setOnLockLocalScreen(std::function<void()> f) { onLockLocalScreen_.set(std::move(f)); }
    // (held, holder, whether the holder is the controlling peer).
    void setOnPointerLockHeld(std::function<void(bool, const std::string&, bool)> f) {
        onPointerLockHeld_.set(std::move(f));
    }
    void setOnSleepLocalMac(std::function<void()> f) { onSleepLocalMac_.set(std::move(f)); }
    // That controller's claim on this Mac ended.
    void setOnGrantorControlLost(std::function<void(const std::string&)> f) {
        onGrantorControlLost_.set(std::move(f));
    }
    // A controller took this Mac and the cursor was placed at the point.
    void setOnControlArrived(std::function<void(const std::string&, Point)> f) {
        onControlArrived_.set(std::move(f));
    }

    // ---- replacements of what the sink otherwise reads or does live ----
    // The inputs held now, in place of the live key, button and modifier state.
    void setHeldSnapshotProvider(std::function<HeldInputSet()> f) { heldSnapshotProvider_.set(std::move(f)); }
    // Receives each synthetic input (and the peer) in place of posting or routing it.
    void setReconcileEmitter(std::function<void(const SyntheticInput&, const std::string&)> f) {
        reconcileEmitter_.set(std::move(f));
    }
    void setSecureInputActiveProvider(std::function<bool()> f) {
        secureInputActiveProvider_.set(std::move(f));
    }
    // Receives forwarded events (peer, encoded bytes, must-deliver) in place of the manager.
    void setRouteOutgoingOverride(std::function<void(const std::string&, const Bytes&, bool)> f) {
        routeOutgoingOverride_.set(std::move(f));
    }
    void setForwardPowerSystemKeysProvider(std::function<bool()> f) {
        forwardPowerSystemKeysProvider_.set(std::move(f));
    }
    void setCursorLocationProvider(std::function<Point()> f) { cursorLocationProvider_.set(std::move(f)); }

private:
    explicit RemoteControlSink(Parts& parts);
    void construct(const ScrollSmoothing::Factory& makeScrollSmoother);

    // forwarding (capture worker) and local input (tap thread)
    bool willSend(uint32_t type) const;
    void forward(const CapturedEvent& captured);
    bool passesSecureInput(const CapturedEvent& captured, const std::string& peer);
    void localInput(const platform::InputEvent& event);

    // driving
    void beginDriving(const std::string& peer, bool keepPrimaryButton);
    // Hands what the user holds across a swallow boundary; with `only`, just the half of the plan
    // bound there.
    void reconcileHeldInputs(SwallowDirection direction, const std::string& peer, bool keepPrimaryButton,
                             std::optional<SyntheticInput::Destination> only = std::nullopt);
    HeldInputSet liveHeldSnapshot() const;
    void emitSynthetic(const SyntheticInput& input, const std::string& peer);
    std::optional<Point> warpTarget(const ReturnWarp& warp) const;
    void armParkTimer();
    void disarmParkTimer();
    void parkTick();
    void startWatchdog();
    void watchdogTick();
    void stopSwallowing();
    // returnHome; with keepHeld, what the user holds is kept from this desktop until let go rather
    // than pressed here.
    bool comeHome(bool keepPrimaryButton, ReturnWarp warp, bool clearDragAuthority, bool keepHeld);
    // Whether the user brought control home (crossing back, the hotkey, a jump), as against losing it.
    static bool isUsersOwnReturn(ExitReason reason);
    void routeToManager(const std::string& peer, const Bytes& bytes, bool mustDeliver);
    // Clamps a pointer event into the union, marks it as ours, stamps the host time and posts it.
    void postTagged(platform::InputEvent event);
    void scrollSmootherReset();
    static std::optional<uint16_t> modifierVirtualKey(uint64_t flag);
    static platform::InputEvent keyEvent(uint16_t keycode, bool down);

    // readers of the replaceable providers, falling back to the live behaviour
    bool secureInputActive() const;
    bool forwardPowerSystemKeys() const;
    Point cursorLocation() const;
    uint64_t uptimeNanos() const;

    const std::shared_ptr<platform::DispatchQueueFactory> queues_;
    const std::shared_ptr<platform::EventSystem> events_;
    const std::shared_ptr<platform::PowerManager> power_;
    const std::shared_ptr<platform::DefaultsStore> defaults_;
    const std::string selfMachineID_;
    const std::shared_ptr<DragGestureTapGate> dragTapGate_;
    std::shared_ptr<EventPoster> poster_;
    std::shared_ptr<UserActivityDeclaring> userActivity_;
    std::shared_ptr<InputInjector> injector_;
    std::shared_ptr<EventTap> eventTap_;
    std::shared_ptr<DisplayTopologyProviding> topology_;
    bool ownsTopology_ = false;  // built here, so stopped here
    std::shared_ptr<platform::DispatchQueue> parkQueue_;
    std::shared_ptr<platform::DispatchQueue> watchdogQueue_;
    std::shared_ptr<InputCapture> capture_;
    std::shared_ptr<ScrollSmoothing> scrollSmoother_;
    std::shared_ptr<NativeDragCaptureInterlock> captureInterlock_;
    LocalActivitySource localActivitySource_;

    RemoteControlSinkCell<std::optional<std::string>> activePeer_;
    RemoteControlSinkCell<std::optional<std::string>> beingControlled_;
    RemoteControlSinkCell<bool> jumpSwitcherOpen_;
    RemoteControlSinkCell<MotionAnchor> anchor_;
    RemoteControlSinkCell<std::map<int64_t, int64_t>> pressNumbers_;
    RemoteControlSinkCell<bool> decoupled_;
    RemoteControlSinkCell<std::shared_ptr<platform::DispatchTimer>> recoupleWatchdog_;
    RemoteControlSinkCell<std::optional<Point>> parkedPoint_;
    RemoteControlSinkCell<std::shared_ptr<platform::DispatchTimer>> parkTimer_;
    RemoteControlSinkCell<DisplayUnion> boundsBox_;
    RemoteControlSinkCell<uint64_t> activeGeneration_;
    RemoteControlSinkCell<bool> swallowActive_;
    // The peer the capture's swallowing serves: set as driving starts and kept once control comes
    // home, so what the tap swallowed for that peer still reaches it when the worker drains it late.
    RemoteControlSinkCell<std::optional<std::string>> swallowingFor_;
    RemoteControlSinkCell<std::optional<DragAuthorityToken>> dragAuthority_;
    RemoteControlSinkCell<bool> isInputInert_;
    RemoteControlSinkCell<SecureInputReleaseLedger> routedKeyboard_;
    RemoteControlSinkCell<platform::LogLineRateLimiter> decodeFailureLog_{
        platform::LogLineRateLimiter{1'000'000'000, {}, 0}};
    RemoteControlSinkCell<std::weak_ptr<RemoteInputRouting>> manager_;

    RemoteControlSinkCallback<void(Point)> onControlReturnedHome_;
    RemoteControlSinkCallback<void()> onDragPhysicalMouseUp_;
    RemoteControlSinkCallback<void()> onInputInert_;
    RemoteControlSinkCallback<void(uint64_t)> onHumanActivity_;
    RemoteControlSinkCallback<HeldInputSet()> heldSnapshotProvider_;
    RemoteControlSinkCallback<void(const SyntheticInput&, const std::string&)> reconcileEmitter_;
    RemoteControlSinkCallback<bool()> secureInputActiveProvider_;
    RemoteControlSinkCallback<void(const std::string&, const Bytes&, bool)> routeOutgoingOverride_;
    RemoteControlSinkCallback<bool()> forwardPowerSystemKeysProvider_;
    RemoteControlSinkCallback<Point()> cursorLocationProvider_;
    RemoteControlSinkCallback<void(const ControlEffect&, const std::string&)> onEffectObserver_;
    RemoteControlSinkCallback<void(ExitReason, const std::string&)> onControllerExit_;
    RemoteControlSinkCallback<std::optional<Point>(const std::string&)> onHeldControlResumeEntry_;
    RemoteControlSinkCallback<void(bool, uint8_t, Point, const std::string&)> onReturnGlow_;
    RemoteControlSinkCallback<void()> onGrantorStateChanged_;
    RemoteControlSinkCallback<void(const std::string&, const std::string&)> onRemoteJumpSwitcherToggle_;
    RemoteControlSinkCallback<void(const std::string&, const std::string&)> onJumpSwitcherSelection_;
    RemoteControlSinkCallback<void()> onLockLocalScreen_;
    RemoteControlSinkCallback<void(bool, const std::string&, bool)> onPointerLockHeld_;
    RemoteControlSinkCallback<void()> onSleepLocalMac_;
    RemoteControlSinkCallback<void(const std::string&)> onGrantorControlLost_;
    RemoteControlSinkCallback<void(const std::string&, Point)> onControlArrived_;

    platform::Logger log_{"app.ferrovel", "remote-sink"};
};

}  // namespace ferrovel

#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "FerrovelApp/DragDetection/DragActivityEvent.h"
#include "FerrovelApp/DragDetection/DragEnvironment.h"
#include "FerrovelApp/DragGestureOwner/DragGestureTapGate.h"
#include "FerrovelApp/EdgeOverlays/EdgeOverlaySignaling.h"
#include "FerrovelApp/EdgeOverlays/EdgeTimeoutScheduler.h"
#include "FerrovelApp/PointerSharing/RemoteControlSinkCell.h"
#include "FerrovelCore/Geometry/EdgeFunnelBarrier.h"
#include "FerrovelCore/Geometry/LayoutPlacement.h"
#include "FerrovelCore/Geometry/Machine.h"
#include "FerrovelCore/Input/HotkeyCombo.h"
#include "FerrovelCore/Input/PointerAcceleration.h"
#include "FerrovelInput/Capture/InputCapture.h"
#include "FerrovelInput/Topology/DisplayTopology.h"
#include "FerrovelInput/UnfairLock.h"
#include "FerrovelNet/EdgeCrossing/EdgeCrossingEngine.h"
#include "platform/CoreGraphics/EventSystem.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// The application's side of edge crossing while this Mac drives: it sits on the input capture's
// pre-swallow hook, feeds every local movement and key-down into the edge-crossing engine on the tap
// thread, and turns the engine's actions into a Plan that is carried out after the lock is released:
// control inputs for the peer sessions, active-target changes for the remote control sink, the edge
// peek, the peer's return glow, pointer-lock notices and drag seams. It owns the Return, Jump and Lock
// hotkeys and the pointer lock, keeps the engine's router in step with the arrangement and the local
// displays, and bounds how long a crossing waits for its confirmation and a drag seam for its answer.
//
// Every operation may be called from any thread. All driving state is one State under one short lock;
// the deadline boxes may be locked after it, never before, and nothing is called back under it.
class EdgeCrossingDriver : public std::enable_shared_from_this<EdgeCrossingDriver> {
public:
    using Edge = OverlayEdge;
    using Action = EdgeCrossingEngine::Action;
    using DragSeamCandidate = EdgeCrossingEngine::DragSeamCandidate;

    static constexpr uint64_t confirmationGraceNanos = 100'000'000;
    static constexpr uint64_t seamDeadlineNanos = 100'250'000'000;
    static constexpr const char* traceCategory = "edge";
    static constexpr const char* seamTraceCategory = "drag-handoff";

    // A hotkey: a key code and the modifier flags (shift, control, option, command, function) it needs
    // exactly, with the text that shows it.
    template <int Tag>
    struct HotkeyRecord {
        uint16_t keycode = 0;
        uint64_t requiredFlags = 0;
        std::string display;
        bool operator==(const HotkeyRecord&) const = default;
        // Whether a key-down of this key code with these flags is the hotkey (caps lock and the
        // other bits do not count).
        bool matches(uint16_t code, uint64_t flags) const {
            return code == keycode && (flags & platform::keyComboFlagsMask) == requiredFlags;
        }
    };
    using ReturnHotkey = HotkeyRecord<0>;
    using JumpHotkey = HotkeyRecord<1>;
    using LockHotkey = HotkeyRecord<2>;

    struct PeekState {
        Edge edge = Edge::right;
        std::string peer;  // the peer's display name
        bool operator==(const PeekState&) const = default;
    };
    struct ReturnGlowHint {
        Edge edge = Edge::right;
        Point seam;  // in the peer's local coordinates
        bool operator==(const ReturnGlowHint&) const = default;
    };
    struct PointerLockNotice {
        std::string peer;
        bool locked = false;
        uint64_t seq = 0;
        bool operator==(const PointerLockNotice&) const = default;
    };
    // What a rebuild leaves to be done outside the lock.
    struct RebuildOutcome {
        bool clearPeek = false;
        std::optional<std::string> dropPeer;
        std::optional<uint64_t> recoupleGen;
        bool operator==(const RebuildOutcome&) const = default;
    };
    enum class JumpRefusal : uint8_t { unconfigured, targetNotInMesh, engineRefused };
    static const char* jumpRefusalName(JumpRefusal refusal);

    // Observes local movements while the pointer is home and every Return hotkey.
    struct OfflineWakeObserving {
        std::function<void(Point location, double dx, double dy, uint64_t now)> onMove;
        std::function<void()> onPanic;
    };

    struct TransferableDragSnapshot {
        uint64_t generation = 0;
        bool isActive = false;
        bool operator==(const TransferableDragSnapshot&) const = default;
    };
    struct PeerTransferableDragSnapshot {
        std::string peer;
        uint64_t generation = 0;
        bool isActive = false;
        bool operator==(const PeerTransferableDragSnapshot&) const = default;
    };

    struct ActiveTargetChange {
        std::optional<std::string> target;
        std::optional<ExitReason> reason;
        std::optional<Point> seam;
        uint64_t generation = 0;
        bool operator==(const ActiveTargetChange&) const = default;
    };

    // Everything one engine step asks of the application; an empty plan asks nothing.
    struct Plan {
        std::vector<std::pair<std::string, ControlInput>> feeds;
        std::vector<ActiveTargetChange> activeTargets;
        std::optional<PeekState> setPeek;
        std::optional<Point> peekAt;
        bool clearPeek = false;
        std::optional<std::pair<std::string, std::optional<ReturnGlowHint>>> setReturnGlow;
        std::optional<std::string> clearReturnGlowPeer;
        std::vector<PointerLockNotice> pointerLockNotices;
        bool consumed = false;
        std::vector<DragSeamCandidate> dragSeams;
        std::optional<uint64_t> expiredSeamToken;
        bool operator==(const Plan&) const = default;
    };

    // The motion sample a movement hands the State.
    struct Motion {
        Point location;
        double dx = 0;
        double dy = 0;
        uint64_t now = 0;
        bool duringDrag = false;
        bool buttonUp = false;
        std::optional<uint64_t> transferableDragGeneration;
        std::optional<PeerTransferableDragSnapshot> peerDrag;
    };

    // All driving state; only ever touched under the driver's lock.
    struct State {
        // What every State operation reads besides its fields; kept across reset().
        MachineID selfID;
        std::shared_ptr<DisplayTopologyProviding> topology;
        RemoteControlSinkCell<PointerAcceleration::Curve>* curveBox = nullptr;

        std::optional<EdgeCrossingEngine> engine;
        std::set<MachineID> peersNotAcceptingControl;
        bool pointerLockedToScreen = false;
        std::map<MachineID, std::string> peerNames;
        std::optional<LayoutPlacement> composed;
        std::vector<EdgeFunnelBarrier> funnelBarriers;
        std::optional<MachineID> activePeer;
        std::optional<MachineID> peerDragPayloadOwner;
        std::optional<DragSeamCandidate> pendingDragSeam;
        uint64_t lastSeamToken = 0;
        int64_t lastSeenReconfigGeneration = 0;
        std::optional<Machine> cachedSelfMachine;
        int64_t cachedSelfMachineGeneration = -1;
        std::optional<LayoutPlacement> pendingPlacementRebuild;
        std::optional<PeekState> shownPeek;
        std::optional<std::string> sentReturnGlowPeer;
        std::optional<std::string> sentPointerLockPeer;
        uint64_t nextPointerLockNoticeSeq = 0;
        std::optional<Point> lastLocalAbsolute;
        PointerAcceleration::SampleAccelerator remoteAccel{PointerAcceleration::Curve::systemDefault()};
        std::optional<bool> wasLocalActive;
        std::optional<EdgeCrossingEngine::ReturnLadderRung> lastTracedReturnRung;
        ReturnHotkey hotkey;
        JumpHotkey jumpHotkey;
        LockHotkey lockHotkey;
        EdgeCrossingEngine::Config config;
        bool peekEnabled = false;
        uint64_t generation = 0;

        // Whether the pointer is home (true without an engine).
        bool isHome() const { return !engine || engine->isLocalActive(); }
        // The peer the pointer is on; none when home or without an engine.
        std::optional<MachineID> peerUnderPointer() const;

        // ---- plans ----
        // One local movement; a rebuild it needed leaves its outcome.
        Plan planMotion(const Motion& motion, std::optional<RebuildOutcome>& outcome);
        // The plan of engine actions; `direction` and `at` only for a movement.
        Plan plan(const std::vector<Action>& actions, std::optional<Edge> direction, std::optional<Point> at);
        std::vector<PointerLockNotice> takePointerLockNotices();

        // ---- arrangement and displays ----
        Machine selfMachine();
        RebuildOutcome rebuild(const std::optional<LayoutPlacement>& placement,
                               bool suppressCrossUntilRetreat);
        void rebuildEngine(const Machine& selfMachine, bool suppressCrossUntilRetreat);
        RebuildOutcome applyMesh(const LayoutPlacement& placement, std::map<MachineID, std::string> peerNames,
                                 std::vector<EdgeFunnelBarrier> funnelBarriers);
        // True when a peek was shown (the caller hides it).
        bool applySettings(ReturnHotkey hotkey, JumpHotkey jumpHotkey, LockHotkey lockHotkey,
                           const EdgeCrossingEngine::Config& config, bool peekEnabled);
        void setPeersNotAcceptingControl(const std::set<MachineID>& peers);
        RebuildOutcome dropActivePeer();

        // ---- effects, exits, ticks, hotkeys, jumps ----
        Plan effect(const ControlEffect& effect, const MachineID& peer, uint64_t now);
        Plan externalExit(ExitReason reason, const MachineID& peer);
        Plan tick(uint64_t now);
        // `matched` tells whether the key was the Return hotkey.
        Plan returnHotkeyPlan(uint16_t keycode, uint64_t flags, bool& matched);
        // The peer whose return glow must now be hidden, if any.
        std::optional<std::string> setPointerLock(bool locked);
        Plan jumpPlan(const std::string& target, std::optional<Point> entryLocal, uint64_t now,
                      bool duringDrag, std::optional<JumpRefusal>& refusal);

        // ---- drag seams ----
        bool expireSeam(uint64_t token);
        bool commitSeam(uint64_t token, bool primaryButtonHeld, bool gateHeld);
        bool rollbackSeam(uint64_t token);
        // The token of the seam withdrawn, if any.
        std::optional<uint64_t> rollbackDragSeam(const MachineID& from, uint64_t generation);
        std::optional<uint64_t> peerTransferableDragGeneration(
            const std::optional<PeerTransferableDragSnapshot>& snapshot) const;
        // Withdraws the pending seam with this token; true when the engine let it go.
        bool withdrawPendingSeam(uint64_t token);

    private:
        bool returnGlowWanted() const;
        void updateActivePeer();
        LayoutPlacement normalizedPlacement(const Machine& selfMachine) const;
        int64_t topologyGeneration() const { return topology ? topology->reconfigurationGeneration() : 0; }
    };

    // What the driver is built from. Callbacks left empty are skipped.
    struct Parts {
        std::string selfMachineID;
        std::shared_ptr<DisplayTopologyProviding> topology;
        std::function<void(const std::string& peer, const ControlInput& input)> feed;
        std::function<void(const std::optional<std::string>& target, std::optional<ExitReason> reason,
                           std::optional<Point> seam, uint64_t generation)>
            activeTarget;
        std::shared_ptr<EdgeOverlaySignaling> overlay;
        std::shared_ptr<DragEnvironment> dragEnv;
        std::shared_ptr<DragGestureTapGate> dragGestureGate;
        std::function<void(const DragSeamCandidate&)> onDragSeam;
        std::function<void()> onPanicHotkey;
        std::function<void()> onJumpHotkey;
        std::function<void(bool)> onPointerLockChanged;
        std::function<void(const std::string&)> onPeerDropped;
        std::function<void(const std::string&, const std::optional<ReturnGlowHint>&)> sendReturnGlow;
        std::function<void(const std::string&, bool)> sendPointerLockState;
        // Reserves the three hotkeys with the desktop (live: EventSystem::reserveKeyCombos).
        std::function<void(std::vector<platform::KeyCombo>)> reserveKeyCombos;
        std::function<uint64_t()> now;
        std::function<PointerAcceleration::Curve()> pointerCurve;
        // The main queue, where every overlay signal goes as its own task.
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        // Null: a DispatchEdgeTimeoutScheduler on a new queue of `queues`.
        std::shared_ptr<EdgeTimeoutScheduling> timeoutScheduler;
        std::shared_ptr<platform::DispatchQueueFactory> queues;
        ReturnHotkey hotkey;
        JumpHotkey jumpHotkey;
        LockHotkey lockHotkey;
        EdgeCrossingEngine::Config config;
        bool peekEnabled = false;
    };

    static std::shared_ptr<EdgeCrossingDriver> make(Parts parts);
    // Cancels both deadlines and stops observing the topology.
    ~EdgeCrossingDriver();
    EdgeCrossingDriver(const EdgeCrossingDriver&) = delete;
    EdgeCrossingDriver& operator=(const EdgeCrossingDriver&) = delete;

    // ---- the tap hook ----
    CaptureVerdict handleTapEvent(const platform::InputEvent& event);
    // Installs the driver as the capture's pre-swallow hook, held weakly.
    void installOn(InputCapture& capture);

    // ---- locked operations ----
    // Runs f on the State under the lock, then the post-steps (pending seam, confirmation deadline,
    // pointer-lock notices); the notices are delivered after the lock is released.
    template <class F>
    auto withState(F&& f) -> std::invoke_result_t<F, State&> {
        using Result = std::invoke_result_t<F, State&>;
        std::vector<PointerLockNotice> notices;
        if constexpr (std::is_void_v<Result>) {
            {
                std::lock_guard lock(lock_);
                f(state_);
                notices = postSteps();
            }
            deliverPointerLockNotices(notices);
        } else {
            std::optional<Result> result;
            {
                std::lock_guard lock(lock_);
                result.emplace(f(state_));
                notices = postSteps();
            }
            deliverPointerLockNotices(notices);
            return std::move(*result);
        }
    }
    // The same for an operation that yields a plan; the caller applies it.
    template <class F>
    Plan planUnderLock(F&& f) {
        return withState([&](State& state) -> Plan { return f(state); });
    }
    // Carries out a plan; no lock held.
    void apply(const Plan& plan);
    void applyRebuildOutcome(const RebuildOutcome& outcome);
    // Sends each notice whose sequence is above the last one sent to its peer; drops the others.
    void deliverPointerLockNotices(const std::vector<PointerLockNotice>& notices);

    // ---- settings, lock, reset, jumps ----
    // Stores new settings; hides a shown peek and reserves changed hotkeys.
    void applySettings(ReturnHotkey hotkey, JumpHotkey jumpHotkey, LockHotkey lockHotkey,
                       const EdgeCrossingEngine::Config& config, bool peekEnabled);
    // Stores pointerCurve() for movements on a peer.
    void refreshPointerCurve();
    void setPointerLockedToScreen(bool locked);
    // Forgets the engine and the per-session state.
    void reset();
    bool jump(const std::string& target, std::optional<Point> entryLocal);
    void setOfflineWakeObserver(std::optional<OfflineWakeObserving> observer);

    // ---- deadlines ----
    void armConfirmationTimeout(std::optional<uint64_t> deadline);
    void confirmationTimeoutFired(uint64_t generation);
    void armSeamDeadline(uint64_t token);
    void cancelSeamDeadline(uint64_t token);
    // Clears the seam deadline when it belongs to the token and hands back its timer (none: another's).
    std::optional<std::shared_ptr<EdgeTimeoutCancelling>> takeSeamDeadline(uint64_t token);
    void seamDeadlineFired(uint64_t token);

    // ---- drag seams (called on the main queue by the drag owner) ----
    bool commitSeam(uint64_t token);
    bool rollbackSeam(uint64_t token);
    void notePeerTransferableDrag(const std::string& peer, uint64_t generation, bool isActive);
    std::optional<Point> localCursor(const std::string& onPeer);
    void noteTransferableDrag(uint64_t generation, DragActivityEvent event);
    // Leaves the edge gate at `edge` with its dwell served, so the next push there crosses at once.
    void armCross(Edge edge, Point at);

    // ---- read by tests and the owner ----
    std::optional<uint64_t> confirmationDeadline() const;
    std::optional<uint64_t> armedSeamToken() const;
    const std::string& selfMachineID() const { return selfMachineID_; }

    // ---- configuration helpers ----
    struct HotkeyBinding {
        uint16_t keycode = 0;
        uint64_t requiredFlags = 0;
        std::string display;
        bool operator==(const HotkeyBinding&) const = default;
    };
    // The binding of a recorded combo; none for a key outside the key table.
    static std::optional<HotkeyBinding> hotkeyBinding(const HotkeyCombo& combo);
    // The bindings used when a configured combo does not bind.
    static ReturnHotkey fallbackReturnHotkey();
    static JumpHotkey fallbackJumpHotkey();
    static LockHotkey fallbackLockHotkey();
    template <class Record>
    static Record record(const HotkeyBinding& binding) {
        return Record{binding.keycode, binding.requiredFlags, binding.display};
    }
    struct EdgeDistances {
        uint64_t returnDwellNanos = 0;
        double retreatDistance = 0;
        double returnDistance = 0;
        bool operator==(const EdgeDistances&) const = default;
    };
    // The gate's dwell for a push-through threshold in seconds (0 when friction is off).
    static uint64_t edgeGateDwellNanos(double threshold);
    static EdgeDistances edgeDistances(bool frictionEnabled, double threshold);
    // The direction of a movement: the dominant axis, right for (0, 0).
    static Edge direction(double dx, double dy);

private:
    explicit EdgeCrossingDriver(Parts& parts);

    std::vector<PointerLockNotice> postSteps();
    void localMotion(const platform::InputEvent& event);
    CaptureVerdict handleKeyDown(const platform::InputEvent& event);
    void postOverlay(std::function<void(EdgeOverlaySignaling&)> signal);
    void offerDragSeam(const DragSeamCandidate& candidate);
    void reserveHotkeys(const ReturnHotkey& r, const JumpHotkey& j, const LockHotkey& l);
    uint64_t now() const { return now_ ? now_() : 0; }

    struct ConfirmationTimeoutState {
        uint64_t generation = 0;
        std::optional<uint64_t> deadline;
        std::shared_ptr<EdgeTimeoutCancelling> token;
    };
    struct SeamDeadlineState {
        std::optional<uint64_t> token;
        std::shared_ptr<EdgeTimeoutCancelling> timer;
    };

    const std::string selfMachineID_;
    const std::shared_ptr<DisplayTopologyProviding> topology_;
    const std::function<void(const std::string&, const ControlInput&)> feed_;
    const std::function<void(const std::optional<std::string>&, std::optional<ExitReason>,
                             std::optional<Point>, uint64_t)>
        activeTarget_;
    const std::shared_ptr<EdgeOverlaySignaling> overlay_;
    const std::shared_ptr<DragEnvironment> dragEnv_;
    const std::shared_ptr<DragGestureTapGate> dragGestureGate_;
    const std::function<void(const DragSeamCandidate&)> onDragSeam_;
    const std::function<void()> onPanicHotkey_;
    const std::function<void()> onJumpHotkey_;
    const std::function<void(bool)> onPointerLockChanged_;
    const std::function<void(const std::string&)> onPeerDropped_;
    const std::function<void(const std::string&, const std::optional<ReturnGlowHint>&)> sendReturnGlow_;
    const std::function<void(const std::string&, bool)> sendPointerLockState_;
    const std::function<void(std::vector<platform::KeyCombo>)> reserveKeyCombos_;
    const std::function<uint64_t()> now_;
    const std::function<PointerAcceleration::Curve()> pointerCurve_;
    const std::shared_ptr<platform::DispatchQueue> mainQueue_;
    std::shared_ptr<EdgeTimeoutScheduling> timeoutScheduler_;

    std::mutex pointerLockNoticeGateLock_;  // held while a notice is sent, so none overtakes another
    std::map<std::string, uint64_t> pointerLockNoticeGate_;
    RemoteControlSinkCell<std::optional<TransferableDragSnapshot>> transferableDragBox_;
    RemoteControlSinkCell<std::optional<PeerTransferableDragSnapshot>> peerTransferableDragBox_;
    RemoteControlSinkCell<PointerAcceleration::Curve> curveBox_{PointerAcceleration::Curve::systemDefault()};
    mutable UnfairLock lock_;
    State state_;
    mutable UnfairLock timeoutLock_;
    ConfirmationTimeoutState timeoutBox_;
    mutable UnfairLock seamDeadlineLock_;
    SeamDeadlineState seamDeadlineBox_;
    RemoteControlSinkCell<bool> handlingTapEvent_;
    RemoteControlSinkCell<std::shared_ptr<const OfflineWakeObserving>> offlineWakeObserverBox_;
    std::mutex reserveLock_;  // keeps reservations in the order the hotkeys changed
};

}  // namespace ferrovel

// The app model's pointer sharing: the edge peek and the arrival cue, the edge-crossing driver with the
// closures through which it reaches the sessions and the sink, the capture's pre-swallow hook, the
// sink's driven-side callbacks, the jump switcher and coordinator, and the edge settings pushed into
// the running driver. Closures hold what they reach weakly; those that run off the main queue touch
// only the driver through its lock, the sink's cells and the session manager, and hop to the main
// queue for anything of the model's.
#include <algorithm>
#include <cmath>
#include <limits>

#include "FerrovelApp/EdgeOverlays/OverlayPanel.h"
#include "FerrovelApp/Model/DragStack.h"
#include "FerrovelApp/Model/MacNames.h"
#include "FerrovelApp/Model/PairingViewModelPointerSharing.h"
#include "FerrovelApp/Model/WakeWiring.h"
#include "FerrovelApp/PointerSharing/PointerTapHook.h"
#include "FerrovelApp/PointerSharing/RemoteControlSink.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelInput/Topology/DisplayTopology.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"

namespace ferrovel {

namespace {

Point cursorOf(const platform::EventSystem& events) {
    const platform::InputEventLocation location = events.cursorLocation();
    return Point{location.x, location.y};
}

// The display changed: the driver's router follows at once, or when control comes home.
void rebuildEdgeDriverRouting(EdgeCrossingDriver& driver) {
    // The argument is evaluated first, so the rebuild finishes inside `withState` and its outcome
    // is applied only after that call has returned.
    driver.applyRebuildOutcome(driver.withState(
        [](EdgeCrossingDriver::State& state) { return state.rebuild(std::nullopt, false); }));
}

}  // namespace

// Turns a screen coordinate into the 32-bit integer used in a return-glow message. Halves round
// away from zero, so 2.5 becomes 3 and -2.5 becomes -3. Infinities and NaN become 0, and finite
// values beyond the range stick at its nearest end, so 3e9 becomes 2147483647.
int32_t PairingViewModel::wireCoordinate(double value) {
    if (!std::isfinite(value))
        return 0;
    const double rounded = std::round(value);
    // The range checks must come before the cast, because converting a double that does not fit
    // into an integer is undefined behaviour. Both int32 limits are exact as doubles, so the
    // comparisons lose nothing.
    if (rounded >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (rounded <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(rounded);
}

// A stored combination that yields no binding shows the fallback lock hotkey's text instead.
std::string PairingViewModel::lockHotkeyDisplay(const platform::DefaultsStore& defaults) {
    const auto binding = EdgeCrossingDriver::hotkeyBinding(FerrovelSettings::lockHotkey(defaults));
    return binding ? binding->display : EdgeCrossingDriver::fallbackLockHotkey().display;
}

EdgeSettings PairingViewModel::readEdgeSettings() const {
    return EdgeSettings::read(*defaults_);
}

PointerAcceleration::Curve PairingViewModel::readPointerCurve() const {
    return EdgeSettings::pointerCurve(*defaults_);
}

// On the main queue the work has finished by the time this returns. From elsewhere it is handed on
// as a task, so the caller must not count on it having run, and the work must own whatever it
// captures.
void PairingViewModel::performOnMainActor(std::function<void()> work) {
    if (mainQueue_->isCurrent()) {
        work();
        return;
    }
    mainActorTask<>([work = std::move(work)](PairingViewModel&) { work(); })();
}

// Null until `keepEdgeDriver` has run. Between `buildEdgeDriver` and that call the driver sits in
// `wiredDriver`, where this accessor does not look. It is null again after `stopPointerSharing`.
std::shared_ptr<EdgeCrossingDriver> PairingViewModel::edgeDriver() const {
    return pointer_ ? pointer_->edgeDriver : nullptr;
}

// The pointer is borrowed from a `unique_ptr` that `stopPointerSharing` resets, so fetch it for
// each use and check it for null rather than keeping it.
JumpCoordinator* PairingViewModel::jumpCoordinator() const {
    return pointer_ ? pointer_->jumpCoordinator.get() : nullptr;
}

// Requires `buildPointerOverlays` to have run, since `pointer_` is dereferenced without a check.
// The reference points into the shared state and lives no longer than it does.
const std::set<std::string>& PairingViewModel::geometryOnlyPeerMachineIDs() const {
    return pointer_->geometryOnlyPeerMachineIDs;
}

// Creates the shared `pointer_` state, so it has to run before the other build steps here, which
// dereference it. The order is this, then `buildEdgeDriver`, `installPointerSinkCallbacks`,
// `keepEdgeDriver` and `buildJumpCoordinator`.
void PairingViewModel::buildPointerOverlays(const platform::Environment& environment) {
    pointer_ = std::make_shared<PointerSharing>();
    PointerSharing& pointer = *pointer_;
    pointer.clock = environment.clock;
    pointer.screens =
        options_.overlayScreens ? options_.overlayScreens : std::make_shared<const FixedOverlayScreens>();
    // May be null. The glow and ripple panels then get an empty `OverlayPanelMaker` in place of a
    // Qt Quick one.
    QQmlEngine* engine = options_.viewEngine;
    pointer.overlayController = EdgeOverlayController::make(
        {mainQueue_, pointer.screens,
         engine ? QuickOverlayPanel::maker(*engine, "EdgePeekGlowView") : OverlayPanelMaker()});
    // Each owner has its own notch notices, so its notices replace only its own.
    if (options_.makeNotchHUD)
        pointerLockHUD_ = options_.makeNotchHUD();
    ArrivalCue::Parts cue;
    cue.mainQueue = mainQueue_;
    cue.hud = options_.makeNotchHUD ? options_.makeNotchHUD() : nullptr;
    cue.defaults = defaults_;
    cue.screens = pointer.screens;
    cue.cursor = [events = environment.events] { return cursorOf(*events); };
    cue.reduceMotion = options_.reduceMotion ? options_.reduceMotion : [] { return false; };
    cue.makePanel = engine ? QuickOverlayPanel::maker(*engine, "ArrivalRippleView") : OverlayPanelMaker();
    cue.isUnitTestHost = options_.isUnitTestHost;
    pointer.arrivalCue = ArrivalCue::make(std::move(cue));
}

// Builds the driver and leaves it in `wiredDriver`; `edgeDriver()` shows it only after
// `keepEdgeDriver`. The model and the sink must already be owned by a `shared_ptr`, because
// `weak_from_this` on an unowned object gives an empty pointer and the closures built on it would
// silently do nothing.
void PairingViewModel::buildEdgeDriver(const platform::Environment& environment, RemoteControlSink& sink,
                                       const std::shared_ptr<PeerSessionManager>& manager) {
    PointerSharing& pointer = *pointer_;
    pointer.overlayBridge = std::make_shared<EdgeOverlayBridge>(pointer.overlayController, mainQueue_);
    const EdgeSettings settings = readEdgeSettings();
    // The drag stack's coordinator; installed once the driver is kept, when native drag handoff is on.
    buildDragStack(environment, sink, manager);
    // Taken after `buildDragStack`, because a weak pointer copied from `dragStack_` before it is
    // set would stay empty. `dragStack_` may still be null here, and the drag closures below are
    // then not installed.
    const std::weak_ptr<DragStack> weakDragStack = dragStack_;

    const std::weak_ptr<PairingViewModel> model = weak_from_this();
    const std::weak_ptr<PeerSessionManager> weakManager = manager;
    const std::weak_ptr<RemoteControlSink> weakSink = sink.weak_from_this();
    // Held strongly, so the curve can still be read from a closure that outlives the model.
    const std::shared_ptr<const platform::DefaultsStore> defaults = defaults_;

    EdgeCrossingDriver::Parts parts;
    parts.selfMachineID = machineID_;
    parts.topology = CGDisplayTopology::make(MachineID(machineID_), *environment.queues, environment.events);
    // On the tap thread or the main queue. A crossing's wake intent is noted in a main-queue task.
    const auto crossIntent = mainActorTask<std::string>(
        [](PairingViewModel& model, const std::string& peer) { model.noteEdgeCrossWakeIntent(peer); });
    // The wake intent is handed off before the input goes to the session manager, and does not
    // depend on the manager still being there.
    parts.feed = [weakManager, crossIntent](const std::string& peer, const ControlInput& input) {
        if (std::holds_alternative<ControlInput::EdgeCross>(input.value))
            crossIntent(peer);
        if (const auto owner = weakManager.lock())
            owner->edge(peer, input);
    };
    parts.activeTarget = [weakSink](const std::optional<std::string>& target,
                                    std::optional<ExitReason> reason, std::optional<Point> seam,
                                    uint64_t generation) {
        if (const auto target_ = weakSink.lock())
            target_->setActiveTarget(target, reason, seam, generation);
    };
    parts.overlay = pointer.overlayBridge;
    parts.dragEnv = std::make_shared<SystemDragEnvironment>(environment.events, environment.dragSelection,
                                                             options_.isUnitTestHost);
    // The same gate goes to the pre-swallow hook below, so the driver and the hook see one drag
    // state.
    parts.dragGestureGate = dragTapGate_;
    // A drag reached a seam, on the tap thread: the installed owner takes it on the main queue.
    if (dragStack_)
        parts.onDragSeam = [weakDragStack, main = mainQueue_](const EdgeCrossingDriver::DragSeamCandidate& candidate) {
            // The candidate is copied into the task because the reference is only good for the
            // duration of the call on the tap thread. The stack is locked again on the main queue,
            // since it may have gone in the meantime.
            main->async([weakDragStack, candidate] {
                if (const auto stack = weakDragStack.lock())
                    stack->offerSeam(candidate);
            });
        };
    // The Return hotkey, on the tap thread: every held input is released on every peer, then input
    // and cursor come home whatever the engine believes.
    parts.onPanicHotkey = [weakManager, weakSink] {
        if (const auto owner = weakManager.lock())
            owner->panicReleaseAll();
        if (const auto target = weakSink.lock())
            target->forceRecoupleHome();
    };
    parts.onJumpHotkey = mainActorTask<>([](PairingViewModel& self) { self.jumpHotkeyPressed(); });
    // The reported flag is ignored; the task only prompts `syncLocalPointerLock` to run on the
    // main queue.
    parts.onPointerLockChanged =
        mainActorTask<bool>([](PairingViewModel& self, bool) { self.syncLocalPointerLock(); });
    parts.onPeerDropped = [weakManager](const std::string& peer) {
        if (const auto owner = weakManager.lock())
            owner->panicReleaseForPeer(peer);
    };
    parts.sendReturnGlow = [weakManager](const std::string& peer,
                                         const std::optional<EdgeCrossingDriver::ReturnGlowHint>& hint) {
        const auto owner = weakManager.lock();
        if (!owner)
            return;
        // No hint means the glow is to go out: the message is sent as inactive with its edge and
        // point zeroed. With a hint, a seam at (1439.6, 300.2) goes out as (1440, 300).
        if (!hint) {
            owner->sendReturnGlow(peer, false, 0, 0, 0);
            return;
        }
        owner->sendReturnGlow(peer, true, static_cast<uint8_t>(hint->edge), wireCoordinate(hint->seam.x),
                              wireCoordinate(hint->seam.y));
    };
    parts.sendPointerLockState = [weakManager](const std::string& peer, bool locked) {
        if (const auto owner = weakManager.lock())
            owner->sendPointerLockState(peer, locked);
    };
    parts.reserveKeyCombos = [events = environment.events](std::vector<platform::KeyCombo> combos) {
        events->reserveKeyCombos(std::move(combos));
    };
    parts.now = [clock = environment.clock] { return clock->uptimeNanos(); };
    // Reads the store at every call instead of capturing a curve, so a later call returns the
    // value current at that time.
    parts.pointerCurve = [defaults] { return EdgeSettings::pointerCurve(*defaults); };
    parts.mainQueue = mainQueue_;
    // No scheduler given: the driver's deadlines run on a serial queue of their own.
    parts.queues = environment.queues;
    parts.hotkey = settings.hotkey;
    parts.jumpHotkey = settings.jumpHotkey;
    parts.lockHotkey = settings.lockHotkey;
    parts.config = settings.config;
    parts.peekEnabled = settings.peek;
    // Kept aside because `parts` is moved into the driver on the next line and the observer can
    // only be attached once the driver exists.
    const std::shared_ptr<DisplayTopologyProviding> topology = parts.topology;
    const std::shared_ptr<EdgeCrossingDriver> driver = EdgeCrossingDriver::make(std::move(parts));
    // The driver is captured weakly: it was given this topology, so a strong reference in the
    // topology's observer could keep the two alive through each other. The new layout passed in is
    // ignored, as the rebuild works from the driver's own state.
    topology->observe([weakDriver = std::weak_ptr<EdgeCrossingDriver>(driver)](const Machine&) {
        if (const auto target = weakDriver.lock())
            rebuildEdgeDriverRouting(*target);
    });
    // Records what the driver was built with, so that `applyEdgeSettings` does nothing until a
    // setting really differs from it.
    pointer.lastAppliedEdgeConfig = settings;

    // The pre-swallow hook, once the driver exists. Escape during a drag this Mac shows or drives is
    // the drag's: the installed owner hears it on the main queue (with no stack the key is still
    // swallowed).
    std::function<void()> onDragEscape;
    // Without a drag stack `onDragEscape` stays an empty function, and the hook is given that.
    if (dragStack_)
        onDragEscape = [weakDragStack, main = mainQueue_] {
            main->async([weakDragStack] {
                if (const auto stack = weakDragStack.lock())
                    stack->escape();
            });
        };
    if (sink.capture())
        sink.capture()->setPreSwallowHook(makePointerTapHook(dragTapGate_, std::move(onDragEscape), driver));
    // Parked here so that `installPointerSinkCallbacks` can reach the driver before
    // `keepEdgeDriver` publishes it.
    pointer.wiredDriver = driver;
}

// Must run after `buildEdgeDriver` and before `keepEdgeDriver`. The weak driver is taken from
// `wiredDriver`, which `keepEdgeDriver` moves from and so leaves null; installed later, the
// callbacks that use the driver would find none.
void PairingViewModel::installPointerSinkCallbacks(RemoteControlSink& sink) {
    const std::weak_ptr<RemoteControlSink> weakSink = sink.weak_from_this();
    const std::weak_ptr<EdgeCrossingDriver> weakDriver = pointer_->wiredDriver;
    const std::string self = machineID_;
    const std::shared_ptr<platform::Clock> clock = pointer_->clock;

    // A controlling Mac's session reports what its control did; the driver's engine follows.
    sink.setOnEffectObserver([weakDriver, clock](const ControlEffect& effect, const std::string& peer) {
        const auto driver = weakDriver.lock();
        if (!driver)
            return;
        const uint64_t now = clock->uptimeNanos();
        // The plan is worked out completely under the driver's lock and carried out afterwards by
        // `apply`. Do not merge the two steps, as carrying it out reaches beyond the state that
        // the lock guards.
        driver->apply(driver->planUnderLock(
            [&](EdgeCrossingDriver::State& state) { return state.effect(effect, MachineID(peer), now); }));
    });
    // Where to resume control held on a peer: the cursor there, in that Mac's own coordinates.
    sink.setOnHeldControlResumeEntry([weakDriver, self](const std::string& peer) -> std::optional<Point> {
        const auto driver = weakDriver.lock();
        if (!driver)
            return std::nullopt;
        return driver->withState([&](EdgeCrossingDriver::State& state) -> std::optional<Point> {
            if (!state.engine)
                return std::nullopt;
            // A point is given only while the router's active machine is exactly the peer asked
            // about. With no engine, with control at home or with control on another peer, the
            // answer is empty. The check and the conversion share one `withState` call, so the
            // cursor and the active machine belong together.
            const EdgeRouter& router = state.engine->router();
            if (router.active().raw == self || router.active().raw != peer)
                return std::nullopt;
            return router.localPoint(router.cursor(), router.active());
        });
    });
    // The Mac this one drove left its control: the engine hears it, and input comes home when it was
    // that Mac's, or when no engine is left to bring it home.
    sink.setOnControllerExit([weakDriver, weakSink, weakDragStack = std::weak_ptr<DragStack>(dragStack_),
                              main = mainQueue_](ExitReason reason, const std::string& peer) {
        const auto driver = weakDriver.lock();
        // Stays false when the driver is gone, in which case only a match with the active peer
        // brings input home below.
        bool engineless = false;
        if (driver) {
            driver->apply(driver->planUnderLock([&](EdgeCrossingDriver::State& state) {
                return state.externalExit(reason, MachineID(peer));
            }));
            // Read after the exit has been applied, so it reflects the state which that exit left
            // behind.
            engineless = driver->withState([](EdgeCrossingDriver::State& state) { return !state.engine; });
        }
        // A live drag gesture hears that control was lost, on the main queue.
        if (!weakDragStack.expired())
            main->async([weakDragStack, peer] {
                if (const auto target = weakDragStack.lock())
                    target->controlLost(MachineID(peer));
            });
        const auto target = weakSink.lock();
        if (!target)
            return;
        // If peer A leaves while the sink's active peer is B, input stays with B as long as the
        // driver has an engine. If A is the active peer, or the driver has no engine, input is
        // brought home.
        if (target->activePeer() == peer || (driver && engineless))
            target->forceRecoupleHome();
    });
    sink.setOnReturnGlow(mainActorTask<bool, uint8_t, Point, std::string>(
        [](PairingViewModel& model, bool active, uint8_t edge, Point point, const std::string&) {
            EdgeOverlayController& overlay = *model.pointer_->overlayController;
            if (active) {
                // The edge arrives as a plain byte, so it is checked before the cast: 0 to 3 are
                // taken as they are, and anything else, such as 7, is shown on the left edge.
                overlay.showPeek(edge <= 3 ? static_cast<OverlayEdge>(edge) : OverlayEdge::left, true, point);
                return;
            }
            overlay.cancelPeekDismiss();
            overlay.hidePeek(EdgeOverlayBridge::hideFadeSeconds);
        }));
    // The display text comes from the controlling Mac, which sends its own jump hotkey from
    // `jumpHotkeyPressed`. The sender is passed as the switcher's origin, so the coordinator knows
    // whom the switcher was opened for.
    sink.setOnRemoteJumpSwitcherToggle(mainActorTask<std::string, std::string>(
        [](PairingViewModel& model, const std::string& display, const std::string& from) {
            if (JumpCoordinator* jumps = model.jumpCoordinator())
                jumps->toggleSwitcher(JumpCoordinator::SwitcherOrigin::controller(from), display);
        }));
    // The other end of `forwardJumpSelection`: the choice made on the driven Mac arrives here, and
    // this Mac makes the jump.
    sink.setOnJumpSwitcherSelection(mainActorTask<std::string, std::string>(
        [](PairingViewModel& model, const std::string& target, const std::string&) {
            if (JumpCoordinator* jumps = model.jumpCoordinator())
                jumps->jump(target);
        }));
    // A Mac that is not paired is named by its machine ID.
    sink.setOnControlArrived(
        mainActorTask<std::string, Point>([](PairingViewModel& model, const std::string& peer, Point at) {
            std::string name = peer;
            for (const PinnedPeer& pinned : model.published_.pairedPeers)
                if (pinned.machineID == peer)
                    name = model.macName(pinned.machineID, pinned.deviceName);
            model.pointer_->arrivalCue->show(name, at);
        }));
    // The ripple setting is read at each return, so a change counts from the next return on. The
    // point is not used.
    sink.setOnControlReturnedHome(mainActorTask<Point>([](PairingViewModel& model, Point) {
        if (!model.options_.isUnitTestHost && FerrovelSettings::arrivalRippleEnabled(*model.defaults_))
            model.pointer_->arrivalCue->showRipple();
    }));
}

// Moves the driver out of `wiredDriver`, leaving that null, and puts it in the box as well.
// `buildJumpCoordinator` must come afterwards, because it takes its weak driver from `edgeDriver`.
void PairingViewModel::keepEdgeDriver() {
    pointer_->edgeDriver = std::move(pointer_->wiredDriver);
    pointer_->edgeDriverBox.set(pointer_->edgeDriver);
}

// Run after `keepEdgeDriver`; before it, `edgeDriver` is still null and every jump request would
// answer false. The coordinator is given closures rather than the model itself, and they hold the
// model, sink, driver and manager weakly.
void PairingViewModel::buildJumpCoordinator(const platform::Environment& environment,
                                            const std::shared_ptr<RemoteControlSink>& sink,
                                            const std::shared_ptr<PeerSessionManager>& manager) {
    PointerSharing& pointer = *pointer_;
    const std::weak_ptr<RemoteControlSink> weakSink = sink;
    const std::weak_ptr<PeerSessionManager> weakManager = manager;
    const std::weak_ptr<EdgeCrossingDriver> weakDriver = pointer.edgeDriver;
    const std::weak_ptr<PairingViewModel> weak = weak_from_this();
    const std::shared_ptr<const platform::DefaultsStore> defaults = defaults_;

    pointer.switcher = std::make_shared<JumpSwitcherPanelController>(
        options_.viewEngine,
        [events = environment.events]() -> std::optional<QPoint> {
            const Point at = cursorOf(*events);
            // Rounds to the nearest whole point instead of cutting off, so (99.6, 20.4) becomes
            // (100, 20).
            return QPoint(static_cast<int>(std::lround(at.x)), static_cast<int>(std::lround(at.y)));
        },
        JumpCoordinator::liveJumpHotkeyDisplay(*defaults_));
    pointer.switcher->watchDesktopPresses(environment.events);
    pointer.switcher->onOpenChange = [weakSink](bool open) {
        if (const auto target = weakSink.lock())
            target->setJumpSwitcherOpen(open);
    };

    // Each closure that reads the model answers its neutral value once the model is gone.
    const auto withModel = [weak](auto answer, auto fallback) {
        // The locked pointer keeps the model alive until the answer has been returned. `fallback`
        // takes the same arguments without the model, and its result must share a common type with
        // the answer's, because both are branches of one conditional expression.
        return [weak, answer, fallback](auto&&... args) {
            const auto model = weak.lock();
            return model ? answer(*model, args...) : fallback(args...);
        };
    };
    JumpCoordinator::Dependencies deps;
    // The machine ID and the device name are copied now, so a later change to either member does
    // not reach the coordinator.
    deps.selfMachineID = [self = machineID_] { return self; };
    deps.selfDisplayName = [name = deviceName_] { return name; };
    deps.pairedPeers = withModel([](PairingViewModel& model) { return model.published_.pairedPeers; },
                                 [] { return std::vector<PinnedPeer>{}; });
    deps.displayName =
        withModel([](PairingViewModel& model,
                     const PinnedPeer& peer) { return model.macName(peer.machineID, peer.deviceName); },
                  [](const PinnedPeer& peer) { return peer.machineID; });
    deps.isConnected =
        withModel([](PairingViewModel& model, const std::string& id) { return model.isInputReady(id); },
                  [](const std::string&) { return false; });
    deps.isOnline = withModel(
        [](PairingViewModel& model, const std::string& id) { return model.discoveredPeer(id).has_value(); },
        [](const std::string&) { return false; });
    deps.isInputSharingPaused = withModel(
        [](PairingViewModel& model) { return model.published_.inputSharingPaused; }, [] { return false; });
    deps.composedPlacement =
        withModel([](PairingViewModel& model) { return model.composeLiveMeshPlacement(); },
                  [] { return std::optional<LayoutPlacement>(); });
    deps.reconfigureMesh = [weak] {
        if (const auto model = weak.lock())
            model->reconcileMeshEdges();
    };
    // False covers both a driver that is gone and a jump that the driver turned down.
    deps.requestJump = [weakDriver](const std::string& id) {
        const auto driver = weakDriver.lock();
        return driver && driver->jump(id, std::nullopt);
    };
    // A jump's wake is the user's own; the policy hears nothing of it.
    deps.wake = [weak](const PinnedPeer& peer) -> std::optional<WakeAttemptToken> {
        // An empty token means that no wake was asked for, either because the model is gone or
        // because it has no wake wiring.
        const auto model = weak.lock();
        if (!model || !model->wake_)
            return std::nullopt;
        return model->wake_->coordinator()->wake(peer, WakeReason::manual);
    };
    deps.isWakeCoolingDown = [weak](const std::string& peer) {
        const auto model = weak.lock();
        return model && model->wake_ && model->wake_->coordinator()->isCoolingDown(peer);
    };
    deps.hasWakeEndpoint = [weakManager](const PinnedPeer& peer) {
        const auto owner = weakManager.lock();
        return owner && owner->wakeEndpoints(peer).has_value();
    };
    deps.connect = [weak](const std::string& id) {
        if (const auto model = weak.lock())
            model->connect(id);
    };
    deps.schedule = JumpCoordinator::scheduleOn(mainQueue_);
    deps.queues = environment.queues;
    deps.jumpHotkeyDisplay = [defaults] { return JumpCoordinator::liveJumpHotkeyDisplay(*defaults); };
    deps.forceSwitcher = [] { return false; };
    deps.isBeingControlled = [weakSink] {
        const auto target = weakSink.lock();
        return target && target->beingControlled().has_value();
    };
    // Needs both the sink, which knows who is in control, and the manager, which carries out the
    // reclaim. When nobody controls this Mac, nothing is sent.
    deps.releaseControlFromPeer = [weakSink, weakManager] {
        const auto target = weakSink.lock();
        const auto owner = weakManager.lock();
        if (!target || !owner)
            return;
        if (const std::optional<std::string> controller = target->beingControlled())
            owner->localInputReclaim(*controller);
    };
    // The argument order flips here: the coordinator passes the target first, while the manager
    // takes the controller it sends to first. Both are strings, so the compiler would not catch a
    // swap.
    deps.forwardJumpSelection = [weakManager](const std::string& target, const std::string& controller) {
        const auto owner = weakManager.lock();
        return owner && owner->sendJumpSwitcherSelection(controller, target);
    };
    deps.onStateChange = [weak](const JumpCoordinator::State& state) {
        if (const auto model = weak.lock())
            model->setJumpFailureMessage(state.failureMessage());
    };
    // Assigned last, so `jumpCoordinator()` answers null until the dependencies and the switcher
    // are complete. The switcher is shared with `pointer`, which hides it when sharing stops.
    pointer.jumpCoordinator = std::make_unique<JumpCoordinator>(std::move(deps), pointer.switcher);
}

// Does nothing while sharing is paused. Otherwise the toggle is offered to the driven peer first;
// if there is no such peer, or the send reports false, the switcher opens on this Mac instead.
void PairingViewModel::jumpHotkeyPressed() {
    if (published_.inputSharingPaused)
        return;
    JumpCoordinator* jumps = jumpCoordinator();
    const std::string display = jumps ? JumpCoordinator::liveJumpHotkeyDisplay(*defaults_)
                                      : EdgeCrossingDriver::fallbackJumpHotkey().display;
    // While this Mac drives a peer, the switcher opens there when the peer takes the toggle.
    if (const std::optional<std::string> driven = sinkActivePeer())
        if (sessionManager_ && sessionManager_->sendJumpSwitcherToggle(*driven, display))
            return;
    if (jumps)
        jumps->toggleSwitcher(JumpCoordinator::SwitcherOrigin::local());
}

// Any key's change in the store leads to a main-queue `applyEdgeSettings`, whose comparison with
// the last applied settings filters out unrelated keys. `stopPointerSharing` cancels the observer.
void PairingViewModel::observeEdgeSettings() {
    const auto changed = mainActorTask<>([](PairingViewModel& model) { model.applyEdgeSettings(); });
    pointer_->settingsObserver = defaults_->observeAll([changed](const std::string&) { changed(); });
}

// The key code and the required flags are compared together as one combination. A combination
// without a binding, or a model without an event system, answers false.
bool PairingViewModel::hotkeyHeldElsewhere(const HotkeyCombo& combo) const {
    const auto binding = EdgeCrossingDriver::hotkeyBinding(combo);
    if (!binding || !events_)
        return false;
    const auto held = events_->keyCombosHeldElsewhere();
    return std::find(held.begin(), held.end(), platform::KeyCombo{binding->keycode, binding->requiredFlags}) !=
           held.end();
}

void PairingViewModel::applyEdgeSettings() {
    const EdgeSettings settings = readEdgeSettings();
    // Done before the equality check below, so the published text is brought up to date even when
    // the driver has nothing new to apply.
    if (published_.pointerLockHotkeyDisplay != settings.lockHotkey.display)
        setPointerLockHotkeyDisplay(settings.lockHotkey.display);
    PointerSharing& pointer = *pointer_;
    if (pointer.lastAppliedEdgeConfig == settings)
        return;
    pointer.lastAppliedEdgeConfig = settings;
    // Live drag gestures end with the settings they started under.
    if (dragStack_)
        dragStack_->dropLiveGestures();
    // Also covers a change task that was still queued when `stopPointerSharing` dropped the
    // driver.
    if (!pointer.edgeDriver)
        return;
    // A step of its own because the call below is not given the curve.
    pointer.edgeDriver->refreshPointerCurve();
    // A peek that was showing fades out; changed hotkeys are reserved anew.
    pointer.edgeDriver->applySettings(settings.hotkey, settings.jumpHotkey, settings.lockHotkey,
                                      settings.config, settings.peek);
}

// A pause only resets the driver and cancels the coordinator's flow; both objects stay in place,
// unlike in `stopPointerSharing`. Requires `pointer_` to be set.
void PairingViewModel::stopSharingForPause() {
    PointerSharing& pointer = *pointer_;
    pointer.configuredMeshSignature.reset();
    if (pointer.edgeDriver)
        pointer.edgeDriver->reset();
    if (pointer.jumpCoordinator)
        pointer.jumpCoordinator->cancel();
}

// Takes the wiring down from the outside in: settings changes, then the hook and the sink
// callbacks that reach the driver, then the coordinator and switcher, and the driver last.
// `pointer_` itself is kept, so the sink callbacks that remain installed can still reach the
// overlay controller and the arrival cue, and find a null jump coordinator.
void PairingViewModel::stopPointerSharing() {
    if (!pointer_)
        return;
    PointerSharing& pointer = *pointer_;
    pointer.settingsObserver.cancel();
    if (remoteSink_) {
        if (remoteSink_->capture())
            remoteSink_->capture()->setPreSwallowHook(nullptr);
        remoteSink_->setOnEffectObserver(nullptr);
        remoteSink_->setOnControllerExit(nullptr);
        remoteSink_->setOnHeldControlResumeEntry(nullptr);
    }
    // The coordinator's flow and the switcher go before the driver they jump through.
    pointer.jumpCoordinator.reset();
    if (pointer.switcher)
        pointer.switcher->hide();
    pointer.switcher.reset();
    // Emptied before the driver is let go, because the box holds its own link to it. A closure
    // that has already locked its weak pointer keeps the driver alive until that call ends; later
    // ones find nothing.
    pointer.edgeDriverBox.set(nullptr);
    // Its deadlines are cancelled and its topology stops with it.
    pointer.edgeDriver.reset();
}

}  // namespace ferrovel

// An edge-crossing driver in virtual time over an in-memory topology, with everything it hands out
// recorded: feeds, target changes, overlay signals (as the main queue runs them), glows, notices,
// hotkey callbacks and drag seams.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FerrovelApp/PointerSharing/EdgeCrossingDriver.h"
#include "FerrovelApp/tests/TraceCapture.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelNet/tests/EdgeCrossingTestRig.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel::drivertest {

using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;
using Driver = EdgeCrossingDriver;

using ferrovel::nanoseconds::ms;
// Wires a driver to inputs that a test controls and to callbacks that record what comes out.
// Events enter through tap, session effects through effect and time through advance, while the
// callbacks append to lists that take reads and empties. One mutex guards those lists, because a
// driver on live queues may call back from several threads. The arrangement must be installed with
// arrange before a crossing can happen. The second constructor keeps the recording but replaces
// the virtual clock and queues with those of another factory.
inline const MachineID self{"aaaa-self"};
inline const MachineID peerA{"bbbb-a"};
inline const MachineID peerB{"cccc-b"};

// This Mac 1440x900 at the origin, A's 1920x1080 to its right, B's 1440x900 to the right of A.
inline Machine selfMachine(double width = 1440, double height = 900) {
    return Machine{self, {Display{DisplayID(1), Rect{0, 0, width, height}, 2.0}}};
}
inline LayoutPlacement placement(bool withB = true) {
    LayoutPlacement p;
    p.machines[self] = selfMachine();
    p.machines[peerA] = Machine{peerA, {Display{DisplayID(1), Rect{0, 0, 1920, 1080}, 2.0}}};
    p.offsets[peerA] = Point{1440, 0};
    if (withB) {
        p.machines[peerB] = Machine{peerB, {Display{DisplayID(1), Rect{0, 0, 1440, 900}, 2.0}}};
        // B starts where A ends: 1440 + 1920 = 3360. This Mac gets no offset entry, here or
        // without B.
        p.offsets[peerB] = Point{3360, 0};
    }
    return p;
}

// The driver's defaults, as the engine's tests use them.
inline EdgeCrossingEngine::Config config() { return edgetest::defaults(); }

// Position and delta are independent, so a push against an edge is a fixed position with a nonzero
// delta. Deltas are cut to whole numbers toward zero: 2.7 becomes 2 and -0.5 becomes 0, which is
// no push at all.
inline InputEvent move(Point at, double dx, double dy, InputEventType type = InputEventType::mouseMoved) {
    InputEvent e(type);
    e.setLocation({at.x, at.y});
    e.setIntegerField(InputEventField::mouseDeltaX, static_cast<int64_t>(dx));
    e.setIntegerField(InputEventField::mouseDeltaY, static_cast<int64_t>(dy));
    return e;
}
inline InputEvent keyDown(uint16_t keycode, uint64_t flags, bool autorepeat = false) {
    InputEvent e(InputEventType::keyDown);
    e.setIntegerField(InputEventField::keyboardKeycode, keycode);
    e.setIntegerField(InputEventField::keyboardAutorepeat, autorepeat ? 1 : 0);
    e.setFlags(flags);
    return e;
}

// The driver's hotkeys in these tests: Return fn-\, Jump fn-J, Lock fn-L.
inline constexpr uint64_t fn = platform::InputEventFlags::secondaryFn;
inline constexpr uint16_t returnKey = 42, jumpKey = 38, lockKey = 37;

// Turns each overlay call into a short text that a test can compare, such as "show right 1439,450"
// or "hide". Coordinates lose their fraction. The mutex lets the queue running the signals and the
// thread taking them differ.
class RecordingOverlay final : public EdgeOverlaySignaling {
public:
    void showPeek(OverlayEdge edge, Point at) override {
        std::lock_guard lock(mutex_);
        // Indexed by the value of OverlayEdge, so the names must stay in the order of that enum
        // and cover all of its values.
        static const char* names[] = {"left", "right", "top", "bottom"};
        signals_.push_back(std::string("show ") + names[static_cast<int>(edge)] + " " +
                           std::to_string(static_cast<int>(at.x)) + "," +
                           std::to_string(static_cast<int>(at.y)));
    }
    void hidePeek() override {
        std::lock_guard lock(mutex_);
        signals_.push_back("hide");
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(signals_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> signals_;
};

// A drag environment whose button the test presses and lets go while the driver runs.
class SwitchableDragEnvironment final : public DragEnvironment {
public:
    bool primaryButtonHeld() const override { return held.load(); }
    // Reports no files, so a drag seen through this environment never carries any file URLs.
    std::vector<std::string> dragFileURLs() const override { return {}; }
    // Leaves held as it is; a test that wants the button up has to set that itself.
    void cancelLocalDrag() override {}
    std::atomic<bool> held{false};
};

// Counts what the driver schedules, on the edge timeout queue of the factory.
class CountingScheduler final : public EdgeTimeoutScheduling {
public:
    // Uses the label of the real timeout scheduler and forwards to one, so deadlines still run on
    // the given factory's queue and can be cancelled as usual.
    explicit CountingScheduler(platform::DispatchQueueFactory& queues)
        : inner_(queues.makeQueue(DispatchEdgeTimeoutScheduler::queueLabel)) {}
    std::shared_ptr<EdgeTimeoutCancelling> schedule(uint64_t afterNanos,
                                                    std::function<void()> action) override {
        // Counts requests, not firings: a deadline that is cancelled later stays in the count.
        ++count;
        return inner_.schedule(afterNanos, std::move(action));
    }
    std::atomic<int> count{0};

private:
    DispatchEdgeTimeoutScheduler inner_;
};

struct Glow {
    std::string peer;
    // Empty when the driver asks the peer to take the glow away.
    std::optional<Driver::ReturnGlowHint> hint;
    bool operator==(const Glow&) const = default;
};
struct Notice {
    std::string peer;
    bool locked = false;
    bool operator==(const Notice&) const = default;
};

struct DriverRig {
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>(10'000 * ms);
    std::shared_ptr<MockDisplayTopology> topology = std::make_shared<MockDisplayTopology>(selfMachine());
    std::shared_ptr<RecordingOverlay> overlay = std::make_shared<RecordingOverlay>();
    std::shared_ptr<SwitchableDragEnvironment> dragEnv = std::make_shared<SwitchableDragEnvironment>();
    std::shared_ptr<DragGestureTapGate> gate = std::make_shared<DragGestureTapGate>();
    // Built from *queues, so queues must stay declared above it; members are initialised in the
    // order of their declaration.
    std::shared_ptr<CountingScheduler> scheduler = std::make_shared<CountingScheduler>(*queues);

    std::mutex mutex;  // the callbacks may run on any thread
    std::vector<std::pair<std::string, ControlInput>> feeds;
    std::vector<Driver::ActiveTargetChange> targets;
    std::vector<Glow> glows;
    std::vector<Notice> notices;
    std::vector<bool> lockChanges;
    std::vector<std::string> dropped;
    std::vector<Driver::DragSeamCandidate> seams;
    std::vector<std::vector<platform::KeyCombo>> reservations;
    int panics = 0, jumps = 0;
    std::function<void(const std::string&, const ControlInput&)> onFeed;  // runs after recording
    bool takesDragSeams = true;

    // Declared after everything the callbacks write to. Members are destroyed in reverse order, so
    // the rig lets go of the driver while its lists and mutex still exist.
    std::shared_ptr<Driver> driver;

    explicit DriverRig(bool peekEnabled = true, EdgeCrossingEngine::Config engineConfig = config(),
                       bool takeDragSeams = true) {
        // Must be set before parts runs, which reads it to decide whether to install the seam
        // callback.
        takesDragSeams = takeDragSeams;
        driver = Driver::make(parts(peekEnabled, engineConfig));
    }
    // Over other queues (live ones), with `main` standing in for the main queue.
    DriverRig(std::shared_ptr<platform::DispatchQueueFactory> factory,
              std::shared_ptr<platform::DispatchQueue> main, EdgeCrossingEngine::Config engineConfig) {
        // Starts from the usual parts, then replaces the clock, the queues and the scheduler. The
        // rig's virtual queues still exist but no longer carry the driver's work, so advance does
        // not fire its deadlines, and the counting scheduler stays at 0.
        Driver::Parts p = parts(true, engineConfig);
        auto clock = factory->clock();
        p.now = [clock] { return clock->uptimeNanos(); };
        p.mainQueue = std::move(main);
        p.timeoutScheduler = nullptr;  // the driver's own, on the factory's queue
        // Moved last, since the clock above is fetched from the factory.
        p.queues = std::move(factory);
        driver = Driver::make(std::move(p));
    }

    // The callbacks capture this, so the rig must outlive any call the driver can still make. The
    // mutex member also keeps the rig from being copied or moved away from under them.
    Driver::Parts parts(bool peekEnabled, EdgeCrossingEngine::Config engineConfig) {
        Driver::Parts p;
        p.selfMachineID = self.raw;
        p.topology = topology;
        p.feed = [this](const std::string& peer, const ControlInput& input) {
            {
                std::lock_guard lock(mutex);
                feeds.emplace_back(peer, input);
            }
            // Called after the lock is released. The mutex is not recursive, so a handler that
            // used take, or caused another callback, would deadlock if it ran inside the block
            // above. The handler itself is read without the lock, so set it before threads start.
            if (onFeed)
                onFeed(peer, input);
        };
        p.activeTarget = [this](const std::optional<std::string>& target, std::optional<ExitReason> reason,
                                std::optional<Point> seam, uint64_t generation) {
            std::lock_guard lock(mutex);
            targets.push_back({target, reason, seam, generation});
        };
        p.overlay = overlay;
        p.dragEnv = dragEnv;
        p.dragGestureGate = gate;
        // Otherwise the callback stays unset and the driver has nobody to offer a drag seam to.
        if (takesDragSeams)
            p.onDragSeam = [this](const Driver::DragSeamCandidate& c) {
                std::lock_guard lock(mutex);
                seams.push_back(c);
            };
        // This is the Return hotkey's callback; it counts presses of returnKey with fn, whether or
        // not there was a peer to return from.
        p.onPanicHotkey = [this] {
            std::lock_guard lock(mutex);
            ++panics;
        };
        p.onJumpHotkey = [this] {
            std::lock_guard lock(mutex);
            ++jumps;
        };
        p.onPointerLockChanged = [this](bool locked) {
            std::lock_guard lock(mutex);
            lockChanges.push_back(locked);
        };
        p.onPeerDropped = [this](const std::string& peer) {
            std::lock_guard lock(mutex);
            dropped.push_back(peer);
        };
        p.sendReturnGlow = [this](const std::string& peer,
                                  const std::optional<Driver::ReturnGlowHint>& hint) {
            std::lock_guard lock(mutex);
            glows.push_back({peer, hint});
        };
        p.sendPointerLockState = [this](const std::string& peer, bool locked) {
            std::lock_guard lock(mutex);
            notices.push_back({peer, locked});
        };
        p.reserveKeyCombos = [this](std::vector<platform::KeyCombo> combos) {
            std::lock_guard lock(mutex);
            reservations.push_back(std::move(combos));
        };
        auto clock = queues->clock();
        p.now = [clock] { return clock->uptimeNanos(); };
        p.pointerCurve = [] { return PointerAcceleration::Curve::systemDefault(); };
        p.mainQueue = queues->mainQueue();
        p.queues = queues;
        p.timeoutScheduler = scheduler;
        p.hotkey = {returnKey, fn, "🌐\\"};
        p.jumpHotkey = {jumpKey, fn, "🌐J"};
        p.lockHotkey = {lockKey, fn, "🌐L"};
        p.config = engineConfig;
        p.peekEnabled = peekEnabled;
        return p;
    }

    uint64_t now() const { return queues->clock()->uptimeNanos(); }
    // Virtual time moves only here, so events sent without an advance between them happen at the
    // same instant.
    void advance(uint64_t nanos) { queues->advance(nanos); }

    // Installs the arrangement the way the app model does.
    void arrange(const LayoutPlacement& p = placement()) {
        // The outcome is worked out inside withState and acted on only after that call has
        // returned.
        driver->applyRebuildOutcome(driver->withState([&](Driver::State& state) {
            return state.applyMesh(p, {{peerA, "Studio"}, {peerB, "Laptop"}}, {});
        }));
    }
    CaptureVerdict tap(const InputEvent& event) { return driver->handleTapEvent(event); }
    // A session's control effect for a peer, as the app model hands it over.
    void effect(const ControlEffect& e, const MachineID& peer) {
        // The effect is planned against the state first, and the finished plan is applied once
        // planUnderLock has returned.
        const uint64_t at = now();
        driver->apply(driver->planUnderLock([&](Driver::State& s) { return s.effect(e, peer, at); }));
    }
    // Pushes at this Mac's right edge through the dwell; the pointer crosses to A at y, which confirms
    // when `confirm`.
    void crossToA(double y = 450, bool confirm = true) {
        // Needs an arrangement and the pointer at home. The first event rests at the edge, the
        // second pushes and starts the dwell, and the third pushes again once the dwell is over,
        // which crosses.
        tap(move({1439, y}, 0, 0));
        tap(move({1439, y}, 5, 0));
        // Takes the dwell from the default config, so a rig built with a longer one would not have
        // crossed by the third event.
        advance(config().gate.dwellNanos);
        tap(move({1439, y}, 5, 0));
        // Without this effect the crossing is left waiting for its confirmation, which is what
        // tests of the deadline need.
        if (confirm)
            effect(ControlEffect::enterRemote(), peerA);
    }
    // The overlay signals the main queue has carried out so far.
    std::vector<std::string> overlaySignals() {
        // Overlay calls are queued on the main queue, so they must run first or take would miss
        // the latest ones.
        queues->runUntilIdle();
        return overlay->take();
    }
    // Meant for the rig's own lists, as it locks the rig's mutex. The list is left empty, so a
    // second call returns only what was recorded in between.
    template <class T>
    std::vector<T> take(std::vector<T>& list) {
        std::lock_guard lock(mutex);
        return std::exchange(list, {});
    }
    bool pointerHome() {
        return driver->withState([](Driver::State& s) { return s.isHome(); });
    }
    std::optional<MachineID> pointerOn() {
        return driver->withState([](Driver::State& s) { return s.peerUnderPointer(); });
    }
};

}  // namespace ferrovel::drivertest

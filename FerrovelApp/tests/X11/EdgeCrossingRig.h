// Two Macs on two X servers, crossing for real: A's edge-crossing driver sits on A's capture, feeds A's
// live session of B and switches A's remote control sink, which routes A's input to that session; B's
// sink posts what arrives into B's server. The hardware is played on A's server; ordinary windows on
// both servers watch what reaches them.
#pragma once
#include <xcb/xcb.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/PointerSharing/EdgeCrossingDriver.h"
#include "FerrovelApp/tests/RemoteControlSinkTwoMacs.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/CoreGraphics/X11/tests/X11Hardware.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/CoreGraphics/X11/tests/XvfbRandr.h"
#include "testsupport/Wait.h"

namespace ferrovel::x11test {

// A's routing: forwarded input goes to A's session of B.
class SessionRouting final : public RemoteInputRouting {
public:
    explicit SessionRouting(std::shared_ptr<PeerSession> session) : session_(std::move(session)) {}
    void routeOutgoingInput(const std::string&, const Bytes& event, bool mustDeliver) override {
        session_->sendOutgoingInput(event, mustDeliver);
    }
    void localInputReclaim(const std::string&) override {}

private:
    std::shared_ptr<PeerSession> session_;
};

// Where the pointer is and whether anything is held on one X server.
class ServerProbe {
public:
    explicit ServerProbe(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
    ~ServerProbe() { xcb_disconnect(c_); }
    ServerProbe(const ServerProbe&) = delete;
    ServerProbe& operator=(const ServerProbe&) = delete;
    bool ok() const { return xcb_connection_has_error(c_) == 0; }
    std::pair<int, int> pointer() {
        auto* reply = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, rootOf(c_)), nullptr);
        const std::pair<int, int> at =
            reply ? std::pair<int, int>{reply->root_x, reply->root_y} : std::pair<int, int>{-1, -1};
        std::free(reply);
        return at;
    }
    bool anythingDown() {
        auto* keymap = xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr);
        bool any = !keymap;
        for (int i = 0; keymap && i < 32; ++i)
            any = any || keymap->keys[i] != 0;
        std::free(keymap);
        auto* pointer = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, rootOf(c_)), nullptr);
        const uint16_t buttons = XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3;
        any = any || !pointer || (pointer->mask & buttons) != 0;
        std::free(pointer);
        return any;
    }

private:
    xcb_connection_t* c_;
};

class EdgeCrossingRig {
public:
    static constexpr int widthA = 1280, heightA = 800, widthB = 1600, heightB = 900;

    // A push crosses at once and nothing waits out a dwell; a crossing has 2 s to be confirmed.
    static EdgeCrossingEngine::Config crossingConfig() {
        EdgeCrossingEngine::Config c;
        c.gate.dwellNanos = 0;
        c.confirmTimeoutNanos = 2'000'000'000;
        c.returnCrossGraceNanos = 0;
        c.retreatDistance = 6;
        c.returnDistance = 15;
        c.returnDwellNanos = 0;
        return c;
    }

    std::optional<XvfbDisplay> serverA, serverB;
    std::shared_ptr<platform::X11EventSystem> systemA, systemB;
    std::unique_ptr<X11Hardware> hardwareA;
    std::unique_ptr<AppWindow> appA, appB;
    std::unique_ptr<ServerProbe> probeA, probeB;
    std::unique_ptr<sinktest::TwoMacSinkRig> macs;  // B's sink and A's live session of B
    std::shared_ptr<RemoteControlSink> sinkA;
    std::shared_ptr<SessionRouting> routingA;  // the sink holds it weakly
    std::shared_ptr<platform::DispatchQueue> mainA;
    std::shared_ptr<EdgeCrossingDriver> driver;
    std::string failure;
    std::shared_ptr<CGDisplayTopology> topologyA;
    std::atomic<int> jumpHotkeys{0};
    std::atomic<int> pointerLocks{0};  // lock hotkey presses that locked the pointer

    // False (with `failure` set) when the servers, the link or the sinks could not be set up.
    bool start(EdgeCrossingEngine::Config config) {
        if (auto a = XvfbDisplay::start(widthA, heightA))
            serverA.emplace(std::move(*a));
        if (auto b = XvfbDisplay::start(widthB, heightB))
            serverB.emplace(std::move(*b));
        if (!serverA || !serverB)
            return fail("an Xvfb server did not start");
        systemA = platform::X11EventSystem::open({serverA->name(), nullptr}, &failure);
        systemB = platform::X11EventSystem::open({serverB->name(), nullptr}, &failure);
        if (!systemA || !systemB)
            return false;
        hardwareA = std::make_unique<X11Hardware>(serverA->name());
        if (!hardwareA->ready())
            return fail("A's core devices were not found");
        appA = std::make_unique<AppWindow>(serverA->name());
        appB = std::make_unique<AppWindow>(serverB->name());
        probeA = std::make_unique<ServerProbe>(serverA->name());
        probeB = std::make_unique<ServerProbe>(serverB->name());
        macs = std::make_unique<sinktest::TwoMacSinkRig>(systemB);
        auto& harness = macs->harness;

        RemoteControlSink::Parts parts;
        parts.queues = harness.queues;
        parts.events = systemA;
        parts.power = platform::PowerManager::make();
        parts.defaults = std::make_shared<platform::InMemoryDefaultsStore>();
        parts.selfMachineID = harness.a.machineID;
        parts.dragTapGate = std::make_shared<DragGestureTapGate>();
        sinkA = RemoteControlSink::make(std::move(parts));
        if (sinkA->isInputInert())
            return fail("A's capture did not start");
        // A's session reports its control effects to A's sink; it takes the sink when it is made.
        harness.a.owner->setSink(sinkA);
        if (!macs->connect())
            return fail("the sessions did not become input-ready");
        routingA = std::make_shared<SessionRouting>(macs->dialer);
        sinkA->setManager(routingA);

        mainA = harness.queues->makeQueue("main.a");
        EdgeCrossingDriver::Parts p;
        p.selfMachineID = harness.a.machineID;
        topologyA = CGDisplayTopology::make(MachineID(harness.a.machineID), *harness.queues, systemA);
        p.topology = topologyA;
        std::weak_ptr<PeerSession> session = macs->dialer;
        p.feed = [session](const std::string&, const ControlInput& input) {
            if (auto s = session.lock())
                s->applyControlInput(input, false, ControlFeedOrigin::ordinary());
        };
        std::weak_ptr<RemoteControlSink> sink = sinkA;
        p.activeTarget = [sink](const std::optional<std::string>& target, std::optional<ExitReason> reason,
                                std::optional<Point> seam, uint64_t generation) {
            if (auto s = sink.lock())
                s->setActiveTarget(target, reason, seam, generation);
        };
        p.dragEnv = std::make_shared<SystemDragEnvironment>(systemA, nullptr, false);
        p.dragGestureGate = std::make_shared<DragGestureTapGate>();
        p.reserveKeyCombos = [events = systemA](std::vector<platform::KeyCombo> combos) {
            events->reserveKeyCombos(std::move(combos));
        };
        auto clock = harness.queues->clock();
        p.now = [clock] { return clock->uptimeNanos(); };
        p.pointerCurve = [] { return PointerAcceleration::Curve::disabled(); };
        p.mainQueue = mainA;
        p.queues = harness.queues;
        p.hotkey = {42, platform::InputEventFlags::control | platform::InputEventFlags::alternate, "⌃⌥\\"};
        // X11 has no function key: the Jump hotkey here is control-option-J.
        p.jumpHotkey = {38, platform::InputEventFlags::control | platform::InputEventFlags::alternate, "⌃⌥J"};
        p.onJumpHotkey = [this] { ++jumpHotkeys; };
        p.onPointerLockChanged = [this](bool locked) { pointerLocks += locked ? 1 : 0; };
        p.onDragSeam = [this](const EdgeCrossingDriver::DragSeamCandidate& candidate) {
            std::lock_guard lock(seamsLock_);
            offeredSeams_.push_back(candidate);
        };
        p.lockHotkey = {37, platform::InputEventFlags::secondaryFn, "🌐L"};
        p.config = config;
        driver = EdgeCrossingDriver::make(std::move(p));
        driver->refreshPointerCurve();
        driver->installOn(*sinkA->capture());
        // A's session reports the control effects of its crossing back to the driver.
        std::weak_ptr<EdgeCrossingDriver> weakDriver = driver;
        sinkA->setOnEffectObserver([weakDriver, clock](const ControlEffect& effect, const std::string& peer) {
            if (auto d = weakDriver.lock()) {
                const uint64_t at = clock->uptimeNanos();
                d->apply(d->planUnderLock(
                    [&](EdgeCrossingDriver::State& s) { return s.effect(effect, MachineID(peer), at); }));
            }
        });
        return true;
    }

    // B to the right of A, top edges aligned, as the app model composes it.
    void arrange() {
        LayoutPlacement placement;
        const MachineID a(macs->harness.a.machineID), b(macs->harness.b.machineID);
        placement.machines[a] = Machine{a, {Display{DisplayID(1), Rect{0, 0, widthA, heightA}, 1.0}}};
        placement.machines[b] = Machine{b, {Display{DisplayID(1), Rect{0, 0, widthB, heightB}, 1.0}}};
        placement.offsets[b] = Point{widthA, 0};
        driver->applyRebuildOutcome(driver->withState([&](EdgeCrossingDriver::State& s) {
            return s.applyMesh(placement, {{b, "Mac B"}}, {});
        }));
    }

    bool pointerHome() {
        return driver->withState([](EdgeCrossingDriver::State& s) { return s.isHome(); });
    }
    // The drag seams the driver offered so far, in order.
    std::vector<EdgeCrossingDriver::DragSeamCandidate> offeredSeams() {
        std::lock_guard lock(seamsLock_);
        return offeredSeams_;
    }
    // Whether A's driver, home, has read A's pointer at or left of x. A move the server has made is not
    // yet one the driver has read: A's event reader takes the pointer's place when it reads a burst, so
    // a warp made before then overtakes the move, and the driver reads the move at the warped-to place.
    bool driverSawPointerAtOrLeftOf(int x) {
        return driver->withState(
            [x](EdgeCrossingDriver::State& s) { return s.lastLocalAbsolute && s.lastLocalAbsolute->x <= x; });
    }
    // Pushes A's pointer from (x, y) on A's right edge across it; true once the driver is on B.
    bool crossToB(int y, int x = widthA - 1) {
        // A push right after a return may still be refused until the driver has seen the pointer leave
        // the edge: a round that does not cross backs away from the edge, and waits for the driver to
        // have read that, before the next one.
        for (int round = 0; round < 3; ++round) {
            systemA->warpCursor({static_cast<double>(x), static_cast<double>(y)});
            if (!testsupport::waitFor([&] { return probeA->pointer() == std::pair<int, int>{x, y}; }))
                return false;
            // A loaded machine can take a while to hand one push to the driver; each try waits for it.
            for (int i = 0; i < 6 && pointerHome(); ++i) {
                hardwareA->moveBy(5, 0);
                hardwareA->roundTrip();
                testsupport::waitFor([&] { return !pointerHome(); }, std::chrono::milliseconds(500));
            }
            if (!pointerHome())
                return testsupport::waitFor([&] { return systemA->isGrabbed(); });
            hardwareA->moveBy(-60, 0);
            hardwareA->roundTrip();
            testsupport::waitFor([&] { return driverSawPointerAtOrLeftOf(x - 50); });
        }
        return false;
    }
    // Moves A's hardware left, back through B's left edge, until the driver is home; true once the
    // grab is let go.
    bool returnHome() {
        for (int i = 0; i < 20 && !pointerHome(); ++i) {
            hardwareA->moveBy(-10, 0);
            hardwareA->roundTrip();
            testsupport::waitFor([&] { return pointerHome(); }, std::chrono::milliseconds(100));
        }
        return pointerHome() && testsupport::waitFor([&] { return !systemA->isGrabbed(); });
    }
    // Types the keys on A's hardware.
    void type(std::initializer_list<uint16_t> keys) {
        for (uint16_t key : keys) {
            hardwareA->key(key, true);
            hardwareA->key(key, false);
        }
        hardwareA->roundTrip();
    }

    ~EdgeCrossingRig() {
        // A's capture stops first, while the queues still run: its tap thread hands A's input to the
        // driver, which may still switch A's sink (and so post on A's server) at this point, and A's
        // session holds that sink until the harness lets the sessions go, after their queues stopped.
        if (sinkA && sinkA->capture())
            sinkA->capture()->stop();
        driver.reset();
        sinkA.reset();
        macs.reset();
    }

private:
    std::mutex seamsLock_;
    std::vector<EdgeCrossingDriver::DragSeamCandidate> offeredSeams_;

    bool fail(std::string why) {
        failure = std::move(why);
        return false;
    }
};

}  // namespace ferrovel::x11test

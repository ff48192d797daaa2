// The model's seam wake wiring over the real preflight and seam store, on manual wake timers: seams
// stored while a Mac is reachable become candidates and funnel barriers once it is offline for a
// wake, and a woken Mac's live seam arms the crossing at the pointer.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "FerrovelApp/Model/OfflineWakeWiring.h"
#include "FerrovelApp/tests/ManualWakeTimerScheduler.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {
namespace {

using E = OfflineWakeEdge;
const MachineID here("m-here");

Display wiringDisplay(uint32_t id, double x, double y, double width, double height) {
    return Display{DisplayID(id), Rect(x, y, width, height), 2.0};
}

// The print byte is repeated to 32 bytes. Seams saved or read for a peer must use the same bytes,
// because the store drops an entry whose fingerprint differs.
PinnedPeer wiringPin(const std::string& id, uint8_t print) {
    return PinnedPeer{id, TLSFingerprint{Bytes(32, print)}, id};
}

// A test changes the plain fields and then calls the wiring, whose callbacks read them at the
// moment of the call. The callbacks hold a pointer to this rig, so it must stay where it was built
// and not be copied or moved.
struct WiringRig {
    std::shared_ptr<ManualWakeTimerScheduler> timers = std::make_shared<ManualWakeTimerScheduler>();
    std::shared_ptr<platform::InMemoryDefaultsStore> defaults = std::make_shared<platform::InMemoryDefaultsStore>();
    std::vector<PinnedPeer> paired{wiringPin("m-attic", 0x41), wiringPin("m-desk", 0x5d)};
    std::set<std::string> ready;          // input-ready
    std::set<std::string> offlineForWake;
    std::vector<Display> displays{wiringDisplay(1, 0, 0, 1440, 900)};
    bool wakeOnLAN = true;
    bool paused = false;
    // Empty while the desk sleeps, so nothing can be derived then and the stored seams are what is
    // left to work from.
    std::optional<LayoutPlacement> live;
    std::vector<std::string> starts;
    std::vector<WakeAttemptToken> cancels;
    std::vector<std::tuple<std::string, Point, E>> crosses;
    int reconciles = 0;
    // Number of the latest wake attempt. Tests rebuild that attempt's token from it to report the
    // Mac as ready.
    uint64_t generation = 0;
    // Declared last and so released first, while the fields its callbacks read still exist.
    std::shared_ptr<OfflineWakeWiring> wiring;

    WiringRig() {
        OfflineWakeWiring::Dependencies deps;
        deps.defaults = defaults;
        deps.timers = timers;
        // Steps for the main queue are queued, not run in place; they take effect when a test runs
        // the timers.
        deps.hop = [main = timers->queues()->mainQueue()](std::function<void()> step) {
            main->async(std::move(step));
        };
        deps.localMachineID = here;
        deps.pairedPeers = [this] { return paired; };
        // This and the next callback answer from the same set, so these tests do not tell the two
        // questions apart.
        deps.isReadyOrRemote = [this](const std::string& id) { return ready.contains(id); };
        deps.isInputReady = [this](const std::string& id) { return ready.contains(id); };
        deps.isOfflineForWake = [this](const std::string& id) { return offlineForWake.contains(id); };
        deps.livePlacement = [this] { return live; };
        deps.attachedDisplays = [this] { return displays; };
        deps.wakeOnLANEnabled = [this] { return wakeOnLAN; };
        deps.inputSharingPaused = [this] { return paused; };
        // Each start succeeds with a new generation: the first wake gets 1, the next 2.
        deps.startWake = [this](const std::string& peer) -> std::optional<OfflineWakeStart> {
            starts.push_back(peer);
            return OfflineWakeStart{WakeAttemptToken{peer, ++generation}, true};
        };
        deps.cancelWake = [this](const WakeAttemptToken& token) { cancels.push_back(token); };
        deps.armCross = [this](const std::string& peer, Point at, E edge) { crosses.emplace_back(peer, at, edge); };
        deps.reconcileMeshEdges = [this] { ++reconciles; };
        wiring = OfflineWakeWiring::make(std::move(deps));
    }

    // The desk to the right of display 1, its 1920 x 1080 display starting 100 points down.
    void deskOnline() {
        ready.insert("m-desk");
        offlineForWake.erase("m-desk");
        LayoutPlacement p;
        p.machines[here] = Machine{here, displays};
        p.machines[MachineID("m-desk")] = Machine{MachineID("m-desk"), {wiringDisplay(7, 0, 0, 1920, 1080)}};
        // Display 1 ends at x 1440, where the desk now begins. The desk covers y 100 to 1180,
        // which display 1 cuts off at 900, so the seam runs from 100 to 900.
        p.offsets[MachineID("m-desk")] = Point{1440, 100};
        live = p;
    }
    void deskAsleep() {
        ready.erase("m-desk");
        offlineForWake.insert("m-desk");
        live.reset();
    }
    // A push of 3 points across the right edge of display 1, on a thread of its own as from the tap,
    // held for the dwell.
    void pushRightEdge(double y = 400) {
        // The first move has no travel and just places the pointer at x 1439, the last point
        // inside a display 1440 wide; the second one pushes. Joining the thread before running the
        // queue fixes the order, and keeps the captured references valid.
        for (const double dx : {0.0, 3.0}) {
            std::thread tap([&] { wiring->preflight()->pointerMoved({1439, y}, dx, 0); });
            tap.join();
            timers->runUntilIdle();
        }
        // Advances by the preflight's own constant, so a changed dwell needs no change here.
        timers->advanceSeconds(OfflineWakePreflight::dwellSeconds);
    }
    std::vector<OfflineWakeSeam> storedDeskSeams() {
        // Asks with the pinned fingerprint and display 1 attached. Another fingerprint would make
        // this reading clear the entry under test.
        return wiring->seamStore()->seams("m-desk", Bytes(32, 0x5d), {DisplayID(1)});
    }
};

const OfflineWakeSeam deskSeam{"m-desk", Bytes(32, 0x5d), DisplayID(1), E::right, 100, 900};

TEST(OfflineWakeWiring, SeamsStoredWhileReachableWakeTheMacOnceItSleeps) {
    WiringRig rig;
    rig.deskOnline();
    rig.wiring->refresh();
    EXPECT_EQ(rig.storedDeskSeams(), std::vector<OfflineWakeSeam>{deskSeam});
    EXPECT_TRUE(rig.wiring->barriers().empty()) << "a reachable Mac is crossed into, not pushed back from";
    rig.pushRightEdge();
    EXPECT_TRUE(rig.starts.empty()) << "no candidate toward a Mac that answers";

    // The second refresh finds no live placement. It must leave the stored seam alone, as that is
    // the source of both the barrier and the wake candidate.
    rig.deskAsleep();
    rig.wiring->refresh();
    EXPECT_EQ(rig.storedDeskSeams(), std::vector<OfflineWakeSeam>{deskSeam}) << "kept while it sleeps";
    const std::vector<EdgeFunnelBarrier> barriers{
        {MachineID("m-desk"), DisplayID(1), EdgeFunnelBarrier::Edge::right, 100, 900}};
    EXPECT_EQ(rig.wiring->barriers(), barriers);
    // 850 is near the lower end of the span 100 to 900, while the default of 400 lies well inside
    // it.
    rig.pushRightEdge(850);
    EXPECT_EQ(rig.starts, std::vector<std::string>{"m-desk"});
    EXPECT_TRUE(rig.crosses.empty());

    // Back input-ready with the pointer still on the seam: the mesh first, then the crossing there.
    rig.deskOnline();
    // One wake has started, so the generation is 1 and the token names that attempt.
    rig.wiring->attemptInputReady(WakeAttemptToken{"m-desk", rig.generation});
    // The crossing is armed through queued steps; without running them the counts below would
    // still be zero.
    rig.timers->runUntilIdle();
    EXPECT_EQ(rig.reconciles, 1);
    ASSERT_EQ(rig.crosses.size(), 1u);
    EXPECT_EQ(std::get<0>(rig.crosses[0]), "m-desk");
    EXPECT_EQ(std::get<2>(rig.crosses[0]), E::right);
}

TEST(OfflineWakeWiring, NoCandidatesWithWakeOnLANOffADetachedDisplayOrAForgottenMac) {
    struct Case {
        const char* name;
        std::function<void(WiringRig&)> change;
        bool wakes;
        size_t barriers;
        bool afterRefresh = false;  // the change comes once the candidates were offered
    };
    // Barriers and candidates are judged apart: turning the setting off or forgetting the Mac
    // stops the wake but leaves the barrier, while a detached display or a Mac no longer offline
    // takes away both. The detached case swaps in display 2 with the same frame, so the pointer is
    // in the same spot and just the display number differs.
    const std::vector<Case> cases{
        {"asleep, wake-on-LAN on", [](WiringRig&) {}, true, 1},
        {"wake-on-LAN off: no candidates, the seam still pushes back",
         [](WiringRig& rig) { rig.wakeOnLAN = false; }, false, 1},
        {"its display detached", [](WiringRig& rig) { rig.displays = {wiringDisplay(2, 0, 0, 1440, 900)}; },
         false, 0},
        {"no longer offline for a wake", [](WiringRig& rig) { rig.offlineForWake.clear(); }, false, 0},
        {"forgotten", [](WiringRig& rig) { rig.wiring->forget("m-desk"); }, false, 1, true},
    };
    for (const Case& c : cases) {
        // A new rig per case, because a change or a started wake would carry over into the next
        // one.
        WiringRig rig;
        rig.deskOnline();
        rig.wiring->refresh();
        rig.deskAsleep();
        // Made before the second refresh, so that refresh already works with the change.
        if (!c.afterRefresh)
            c.change(rig);
        rig.wiring->refresh();
        if (c.afterRefresh)
            c.change(rig);
        EXPECT_EQ(rig.wiring->barriers().size(), c.barriers) << c.name;
        rig.pushRightEdge();
        EXPECT_EQ(!rig.starts.empty(), c.wakes) << c.name;
    }
}

TEST(OfflineWakeWiring, AWokenMacWhilePausedOrOffTheSeamArmsNothing) {
    for (const bool paused : {true, false}) {
        WiringRig rig;
        rig.deskOnline();
        rig.wiring->refresh();
        rig.deskAsleep();
        rig.wiring->refresh();
        rig.pushRightEdge();
        // Without a wake under way the checks below would pass for the wrong reason, so the test
        // stops here.
        ASSERT_EQ(rig.starts.size(), 1u);
        rig.deskOnline();
        // Set after the wake began: the pause has to be looked at when the Mac becomes ready, not
        // just at the start.
        rig.paused = paused;
        if (!paused)  // the desk moved below display 1: its live seam is no longer where the pointer is
            rig.live->offsets[MachineID("m-desk")] = Point{0, 900};
        // The moved desk starts at y 900 and meets display 1 along its bottom edge, but the
        // pointer rests at (1439, 400) on the right one. The mesh is reconciled and no crossing
        // follows; while paused, not even the mesh is touched.
        rig.wiring->attemptInputReady(WakeAttemptToken{"m-desk", rig.generation});
        rig.timers->runUntilIdle();
        EXPECT_TRUE(rig.crosses.empty()) << paused;
        EXPECT_EQ(rig.reconciles, paused ? 0 : 1) << paused;
    }
}

TEST(OfflineWakeWiring, BarriersComeInPeerDisplayEdgeNameAndSpanOrder) {
    WiringRig rig;
    // Both displays named by the seams must be attached, or their barriers would be left out.
    rig.displays = {wiringDisplay(1, 0, 0, 1440, 900), wiringDisplay(2, 1440, 0, 1440, 900)};
    rig.offlineForWake = {"m-attic", "m-desk"};
    const Bytes desk(32, 0x5d), attic(32, 0x41);
    // Saved out of order and with the desk ahead of the attic, so the expected order cannot come
    // from the order of saving. No refresh follows; the barriers come straight from the stored
    // seams.
    rig.wiring->seamStore()->save({{"m-desk", desk, DisplayID(2), E::top, 0, 500},
                                   {"m-desk", desk, DisplayID(1), E::right, 300, 900},
                                   {"m-desk", desk, DisplayID(1), E::bottom, 0, 700},
                                   {"m-desk", desk, DisplayID(1), E::right, 0, 200}},
                                  "m-desk");
    rig.wiring->seamStore()->save({{"m-attic", attic, DisplayID(2), E::left, 10, 20}}, "m-attic");
    using B = EdgeFunnelBarrier;
    // Edges sort by their names, so bottom comes before right on display 1. The two right-edge
    // spans then sort by their start, 0 before 300, and display 2 comes last although its seam was
    // listed first.
    const std::vector<B> expected{
        {MachineID("m-attic"), DisplayID(2), B::Edge::left, 10, 20},
        {MachineID("m-desk"), DisplayID(1), B::Edge::bottom, 0, 700},
        {MachineID("m-desk"), DisplayID(1), B::Edge::right, 0, 200},
        {MachineID("m-desk"), DisplayID(1), B::Edge::right, 300, 900},
        {MachineID("m-desk"), DisplayID(2), B::Edge::top, 0, 500},
    };
    EXPECT_EQ(rig.wiring->barriers(), expected);
}

}  // namespace
}  // namespace ferrovel

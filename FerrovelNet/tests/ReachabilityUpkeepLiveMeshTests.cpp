#include <gtest/gtest.h>

#include "FerrovelCore/Mesh/MeshComposition.h"
#include "FerrovelNet/Reachability/MeshSignature.h"
#include "FerrovelNet/Reachability/PeerPresence.h"
#include "FerrovelNet/tests/ReachabilityUpkeepTestSupport.h"
#include "testsupport/Nanoseconds.h"

using namespace reachability_test;

namespace {

using ferrovel::nanoseconds::second;

using Fix = MeshArrangementCoordinator::ReachabilityFix;
using Verdict = MeshReachability::Verdict;

Machine square(const std::string& id, double width = 100) {
    return Machine{MachineID(id), {Display{DisplayID(1), Rect{0, 0, width, 100}, 2}}};
}

// The pair arrangement this Mac ("M") holds with the peer: the peer's square at peerX, this Mac at 0.
LayoutPlacement pairWith(const std::string& peer, double peerX) {
    LayoutPlacement placement;
    placement.machines[MachineID(peer)] = square(peer);
    placement.offsets[MachineID(peer)] = Point{peerX, 0};
    placement.offsets[MachineID("M")] = Point{0, 0};
    return placement;
}

std::vector<std::string> ids(const std::vector<PinnedPeer>& peers) {
    std::vector<std::string> result;
    for (const PinnedPeer& peer : peers)
        result.push_back(peer.machineID);
    return result;
}

// Makes the Mac wake-unresponsive the way the health pass does (a ready session quiet for 20 s), then
// leaves the manager's own status as given.
void makeWakeUnresponsive(Rig& rig, const std::string& id, std::optional<PeerStatus> ownStatus) {
    rig.manager->local[id] = PeerStatus::inputReady;
    rig.manager->quietNanos[id] = 20 * second;
    rig.upkeep->connectionHealthTick();
    ASSERT_TRUE(rig.upkeep->wakeUnresponsivePeers().contains(id));
    if (ownStatus)
        rig.manager->local[id] = *ownStatus;
    else
        rig.manager->local.erase(id);
}

}  // namespace

TEST(ReachabilityUpkeepLiveMesh, MembershipFollowsStatusPlacementAndTheQuietRule) {
    struct Case {
        const char* label;
        std::optional<PeerStatus> published;
        bool discovered;
        bool placed;
        bool wakeUnresponsive;
        std::optional<PeerStatus> ownStatus;  // the manager's, read only for a wake-unresponsive Mac
        bool withManager;
        bool reachable, live, geometryOnly;
    };
    const Case cases[] = {
        {"connected is reachable, never live",
         PeerStatus::connected,
         false,
         true,
         false,
         {},
         true,
         true,
         false,
         true},
        {"discovered without a status", std::nullopt, true, false, false, {}, true, true, false, false},
        {"ready and placed", PeerStatus::inputReady, false, true, false, {}, true, true, true, false},
        {"remote and placed", PeerStatus::remote, true, true, false, {}, true, true, true, false},
        {"ready without a placement",
         PeerStatus::inputReady,
         true,
         false,
         false,
         {},
         true,
         true,
         false,
         false},
        {"quiet, manager says paired", PeerStatus::inputReady, false, true, true, PeerStatus::paired, true,
         true, true, false},
        {"quiet, manager says inputReady", PeerStatus::inputReady, false, true, true, PeerStatus::inputReady,
         true, true, false, true},
        {"quiet, manager has no status", PeerStatus::inputReady, false, true, true, std::nullopt, true, true,
         false, true},
        {"placed but offline", std::nullopt, false, true, false, {}, true, false, false, true},
        {"paired and offline", PeerStatus::paired, false, false, false, {}, true, false, false, false},
        {"no manager", PeerStatus::inputReady, true, true, false, {}, false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Rig rig("M", c.withManager);
        rig.host->pair({"B"});
        rig.host->setStatus("B", c.published);
        if (c.discovered)
            rig.host->discover("B", "Bee");
        if (c.placed)
            rig.manager->placements["B"] = pairWith("B", 100);
        if (c.wakeUnresponsive)
            makeWakeUnresponsive(rig, "B", c.ownStatus);
        const std::vector<std::string> b{"B"};
        const std::vector<std::string> none;
        EXPECT_EQ(rig.upkeep->isConnected("B"), PeerPresence::isConnectedOrBetter(c.published));
        EXPECT_EQ(ids(rig.upkeep->reachablePairedPeers()), c.reachable ? b : none);
        EXPECT_EQ(ids(rig.upkeep->liveMeshPeers()), c.live ? b : none);
        EXPECT_EQ(ids(rig.upkeep->geometryOnlyPeers()), c.geometryOnly ? b : none);
        EXPECT_EQ(rig.upkeep->composeLiveMeshPlacement().has_value(), c.live);
        if (!c.withManager) {
            EXPECT_EQ(rig.upkeep->composeDegradedMeshPlacement(), std::nullopt);
        }
    }
}

TEST(ReachabilityUpkeepLiveMesh, ListsKeepThePairedOrderAndNamesComeFromThePairedList) {
    Rig rig;
    rig.host->pair({"D", "B", "C"});
    for (const char* id : {"D", "B", "C"}) {
        rig.host->setStatus(id, PeerStatus::inputReady);
        rig.manager->placements[id] = pairWith(id, 100);
    }
    rig.host->discover("C", "Sea");
    rig.host->discover("X", "Stranger");
    EXPECT_EQ(ids(rig.upkeep->liveMeshPeers()), (std::vector<std::string>{"D", "B", "C"}));
    EXPECT_EQ(rig.upkeep->discoveredPeer("C")->name, "Sea");
    EXPECT_EQ(rig.upkeep->discoveredPeer("B"), std::nullopt);
    EXPECT_EQ(rig.upkeep->pairedPeerName("B"), "Name of B (Pinned B)");
    EXPECT_EQ(rig.upkeep->pairedPeerName("X"), std::nullopt);
}

TEST(ReachabilityUpkeepLiveMesh, CompositionsAreTheComposerOverTheModelsInputs) {
    Rig rig;
    rig.host->machine = square("M");
    rig.host->pair({"B", "C", "Z"});
    rig.host->setStatus("B", PeerStatus::inputReady);
    rig.host->setStatus("C", PeerStatus::remote);
    rig.manager->placements["B"] = pairWith("B", 100);
    rig.manager->placements["C"] = pairWith("C", -100);
    rig.manager->placements["Z"] = pairWith("Z", 200);  // placed, offline: geometry only
    const std::vector<PeerPlacement> members{{MachineID("B"), pairWith("B", 100)},
                                             {MachineID("C"), pairWith("C", -100)}};
    const std::vector<PeerPlacement> geometry{{MachineID("Z"), pairWith("Z", 200)}};

    const auto live = rig.upkeep->composeLiveMeshPlacement();
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(live, MeshComposition::compose(MachineID("M"), square("M"), members));
    EXPECT_EQ(rig.upkeep->composeDegradedMeshPlacement(),
              MeshComposition::composeDegraded(MachineID("M"), square("M"), members, geometry));

    // This Mac's screens are read at each call, never remembered.
    rig.host->machine = square("M", 60);
    const size_t reads = rig.host->localMachineReads;
    EXPECT_EQ(rig.upkeep->composeLiveMeshPlacement(),
              MeshComposition::compose(MachineID("M"), square("M", 60), members));
    EXPECT_EQ(rig.host->localMachineReads, reads + 1);
    EXPECT_NE(rig.upkeep->composeLiveMeshPlacement(), live);

    // Without a live member there is no plane, even with geometry to give.
    rig.host->statuses.clear();
    EXPECT_EQ(rig.upkeep->composeLiveMeshPlacement(), std::nullopt);
    EXPECT_EQ(rig.upkeep->composeDegradedMeshPlacement(), std::nullopt);
    EXPECT_EQ(ids(rig.upkeep->geometryOnlyPeers()), (std::vector<std::string>{"B", "C", "Z"}));
}

TEST(ReachabilityUpkeepLiveMesh, FunnelBarriersOrderFieldByField) {
    using Edge = EdgeFunnelBarrier::Edge;
    const auto barrier = [](const char* peer, uint32_t display, Edge edge, double lo, double hi) {
        return EdgeFunnelBarrier{MachineID(peer), DisplayID(display), edge, lo, hi};
    };
    const EdgeFunnelBarrier base = barrier("B", 2, Edge::left, 10, 20);
    struct Case {
        const char* label;
        EdgeFunnelBarrier first, second;  // first strictly precedes second
    };
    const Case cases[] = {
        {"peer decides first", barrier("A", 9, Edge::top, 90, 99), base},
        {"then the display, as a number", barrier("B", 1, Edge::top, 90, 99), base},
        {"then the edge's name: bottom before left", barrier("B", 2, Edge::bottom, 90, 99), base},
        {"left before right", base, barrier("B", 2, Edge::right, 0, 1)},
        {"right before top", barrier("B", 2, Edge::right, 90, 99), barrier("B", 2, Edge::top, 0, 1)},
        {"then the lower bound", barrier("B", 2, Edge::left, 5, 99), base},
        {"then the upper bound", base, barrier("B", 2, Edge::left, 10, 21)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(funnelBarrierPrecedes(c.first, c.second));
        EXPECT_FALSE(funnelBarrierPrecedes(c.second, c.first));
    }
    EXPECT_FALSE(funnelBarrierPrecedes(base, base));

    MeshSignature one{{{"B", pairWith("B", 100)}}, {{"B", "Bee"}}, {base, cases[2].first, cases[0].first}};
    MeshSignature other = one;
    std::reverse(other.funnelBarriers.begin(), other.funnelBarriers.end());
    EXPECT_NE(one, other);
    sortFunnelBarriers(one.funnelBarriers);
    sortFunnelBarriers(other.funnelBarriers);
    EXPECT_EQ(one, other);
    EXPECT_EQ(one.funnelBarriers.front(), cases[0].first);
    other.names["B"] = "Bea";
    EXPECT_NE(one, other);
}

TEST(ReachabilityUpkeepLiveMesh, FixLayoutMapsEachOutcomeAndReconciles) {
    struct Case {
        const char* label;
        Fix fix;
        std::optional<MeshFixLayoutTrouble> expected;
    };
    const Case cases[] = {
        {"repaired", Fix(Fix::Repaired{}), std::nullopt},
        {"still stranded", Fix(Fix::StillStranded{}), MeshFixLayoutTrouble::stillStranded},
        {"nothing to dock", Fix(Fix::NothingToDock{}), MeshFixLayoutTrouble::nothingToDock},
        {"refused", Fix(Fix::RefusedInvalid{}), MeshFixLayoutTrouble::refused},
        {"no document", Fix(Fix::NoDocument{}), std::nullopt},
        {"undecidable", Fix(Fix::Undecidable{}), std::nullopt},
        {"not stranded clears an earlier trouble", Fix(Fix::NotStranded{}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Rig rig;
        rig.manager->fix = Fix(Fix::StillStranded{});
        rig.upkeep->fixMeshLayoutForReachability();
        ASSERT_EQ(rig.upkeep->meshFixLayoutTrouble(), MeshFixLayoutTrouble::stillStranded);
        rig.journal->clear();
        const size_t will = rig.host->willChangeCount;
        const size_t did = rig.host->didChangeCount;

        rig.manager->fix = c.fix;
        rig.upkeep->fixMeshLayoutForReachability();
        EXPECT_EQ(rig.upkeep->meshFixLayoutTrouble(), c.expected);
        EXPECT_EQ(*rig.journal,
                  (std::vector<std::string>{"fixMeshLayoutForReachability", "reconcile wake-unresponsive="}));
        EXPECT_EQ(rig.host->willChangeCount, will + 1);
        EXPECT_EQ(rig.host->didChangeCount, did + 1);
    }

    Rig alone("M", false);
    alone.upkeep->fixMeshLayoutForReachability();
    EXPECT_EQ(alone.upkeep->meshFixLayoutTrouble(), MeshFixLayoutTrouble::nothingToDock);
    EXPECT_TRUE(alone.journal->empty());  // no edge reconcile
    EXPECT_EQ(alone.host->willChangeCount, 1u);
    EXPECT_EQ(alone.trace.messages("arrange"),
              (std::vector<std::string>{"fix-layout DROPPED \u2014 no session manager"}));
}

TEST(ReachabilityUpkeepLiveMesh, SeatCommitsPublishTheRefusal) {
    Rig rig;
    const ScreenID screen(MachineID("M"), "UUID-1", "builtin");
    rig.manager->acceptSeats = false;
    rig.upkeep->commitMeshSeat(screen, Point{120, -40});
    EXPECT_TRUE(rig.upkeep->arrangementSeatRefused());
    rig.manager->acceptSeats = true;
    rig.upkeep->commitMeshSeat(screen, Point{100, 0});
    EXPECT_FALSE(rig.upkeep->arrangementSeatRefused());
    rig.upkeep->commitMeshSeat(screen, Point{100, 0});  // unchanged, still announced
    EXPECT_EQ(rig.manager->calls,
              (std::vector<std::string>{"commitMeshSeat UUID-1 120,-40", "commitMeshSeat UUID-1 100,0",
                                        "commitMeshSeat UUID-1 100,0"}));
    EXPECT_EQ(rig.host->willChangeCount, 3u);
    EXPECT_EQ(rig.host->didChangeCount, 3u);

    Rig alone("M", false);
    alone.upkeep->commitMeshSeat(screen, Point{0, 0});
    EXPECT_FALSE(alone.upkeep->arrangementSeatRefused());
    EXPECT_EQ(alone.host->willChangeCount, 1u);
    EXPECT_EQ(alone.trace.messages("arrange"),
              (std::vector<std::string>{"canvas commit DROPPED \u2014 no session manager"}));
}

TEST(ReachabilityUpkeepLiveMesh, TheHintNamesTheGeometryOnlyMacsWhenNothingElseExplains) {
    // B sorts before this Mac and sits on its screen, so no plane with B composes; C and D are placed
    // and offline.
    struct Case {
        const char* label;
        std::function<void(Rig&)> change;
        std::optional<std::vector<std::string>> expected;
    };
    const std::vector<std::string> both{"Attic", "Studio"};
    const Case cases[] = {
        {"the long hint", [](Rig&) {}, both},
        {"paused", [](Rig& r) { r.host->paused = true; }, std::nullopt},
        {"a crossing engine is set up", [](Rig& r) { r.host->crossingEngine = true; }, std::nullopt},
        {"stranded", [](Rig& r) { r.manager->verdict = Verdict::stranded; }, std::nullopt},
        {"undecidable", [](Rig& r) { r.manager->verdict = Verdict::undecidable; }, std::nullopt},
        {"no live member", [](Rig& r) { r.host->setStatus("B", PeerStatus::connected); }, std::nullopt},
        {"the degraded plane composes", [](Rig& r) { r.manager->placements["B"] = pairWith("B", 100); },
         std::nullopt},
        {"none placed offline: the short hint",
         [](Rig& r) {
             r.manager->placements.erase("C");
             r.manager->placements.erase("D");
         },
         std::vector<std::string>{}},
        {"names fall back to the advertised name, then the label, then the ID",
         [](Rig& r) {
             r.host->paired[1].deviceName = " \n";
             r.host->paired[2].deviceName = "";
             r.names->record("  Loft ", "C");
             r.host->fallbackLabels["D"] = "";
         },
         std::vector<std::string>{"D", "Loft"}},
        {"the discovered name comes first", [](Rig& r) { r.host->discover("C", "\tGarage"); },
         std::vector<std::string>{"Attic", "Garage"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Rig rig;
        rig.host->machine = square("M");
        rig.host->paired = {PinnedPeer{"B", {}, "Bee"}, PinnedPeer{"C", {}, "Studio"},
                            PinnedPeer{"D", {}, "Attic"}};
        rig.host->setStatus("B", PeerStatus::inputReady);
        rig.manager->placements["B"] = pairWith("B", 50);
        rig.manager->placements["C"] = pairWith("C", 300);
        rig.manager->placements["D"] = pairWith("D", -300);
        c.change(rig);
        EXPECT_EQ(rig.upkeep->meshReachabilityHintNames(), c.expected);
    }

    Rig alone("M", false);
    alone.host->pair({"B"});
    alone.host->setStatus("B", PeerStatus::inputReady);
    EXPECT_EQ(alone.upkeep->meshReachabilityHintNames(), std::nullopt);
}

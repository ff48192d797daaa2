/*
 * Checks how two linked Macs agree on where their screens lie relative to each other. The first
 * tests drive a bare PeerSessionCore: what it sends, how it settles competing versions by revision
 * and editor, and how profiles are read and written around a step. The later ones run sessions,
 * either through TwoMacHarness, which connects and pumps two Macs, or through TopicRig, where
 * messages wait until relay or sent takes them. Fields are often set directly in the core under
 * the session's lock, so a test starts from a known stamp without any traffic.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <limits>

#include "FerrovelCore/Arrangement/ArrangementWire.h"
#include "FerrovelCore/Arrangement/TopologySignature.h"
#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/tests/PeerSessionTopicRig.h"
#include "platform/Dispatch/ThreadReaper.h"
#include "platform/Log/Logger.h"

namespace ferrovel {
namespace {

using sessiontest::TopicMac;
using sessiontest::TopicRig;
using Core = PeerSessionCore;
namespace Caps = CapabilityFlags;

// The default size makes a one-display Mac 1920 wide, so an offset of x 1920 puts its neighbour
// flush against its right edge.
Display display(uint32_t id, double x, double y, double w = 1920, double h = 1080) {
    return Display{DisplayID(id), Rect{x, y, w, h}, 2.0};
}

Machine machine(const std::string& id, std::vector<Display> displays) {
    return Machine{MachineID(id), std::move(displays)};
}

// The store is borrowed as a raw pointer, so it has to outlive the context. One pin is the
// default, the case in which a placement needs a crossable seam.
Core::ArrangementContext contextFor(const std::string& self, ArrangementStore* store = nullptr,
                                    size_t pins = 1) {
    Core::ArrangementContext context;
    context.selfMachineID = self;
    context.store = store;
    context.pinnedPeerCount = pins;
    return context;
}

// Runs a step of the Core as the session does: the store read before it for what it names, and what it
// persisted written after.
template <typename Step>
void throughStore(Core& core, ArrangementStore& store, Core::ArrangementContext& context,
                  const StoreReads& reads, Step step) {
    // What the step may need is loaded into the context first, because the core works from these
    // values and does not call the store itself.
    readArrangementStore(store, reads, context.stored);
    step();
    // Taking the queue by exchange leaves it empty, so a later step does not write these entries a
    // second time.
    writeArrangementStore(store, std::exchange(core.pendingStoreWrites, StoreWrites{}));
}

// A Core of machine-a linked to machine-b, both with one display, B seated to A's right.
Core seatedCore(uint64_t capabilities) {
    Core core;
    core.phase = PeerSessionPhase::session;
    core.peerID = "machine-b";
    core.peerCapabilities = capabilities;
    core.localMachine = machine("machine-a", {display(1, 0, 0)});
    core.peerMachine = machine("machine-b", {display(7, 0, 0)});
    core.arrangementOffsets = {{MachineID("machine-a"), {0, 0}}, {MachineID("machine-b"), {1920, 0}}};
    // Derived from the two machines and the offsets, so these must be set first. A's display 1
    // lands at 0,0 and B's display 7 at 1920,0.
    core.virtualOrigins =
        ArrangementVirtualOrigins::derived(core.arrangementMachines("machine-a"), core.arrangementOffsets);
    core.arrangementRevision = 3;
    core.arrangementEditor = "machine-a";
    return core;
}

TEST(PeerSessionArrangementCore, SendsByCapabilityAndNeverRepeatsWithinASecond) {
    struct Row {
        const char* name;
        uint64_t capabilities;
        bool clearOrigins;
        bool clearOffsets;
        bool due;
        bool offsets;
        bool origins;
    };
    // With the mesh capability the send carries the display set alone. Without it offsets go along
    // when there are some, and origins as well when the peer understands per-display arrangement.
    const Row rows[] = {
        {"no arrangement capability", Caps::clipboard, false, false, false, false, false},
        {"mesh peer: display set only",
         Caps::arrangement | Caps::perDisplayArrangement | Caps::meshArrangement, false, false, true, false,
         false},
        {"per-display peer gets origins (and offsets, never both sent)",
         Caps::arrangement | Caps::perDisplayArrangement, false, false, true, true, true},
        {"pairwise peer gets offsets", Caps::arrangement, false, false, true, true, false},
        {"empty offsets, no origins", Caps::arrangement | Caps::perDisplayArrangement, true, true, true,
         false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto core = seatedCore(row.capabilities);
        if (row.clearOrigins)
            core.virtualOrigins.clear();
        if (row.clearOffsets)
            core.arrangementOffsets.clear();
        // Times are in nanoseconds. A successful call also records the send, which is what the
        // repeat checks below measure against.
        auto key = core.nextArrangementSend(5'000'000'000);
        ASSERT_EQ(key.has_value(), row.due);
        if (!key)
            continue;
        EXPECT_EQ(key->offsets.has_value(), row.offsets);
        EXPECT_EQ(key->origins.has_value(), row.origins);
        EXPECT_EQ(key->displays, wireDisplays(*core.localMachine));
        EXPECT_EQ(key->revision, 3u);
        EXPECT_FALSE(core.nextArrangementSend(5'000'000'000 + 999'999'999)) << "repeat within the second";
        // The window counts from the last send, so at 5 s plus 999,999,999 ns the same content is
        // held and at exactly 6 s it goes out. This send starts a new window, which the next two
        // checks get past by a new revision and by a link reset.
        EXPECT_TRUE(core.nextArrangementSend(6'000'000'000)) << "sent again after one second";
        core.arrangementRevision = 4;
        EXPECT_TRUE(core.nextArrangementSend(6'000'000'001)) << "a new stamp goes out at once";
        core.resetLinkArrangement();
        EXPECT_TRUE(core.nextArrangementSend(6'000'000'002)) << "the link reset forgets the last send";
    }
    // Two preconditions: a link outside the session phase has nothing to send, and neither has one
    // whose own displays are unknown.
    auto idle = seatedCore(Caps::arrangement);
    idle.phase = PeerSessionPhase::pairing;
    EXPECT_FALSE(idle.nextArrangementSend(0));
    idle.phase = PeerSessionPhase::session;
    idle.localMachine.reset();
    EXPECT_FALSE(idle.nextArrangementSend(0));
}

TEST(PeerSessionArrangementCore, LastWriterWinsByRevisionThenEditor) {
    using Outcome = Core::ArrangementOutcome;
    struct Row {
        const char* name;
        uint64_t revision;
        const char* editor;
        Outcome expected;
    };
    // Ours is revision 7 by machine-b. Revision 8 wins although machine-0 sorts lower, and 5 loses
    // although machine-z sorts higher; the editor counts when both are at 7.
    const Row rows[] = {
        {"higher revision", 8, "machine-0", Outcome::apply},
        {"lower revision re-sends ours", 5, "machine-z", Outcome::rejectAndResend},
        {"same revision, editor sorts after ours", 7, "machine-c", Outcome::apply},
        {"same revision, editor sorts before ours", 7, "machine-0", Outcome::reject},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto core = seatedCore(Caps::arrangement);
        core.arrangementRevision = 7;
        core.arrangementEditor = "machine-b";
        EXPECT_EQ(core.decideArrangement(row.revision, row.editor, {}, "machine-a"), row.expected);
        // The revision is noted whether the incoming version was applied or refused.
        EXPECT_EQ(core.peerHighestRevision, std::max<uint64_t>(row.revision, 0));
    }
    auto core = seatedCore(Caps::arrangement);
    core.arrangementRevision = 7;
    core.decideArrangement(9, "machine-b", {}, "machine-a");
    core.decideArrangement(2, "machine-b", {}, "machine-a");
    EXPECT_EQ(core.peerHighestRevision, 9u) << "rejects never lower it";
    // The stamp goes one above the higher of our 7 and the peer's 9, so the edit beats what the
    // peer has already shown.
    core.stampLocalArrangement("machine-a");
    EXPECT_EQ(core.arrangementRevision, 10u) << "the next local edit goes above everything the peer showed";
    // At the largest value the stamp stays put; wrapping round to 0 would make the next edit lose
    // to older ones.
    core.arrangementRevision = std::numeric_limits<uint64_t>::max();
    core.stampLocalArrangement("machine-a");
    EXPECT_EQ(core.arrangementRevision, std::numeric_limits<uint64_t>::max());
}

TEST(PeerSessionArrangementCore, SameStampConflictsSettleOnTheLargerMachineID) {
    using Verdict = Core::SameStampVerdict;
    // Both maps put machine-a at the origin, so the tested difference is the one in machine-b's x,
    // against 1920 in the core.
    auto incoming = [](double peerX) {
        return OffsetMap{{MachineID("machine-a"), {0, 0}}, {MachineID("machine-b"), {peerX, 0}}};
    };
    auto a = seatedCore(Caps::arrangement);
    EXPECT_EQ(a.resolveSameStampConflict({}, "machine-a"), Verdict::agree);
    EXPECT_EQ(a.resolveSameStampConflict(incoming(1920.4), "machine-a"), Verdict::agree);
    // A holds the smaller ID, so it keeps its version and re-sends it once; without that limit two
    // Macs could go on answering each other.
    EXPECT_EQ(a.resolveSameStampConflict(incoming(1920.6), "machine-a"), Verdict::resync);
    EXPECT_EQ(a.resolveSameStampConflict(incoming(1920.6), "machine-a"), Verdict::keep) << "one re-send only";
    // The link reset clears the mark for the one re-send, so a new link may send again.
    a.resetLinkArrangement();
    EXPECT_EQ(a.resolveSameStampConflict(incoming(1920.6), "machine-a"), Verdict::resync);

    // Seen from machine-b (its peer is machine-a): the larger ID adopts.
    auto b = seatedCore(Caps::arrangement);
    b.peerID = "machine-a";
    EXPECT_EQ(b.resolveSameStampConflict(incoming(1920.6), "machine-b"), Verdict::adopt);
    // A peer entry missing from the incoming map means agreement.
    EXPECT_EQ(b.resolveSameStampConflict(OffsetMap{{MachineID("machine-b"), {1920, 0}}}, "machine-b"),
              Verdict::agree);
}

TEST(PeerSessionArrangementCore, FirstRunSeatsSitBesideThisMacWithoutOverlap) {
    MeshScreenRegistry registry;
    std::map<std::string, Point> seats;
    // Without local displays there is nothing to sit beside, so the caller is told to tile and no
    // seat is remembered.
    EXPECT_TRUE(firstRunSeat("machine-b", {display(1, 0, 0)}, registry, seats).tile) << "no local displays";
    EXPECT_TRUE(seats.empty());

    registry.localDisplays = {display(1, 0, 0)};
    // Seating C must avoid B as well, which takes both B's displays from the registry and the seat
    // that the first call stored in seats.
    registry.peerDisplays["machine-b"] = {toWire(display(1, 0, 0))};
    auto first = firstRunSeat("machine-b", {display(1, 0, 0)}, registry, seats);
    ASSERT_FALSE(first.tile);
    EXPECT_EQ(seats.at("machine-b"), first.seat);
    auto second = firstRunSeat("machine-c", {display(1, 0, 0)}, registry, seats);
    ASSERT_FALSE(second.tile);
    Rect local{0, 0, 1920, 1080};
    Rect b{first.seat.x, first.seat.y, 1920, 1080};
    Rect c{second.seat.x, second.seat.y, 1920, 1080};
    EXPECT_FALSE(b.intersects(local));
    EXPECT_FALSE(c.intersects(local));
    EXPECT_FALSE(c.intersects(b));
    EXPECT_EQ(firstRunSeat("machine-b", {display(1, 0, 0)}, registry, seats).seat, first.seat) << "reused";
}

TEST(PeerSessionArrangementCore, AStoredProfileComesBackWithItsTopology) {
    InMemoryArrangementStore store;
    auto context = contextFor("machine-a", &store);
    auto core = seatedCore(Caps::arrangement);
    // Clears what seatedCore prepared for B, so the origins have to come from applying the peer's
    // displays.
    core.virtualOrigins.clear();
    core.peerMachine.reset();
    ASSERT_TRUE(core.applyPeerDisplays(context, {toWire(display(7, 0, 0))}, {}));
    // The user puts B below A for this pair of display sets.
    auto below =
        ArrangementVirtualOrigins::toWire({{DisplayRef{MachineID("machine-a"), DisplayID(1)}, {0, 0}},
                                           {DisplayRef{MachineID("machine-b"), DisplayID(7)}, {0, 1080}}});
    // The reads are empty here, as the new origins come from the user. Persisting inside the step
    // queues the profile; it is written once the step has returned.
    throughStore(core, store, context, {}, [&] {
        core.adoptVirtualOrigins(context, below);
        core.persistArrangement(context);
    });
    auto topology = core.currentTopologyID;
    ASSERT_TRUE(topology);
    EXPECT_TRUE(store.loadProfile({"machine-b", *topology})) << "written after the step";

    // Another display set of the peer, arranged beside; then the first set returns, its profile read
    // before the step that resolves it.
    core.applyPeerDisplays(context, {toWire(display(8, 0, 0, 1280, 800))}, {});
    // The topology ID follows the display sets: with display 8 in place of 7 it is another one,
    // and the origin of display 7 is gone from the map.
    EXPECT_NE(core.currentTopologyID, topology);
    EXPECT_FALSE(core.virtualOrigins.contains(DisplayRef{MachineID("machine-b"), DisplayID(7)}));
    // The topology is worked out for the displays that are about to arrive, before the core holds
    // them, so the right profile can be loaded ahead of the step.
    auto reads =
        core.storeReads("machine-b", core.localMachine, machine("machine-b", {display(7, 0, 0)}), false);
    EXPECT_EQ(reads.topologyID, topology);
    throughStore(core, store, context, reads,
                 [&] { core.applyPeerDisplays(context, {toWire(display(7, 0, 0))}, {}); });
    EXPECT_EQ(core.currentTopologyID, topology);
    EXPECT_EQ(core.virtualOrigins, ArrangementVirtualOrigins::toMap(below));
    // The pair offset is brought in line with the restored origins: B's display at 0,1080 gives B
    // the offset 0,1080.
    EXPECT_EQ(core.arrangementOffsets.at(MachineID("machine-b")), (Point{0, 1080}));
}

TEST(PeerSessionArrangementCore, AnUnpluggedDisplayLosesItsOrigin) {
    InMemoryArrangementStore store;
    auto context = contextFor("machine-a", &store);
    auto core = seatedCore(Caps::arrangement);
    core.localMachine = machine("machine-a", {display(1, 0, 0), display(2, 1920, 0)});
    // A's two displays span 3840, so B moves out to x 3840 to stay clear of the second one.
    core.arrangementOffsets[MachineID("machine-b")] = {3840, 0};
    core.virtualOrigins =
        ArrangementVirtualOrigins::derived(core.arrangementMachines("machine-a"), core.arrangementOffsets);
    throughStore(core, store, context, {},
                 [&] { ASSERT_TRUE(core.replaceLocalMachine(context, {display(1, 0, 0)})); });
    EXPECT_FALSE(core.virtualOrigins.contains(DisplayRef{MachineID("machine-a"), DisplayID(2)}));
    EXPECT_TRUE(core.virtualOrigins.contains(DisplayRef{MachineID("machine-a"), DisplayID(1)}));
    EXPECT_FALSE(core.replaceLocalMachine(context, {display(1, 0, 0)})) << "the same list changes nothing";
    EXPECT_TRUE(store.loadProfile({"machine-b", *core.currentTopologyID})) << "persisted";
}

TEST(PeerSessionArrangementCore, NothingIsStoredWithoutATopology) {
    InMemoryArrangementStore store;
    Core core;
    core.peerID = "machine-b";
    // Offsets are present, so the empty queue is due to the missing topology and not to a lack of
    // anything to save.
    core.arrangementOffsets = {{MachineID("machine-b"), {1, 2}}};
    core.persistArrangement(contextFor("machine-a", &store));
    EXPECT_TRUE(core.pendingStoreWrites.empty());
    EXPECT_FALSE(store.loadOffsets("machine-b"));
}

TEST(PeerSessionArrangementCore, RestoringAStoredArrangementWithoutAnEditorStampsIt) {
    InMemoryArrangementStore store;
    store.storeOffsets({{"machine-a", 0, 0}, {"machine-b", 1920, 0}}, "machine-b");
    auto context = contextFor("machine-a", &store);
    Core core;
    core.peerID = "machine-b";
    // The peer has shown revision 4, so the restored arrangement is stamped 5.
    core.peerHighestRevision = 4;
    auto reads = core.storeReads("machine-b", core.localMachine, core.peerMachine, true);
    // The topology is absent because neither machine's displays are known yet; offsets and origins
    // are looked up by peer alone.
    EXPECT_TRUE(reads.offsets && reads.origins && !reads.topologyID);
    throughStore(core, store, context, reads, [&] { core.restoreStoredArrangement(context, "machine-b"); });
    EXPECT_EQ(core.arrangementOffsets.at(MachineID("machine-b")), (Point{1920, 0}));
    EXPECT_EQ(core.arrangementRevision, 5u);
    EXPECT_EQ(core.arrangementEditor, "machine-a");
    core.restoreStoredArrangement(context, "machine-b");
    EXPECT_EQ(core.arrangementRevision, 5u) << "a stamped arrangement is not stamped again";
}

// ---- Sessions ----

// A store that, at each call, asks another thread to take the lock of the session it serves and waits
// (bounded) for it: a call made under that lock finds it taken.
class LockProbingStore final : public ArrangementStore {
public:
    // Asked anew at each store call, since the store is made before the session it watches exists.
    std::function<std::shared_ptr<PeerSession>()> session;
    std::atomic<int> calls{0};
    std::atomic<int> underLock{0};

    ~LockProbingStore() override {
        // The probes must end before the members go: destroying a thread that is still joinable
        // terminates the program.
        for (auto& t : probes_) {
            // A probe holding the last reference to its session ends the session, and this store with
            // it, on the probe's own thread, which cannot join itself.
            if (t.get_id() == std::this_thread::get_id())
                platform::detail::ThreadReaper::process().adopt(std::move(t));
            else
                t.join();
        }
    }
    // Like the other overrides, probes first and then forwards to the in-memory store, which holds
    // the data.
    std::optional<std::vector<WireArrangementOffset>> loadOffsets(const std::string& peer) override {
        probe();
        return inner_.loadOffsets(peer);
    }
    void storeOffsets(const std::vector<WireArrangementOffset>& offsets, const std::string& peer) override {
        probe();
        inner_.storeOffsets(offsets, peer);
    }
    std::optional<std::vector<WireDisplayVirtualOrigin>> loadVirtualOrigins(
        const std::string& peer) override {
        probe();
        return inner_.loadVirtualOrigins(peer);
    }
    void storeVirtualOrigins(const std::vector<WireDisplayVirtualOrigin>& origins,
                             const std::string& peer) override {
        probe();
        inner_.storeVirtualOrigins(origins, peer);
    }
    std::optional<ArrangementProfile> loadProfile(const ArrangementProfileKey& key) override {
        probe();
        return inner_.loadProfile(key);
    }
    void storeProfile(const ArrangementProfile& profile, const ArrangementProfileKey& key) override {
        probe();
        inner_.storeProfile(profile, key);
    }

private:
    // Counts the call, then has a second thread try for the session's lock while this one waits.
    // If the caller holds that lock, the probe cannot finish until the store call returns, so the
    // wait runs out.
    void probe() {
        ++calls;
        auto target = session ? session() : nullptr;
        // With no session yet, or the hook cleared, the call is counted but there is no lock to
        // test.
        if (!target)
            return;
        // Shared, because after a timeout this function returns while the probe may still be
        // waiting to set it.
        auto taken = std::make_shared<std::promise<void>>();
        auto future = taken->get_future();
        {
            // Guards the list of threads and is let go before the wait, so another store call can
            // start its own probe.
            std::lock_guard lock(mutex_);
            probes_.emplace_back([target, taken] {
                target->withLock([](PeerSession::Core&) {});
                taken->set_value();
            });
        }
        if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
            ++underLock;
    }

    InMemoryArrangementStore inner_;
    std::mutex mutex_;
    std::vector<std::thread> probes_;
};

// Both Macs know their displays, Mac B has offsets stored for Mac A: establishment restores them and
// each side resolves and persists the pair's topology when the other's displays arrive, with the store
// called only outside the session's lock.
TEST(PeerSessionArrangement, TheStoreIsReadAndWrittenOutsideTheSessionLock) {
    // Created outside the block so the counts can be read after the harness is gone.
    auto storeA = std::make_shared<LockProbingStore>();
    auto storeB = std::make_shared<LockProbingStore>();
    {
        sessiontest::TwoMacHarness harness;
        std::shared_ptr<PeerSession> dialer;
        // These hooks capture dialer and harness by reference, so they are cleared at the end of
        // the block, before those objects are destroyed.
        storeA->session = [&] { return dialer; };
        storeB->session = [&] { return harness.b.owner->session(harness.a.machineID); };
        storeB->storeOffsets({{"machine-b", 0, 0}, {"machine-a", -1920, 0}}, "machine-a");
        // Seeding the store went through probe as well; the reset leaves the calls made from here
        // on.
        storeB->calls = 0;
        harness.a.owner->editConfig([&](SessionConfig& config) { config.arrangementStore = storeA; });
        harness.b.owner->editConfig([&](SessionConfig& config) { config.arrangementStore = storeB; });
        for (auto* mac : {&harness.a, &harness.b})
            mac->owner->capabilities = Caps::arrangement | Caps::perDisplayArrangement;
        harness.a.owner->registry.localDisplays = {display(1, 0, 0)};
        harness.b.owner->registry.localDisplays = {display(4, 0, 0, 1280, 800)};
        harness.listen(harness.b);
        dialer = harness.dial(harness.a, harness.b);
        // A topology exists once a Mac knows both display sets, so this waits until the exchange
        // has gone both ways.
        ASSERT_TRUE(harness.pumpUntil([&] {
            auto inbound = harness.b.owner->session(harness.a.machineID);
            return inbound && sessiontest::TwoMacHarness::snapshot(inbound).currentTopologyID &&
                   sessiontest::TwoMacHarness::snapshot(dialer).currentTopologyID;
        }));
        auto inbound = harness.b.owner->session(harness.a.machineID);
        auto b = sessiontest::TwoMacHarness::snapshot(inbound);
        EXPECT_EQ(b.arrangementOffsets.at(MachineID("machine-a")), (Point{-1920, 0})) << "restored";
        // A holds the restored arrangement before its user edits: an edit stamped without it would be a
        // concurrent edit of the same revision, which the pair settles by editor, not for the edit.
        ASSERT_TRUE(harness.pumpUntil([&] {
            return sessiontest::TwoMacHarness::snapshot(dialer).arrangementEditor == "machine-b";
        })) << "A never took B's restored arrangement";
        // Mac A's user puts B below A: both Macs store the profile of the pair's topology.
        auto below = ArrangementVirtualOrigins::toWire(
            {{DisplayRef{MachineID("machine-a"), DisplayID(1)}, {0, 0}},
             {DisplayRef{MachineID("machine-b"), DisplayID(4)}, {0, 1080}}});
        dialer->commitLocalArrangementEdit(below);
        ASSERT_TRUE(harness.pumpUntil([&] {
            // Editor machine-a on B means that A's edit has arrived and replaced the restored
            // version.
            return sessiontest::TwoMacHarness::snapshot(inbound).arrangementEditor == "machine-a";
        }));
        auto a = sessiontest::TwoMacHarness::snapshot(dialer);
        b = sessiontest::TwoMacHarness::snapshot(inbound);
        auto storedA = storeA->loadProfile({"machine-b", *a.currentTopologyID});
        auto storedB = storeB->loadProfile({"machine-a", *b.currentTopologyID});
        ASSERT_TRUE(storedA && storedB);
        EXPECT_EQ(storedA->virtualOrigins, ArrangementVirtualOrigins::toMap(below));
        EXPECT_EQ(storedB->virtualOrigins, ArrangementVirtualOrigins::toMap(below));
        storeA->session = nullptr;
        storeB->session = nullptr;
    }
    // Without calls the zeros below would prove nothing.
    EXPECT_GT(storeA->calls.load(), 0);
    EXPECT_GT(storeB->calls.load(), 0);
    EXPECT_EQ(storeA->underLock.load(), 0);
    EXPECT_EQ(storeB->underLock.load(), 0);
}

TEST(PeerSessionArrangement, EstablishmentTakesThisMacsDisplaysFromTheManager) {
    sessiontest::TwoMacHarness harness;
    // B gets no displays on purpose: its session must come up with the local machine unset instead
    // of one with an empty list.
    harness.a.owner->registry.localDisplays = {display(1, 0, 0), display(2, 1920, 0)};
    harness.listen(harness.b);
    auto dialer = harness.dial(harness.a, harness.b);
    ASSERT_TRUE(harness.pumpUntil([&] {
        auto inbound = harness.b.owner->session(harness.a.machineID);
        return inbound && sessiontest::TwoMacHarness::snapshot(inbound).sessionControlEstablished() &&
               sessiontest::TwoMacHarness::snapshot(dialer).sessionControlEstablished();
    }));
    auto core = sessiontest::TwoMacHarness::snapshot(dialer);
    EXPECT_EQ(core.localMachine, machine("machine-a", {display(1, 0, 0), display(2, 1920, 0)}));
    EXPECT_FALSE(core.placementPublishedSinceEstablish);
    auto inbound = harness.b.owner->session(harness.a.machineID);
    EXPECT_FALSE(sessiontest::TwoMacHarness::snapshot(inbound).localMachine)
        << "B's manager knows no displays";
}

// Writes the fields straight into the core, past stamping, sending and storing, so both Macs can
// be given states that ordinary edits would not leave them in, such as one stamp with two
// different offsets. Origins are not touched.
void seat(TopicMac& mac, std::vector<Display> own, std::vector<Display> peers, OffsetMap offsets,
          uint64_t revision, const std::string& editor) {
    mac.session->withLock([&](PeerSession::Core& core) {
        core.localMachine = machine(mac.machineID, std::move(own));
        core.peerMachine = machine(mac.peerID, std::move(peers));
        core.arrangementOffsets = std::move(offsets);
        core.arrangementRevision = revision;
        core.arrangementEditor = editor;
    });
}

OffsetMap offsetsOf(TopicMac& mac) {
    return TopicRig::snapshot(mac).arrangementOffsets;
}

TEST(PeerSessionArrangement, ConflictingEditsEndWithTheSameStamp) {
    struct Row {
        const char* name;
        int editsOfA;
        int editsOfB;
        const char* winner;
    };
    const Row rows[] = {
        {"different revisions: the higher wins", 2, 1, "machine-a"},
        {"equal revisions: the later editor wins", 1, 1, "machine-b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TopicRig rig(Caps::arrangement | Caps::perDisplayArrangement);
        std::vector<Display> one = {display(1, 0, 0)};
        // Both start at revision 0 with no editor, so the stamps come from the edits alone: two
        // edits take A to 2 against B's 1, and one each leaves both at 1, where machine-b sorts
        // after machine-a.
        seat(rig.a, one, one, {}, 0, "");
        seat(rig.b, one, one, {}, 0, "");
        // A puts B to its right, B puts A below it.
        auto right = ArrangementVirtualOrigins::toWire(
            {{DisplayRef{MachineID("machine-a"), DisplayID(1)}, {0, 0}},
             {DisplayRef{MachineID("machine-b"), DisplayID(1)}, {1920, 0}}});
        auto below = ArrangementVirtualOrigins::toWire(
            {{DisplayRef{MachineID("machine-b"), DisplayID(1)}, {0, 0}},
             {DisplayRef{MachineID("machine-a"), DisplayID(1)}, {0, 1080}}});
        for (int i = 0; i < row.editsOfA; ++i)
            rig.a.session->commitLocalArrangementEdit(right);
        for (int i = 0; i < row.editsOfB; ++i)
            rig.b.session->commitLocalArrangementEdit(below);
        // The edits were made without sight of each other; here the messages cross.
        rig.relay();
        auto a = TopicRig::snapshot(rig.a);
        auto b = TopicRig::snapshot(rig.b);
        EXPECT_EQ(a.arrangementRevision, b.arrangementRevision);
        EXPECT_EQ(a.arrangementEditor, row.winner);
        EXPECT_EQ(b.arrangementEditor, row.winner);
        EXPECT_EQ(a.virtualOrigins, b.virtualOrigins);
        // The comparison goes through std::string because two char pointers would compare
        // addresses, not text.
        EXPECT_EQ(a.virtualOrigins,
                  ArrangementVirtualOrigins::toMap(row.winner == std::string("machine-a") ? right : below));
        EXPECT_FALSE(rig.a.owner->appliedPlacements().empty());
        EXPECT_EQ(rig.b.store->loadVirtualOrigins("machine-a"),
                  ArrangementVirtualOrigins::toWire(b.virtualOrigins))
            << "the winner is stored";
    }
}

TEST(PeerSessionArrangement, TheSameStampWithOffsetsApartSettlesOnOneVersion) {
    struct Row {
        const char* name;
        double offsetOfBOnB;
        bool changes;
    };
    // The two rows lie on either side of the half-point tolerance around 1920.
    const Row rows[] = {{"0.6 points apart", 1920.6, true}, {"0.4 points apart", 1920.4, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TopicRig rig(Caps::arrangement);
        std::vector<Display> one = {display(1, 0, 0)};
        seat(rig.a, one, one, {{MachineID("machine-a"), {0, 0}}, {MachineID("machine-b"), {1920, 0}}}, 5,
             "machine-a");
        OffsetMap onB = {{MachineID("machine-a"), {0, 0}}, {MachineID("machine-b"), {row.offsetOfBOnB, 0}}};
        seat(rig.b, one, one, onB, 5, "machine-a");
        rig.a.session->publishArrangementIfChanged();
        rig.b.session->publishArrangementIfChanged();
        rig.relay();
        // Settling a conflict is no new edit, so the stamp stays at 5 on both sides.
        EXPECT_EQ(TopicRig::snapshot(rig.a).arrangementRevision, 5u);
        EXPECT_EQ(TopicRig::snapshot(rig.b).arrangementRevision, 5u);
        EXPECT_EQ(offsetsOf(rig.a).at(MachineID("machine-b")), (Point{1920, 0}))
            << "the smaller ID keeps its own";
        if (row.changes)
            EXPECT_EQ(offsetsOf(rig.b), offsetsOf(rig.a)) << "the larger ID takes the incoming version";
        else
            EXPECT_EQ(offsetsOf(rig.b), onB) << "within half a point the two agree";
    }
}

TEST(PeerSessionArrangement, ALowerIncomingRevisionReSendsOursOncePerSecond) {
    TopicRig rig(Caps::arrangement);
    std::vector<Display> one = {display(1, 0, 0)};
    seat(rig.a, one, one, {{MachineID("machine-b"), {1920, 0}}}, 7, "machine-a");
    // Revision 5 is below A's 7, so it is refused and answered with A's own version. The reply is
    // two messages, the arrangement being the second.
    rig.a.session->handleArrangement(control::Arrangement{{{"machine-b", 0, 1080}}, 5, "machine-b"});
    auto sent = rig.sent(rig.a);
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_TRUE(sent[1].as<control::Arrangement>());
    EXPECT_EQ(sent[1].as<control::Arrangement>()->revision, 7u);
    EXPECT_EQ(TopicRig::snapshot(rig.a).peerHighestRevision, 5u);
    // Revision 6 is still too low, but A's reply would equal the last one and the second is not
    // over. The list is empty because sent hands over the messages and clears them.
    rig.a.session->handleArrangement(control::Arrangement{{{"machine-b", 0, 1080}}, 6, "machine-b"});
    EXPECT_TRUE(rig.sent(rig.a).empty()) << "the same key again within a second";
    rig.queues->advance(1'000'000'000);
    for (const auto& message : rig.sent(rig.a))  // the tick's heartbeat, never an arrangement of its own
        EXPECT_FALSE(message.as<control::Arrangement>()) << message.traceLabel();
    // A second has passed, so the same refusal is answered again.
    rig.a.session->handleArrangement(control::Arrangement{{{"machine-b", 0, 1080}}, 6, "machine-b"});
    EXPECT_EQ(rig.sent(rig.a).size(), 2u);
    EXPECT_EQ(TopicRig::snapshot(rig.a).peerHighestRevision, 6u);
    EXPECT_EQ(offsetsOf(rig.a).at(MachineID("machine-b")), (Point{1920, 0}));
}

TEST(PeerSessionArrangement, APlacementThatFailsValidationKeepsTheRouterAndTheFields) {
    platform::LogCapture log;
    TopicRig rig(Caps::arrangement);
    std::vector<Display> one = {display(1, 0, 0)};
    seat(rig.a, one, one, {{MachineID("machine-a"), {0, 0}}, {MachineID("machine-b"), {1920, 0}}}, 1,
         "machine-a");
    rig.a.session->installPairPlacement();
    auto before = TopicRig::snapshot(rig.a);
    // Taken as the baseline: one valid placement is installed before the bad set arrives.
    ASSERT_TRUE(before.router);
    ASSERT_EQ(rig.a.owner->appliedPlacements().size(), 1u);

    std::vector<WireDisplay> many;
    // Each display starts where the last one ends, so the peer's own set has no overlaps.
    for (uint32_t i = 0; i < 64; ++i)
        many.push_back(toWire(display(100 + i, 1920.0 * i, 0)));
    rig.a.session->handleDisplaySet(control::DisplaySet{many});  // 65 displays in all
    auto after = TopicRig::snapshot(rig.a);
    EXPECT_TRUE(log.contains(
        "reject peer displaySet/arrangement: failed release validation — keeping prior placement"));
    // The router and the count of applied placements stay as they were, but what the peer reported
    // is still kept, in the core and in the registry, and the mesh is refreshed.
    EXPECT_EQ(after.router->placement(), before.router->placement());
    EXPECT_EQ(after.peerMachine->displays.size(), 64u) << "the peer's display set is kept";
    EXPECT_EQ(rig.a.owner->appliedPlacements().size(), 1u);
    EXPECT_EQ(rig.a.owner->registry.peerDisplays.at("machine-b"), many);
    EXPECT_EQ(rig.a.owner->meshRefreshes(), 1);
}

TEST(PeerSessionArrangement, ACrossableSeamIsRequiredOnlyWithOnePin) {
    for (size_t extraPins : {0u, 1u}) {
        SCOPED_TRACE(extraPins);
        TopicRig rig(Caps::arrangement);
        if (extraPins)
            rig.a.pins->add({"machine-c", TLSFingerprint{}, "C"});
        std::vector<Display> one = {display(1, 0, 0)};
        // B floats far from A: no seam between them.
        seat(rig.a, one, one, {{MachineID("machine-a"), {0, 0}}, {MachineID("machine-b"), {5000, 5000}}}, 1,
             "machine-a");
        rig.a.session->installPairPlacement();
        // A's screen ends at 1920,1080 and B starts at 5000,5000, so the pointer cannot cross.
        // With one pin the placement is refused and no router appears; with two it is installed.
        EXPECT_EQ(TopicRig::snapshot(rig.a).router.has_value(), extraPins == 1);
    }
}

TEST(PeerSessionArrangement, AFirstDisplaySetSeatsThePeerAndInstallsOncePerEstablishment) {
    TopicRig rig(Caps::arrangement);
    rig.a.owner->registry.localDisplays = {display(1, 0, 0)};
    // As at establishment: this Mac's displays are known, nothing is stored for the peer.
    rig.a.session->withLock(
        [](PeerSession::Core& core) { core.localMachine = machine("machine-a", {display(1, 0, 0)}); });
    // The peer's display has the same ID and origin as A's; the machine ID keeps the two apart.
    auto displaySet = control::DisplaySet{{toWire(display(1, 0, 0))}};
    rig.a.session->handleDisplaySet(displaySet);
    auto core = TopicRig::snapshot(rig.a);
    ASSERT_TRUE(core.router);
    Rect a{0, 0, 1920, 1080};
    // A seat had to be chosen because the core had no offsets for B. It must be clear of A's
    // screen and be the same seat the owner remembers.
    auto seatOfB = core.arrangementOffsets.at(MachineID("machine-b"));
    EXPECT_FALSE((Rect{seatOfB.x, seatOfB.y, 1920, 1080}).intersects(a));
    EXPECT_EQ(rig.a.owner->firstRunSeats.at("machine-b"), seatOfB);
    EXPECT_EQ(rig.a.owner->appliedPlacements().size(), 1u);
    rig.a.session->handleDisplaySet(displaySet);
    EXPECT_EQ(rig.a.owner->appliedPlacements().size(), 1u) << "an equal set after the first installs nothing";
    // The second set still refreshes the mesh, hence two refreshes for one applied placement.
    EXPECT_EQ(rig.a.owner->meshRefreshes(), 2);
}

TEST(PeerSessionArrangement, APairwiseArrangementFromAMeshPeerIsNoMeshProposal) {
    platform::LogCapture log;
    TopicRig rig(Caps::arrangement | Caps::meshArrangement);
    std::vector<Display> one = {display(1, 0, 0)};
    // Revision 0 lets the incoming 3 win, so a refusal on stamp grounds is ruled out.
    seat(rig.a, one, one, {}, 0, "");
    rig.a.session->handleArrangement(
        control::Arrangement{{{"machine-a", 0, 0}, {"machine-b", 1920, 0}}, 3, "machine-b"});
    EXPECT_EQ(TopicRig::snapshot(rig.a).arrangementRevision, 3u) << "applied to the pair";
    // The same message is judged twice: it counts for the pair, and the mesh side turns it down
    // because of the peer's capability.
    EXPECT_TRUE(
        log.contains("ignoring arrangement as a mesh edit proposal: peer advertises the shared-arrangement "
                     "capability and must author via tag 48"));
    EXPECT_EQ(rig.a.store->loadOffsets("machine-b"),
              (std::vector<WireArrangementOffset>{{"machine-a", 0, 0}, {"machine-b", 1920, 0}}));
}


TEST(PeerSessionArrangement, APlacementWithoutTheDrivenPeerEndsRemoteControl) {
    struct Row {
        const char* name;
        bool peerLeaves;
    };
    for (const auto& row : {Row{"the peer left the placement", true}, Row{"the peer only moved", false}}) {
        SCOPED_TRACE(row.name);
        platform::LogCapture log;
        TopicRig rig(Caps::arrangement);
        std::vector<Display> one = {display(1, 0, 0)};
        seat(rig.a, one, one, {{MachineID("machine-a"), {0, 0}}, {MachineID("machine-b"), {1920, 0}}}, 1,
             "machine-a");
        rig.a.session->installPairPlacement();
        ASSERT_TRUE(TopicRig::snapshot(rig.a).router);
        // A drives B, and B also drives A: both roles must end when B is gone from A's placement.
        rig.a.session->applyControlInput(ControlInput::edgeCross({1, 1}), false, ControlFeedOrigin::ordinary());
        // The rig's B never crosses into A here, so its role is set by hand.
        rig.a.session->withLock([](PeerSession::Core& core) { core.controlledBy = "machine-b"; });
        ASSERT_TRUE(TopicRig::snapshot(rig.a).controlOwnership.isRemote());
        // Drains what the crossing sent, so the later list holds the messages that follow it.
        rig.sent(rig.a);

        // Changes the inputs without installing, so that the next installPairPlacement is the step
        // that finds B gone. Without peerMachine there is no B to place; in the other row B at
        // 0,1080 touches A's lower edge, which keeps the seam.
        rig.a.session->withLock([&](PeerSession::Core& core) {
            if (row.peerLeaves)
                core.peerMachine.reset();
            else
                core.arrangementOffsets[MachineID("machine-b")] = Point{0, 1080};
        });
        rig.a.session->installPairPlacement();

        auto core = TopicRig::snapshot(rig.a);
        auto sent = rig.sent(rig.a);
        // Ending both roles on this Mac is not enough: B learns of it through a ControlRelease,
        // which must not go out when B only moved.
        bool released = std::any_of(sent.begin(), sent.end(),
                                    [](const ControlMessage& m) { return m.as<control::ControlRelease>(); });
        EXPECT_EQ(core.controlOwnership.isRemote(), !row.peerLeaves);
        EXPECT_EQ(core.controlledBy.has_value(), !row.peerLeaves);
        EXPECT_EQ(released, row.peerLeaves) << "the controller is told its control was revoked";
        EXPECT_EQ(log.contains("peer left the pair placement while remote control is held — releasing it"),
                  row.peerLeaves);
    }
}

}  // namespace
}  // namespace ferrovel

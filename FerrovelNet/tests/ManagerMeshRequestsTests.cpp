// The manager's answers to the arrangement editor and to this Mac's screen changes: placing a screen,
// the verdicts and the fix-layout request, projecting the document onto each pair, seeding, and the
// pair placement a session reports.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>

#include "FerrovelCore/Arrangement/ArrangementWire.h"
#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelCore/tests/MeshTestSupport.h"
#include "FerrovelNet/Mesh/ArrangementStore.h"
#include "FerrovelNet/tests/ManagerTestSupport.h"
#include "platform/Dispatch/ManualDispatch.h"

namespace ferrovel {
namespace {

using Effect = MeshArrangementCoordinator::Effect;
using Fix = MeshArrangementCoordinator::ReachabilityFix;

// Runs one manager on a manual dispatch queue against fake sessions and reads the outcome in three
// places: the messages a session was sent, the shared arrangement document, and the store. Tests
// that involve peers register them first, let them report, and set this Mac's screens last; in an
// editable manager the document exists after that step. Reading a session's messages also empties
// them, so a test drains them before the action it wants to observe. Peers come in two kinds, told
// apart by their capability flags, and the same change reaches each kind in a different form.
constexpr uint64_t meshPeer = CapabilityFlags::meshArrangement | CapabilityFlags::arrangement;
// Without the mesh flag a peer must be sent neither screen identities nor the document; it gets
// the pair form instead.
constexpr uint64_t pairPeer = CapabilityFlags::arrangement;

// An in-memory arrangement store that counts the virtual-origin writes per peer.
class CountingArrangementStore final : public ArrangementStore {
public:
    std::optional<std::vector<WireArrangementOffset>> loadOffsets(const std::string& peer) override {
        return inner_.loadOffsets(peer);
    }
    void storeOffsets(const std::vector<WireArrangementOffset>& offsets, const std::string& peer) override {
        inner_.storeOffsets(offsets, peer);
    }
    std::optional<std::vector<WireDisplayVirtualOrigin>> loadVirtualOrigins(
        const std::string& peer) override {
        return inner_.loadVirtualOrigins(peer);
    }
    // Counts calls, not changes: storing the same origins twice counts as two. That lets a test
    // tell a skipped write from a repeated one, which the stored values alone could not show.
    void storeVirtualOrigins(const std::vector<WireDisplayVirtualOrigin>& origins,
                             const std::string& peer) override {
        {
            // Held for the counter alone and released before the inner store is called, so the two
            // locks are never nested.
            std::lock_guard guard(lock_);
            ++originWrites_[peer];
        }
        inner_.storeVirtualOrigins(origins, peer);
    }
    std::optional<ArrangementProfile> loadProfile(const ArrangementProfileKey& key) override {
        return inner_.loadProfile(key);
    }
    void storeProfile(const ArrangementProfile& profile, const ArrangementProfileKey& key) override {
        inner_.storeProfile(profile, key);
    }

    int originWrites(const std::string& peer) {
        std::lock_guard guard(lock_);
        // The subscript adds a zero for a peer that was never written, so an unknown peer reads as
        // 0. It also changes the map, which is why even this read takes the lock.
        return originWrites_[peer];
    }

private:
    InMemoryArrangementStore inner_;
    // Guards originWrites_ only; calls to inner_ are made without it.
    std::mutex lock_;
    std::map<std::string, int> originWrites_;
};

// What a session was sent of the screens and the arrangement, in order.
std::vector<std::string> screenSends(managertest::ChannelSession& peer) {
    std::vector<std::string> kinds;
    // Messages of other kinds are skipped, so an empty result means that nothing about screens or
    // arrangement went out, not that the session was silent. A pair arrangement without origins
    // gets its own name, so a test can rule it out.
    for (const auto& message : peer.takeSent()) {
        if (std::holds_alternative<control::MeshArrangement>(message.payload))
            kinds.push_back("mesh");
        else if (const auto* pair = std::get_if<control::DisplayArrangement>(&message.payload))
            kinds.push_back(pair->origins.empty() ? "empty pair" : "pair");
        else if (std::holds_alternative<control::ScreenIdentitySet>(message.payload))
            kinds.push_back("identities");
        else if (std::holds_alternative<control::DisplaySet>(message.payload))
            kinds.push_back("displays");
        else if (std::holds_alternative<control::Arrangement>(message.payload))
            kinds.push_back("offsets");
    }
    return kinds;
}

// Drops repeats that follow each other, so the test reads what kinds went out in which order.
std::vector<std::string> collapsed(std::vector<std::string> kinds) {
    // Only neighbours are merged: displays, displays, pair, displays becomes displays, pair,
    // displays. A kind that comes back later therefore stays visible.
    kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
    return kinds;
}

// Its display number 1 is the number reportPeer uses in the peer's screen identity, which ties the
// two reports together.
const WireDisplay peerDisplay{1, 0, 0, 1000, 800, 200};

// "machine-m" (the largest ID, so the one that seeds) with two screens, one above the other, and
// sessions registered with it on fake control connections.
class ManagerMeshRequests : public ::testing::Test {
protected:
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    // The fixture keeps its own pointer to read the counts while the manager writes through the
    // same object.
    std::shared_ptr<CountingArrangementStore> store = std::make_shared<CountingArrangementStore>();
    // Must stay declared after queues and store: members are initialised in declaration order, and
    // makeManager reads both.
    std::shared_ptr<PeerSessionManager> manager = makeManager();
    // A deque, because push_back leaves references to its existing elements valid. Tests hold the
    // reference to one peer while adding the next; a vector could reallocate and leave the first
    // one dangling.
    std::deque<managertest::ChannelSession> peers;

    // Both IDs repeat the UUID and fallback strings that setLocalScreens reports, and must be
    // changed together with them.
    const ScreenID upper{MachineID("machine-m"), "UUID-M1", "fallback-M1"};
    const ScreenID lower{MachineID("machine-m"), "UUID-M2", "fallback-M2"};

    // A manager built again within a test shares the queues and the store with the one before it,
    // so stored origins carry over.
    std::shared_ptr<PeerSessionManager> makeManager() {
        managertest::ManagerStores stores;
        stores.arrangement = store;
        return managertest::makeManager("machine-m", queues, nullptr, stores);
    }

    void TearDown() override {
        // Sessions are stopped first and the queue is run dry after, so work queued by the stop
        // runs while the manager and the peers still exist.
        for (auto& session : manager->registeredSessions())
            session->stop(false, false);
        queues->runUntilIdle();
    }

    // Builds the same strings as reportPeer, so machine-b gives UUID-machine-b. A pair peer never
    // reports such an identity here, yet a document can still seat its screen under this name.
    static ScreenID screenOf(const std::string& machine) {
        return ScreenID(MachineID(machine), "UUID-" + machine, "fallback-" + machine);
    }

    managertest::ChannelSession& addPeer(const std::string& id, uint64_t capabilities) {
        peers.push_back(managertest::ChannelSession::make(manager, id, capabilities));
        return peers.back();
    }

    // The peer names its one screen (a mesh peer only) and reports its display, as its session would.
    void reportPeer(managertest::ChannelSession& peer) {
        const auto& id = peer.session->peerMachineID();
        if (peer.session->isMeshCapable())
            manager->storePeerScreenIdentities(id, {WireScreenIdentity{1, "UUID-" + id, "fallback-" + id}});
        peer.session->handleDisplaySet(control::DisplaySet{{peerDisplay}});
    }

    // The first screen covers y from 0 to 800 and the second starts at 800, so they touch without
    // overlapping. The numbers 1 and 2 join each display to its identity.
    void setLocalScreens() {
        manager->updateLocalDisplays({Display{DisplayID(1), Rect(Point{0, 0}, 1000, 800)},
                                      Display{DisplayID(2), Rect(Point{0, 800}, 1000, 800)}});
        manager->updateLocalScreenIdentities({WireScreenIdentity{1, "UUID-M1", "fallback-M1"},
                                              WireScreenIdentity{2, "UUID-M2", "fallback-M2"}});
    }

    // Returns a copy, so the seat outlives the document it was read from. No document and no such
    // seat both give nullopt; a test that must tell them apart checks the document itself.
    std::optional<MeshSeat> seatOf(const ScreenID& screen) {
        auto document = manager->meshArrangementDocument();
        if (document)
            for (const auto& seat : document->seats())
                if (seat.screen == screen)
                    return seat;
        return std::nullopt;
    }
};

TEST_F(ManagerMeshRequests, ReadOnlyStillUpdatesSessionsAndSendsIdentitiesButSeedsNothing) {
    for (bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "editable");
        // Called by hand to stop the previous round's sessions before their owners are dropped and
        // the manager is replaced. In the first round there are no sessions yet, and the last
        // round is left to the framework's own call.
        TearDown();
        peers.clear();
        manager = makeManager();
        // Has to come before the screens are set, since that is the step that would seed a
        // document.
        manager->setArrangementReadOnly(readOnly);
        auto& b = addPeer("machine-b", meshPeer);
        auto& c = addPeer("machine-c", pairPeer);
        reportPeer(b);
        reportPeer(c);
        setLocalScreens();

        auto toB = collapsed(screenSends(b));
        auto toC = collapsed(screenSends(c));
        ASSERT_FALSE(toB.empty());
        EXPECT_EQ(toB[0], "displays") << "the session was not told this Mac's displays";
        // Expected in both rounds: read-only holds back the arrangement, not the names of this
        // Mac's screens.
        EXPECT_NE(std::find(toB.begin(), toB.end(), "identities"), toB.end());
        EXPECT_EQ(std::find(toC.begin(), toC.end(), "identities"), toC.end()) << "identities to a pair peer";
        EXPECT_EQ(std::find(toC.begin(), toC.end(), "mesh"), toC.end()) << "the document to a pair peer";
        ASSERT_FALSE(toC.empty());
        EXPECT_EQ(toC[0], "displays");
        // With no document there is no pair form to send, and an arrangement without origins must
        // not go out in its place.
        EXPECT_EQ(std::find(toC.begin(), toC.end(), "empty pair"), toC.end());

        EXPECT_EQ(manager->meshArrangementDocument().has_value(), !readOnly);
        EXPECT_EQ(manager->meshArrangementSeededThisLaunch(), !readOnly);
        EXPECT_EQ(manager->meshArrangementSeedEditor(),
                  readOnly ? std::nullopt : std::optional<std::string>("machine-m"));
        // One seeded document shows up in two forms: whole to the mesh peer, as a pair arrangement
        // to the other.
        bool sentDocument = std::find(toB.begin(), toB.end(), "mesh") != toB.end();
        bool sentPairForm = std::find(toC.begin(), toC.end(), "pair") != toC.end();
        EXPECT_EQ(sentDocument, !readOnly);
        EXPECT_EQ(sentPairForm, !readOnly);
    }
}

TEST_F(ManagerMeshRequests, PlacingAScreenMovesItsMacsOtherScreensAddsAnAbsentOneAndRefusesAnInvalidOne) {
    auto& b = addPeer("machine-b", meshPeer);
    auto& c = addPeer("machine-c", pairPeer);
    reportPeer(b);
    reportPeer(c);
    setLocalScreens();
    // Sets known positions, so the rows don't depend on where seeding put the screens. The peers
    // stand well clear of this Mac's screens, which span x from 0 to 1000, so the small moves
    // below cannot cause an overlap.
    ASSERT_TRUE(manager->meshArrangementCoordinator()
                    ->commitLocal({{upper, 0, 0},
                                   {lower, 0, 800},
                                   {screenOf("machine-b"), 2000, 0},
                                   {screenOf("machine-c"), -2000, 0}})
                    .isCommitted());
    // Drops what the setup sent, so each row sees only its own messages.
    screenSends(b);
    screenSends(c);

    struct Row {
        const char* name;
        ScreenID screen;
        Point point;
        bool committed;
        std::map<std::string, Point> seats;  // by UUID
    };
    // Same machine and UUID as upper with a different fallback: it has to find upper's seat
    // instead of adding a second one.
    const ScreenID upperLoosely{MachineID("machine-m"), "UUID-M1", "another-fallback"};
    // A second screen of machine-b, which that peer never reported.
    const ScreenID absent{MachineID("machine-b"), "UUID-B2", "fallback-B2"};
    // The rows build on each other, and each lists the whole document expected afterwards. In the
    // second, UUID-M1 goes from (10, 0) to (10, 100), a shift of (0, 100), so UUID-M2 follows from
    // (10, 800) to (10, 900). The third adds a seat and leaves machine-b's other screen alone. The
    // refused fourth must leave exactly what the third left.
    const Row rows[] = {
        {"exact screen moved by (10, 0)",
         upper,
         {10, 0},
         true,
         {{"UUID-M1", {10, 0}},
          {"UUID-M2", {10, 800}},
          {"UUID-machine-b", {2000, 0}},
          {"UUID-machine-c", {-2000, 0}}}},
        {"the same screen under another fallback",
         upperLoosely,
         {10, 100},
         true,
         {{"UUID-M1", {10, 100}},
          {"UUID-M2", {10, 900}},
          {"UUID-machine-b", {2000, 0}},
          {"UUID-machine-c", {-2000, 0}}}},
        {"a screen the document lacks",
         absent,
         {3000, 0},
         true,
         {{"UUID-M1", {10, 100}},
          {"UUID-M2", {10, 900}},
          {"UUID-machine-b", {2000, 0}},
          {"UUID-machine-c", {-2000, 0}},
          {"UUID-B2", {3000, 0}}}},
        {"beyond the largest coordinate",
         lower,
         {0, 200'000},
         false,
         {{"UUID-M1", {10, 100}},
          {"UUID-M2", {10, 900}},
          {"UUID-machine-b", {2000, 0}},
          {"UUID-machine-c", {-2000, 0}},
          {"UUID-B2", {3000, 0}}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto before = manager->meshArrangementDocument();
        EXPECT_EQ(manager->commitMeshSeat(row.screen, row.point), row.committed);
        auto document = manager->meshArrangementDocument();
        ASSERT_TRUE(document);
        std::map<std::string, Point> seats;
        for (const auto& seat : document->seats())
            seats[seat.screen.uuid] = Point{seat.x, seat.y};
        EXPECT_EQ(seats, row.seats);
        // The map folds seats that share a UUID into one entry, so the comparison above could miss
        // a duplicate; the count of seats cannot.
        EXPECT_EQ(document->seats().size(), row.seats.size()) << "a seat was duplicated";
        if (!row.committed) {
            // A refused placement must not look like a newer version, so the stamp stays and the
            // mesh peer is sent nothing.
            EXPECT_EQ(document->stamp, before->stamp);
            EXPECT_TRUE(screenSends(b).empty());
            continue;
        }
        EXPECT_TRUE(seatOf(upper)) << "the seat lost its stored identity";
        // Compared without collapsing repeats: one placement sends each peer exactly one message.
        EXPECT_EQ(screenSends(b), std::vector<std::string>{"mesh"});
        EXPECT_EQ(screenSends(c), std::vector<std::string>{"pair"});
    }
}

TEST_F(ManagerMeshRequests, BeforeIdentitiesNothingIsDockedAndBeforeADocumentNothingIsDecided) {
    mesh_test::TraceCapture trace;
    // Neither identities nor a document exist yet, and the answer names the missing identities, so
    // that check comes before the one for the document.
    EXPECT_EQ(manager->fixMeshLayoutForReachability(), Fix(Fix::NothingToDock{}));
    EXPECT_EQ(trace.messages("arrange"),
              std::vector<std::string>{"fix-layout declined — no local screen identities yet"});
    EXPECT_EQ(manager->meshReachabilityVerdict(), MeshReachability::Verdict::undecidable);
    EXPECT_EQ(manager->meshConnectivityVerdict(), MeshReachability::Connectivity::undecidable());

    // Keeps the screens from seeding a document, which is the only way this test reaches the
    // NoDocument answer with identities known.
    manager->setArrangementReadOnly(true);
    setLocalScreens();
    EXPECT_EQ(manager->fixMeshLayoutForReachability(), Fix(Fix::NoDocument{}));
    EXPECT_EQ(manager->meshReachabilityVerdict(), MeshReachability::Verdict::undecidable);
    // Sizes and IDs come from this Mac's own reports and are there without a document.
    EXPECT_EQ(manager->meshScreenSizes().at(lower), (ScreenSize{1000, 800}));
    EXPECT_EQ(manager->meshScreenIDs().at(DisplayRef{MachineID("machine-m"), DisplayID(2)}), lower);
}

TEST_F(ManagerMeshRequests, AProjectionWaitsForThePeersWholeReportAndUnchangedOriginsStoreNothing) {
    auto& b = addPeer("machine-b", meshPeer);
    reportPeer(b);
    setLocalScreens();
    ASSERT_TRUE(manager->meshArrangementDocument());
    auto waiting = [&] {
        return b.session->withLock(
            [](PeerSession::Core& core) { return core.meshProjectionAwaitingCompletePeerReport; });
    };
    auto origins = [&] {
        // Returns a copy taken under the session's lock, so a saved result is a snapshot that
        // later projections don't alter.
        return b.session->withLock([](PeerSession::Core& core) { return core.virtualOrigins; });
    };
    ASSERT_FALSE(origins().empty()) << "the document was not projected";
    ASSERT_FALSE(waiting());
    // The setup may write any number of times, so the later checks compare with this baseline.
    int writes = store->originWrites("machine-b");

    // An effect of none still projects the document, as the write after the report returns shows;
    // here nothing is stored because the origins are unchanged.
    manager->performMeshEffect(Effect::none());
    EXPECT_EQ(store->originWrites("machine-b"), writes) << "unchanged origins were stored again";

    manager->applyMeshProjection({}, false, *b.session);
    EXPECT_FALSE(waiting()) << "an empty projection of a whole report waits";

    // The peer's display report goes missing: an empty projection now waits for it.
    manager->recordPeerDisplays("machine-b", {});
    // The same call as before with only the recorded report emptied, so the missing report alone
    // makes it wait.
    manager->applyMeshProjection({}, false, *b.session);
    EXPECT_TRUE(waiting());
    auto before = origins();
    manager->performMeshEffect(Effect::none());
    EXPECT_EQ(store->originWrites("machine-b"), writes) << "applied while the report is incomplete";

    // The report is whole again: the next projection applies although its origins did not change.
    manager->recordPeerDisplays("machine-b", {peerDisplay});
    // The origins equal those already held, so the rule for unchanged origins would skip this
    // write. The waiting flag overrides it, and is cleared once the projection has been applied.
    manager->performMeshEffect(Effect::none());
    EXPECT_GT(store->originWrites("machine-b"), writes) << "the waiting projection was not forced";
    EXPECT_FALSE(waiting());
    EXPECT_EQ(origins(), before);
}

TEST_F(ManagerMeshRequests, ThePlacementIsTheOneTheRouterTookAndAnEditStampsAboveBothSides) {
    // Keeps a seeded document out of the way, so the placement comes from the calls below;
    // setDisplayArrangement still takes effect in this mode.
    manager->setArrangementReadOnly(true);
    auto& c = addPeer("machine-c", pairPeer);
    reportPeer(c);
    setLocalScreens();
    EXPECT_EQ(manager->role("machine-c"), DeviceRole::client);
    EXPECT_FALSE(manager->role("machine-x"));
    EXPECT_FALSE(manager->currentPlacement("machine-x"));
    // Makes the peer's side the higher one, so the next edit must be stamped 41 + 1 = 42.
    c.session->withLock([](PeerSession::Core& core) { core.peerHighestRevision = 41; });
    screenSends(c);

    // Sends the whole pair each time, this Mac's two screens fixed and only the peer's moving. The
    // casts drop fractions, so pass whole numbers.
    auto placeC = [&](double x, double y) {
        manager->setDisplayArrangement(
            "machine-c",
            {WireDisplayVirtualOrigin{"machine-m", 1, 0, 0}, WireDisplayVirtualOrigin{"machine-m", 2, 0, 800},
             WireDisplayVirtualOrigin{"machine-c", 1, int32_t(x), int32_t(y)}});
    };
    // x = 1000 is the right edge of this Mac's upper screen: the screens touch without
    // overlapping, and the edit is accepted.
    placeC(1000, 0);
    auto taken = manager->currentPlacement("machine-c");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->virtualOrigins.at(DisplayRef{MachineID("machine-c"), DisplayID(1)}), (Point{1000, 0}));
    // Both values are read under one lock, so they belong to the same edit.
    auto [revision, editor] = c.session->withLock([](PeerSession::Core& core) {
        return std::pair{core.arrangementRevision, core.arrangementEditor};
    });
    EXPECT_EQ(revision, 42u);
    EXPECT_EQ(editor, "machine-m");
    EXPECT_EQ(collapsed(screenSends(c)), (std::vector<std::string>{"displays", "offsets"}));

    // An overlapping edit fails validation: the router keeps what it had, and so does the answer.
    placeC(0, 0);
    // At (0, 0) the peer's 1000 by 800 screen would lie exactly over this Mac's upper one.
    auto kept = manager->currentPlacement("machine-c");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->virtualOrigins, taken->virtualOrigins);

    // No session has this ID; the call has to return without one.
    manager->setDisplayArrangement("machine-x", {});
    EXPECT_FALSE(manager->peerAdvertisesRichClipboard("machine-c"));
    EXPECT_FALSE(manager->peerAdvertisesRichClipboard("machine-x"));
    // Adds the bit to the flags already set; the answer changes at once, so it is read from the
    // session's current capabilities and not fixed at registration.
    c.session->withLock(
        [](PeerSession::Core& core) { core.peerCapabilities |= CapabilityFlags::richClipboardText; });
    EXPECT_TRUE(manager->peerAdvertisesRichClipboard("machine-c"));
}

}  // namespace
}  // namespace ferrovel

// The manager carrying out mesh arrangement decisions: who is sent the document, who the two-Mac form,
// and what the screen registry yields for them.
#include <gtest/gtest.h>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/tests/ManagerTestSupport.h"
#include "platform/Dispatch/ManualDispatch.h"

namespace ferrovel {
namespace {

using Effect = MeshArrangementCoordinator::Effect;

// What one session was sent of the arrangement: "mesh", "pair" and "identities", in order.
std::vector<std::string> arrangementSends(managertest::ChannelSession& peer) {
    // takeSent also empties the session's record, so each call reports only what was sent since
    // the last one. Other message kinds are skipped, and a two-Mac form without origins gets its
    // own name so that it cannot pass for a real one.
    std::vector<std::string> kinds;
    for (const auto& message : peer.takeSent()) {
        if (std::holds_alternative<control::MeshArrangement>(message.payload))
            kinds.push_back("mesh");
        else if (const auto* pair = std::get_if<control::DisplayArrangement>(&message.payload))
            kinds.push_back(pair->origins.empty() ? "empty pair" : "pair");
        else if (std::holds_alternative<control::ScreenIdentitySet>(message.payload))
            kinds.push_back("identities");
    }
    return kinds;
}

// The 1 is the display number, matching DisplayID(1) and the WireDisplay in SetUp. The fallback is
// built from the whole uuid: "UUID-machine-b" gives "fallback-UUID-machine-b".
WireScreenIdentity identity(const std::string& uuid) {
    return WireScreenIdentity{1, uuid, "fallback-" + uuid};
}

class ManagerMeshEffects : public ::testing::Test {
protected:
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    // Declared after queues and before the sessions, because members are initialized in order and
    // each one uses those above it.
    std::shared_ptr<PeerSessionManager> manager = managertest::makeManager("machine-a", queues);
    // b and d take the mesh document, c only the two-Mac form.
    managertest::ChannelSession b = managertest::ChannelSession::make(
        manager, "machine-b", CapabilityFlags::meshArrangement | CapabilityFlags::arrangement);
    managertest::ChannelSession c =
        managertest::ChannelSession::make(manager, "machine-c", CapabilityFlags::arrangement);
    managertest::ChannelSession d = managertest::ChannelSession::make(
        manager, "machine-d", CapabilityFlags::meshArrangement | CapabilityFlags::arrangement);

    void SetUp() override {
        manager->updateLocalDisplays({Display{DisplayID(1), Rect(Point{0, 0}, 1000, 800)}});
        for (const auto* peer : {"machine-b", "machine-c", "machine-d"}) {
            manager->storePeerScreenIdentities(peer, {identity(std::string("UUID-") + peer)});
            // Display number 1 ties this 1000 by 800 frame to the identity stored just before,
            // which gives the peer's screen both a name and a size.
            manager->recordPeerDisplays(peer, {WireDisplay{1, 0, 0, 1000, 800, 200}});
        }
        manager->updateLocalScreenIdentities({identity("UUID-machine-a")});
        // Setting up can itself send messages, such as this Mac's identities to b and d. They are
        // discarded so that each test sees only its own.
        for (auto* peer : {&b, &c, &d})
            peer->takeSent();
    }

    void TearDown() override {
        for (auto& session : manager->registeredSessions())
            session->stop(false, false);
        queues->runUntilIdle();
    }

    // Has to spell the same strings as identity() does for that machine, or lookups by screen
    // would miss.
    ScreenID screenOf(const std::string& machine) {
        return ScreenID(MachineID(machine), "UUID-" + machine, "fallback-UUID-" + machine);
    }

    // Four screens in a row, committed by this Mac.
    MeshArrangement commitRow() {
        // Each screen is 1000 wide, so the seats touch without overlapping: c from -1000 to 0, a
        // to 1000, b to 2000, d to 3000. Committing on the coordinator sends nothing by itself;
        // otherwise the first effect a test performs would find an extra message.
        auto outcome = manager->meshArrangementCoordinator()->commitLocal({{screenOf("machine-a"), 0, 0},
                                                                           {screenOf("machine-b"), 1000, 0},
                                                                           {screenOf("machine-c"), -1000, 0},
                                                                           {screenOf("machine-d"), 2000, 0}});
        EXPECT_TRUE(outcome.isCommitted());
        return *manager->meshArrangementCoordinator()->current();
    }
};

TEST_F(ManagerMeshEffects, EachEffectReachesTheSessionsItNamesInTheFormEachTakes) {
    auto document = commitRow();
    // One effect and the kinds each session must receive from it. A broadcast reaches c in the
    // two-Mac form, while a relay passes c by and goes only to peers that take the document, minus
    // its source.
    struct Row {
        const char* name;
        Effect effect;
        std::vector<std::string> b, c, d;
    };
    const std::vector<std::string> none, mesh{"mesh"}, pair{"pair"};
    const Row rows[] = {
        {"broadcast", Effect::broadcast(document, std::nullopt), mesh, pair, mesh},
        {"broadcast excluding b", Effect::broadcast(document, "machine-b"), none, pair, mesh},
        {"relay from b", Effect::relay(document, "machine-b"), none, none, mesh},
        {"reply to c", Effect::replyTo("machine-c", document), none, pair, none},
        {"reply to b", Effect::replyTo("machine-b", document), mesh, none, none},
        {"none", Effect::none(), none, none, none},
    };
    // Reading the sends empties them, so no row sees the messages of the row before.
    for (const auto& row : rows) {
        manager->performMeshEffect(row.effect);
        EXPECT_EQ(arrangementSends(b), row.b) << row.name;
        EXPECT_EQ(arrangementSends(c), row.c) << row.name;
        EXPECT_EQ(arrangementSends(d), row.d) << row.name;
    }

    // The two-Mac form places the peer where the document has it, from this Mac's screen.
    manager->performMeshEffect(Effect::replyTo("machine-c", document));
    // The table above drained c, so the reply just performed must be the only message here.
    auto sent = c.takeSent();
    ASSERT_EQ(sent.size(), 1u);
    const auto& form = std::get<control::DisplayArrangement>(sent[0].payload);
    EXPECT_EQ(form.revision, document.stamp.revision);
    EXPECT_EQ(form.editor, "machine-a");
    // c sits at -1000,0 and this Mac's screen at 0,0, so the difference is -1000,0. The origin is
    // searched for because the form may list other displays as well.
    EXPECT_NE(std::find(form.origins.begin(), form.origins.end(),
                        WireDisplayVirtualOrigin{"machine-c", 1, -1000, 0}),
              form.origins.end());
}

TEST_F(ManagerMeshEffects, NewScreenIdentitiesGoOnlyToMeshPeersAndTheRefreshSendsTheDocumentToAll) {
    commitRow();
    // The identity is the one SetUp already gave, yet it is sent again. The expected lists also
    // fix the order: identities first, then the document.
    manager->updateLocalScreenIdentities({identity("UUID-machine-a")});
    EXPECT_EQ(arrangementSends(b), (std::vector<std::string>{"identities", "mesh"}));
    EXPECT_EQ(arrangementSends(c), std::vector<std::string>{"pair"});
    EXPECT_EQ(arrangementSends(d), (std::vector<std::string>{"identities", "mesh"}));

    // Maps each screen to its display number on its own Mac, so c's screen gives 1 just as this
    // Mac's does. The four are this Mac's screen and one for each peer.
    auto refs = manager->meshDisplayRefsByScreenID();
    EXPECT_EQ(refs.size(), 4u);
    EXPECT_EQ(refs.at(screenOf("machine-c")), 1u);
    auto frames = manager->localFramesByScreenID();
    // Only this Mac's screens have local frames; the peers' displays recorded in SetUp must not
    // show up here.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames.at(screenOf("machine-a")).width, 1000);
}

TEST_F(ManagerMeshEffects, ASecondOwnScreenIsSeatedOnlyOnceTheArrangementIsNoLongerReadOnly) {
    commitRow();
    // Set before the second display appears, since the updates below could otherwise seat it at
    // once.
    manager->setArrangementReadOnly(true);
    manager->updateLocalDisplays({Display{DisplayID(1), Rect(Point{0, 0}, 1000, 800)},
                                  Display{DisplayID(2), Rect(Point{0, 800}, 1000, 800)}});
    // The uuid and fallback must equal those in the wire identity below, or seatOf would look for
    // a screen nobody has.
    const ScreenID second(MachineID("machine-a"), "UUID-second", "f2");
    manager->updateLocalScreenIdentities(
        {identity("UUID-machine-a"), WireScreenIdentity{2, "UUID-second", "f2"}});
    auto seatOf = [&](const ScreenID& screen) -> std::optional<MeshSeat> {
        // Copied into a local so that the document outlives the loop over its seats.
        auto document = *manager->meshArrangementCoordinator()->current();
        for (const auto& seat : document.seats())
            if (seat.screen == screen)
                return seat;
        return std::nullopt;
    };
    EXPECT_FALSE(seatOf(second)) << "seated while read-only";
    // Drops whatever the read-only stage sent, so the checks at the end count only what the repair
    // sends.
    for (auto* peer : {&b, &c, &d})
        peer->takeSent();

    // Lifted before the repair, which has to be able to commit a new seat.
    manager->setArrangementReadOnly(false);
    manager->repairOwnMeshSeats();
    auto seat = seatOf(second);
    ASSERT_TRUE(seat);
    EXPECT_EQ(seat->x, 0);
    // This Mac's first screen is seated at 0,0 and the second lies 800 below it in the local
    // layout, so its seat is 0,0 plus 0,800.
    EXPECT_EQ(seat->y, 800) << "not where this Mac has the screen, from its anchor seat";
    // A single message each: the new seat travels as one document to b and one two-Mac form to c.
    EXPECT_EQ(arrangementSends(b), std::vector<std::string>{"mesh"});
    EXPECT_EQ(arrangementSends(c), std::vector<std::string>{"pair"});
}

}  // namespace
}  // namespace ferrovel

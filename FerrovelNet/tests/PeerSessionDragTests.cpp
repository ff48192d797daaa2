/*
 * Tests what a session lets through of drag traffic from its peer. Records are handed directly to
 * machine-a's session, and the results are read from the log, from the messages the owner was
 * given and from the answers sent back. The admission state for gestures lives in the session core
 * and belongs to one pair of machines, so the tests reach into it under the lock to prepare or
 * inspect it.
 */
#include <gtest/gtest.h>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/tests/PeerSessionTopicRig.h"
#include "platform/Log/Logger.h"

namespace ferrovel {
namespace {

using sessiontest::TopicRig;
using M = DragGestureMessage;
using H = DragHandoffRecord;

const MachineID A{"machine-a"};
const MachineID B{"machine-b"};

// The fixed first word marks gesture ids and the one below marks hop ids, so the same n can be
// used for both without their looking alike.
DragSessionID gid(uint64_t n) {
    return {0xD0, n};
}
DragHopID hop(uint64_t n) {
    return {0x40, n};
}
// B asks to hop a gesture it controls and hosts over to this Mac (A).
M prepareFromB(uint64_t n) {
    // Gesture and hop both follow n, so a new n asks for a new place in the table.
    return M{M::PrepareHop{hop(n), DragGestureRecord(gid(n), B, B), A}};
}

TEST(PeerSessionDrag, OnlyPayloadHandoffKindsPassAndTheyNeedTheLedger) {
    platform::LogCapture log;
    TopicRig rig(CapabilityFlags::dragGesture);
    auto& session = *rig.a.session;
    // These kinds are turned away whatever the state of the gesture table, which is still empty at
    // this point.
    const std::vector<H> nonPayload = {H{H::Prepare{}},       H{H::Ready{}},          H{H::Activate{}},
                                       H{H::SessionBegan{}},  H{H::MigratePrepare{}}, H{H::MigrateReady{}},
                                       H{H::MigrateCommit{}}, H{H::Cancel{}},         H{H::DropEnded{}}};
    for (const auto& record : nonPayload) {
        SCOPED_TRACE(traceLabel(record.kind()));
        session.handleDragHandoff(control::DragHandoff{record});
        EXPECT_TRUE(log.contains("drop inbound drag handoff rejected by admission kind=" +
                                 traceLabel(record.kind())));
    }
    // A gesture whose generation 1 the peer hosts on this link.
    session.withLock([&](PeerSession::Core& core) {
        auto& link = core.gestureAdmission("machine-a");
        ASSERT_TRUE(link.install(DragGestureRecord(gid(1), B, B), B, 1, hop(1)));
        // The lookup with at relies on the install above having created the entry. Generation 1
        // becomes the one generation for which the peer may ask or answer.
        link.gestures.at(gid(1)).peerHostedGenerations = {1};
    });
    const H request{H::RepresentationRequest{gid(1), 1, DragProviderRequestID{5}, 1, {}}};
    // Generation 9 is not among the hosted ones, and request 77 below was never asked, so each
    // record fails on a different check.
    const H unknownGeneration{H::RepresentationRequest{gid(1), 9, DragProviderRequestID{6}, 1, {}}};
    const H unanswered{H::RepresentationInline{gid(1), 1, DragProviderRequestID{77}, {1}, Bytes(32)}};
    session.handleDragHandoff(control::DragHandoff{request});
    session.handleDragHandoff(control::DragHandoff{unknownGeneration});
    session.handleDragHandoff(control::DragHandoff{unanswered});
    EXPECT_TRUE(log.contains("drop inbound drag handoff rejected by admission kind=representationRequest"));
    EXPECT_TRUE(log.contains("drop inbound drag handoff rejected by admission kind=representationInline"));
    auto delivered = rig.a.owner->delivered();
    // One of the three gets through, so the logged rejections for the same kind concern the
    // unknown generation and not the valid request.
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].first, "machine-b");
    EXPECT_EQ(*delivered[0].second.as<control::DragHandoff>(), control::DragHandoff{request});
}

TEST(PeerSessionDrag, AFullGestureTableAnswersHopRequestsBusy) {
    platform::LogCapture log;
    TopicRig rig(CapabilityFlags::dragGesture);
    auto& session = *rig.a.session;
    // Fills the table to its limit exactly. These requests go to the owner and draw no answer from
    // the session itself.
    for (uint64_t n = 1; n <= DragGestureLinkAdmission::maximumGestures; ++n)
        session.handleDragGesture(control::DragGesture{prepareFromB(n)});
    EXPECT_EQ(TopicRig::snapshot(rig.a).dragGestures.gestures.size(),
              DragGestureLinkAdmission::maximumGestures);
    EXPECT_EQ(rig.a.owner->delivered().size(), DragGestureLinkAdmission::maximumGestures);
    EXPECT_EQ(rig.a.owner->routedGestureCount(), DragGestureLinkAdmission::maximumGestures);
    EXPECT_TRUE(rig.sent(rig.a).empty());

    // The number has to lie above maximumGestures, as a smaller one would name a gesture already
    // in the table.
    session.handleDragGesture(control::DragGesture{prepareFromB(9)});
    EXPECT_TRUE(log.contains("drop inbound drag gesture prepareHop reason=gestureTableFull"));
    auto answers = rig.sent(rig.a);
    // A refused hop request is answered with busy, naming the hop so that the peer can give it up.
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0].as<control::DragGesture>());
    EXPECT_EQ(answers[0].as<control::DragGesture>()->message,
              (M{M::HopRefused{hop(9), DragHopRefusal::busy}}));

    session.handleDragGesture(control::DragGesture{M{M::HopReady{hop(42)}}});
    // The busy answer read above is no longer listed, so sent reports what was added since the
    // previous call.
    EXPECT_TRUE(rig.sent(rig.a).empty()) << "other refusals get no answer";
    EXPECT_EQ(rig.a.owner->delivered().size(), DragGestureLinkAdmission::maximumGestures);
}

TEST(PeerSessionDrag, TheTableBelongsToOnePairOfMachineIDs) {
    TopicRig rig(CapabilityFlags::dragGesture);
    rig.a.session->handleDragGesture(control::DragGesture{prepareFromB(1)});
    auto core = TopicRig::snapshot(rig.a);
    EXPECT_EQ(core.dragGestures.localMachine, A);
    EXPECT_EQ(core.dragGestures.peer, B);
    EXPECT_EQ(core.dragGestures.gestures.size(), 1u);
    rig.a.session->withLock([](PeerSession::Core& core) {
        // Changing the peer alone is enough: the next request for the admission finds a different
        // pair, drops the one gesture and starts an empty table for machine-c.
        core.peerID = "machine-c";
        EXPECT_TRUE(core.gestureAdmission("machine-a").gestures.empty()) << "rebuilt for the new peer";
        EXPECT_EQ(core.dragGestures.peer, MachineID("machine-c"));
    });
}

}  // namespace
}  // namespace ferrovel

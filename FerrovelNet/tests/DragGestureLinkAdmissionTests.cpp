#include <gtest/gtest.h>

#include <random>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/DragLink/DragAdmissionState.h"
#include "FerrovelNet/DragLink/DragGestureLinkAdmission.h"

namespace ferrovel {
namespace {

using M = DragGestureMessage;
using R = DragGestureAdmissionRefusal;
using U = DragGestureLinkUpdate;
using DragGestureAdmissionRouting::Direction;
using std::nullopt;

const MachineID A{"mac-A"};
const MachineID B{"mac-B"};
const MachineID C{"mac-C"};
const MachineID D{"mac-D"};

DragSessionID gid(uint64_t n) {
    return {0xD0, n};
}
DragHopID hop(uint64_t n) {
    return {0x40, n};
}

// A gesture controlled by `controller` whose payload sits on `source`, not hopped yet.
DragGestureRecord fresh(uint64_t n, const MachineID& controller, const MachineID& source) {
    return DragGestureRecord(gid(n), controller, source);
}

// Applies every update meant for this link, stopping at the first refused install.
std::optional<R> applyTargeted(DragGestureLinkAdmission& link, const std::vector<U>& updates) {
    for (const auto& u : updates) {
        if (!u.targets(link.peer))
            continue;
        if (auto refusal = link.apply(u))
            return refusal;
    }
    return nullopt;
}

DragHandoffRecord request(const DragSessionID& session, uint64_t generation, uint64_t id) {
    return {DragHandoffRecord::RepresentationRequest{session, generation, DragProviderRequestID{id}, 1, {}}};
}
DragHandoffRecord inlineAnswer(const DragSessionID& session, uint64_t generation, uint64_t id) {
    return {DragHandoffRecord::RepresentationInline{
        session, generation, DragProviderRequestID{id}, {1}, Bytes(32)}};
}

TEST(DragGestureLinkAdmission, WorkedHopFromAToB) {
    DragGestureLinkAdmission ab(A, B);  // A's link to B
    DragGestureLinkAdmission ba(B, A);  // B's link to A
    const DragGestureRecord r0 = fresh(1, A, A);

    // 1. A prepares the hop; routing installs once on its link to B.
    const M prepare{M::PrepareHop{hop(1), r0, B}};
    EXPECT_EQ(ab.outboundVerdict(prepare), nullopt);
    const auto outUpdates = DragGestureAdmissionRouting::updates(prepare, A, Direction::outbound(B));
    ASSERT_EQ(outUpdates, (std::vector<U>{U{U::Install{B, r0, B, 1, hop(1)}}}));
    EXPECT_EQ(applyTargeted(ab, outUpdates), nullopt);
    EXPECT_EQ(ab.gestures.at(gid(1)).peerHostedGenerations, std::set<uint64_t>{1});
    EXPECT_EQ(ab.gestures.at(gid(1)).installedByHopID, hop(1));

    // 2. B admits and installs it with itself as pending host.
    EXPECT_EQ(ba.verdict(prepare, A), nullopt);
    const auto inUpdates = DragGestureAdmissionRouting::updates(prepare, B, Direction::inbound(A));
    ASSERT_EQ(inUpdates, (std::vector<U>{U{U::Install{A, r0, B, 1, hop(1)}}}));
    EXPECT_EQ(applyTargeted(ba, inUpdates), nullopt);
    EXPECT_TRUE(ba.gestures.at(gid(1)).peerHostedGenerations.empty());

    // 3. B's answers pass A's link; A's orders pass B's link.
    for (const M& answer : {M{M::HopPrepared{hop(1), nullopt}}, M{M::HopReady{hop(1)}},
                            M{M::HopCaptured{hop(1), DragManifest{}}}}) {
        SCOPED_TRACE(answer.traceLabel());
        EXPECT_EQ(ba.outboundVerdict(answer), nullopt);
        EXPECT_EQ(ab.verdict(answer, B), nullopt);
    }
    const M launch{M::LaunchHop{hop(1), r0, DragManifest{}, Point{0, 10}}};
    EXPECT_EQ(ab.outboundVerdict(launch), nullopt);
    EXPECT_EQ(applyTargeted(ab, DragGestureAdmissionRouting::updates(launch, A, Direction::outbound(B))),
              nullopt);
    EXPECT_EQ(ba.verdict(launch, A), nullopt);
    EXPECT_EQ(DragGestureAdmissionRouting::updates(launch, B, Direction::inbound(A)),
              (std::vector<U>{U{U::Install{A, r0, B, 1, hop(1)}}}));
    EXPECT_EQ(ba.verdict(M{M::CaptureHop{hop(1)}}, A), nullopt);

    // 4. The commit settles both links; A keeps generation 1 as hosted by B.
    const DragGestureRecord r1 = r0.hopped(B);
    const M commitHop{M::CommitHop{hop(1), r1, nullopt}};
    EXPECT_EQ(ab.outboundVerdict(commitHop), nullopt);
    EXPECT_EQ(ba.verdict(commitHop, A), nullopt);
    EXPECT_EQ(DragGestureAdmissionRouting::updates(commitHop, A, Direction::outbound(B)),
              (std::vector<U>{U{U::Commit{B, r1}}}));
    applyTargeted(ab, DragGestureAdmissionRouting::updates(commitHop, A, Direction::outbound(B)));
    applyTargeted(ba, DragGestureAdmissionRouting::updates(commitHop, B, Direction::inbound(A)));
    for (const auto* link : {&ab, &ba}) {
        const auto& e = link->gestures.at(gid(1));
        EXPECT_EQ(e.record, r1);
        EXPECT_EQ(e.pendingHost, nullopt);
        EXPECT_EQ(e.pendingGeneration, nullopt);
        EXPECT_EQ(e.pendingHopID, nullopt);
        EXPECT_EQ(e.installedByHopID, nullopt);
    }
    EXPECT_EQ(ab.gestures.at(gid(1)).peerHostedGenerations, std::set<uint64_t>{1});

    // 5. B asks A for payload of generation 1; A answers inline. Both gates pass on both links.
    EXPECT_EQ(ba.recordVerdict(request(gid(1), 1, 77), A), nullopt);
    EXPECT_EQ(ba.recordVerdict(gid(1), 2, A), nullopt);
    EXPECT_EQ(ba.recordVerdict(gid(1), 3, A), R::generationNotHostedByPeer);
    EXPECT_EQ(ab.recordVerdict(request(gid(1), 1, 77), B), nullopt);
    EXPECT_EQ(ab.recordVerdict(gid(1), 2, B), R::generationNotHostedByPeer);
    DragAdmissionState ledgerA, ledgerB;
    EXPECT_TRUE(ledgerB.admit(request(gid(1), 1, 77), true));
    EXPECT_TRUE(ledgerA.admit(request(gid(1), 1, 77), false));
    EXPECT_EQ(ab.recordVerdict(inlineAnswer(gid(1), 1, 77), B), nullopt);
    EXPECT_TRUE(ledgerA.admit(inlineAnswer(gid(1), 1, 77), true));
    EXPECT_TRUE(ledgerB.admit(inlineAnswer(gid(1), 1, 77), false));

    // 6. Terminal: both links terminate; late records are judged from draining.
    const M terminal{M::Terminal{r1, DragGestureOutcome{}}};
    EXPECT_EQ(ab.outboundVerdict(terminal), nullopt);
    EXPECT_EQ(ba.verdict(terminal, A), nullopt);
    applyTargeted(ab, DragGestureAdmissionRouting::updates(terminal, A, Direction::outbound(B)));
    applyTargeted(ba, DragGestureAdmissionRouting::updates(terminal, B, Direction::inbound(A)));
    EXPECT_TRUE(ab.gestures.empty());
    EXPECT_TRUE(ba.gestures.empty());
    EXPECT_EQ(ab.recordVerdict(gid(1), 1, B), nullopt);
    EXPECT_EQ(ba.recordVerdict(gid(1), 2, A), nullopt);
    EXPECT_EQ(ba.verdict(M{M::Keepalive{gid(1)}}, A), R::unknownGesture);
    EXPECT_EQ(ba.verdict(M{M::PrepareHop{hop(2), r1, A}}, A), R::poisonedGesture);
    for (uint64_t n = 100; n < 108; ++n)
        ab.terminate(gid(n));
    EXPECT_EQ(ab.recordVerdict(gid(1), 1, B), R::unknownGesture);
}

TEST(DragGestureLinkAdmission, PoisonListIsBoundedAndKeepsEachIDOnce) {
    DragGestureLinkAdmission link(A, B);
    ASSERT_TRUE(link.install(fresh(1, B, B), A, 1, hop(1)));
    link.terminate(gid(1));
    EXPECT_EQ(link.verdict(M{M::PrepareHop{hop(2), fresh(1, B, B), A}}, B), R::poisonedGesture);
    EXPECT_EQ(link.installVerdict(fresh(1, B, B), A, 1, hop(2)), R::poisonedGesture);
    EXPECT_EQ(link.outboundVerdict(M{M::CommitHop{hop(2), fresh(1, A, A), nullopt}}), R::poisonedGesture);
    EXPECT_EQ(link.outboundVerdict(M{M::Terminal{fresh(1, A, A), DragGestureOutcome{}}}), nullopt);

    link.terminate(gid(2));
    link.terminate(gid(1));
    EXPECT_EQ(link.terminated, (std::vector<DragSessionID>{gid(2), gid(1)}));
    EXPECT_EQ(link.draining.count(gid(1)), 1u);

    for (uint64_t n = 10; n < 18; ++n)
        link.terminate(gid(n));
    EXPECT_EQ(link.terminated.size(), 8u);
    EXPECT_FALSE(link.isPoisoned(gid(1)));
    EXPECT_TRUE(link.draining.empty());
    EXPECT_EQ(link.verdict(M{M::PrepareHop{hop(3), fresh(1, B, B), A}}, B), nullopt);
    EXPECT_TRUE(link.install(fresh(1, B, B), A, 1, hop(3)));
}

TEST(DragGestureLinkAdmission, FullTableRefusesOnlyNewGestures) {
    DragGestureLinkAdmission link(A, B);
    for (uint64_t n = 1; n <= 4; ++n)
        ASSERT_TRUE(link.install(fresh(n, B, B), A, 1, hop(n)));
    EXPECT_EQ(link.verdict(M{M::PrepareHop{hop(5), fresh(5, B, B), A}}, B), R::gestureTableFull);
    EXPECT_EQ(link.installVerdict(fresh(5, B, B), A, 1, hop(5)), R::gestureTableFull);
    EXPECT_EQ(link.verdict(M{M::PrepareHop{hop(9), fresh(2, B, B), A}}, B), nullopt);
    EXPECT_EQ(link.verdict(M{M::PrepareHop{hop(9), fresh(2, B, C), A}}, B), R::recordChangesTheSource);
    EXPECT_EQ(link.verdict(M{M::PrepareHop{hop(9), fresh(2, C, B), A}}, B), R::recordNamesAnotherController);
    link.drop(gid(3));
    EXPECT_FALSE(link.isPoisoned(gid(3)));
    EXPECT_TRUE(link.install(fresh(5, B, B), A, 1, hop(5)));
}

TEST(DragGestureLinkAdmission, CommitFromAnotherControllerChangesNothing) {
    DragGestureLinkAdmission link(B, A);
    const DragGestureRecord r0 = fresh(1, A, A);
    ASSERT_TRUE(link.install(r0, B, 1, hop(1)));
    const DragGestureLinkAdmission before = link;
    DragGestureRecord foreign = r0.hopped(B);
    foreign.controller = C;
    foreign.participants = DragGestureRecord::normalizedParticipants({A, B, C});
    EXPECT_EQ(link.verdict(M{M::CommitHop{hop(1), foreign, nullopt}}, A), R::senderIsNotController);
    EXPECT_FALSE(link.commit(foreign));
    EXPECT_EQ(link, before);
    EXPECT_EQ(link.verdict(M{M::CommitHop{hop(1), r0.hopped(B), nullopt}}, C), R::wrongLink);
    EXPECT_FALSE(link.commit(fresh(9, A, A)));
}

TEST(DragGestureLinkAdmission, RollbackRemovesWhatTheHopCreatedAndOtherwiseClearsThePendingHop) {
    // The source's link to a Mac about to host generation 3.
    DragGestureRecord g2 = fresh(1, A, A).hopped(C).hopped(D);
    ASSERT_EQ(g2.generation, 2u);
    {
        SCOPED_TRACE("the hop created the entry");
        DragGestureLinkAdmission link(A, B);
        ASSERT_TRUE(link.install(g2, B, 3, hop(7)));
        EXPECT_EQ(link.recordVerdict(gid(1), 3, B), nullopt);
        link.rollbackPending(hop(7));
        EXPECT_TRUE(link.gestures.empty());
        EXPECT_EQ(link.recordVerdict(gid(1), 3, B), R::unknownGesture);
    }
    {
        SCOPED_TRACE("the gesture was committed before the hop");
        DragGestureLinkAdmission link(A, B);
        ASSERT_TRUE(link.install(g2, C, 2, hop(6)));
        ASSERT_TRUE(link.commit(g2));
        ASSERT_TRUE(link.install(g2, B, 3, hop(7)));
        EXPECT_EQ(link.gestures.at(gid(1)).installedByHopID, nullopt);
        EXPECT_EQ(link.recordVerdict(gid(1), 3, B), nullopt);
        link.rollbackPending(gid(1));
        ASSERT_EQ(link.gestures.count(gid(1)), 1u);
        const auto& e = link.gestures.at(gid(1));
        EXPECT_EQ(e.pendingHopID, nullopt);
        EXPECT_EQ(e.pendingHost, nullopt);
        EXPECT_EQ(e.record, g2);
        EXPECT_EQ(link.recordVerdict(gid(1), 3, B), R::generationNotHostedByPeer);
    }
    {
        SCOPED_TRACE("a second hop on an entry a first hop created stays removable");
        DragGestureLinkAdmission link(A, B);
        ASSERT_TRUE(link.install(g2, C, 3, hop(6)));
        ASSERT_TRUE(link.install(g2, B, 3, hop(7)));
        EXPECT_EQ(link.gestures.at(gid(1)).installedByHopID, hop(7));
        link.rollbackPending(hop(6));  // no longer pending: nothing
        EXPECT_EQ(link.gestures.count(gid(1)), 1u);
        link.rollbackPending(hop(7));
        EXPECT_TRUE(link.gestures.empty());
    }
    {
        SCOPED_TRACE("the peer already hosts the pending generation");
        DragGestureLinkAdmission link(A, B);
        const DragGestureRecord atB = fresh(1, A, A).hopped(B);
        ASSERT_TRUE(link.install(atB, B, 1, hop(1)));
        ASSERT_TRUE(link.commit(atB));
        ASSERT_TRUE(link.install(atB, B, 1, hop(2)));
        link.rollbackPending(hop(2));
        EXPECT_EQ(link.recordVerdict(gid(1), 1, B), nullopt);
    }
}

TEST(DragGestureLinkAdmission, PayloadRecordsByGeneration) {
    // The peer B is the original source.
    DragGestureLinkAdmission link(A, B);
    const DragGestureRecord atA = fresh(1, B, B).hopped(A);
    ASSERT_TRUE(link.install(atA, C, 2, hop(1)));
    struct Case {
        const char* what;
        DragHandoffRecord record;
        MachineID from;
        std::optional<R> expected;
    };
    const DragManifest manifest;
    const Case cases[] = {
        {"generation 0", request(gid(1), 0, 1), B, R::generationNotHostedByPeer},
        {"generation 1", request(gid(1), 1, 1), B, nullopt},
        {"record generation + 1", request(gid(1), 2, 1), B, nullopt},
        {"beyond", request(gid(1), 3, 1), B, R::generationNotHostedByPeer},
        {"a stranger first", request(gid(1), 1, 1), C, R::wrongLink},
        {"a stranger with an early kind", {DragHandoffRecord::Prepare{manifest}}, C, R::notAGestureRecord},
        {"prepare of a known gesture", {DragHandoffRecord::Prepare{manifest}}, B, R::notAGestureRecord},
        {"dropEnded of a known gesture",
         {DragHandoffRecord::DropEnded{gid(1), 1, DragOperation::none, nullopt}},
         B,
         R::notAGestureRecord},
        {"providerFinished",
         {DragHandoffRecord::ProviderFinished{gid(1), 1, DragProviderRequestID{4}, true}},
         B,
         nullopt},
        {"unknown gesture", request(gid(2), 1, 1), B, R::unknownGesture},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(link.recordVerdict(c.record, c.from), c.expected);
        EXPECT_EQ(link.admitsRecord(c.record, c.from), !c.expected.has_value());
    }
}

TEST(DragGestureLinkAdmission, StrangersAreRefusedWrongLinkFirst) {
    DragGestureLinkAdmission link(A, B);
    const M messages[] = {M{M::DragActivity{true, 1}}, M{M::PrepareHop{hop(1), fresh(1, C, C), A}},
                          M{M::Keepalive{gid(1)}}, M{M::HopReady{hop(1)}}};
    for (const auto& m : messages) {
        SCOPED_TRACE(m.traceLabel());
        EXPECT_EQ(link.verdict(m, C), R::wrongLink);
        EXPECT_FALSE(link.admits(m, C));
    }
    EXPECT_EQ(link.recordVerdict(gid(1), 1, C), R::wrongLink);
    EXPECT_EQ(caseName(R::wrongLink), "wrongLink");
    EXPECT_EQ(caseName(R::generationNotHostedByPeer), "generationNotHostedByPeer");
    EXPECT_TRUE(
        DragGestureLinkAdmission::peerSpeaksGesture(CapabilityFlags::dragGesture | CapabilityFlags::bulk));
    EXPECT_FALSE(DragGestureLinkAdmission::peerSpeaksGesture(CapabilityFlags::bulk));
}

TEST(DragGestureLinkAdmission, InboundAndOutboundVerdictTables) {
    // A's link to B: gesture 1 controlled by A with hop 1 pending toward B; gesture 2 controlled by B.
    DragGestureLinkAdmission link(A, B);
    ASSERT_TRUE(link.install(fresh(1, A, A), B, 1, hop(1)));
    ASSERT_TRUE(link.install(fresh(2, B, B), A, 1, hop(2)));
    struct Case {
        const char* what;
        M message;
        std::optional<R> inbound;   // from B
        std::optional<R> outbound;  // to B
    };
    const Case cases[] = {
        {"answer to A's hop", M{M::HopReady{hop(1)}}, nullopt, nullopt},
        {"answer to B's hop", M{M::HopReady{hop(2)}}, R::noPendingHop, nullopt},
        {"capture of B's hop", M{M::CaptureHop{hop(2)}}, nullopt, nullopt},
        {"capture of A's hop", M{M::CaptureHop{hop(1)}}, R::noPendingHop, nullopt},
        {"host ended of A's gesture", M{M::HostEnded{gid(1), 1, DragOperation::none, nullopt}}, nullopt,
         R::senderIsNotController},
        {"host ended of B's gesture", M{M::HostEnded{gid(2), 1, DragOperation::none, nullopt}},
         R::localMachineIsNotTheController, nullopt},
        {"cancel of an unknown gesture", M{M::CancelRequest{gid(3), DragCancelReason::user}},
         R::unknownGesture, R::unknownGesture},
        {"keepalive of A's gesture", M{M::Keepalive{gid(1)}}, R::senderIsNotController, nullopt},
        {"keepalive of B's gesture", M{M::Keepalive{gid(2)}}, nullopt, R::localMachineIsNotTheController},
        {"terminal of B's gesture", M{M::Terminal{fresh(2, B, B), DragGestureOutcome{}}}, nullopt,
         R::localMachineIsNotTheController},
        {"commit of A's gesture", M{M::CommitHop{hop(1), fresh(1, A, A).hopped(B), nullopt}},
         R::senderIsNotController, nullopt},
        {"commit of an unknown gesture", M{M::CommitHop{hop(1), fresh(3, B, B), nullopt}}, R::unknownGesture,
         R::localMachineIsNotTheController},
        {"drag activity", M{M::DragActivity{false, 4}}, nullopt, nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(link.verdict(c.message, B), c.inbound);
        EXPECT_EQ(link.outboundVerdict(c.message), c.outbound);
        EXPECT_EQ(link.admitsOutbound(c.message), !c.outbound.has_value());
    }
}

TEST(DragGestureAdmissionRouting, UpdatesPerMessageAndDirection) {
    const DragGestureRecord byA = fresh(1, A, A);  // A controls, A is source
    const DragGestureRecord sourceC = fresh(1, A, C);
    const auto install = [](const MachineID& link, const DragGestureRecord& r, const MachineID& host) {
        return U{U::Install{link, r, host, r.generation + 1, hop(1)}};
    };
    const auto rollback = U{U::RollbackPending{nullopt, hop(1)}};
    struct Case {
        const char* what;
        M message;
        MachineID local;
        Direction direction;
        std::vector<U> expected;
    };
    const Case cases[] = {
        {"prepare toward a third Mac from the source",
         M{M::PrepareHop{hop(1), byA, C}},
         A,
         Direction::outbound(B),
         {install(B, byA, C), install(C, byA, C)}},
        {"prepare with the local Mac as destination",
         M{M::PrepareHop{hop(1), byA, A}},
         A,
         Direction::inbound(B),
         {install(B, byA, A)}},
        {"prepare on a direction naming the local Mac",
         M{M::PrepareHop{hop(1), byA, B}},
         A,
         Direction::outbound(A),
         {install(B, byA, B)}},
        {"prepare on a direction naming the local Mac, source elsewhere",
         M{M::PrepareHop{hop(1), sourceC, B}},
         A,
         Direction::outbound(A),
         {}},
        {"launch outbound",
         M{M::LaunchHop{hop(1), byA, {}, {}}},
         A,
         Direction::outbound(B),
         {install(B, byA, B)}},
        {"launch outbound to itself", M{M::LaunchHop{hop(1), byA, {}, {}}}, A, Direction::outbound(A), {}},
        {"launch inbound, source elsewhere",
         M{M::LaunchHop{hop(1), sourceC, {}, {}}},
         B,
         Direction::inbound(A),
         {install(A, sourceC, B), install(C, sourceC, B)}},
        {"launch inbound, source is the sender",
         M{M::LaunchHop{hop(1), byA, {}, {}}},
         B,
         Direction::inbound(A),
         {install(A, byA, B)}},
        {"hop refused outbound",
         M{M::HopRefused{hop(1), DragHopRefusal::busy}},
         B,
         Direction::outbound(A),
         {rollback}},
        {"hop refused inbound", M{M::HopRefused{hop(1), DragHopRefusal::busy}}, A, Direction::inbound(B), {}},
        {"abort inbound",
         M{M::AbortHop{hop(1), DragHopRefusal::timeout}},
         B,
         Direction::inbound(A),
         {rollback}},
        {"commit",
         M{M::CommitHop{hop(1), sourceC.hopped(B), nullopt}},
         A,
         Direction::outbound(B),
         {U{U::Commit{B, sourceC.hopped(B)}}, U{U::Commit{C, sourceC.hopped(B)}}}},
        {"terminal",
         M{M::Terminal{sourceC.hopped(B), DragGestureOutcome{}}},
         B,
         Direction::inbound(A),
         {U{U::Terminate{A, gid(1)}}, U{U::Terminate{C, gid(1)}}}},
        {"keepalive", M{M::Keepalive{gid(1)}}, A, Direction::outbound(B), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DragGestureAdmissionRouting::updates(c.message, c.local, c.direction), c.expected);
    }
    EXPECT_TRUE(rollback.targets(D));
    EXPECT_EQ(rollback.peer(), nullopt);
    EXPECT_TRUE(install(B, byA, C).targets(B));
    EXPECT_FALSE(install(B, byA, C).targets(C));
}

TEST(DragAdmissionState, AnswersOnlyOutstandingRequestsOnce) {
    const DragSessionID s = gid(1);
    {
        SCOPED_TRACE("request then answer, then a second answer");
        DragAdmissionState state;
        EXPECT_TRUE(state.admit(request(s, 1, 5), true));
        EXPECT_TRUE(state.admit(inlineAnswer(s, 1, 5), false));
        EXPECT_FALSE(state.admit(inlineAnswer(s, 1, 5), false));
        EXPECT_FALSE(state.admit(request(s, 1, 5), true));  // an ID is never asked twice
    }
    {
        SCOPED_TRACE("answers nobody asked for");
        DragAdmissionState state;
        const DragAdmissionState empty;
        EXPECT_FALSE(state.admit(inlineAnswer(s, 1, 6), false));
        EXPECT_FALSE(
            state.admit({DragHandoffRecord::RepresentationFailed{s, 1, DragProviderRequestID{6},
                                                                 DragRepresentationFailure::unknownRequest}},
                        true));
        // The answer to a request this Mac asked must come from the peer, not be sent by this Mac.
        EXPECT_TRUE(state.admit(request(s, 1, 6), true));
        EXPECT_FALSE(state.admit(inlineAnswer(s, 1, 6), true));
        EXPECT_TRUE(
            state.admit({DragHandoffRecord::ProviderFinished{s, 1, DragProviderRequestID{6}, true}}, false));
    }
    {
        SCOPED_TRACE("early kinds never pass and change nothing");
        DragAdmissionState state;
        ASSERT_TRUE(state.admit(request(s, 1, 9), false));
        const DragAdmissionState before = state;
        for (bool outbound : {false, true}) {
            EXPECT_FALSE(state.admit({DragHandoffRecord::Prepare{DragManifest{}}}, outbound));
            EXPECT_FALSE(
                state.admit({DragHandoffRecord::DropEnded{s, 1, DragOperation::none, nullopt}}, outbound));
        }
        EXPECT_EQ(state, before);
    }
    {
        SCOPED_TRACE("a request received and answered here uses the inbound ledger both times");
        DragAdmissionState state;
        ASSERT_TRUE(state.admit(request(s, 1, 3), false));
        EXPECT_EQ(state.inboundRequests().outstanding.count(DragProviderRequestID{3}), 1u);
        ASSERT_TRUE(state.admit(
            {DragHandoffRecord::RepresentationBulk{s, 1, DragProviderRequestID{3}, 44, 100, Bytes(32)}},
            true));
        EXPECT_TRUE(state.inboundRequests().outstanding.empty());
        EXPECT_EQ(state.inboundRequests().used.size(), 1u);
        EXPECT_TRUE(state.outboundRequests().used.empty());
    }
}

TEST(DragAdmissionState, EachDirectionAsksAtMost8192Requests) {
    DragAdmissionState state;
    for (uint64_t id = 0; id < DragAdmissionState::maximumRequestsPerDirection; ++id)
        ASSERT_TRUE(state.admit(request(gid(1), 1, id), true));
    EXPECT_FALSE(state.admit(request(gid(1), 1, 1'000'000), true));
    EXPECT_TRUE(state.admit(request(gid(1), 1, 1'000'000), false));
    // Outstanding requests can still be answered.
    EXPECT_TRUE(state.admit(inlineAnswer(gid(1), 1, 17), false));
    EXPECT_FALSE(state.admit(request(gid(1), 1, 2'000'000), true));
}

TEST(DragGestureLinkAdmission, RandomSequencesKeepTheInvariants) {
    std::mt19937_64 rng(2026);
    const MachineID machines[] = {A, B, C};
    for (int round = 0; round < 20; ++round) {
        DragGestureLinkAdmission link(A, B);
        DragAdmissionState ledger;
        for (int step = 0; step < 400; ++step) {
            const uint64_t g = rng() % 14;
            const uint64_t h = rng() % 6;
            const MachineID& controller = machines[rng() % 3];
            const MachineID& source = machines[rng() % 3];
            DragGestureRecord record = fresh(g, controller, source);
            if (rng() % 2)
                record = record.hopped(machines[rng() % 3]);
            switch (rng() % 7) {
                case 0:
                case 1:
                    link.install(record, machines[rng() % 3], record.generation + 1, hop(h));
                    break;
                case 2:
                    link.commit(record);
                    break;
                case 3:
                    link.rollbackPending(hop(h));
                    break;
                case 4:
                    link.terminate(gid(g));
                    break;
                case 5:
                    link.drop(gid(g));
                    break;
                case 6: {
                    const uint64_t id = rng() % 40;
                    const bool outbound = rng() % 2;
                    ledger.admit(rng() % 2 ? request(gid(g), 1, id) : inlineAnswer(gid(g), 1, id), outbound);
                    break;
                }
            }
            ASSERT_LE(link.terminated.size(), DragGestureLinkAdmission::poisonDepth);
            ASSERT_LE(link.gestures.size(), DragGestureLinkAdmission::maximumGestures);
            std::set<DragSessionID> unique(link.terminated.begin(), link.terminated.end());
            ASSERT_EQ(unique.size(), link.terminated.size());
            for (const auto& [id, e] : link.draining)
                ASSERT_TRUE(link.isPoisoned(id));
            for (const auto& ledgerSide : {&ledger.inboundRequests(), &ledger.outboundRequests()}) {
                for (const auto& id : ledgerSide->outstanding)
                    ASSERT_EQ(ledgerSide->used.count(id), 1u);
            }
        }
    }
}

}  // namespace
}  // namespace ferrovel

// The drag input authority: its decisions over a recording applier, the applier over the real remote
// control sink on the simulated event system with a scripted claimer, and the claimer's verbs.
#include <gtest/gtest.h>

#include <functional>

#include "FerrovelApp/DragGestureOwner/DragInputAuthority.h"
#include "FerrovelApp/tests/DragStackDoubles.h"
#include "FerrovelApp/tests/RemoteControlSinkFixture.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/tests/ManagerHarness.h"
#include "testsupport/Wait.h"

namespace {

using namespace ferrovel;
using namespace ferrovel::drag_doubles;
using Effect = DragInputAuthorityState::Effect;
using Lines = std::vector<std::string>;

// Follows a drag from decision to peer: the authority turns each call into a list of effects, an
// applier carries the list out, and a claimer asks the peer for control. The first tests compare
// the lists a recording applier collects and the gesture left committed. The next put the applier
// over the real sink and write sink and claimer calls into one journal, so that their order across
// both can be compared. The last drive the claimer's verbs through a callback, without a manager,
// and between two live managers. Tests build their own rigs, because an accepted claim outlives
// its boundary and would change the next case.
const DragSessionID G{1, 1};
// Differs from G only in its second number, so a check that compared just the first would take the
// two for one gesture. They show up as 1-1 and 1-2 in the expected lines.
const DragSessionID H{1, 2};
const MachineID B{"mac-b"};
const MachineID C{"mac-c"};
constexpr Point entryPoint{10, 20};
constexpr Point homePoint{5, 6};

// One applied list gives one line: the gesture, then its effects in order. Swallowing, decoupling
// and the modifier bridge belong to a first claim; a later claim within the same boundary leaves
// them out, as the rows below show.
const std::string firstClaimOfGAtB1 =
    "1-1: claimPeerControl(mac-b,(10,20)) setAuthoritativePeer(mac-b,1) enableSwallow decoupleCursor "
    "bridgeHeldModifiers";

// Members are initialised in the order they are declared, so the authority has to stay last: it is
// built from the three above it.
struct AuthorityRig {
    std::shared_ptr<RecordingEffectApplier> applier = std::make_shared<RecordingEffectApplier>();
    std::shared_ptr<DragHostAccessProbe> probe =
        DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    std::shared_ptr<ScriptedPeerControl> claimer = std::make_shared<ScriptedPeerControl>();
    RemoteControlDragInputAuthority authority{applier, probe, claimer};
};

// Each row plays its calls on a fresh rig and states both results: the lists that reached the
// applier, one string per list, and the gesture still committed at the end. A call that decides
// nothing leaves no line, so a refusal shows up as a missing entry.
TEST(DragInputAuthority, DecisionsAndTheListsTheyApply) {
    using Act = std::function<void(RemoteControlDragInputAuthority&, RecordingEffectApplier&)>;
    // The applier is passed in as well, so that a row can make a list fail partway through its
    // calls.
    struct Row {
        const char* name;
        Act act;
        Lines applied;
        std::optional<DragSessionID> committed;
    };
    const std::vector<Row> rows = {
        {"the same gesture and generation twice",
         [](auto& a, auto&) {
             a.commitControl(B, entryPoint, G, 1, false);
             a.commitControl(B, entryPoint, G, 1, false);
         },
         {firstClaimOfGAtB1},
         G},
        {"another gesture while one holds the boundary",
         [](auto& a, auto&) {
             a.commitControl(B, entryPoint, G, 1, false);
             // Refused although 5 is higher than 1: a higher generation does not let another
             // gesture take over a boundary that is held.
             a.commitControl(C, entryPoint, H, 5, false);
         },
         {firstClaimOfGAtB1},
         G},
        {"a later claim to the same peer moves only the generation",
         [](auto& a, auto&) {
             a.commitControl(B, entryPoint, G, 1, false);
             // The peer is unchanged, so the new entry point (30,40) appears in no effect and only
             // the generation goes from 1 to 2. The repeat at generation 2 then adds nothing.
             a.commitControl(B, {30, 40}, G, 2, false);
             a.commitControl(B, entryPoint, G, 2, false);
         },
         {firstClaimOfGAtB1, "1-1: setAuthoritativePeer(mac-b,2)"},
         G},
        {"a later claim to another peer releases the previous one",
         [](auto& a, auto&) {
             a.commitControl(B, entryPoint, G, 1, false);
             // Release and claim travel in one list with the release first, so mac-b is let go
             // before mac-c is asked.
             a.commitControl(C, {30, 40}, G, 2, false);
         },
         {firstClaimOfGAtB1,
          "1-1: releasePeerControl(mac-b) claimPeerControl(mac-c,(30,40)) setAuthoritativePeer(mac-c,2)"},
         G},
        {"a new peer after a release in the same batch is not released twice",
         [](auto& a, auto&) {
             a.commitControl(B, entryPoint, G, 1, false);
             // The last argument says that mac-b has already been released, which removes
             // releasePeerControl from the list; compare the row above.
             a.commitControl(C, {30, 40}, G, 2, true);
         },
         {firstClaimOfGAtB1, "1-1: claimPeerControl(mac-c,(30,40)) setAuthoritativePeer(mac-c,2)"},
         G},
        {"the mouse-up is routed once, at the committed generation only, and stays routed for later hops",
         [](auto& a, auto&) {
             a.commitControl(B, entryPoint, G, 1, false);
             // Generation 0 is not the committed one and H is not the committed gesture, so
             // neither call routes anything. The third call matches on both and the fourth finds
             // the up already routed.
             a.routeMouseUp(G, 0);
             a.routeMouseUp(H, 1);
             a.routeMouseUp(G, 1);
             a.routeMouseUp(G, 1);
             // Moving to generation 2 keeps the routed mark. Without that, the call after it would
             // match the new generation and send the peer a second mouse-up.
             a.commitControl(B, entryPoint, G, 2, false);
             a.routeMouseUp(G, 2);
         },
         {firstClaimOfGAtB1, "1-1: routeMouseUp(mac-b,1)", "1-1: setAuthoritativePeer(mac-b,2)"},
         G},
        {"abandon with nothing committed applies nothing",
         [](auto& a, auto&) { a.abandonCommittedDrag(); },
         {},
         std::nullopt},
        {"abandon drops the boundary and releases its peer",
         [](auto& a, auto&) {
             a.commitControl(B, entryPoint, G, 1, false);
             a.abandonCommittedDrag();
             // The boundary is gone by now, so the second call must not release the peer again.
             a.abandonCommittedDrag();
         },
         {firstClaimOfGAtB1, "1-1: releaseBridgedHolds releasePeerControl(mac-b)"},
         std::nullopt},
        {"after a retire a late claim at the old generation is refused, a newer one is a first claim",
         [](auto& a, auto&) {
             a.commitControl(B, entryPoint, G, 1, false);
             // H holds nothing, so this retire has no effect; only the one for G on the next line
             // gives a list.
             a.retireControlAsOrdinary(H);
             a.retireControlAsOrdinary(G);
             // Generation 1 was accepted before the retire and stays used, so this late claim
             // cannot bring the drag back. The mouse-up after it finds no boundary either.
             a.commitControl(B, entryPoint, G, 1, false);
             a.routeMouseUp(G, 1);
             // Generation 2 is new and no boundary is left, so the full first-claim list goes out
             // again, swallow and decoupling included.
             a.commitControl(C, entryPoint, G, 2, false);
         },
         {firstClaimOfGAtB1, "1-1: retireAsOrdinaryControl(mac-b,1)",
          "1-1: claimPeerControl(mac-c,(10,20)) setAuthoritativePeer(mac-c,2) enableSwallow decoupleCursor "
          "bridgeHeldModifiers"},
         G},
        {"a release ends only the boundary the gesture holds",
         [](auto& a, auto&) {
             a.commitControl(B, entryPoint, G, 1, false);
             // The result tells the caller whether this call ended the boundary: false for another
             // gesture, true for the holder, false once it is gone.
             EXPECT_FALSE(a.releaseCommittedDrag(H, homePoint));
             EXPECT_TRUE(a.releaseCommittedDrag(G, homePoint));
             EXPECT_FALSE(a.releaseCommittedDrag(G, homePoint));
         },
         {firstClaimOfGAtB1, "1-1: returnHomeAfterExactRelease(1,(5,6))"},
         std::nullopt},
        {"an ordinary return goes out for a gesture that never held the boundary",
         [](auto& a, auto&) { a.returnOrdinaryControlHome(homePoint, H); },
         {"1-2: returnOrdinaryControlHome((5,6))"},
         std::nullopt},
        {"a claim whose list fails is forgotten, and its generation stays used",
         [](auto& a, auto& applier) {
             // The recording applier notes a list even when it answers false, so the failed claim
             // still shows up once. The second call repeats a used generation and adds no line,
             // which is why two commits of G leave a single entry.
             applier.answer = false;
             a.commitControl(B, entryPoint, G, 1, false);
             a.commitControl(B, entryPoint, G, 1, false);
             applier.answer = true;
             // The failed claim left no boundary behind, so another gesture gets a complete first
             // claim at its own generation 1.
             a.commitControl(C, entryPoint, H, 1, false);
         },
         {firstClaimOfGAtB1,
          "1-2: claimPeerControl(mac-c,(10,20)) setAuthoritativePeer(mac-c,1) enableSwallow decoupleCursor "
          "bridgeHeldModifiers"},
         H},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AuthorityRig rig;
        row.act(rig.authority, *rig.applier);
        EXPECT_EQ(rig.applier->take(), row.applied);
        EXPECT_EQ(rig.authority.committedGestureID(), row.committed);
    }
}

// The state has two parts with different lifetimes. The committed part holds gesture, peer,
// generation and whether the up was routed, and goes away with the boundary. The accepted part
// holds gesture and generation and stays, which is what lets a late claim be recognised after the
// drag has ended.
TEST(DragInputAuthority, StateKeepsTheLastAcceptedClaimPastTheBoundary) {
    AuthorityRig rig;
    rig.authority.commitControl(B, entryPoint, G, 3, false);
    rig.authority.routeMouseUp(G, 3);
    using State = DragInputAuthorityState;
    EXPECT_EQ(rig.authority.state(), (State{State::Committed{G, B, 3, true}, State::Accepted{G, 3}}));
    rig.authority.abandonCommittedDrag();
    EXPECT_EQ(rig.authority.state(), (State{std::nullopt, State::Accepted{G, 3}}));
}

// The probe records each question it is asked, which fixes both the order and the number of them.
// Two allowed operations give two pairs of input and cursor.
TEST(DragInputAuthority, EveryBoundaryOperationAsksForInputThenCursorAndARefusalIsANoOp) {
    using Boundary = DragHostAccessProbe::Boundary;
    AuthorityRig allowed;
    allowed.authority.commitControl(B, entryPoint, G, 1, false);
    allowed.authority.routeMouseUp(G, 1);
    EXPECT_EQ(allowed.probe->entries(),
              (std::vector<Boundary>{Boundary::input, Boundary::cursor, Boundary::input, Boundary::cursor}));

    // Denied, nothing is decided or applied, and the cursor is never asked.
    auto refusing = DragHostAccessProbe::make(DragHostAccessProbe::Mode::denyAndRecord);
    RemoteControlDragInputAuthority gated{allowed.applier, refusing, allowed.claimer};
    // The refusing authority shares this applier, so the lists of the allowed one are taken out
    // first; otherwise the emptiness check below would see them.
    allowed.applier->take();
    gated.commitControl(B, entryPoint, G, 1, false);
    gated.returnOrdinaryControlHome(homePoint, G);
    EXPECT_FALSE(gated.releaseCommittedDrag(G, homePoint));
    gated.routeMouseUp(G, 1);
    gated.retireControlAsOrdinary(G);
    gated.abandonCommittedDrag();
    EXPECT_TRUE(allowed.applier->take().empty());
    // Even the accepted part stays unset, so a refused claim does not use up its generation.
    EXPECT_EQ(gated.state(), DragInputAuthorityState{});
    // Six calls were made and each stopped at the first question, hence six entries for input and
    // none for cursor.
    EXPECT_EQ(refusing->entries(), std::vector<Boundary>(6, Boundary::input));
    // The peer control relationship is not a boundary operation.
    EXPECT_TRUE(gated.claimControl(B, entryPoint, G));
}

// Asking for or giving up a peer's control goes straight to the claimer, with no effect list in
// between. Without a claimer the authority answers false to a claim and keeps a record of each
// refused verb with its peer and gesture.
TEST(DragInputAuthority, ClaimsAndReleasesGoToTheClaimerOrAreRecordedAsRefused) {
    AuthorityRig rig;
    // Answers are used up in order: the first claim is refused and the second granted.
    rig.claimer->script({false, true});
    EXPECT_FALSE(rig.authority.claimControl(B, entryPoint, G));
    EXPECT_TRUE(rig.authority.claimControl(C, {1.5, 2}, H));
    rig.authority.releaseControl(B, G);
    EXPECT_EQ(rig.claimer->calls(),
              (Lines{"peer.claimForGesture(mac-b,(10,20),1-1)", "peer.claimForGesture(mac-c,(1.5,2),1-2)",
                     "peer.releaseForGesture(mac-b,1-1)"}));
    EXPECT_TRUE(rig.authority.missingClaimerRefusals().empty());

    platform::LogCapture log;
    RemoteControlDragInputAuthority unwired{rig.applier, rig.probe, nullptr};
    // The second number is the largest 64-bit unsigned value, so a signed or narrower conversion
    // on the way to the record or the log line would show.
    EXPECT_FALSE(unwired.claimControl(B, entryPoint, DragSessionID{7, 18446744073709551615ull}));
    unwired.releaseControl(C, G);
    using Refusal = RemoteControlDragInputAuthority::MissingClaimerRefusal;
    EXPECT_EQ(unwired.missingClaimerRefusals(),
              (std::vector<Refusal>{{Refusal::Verb::claim, B, {7, 18446744073709551615ull}},
                                    {Refusal::Verb::release, C, G}}));
    EXPECT_TRUE(log.contains(
        "drag input authority: gesture claim refused — NO claimer wired, nothing reached the peer's control "
        "relationship; every hop of this gesture dies at the seam (peer=mac-b "
        "gesture=7-18446744073709551615)"));
    EXPECT_TRUE(log.contains("drag input authority: gesture release refused — NO claimer wired"));
    EXPECT_TRUE(log.contains("app.ferrovel:drag-input-authority"));
    // This applier was given to both authorities, so the check covers the wired and the unwired
    // case.
    EXPECT_TRUE(rig.applier->take().empty());
}

// ---- the applier over the real sink ----

struct ApplierRig {
    // The fixture has a journal of its own for what the sink posts and routes. The one declared
    // next is separate: it takes the claimer's calls and the sink calls that pass through the
    // journalling boundary, in one sequence.
    sinktest::SinkFixture f;
    std::shared_ptr<DragCallJournal> journal = std::make_shared<DragCallJournal>();
    std::shared_ptr<ScriptedPeerControl> claimer = std::make_shared<ScriptedPeerControl>(journal);
    std::shared_ptr<RemoteControlSinkDragEffectApplier> applier =
        std::make_shared<RemoteControlSinkDragEffectApplier>(
            std::make_shared<JournallingBoundary>(f.sink, journal), claimer);
    RemoteControlDragInputAuthority authority{
        applier, DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord), claimer};
    std::vector<DragSessionID> claimFailures;

    ApplierRig() {
        // The callback keeps a pointer to this rig, so the rig must stay where it was built.
        applier->setOnClaimFailure([this](const DragSessionID& g) { claimFailures.push_back(g); });
    }
    // All three have to hold: the peer is active, local input is swallowed and the cursor is
    // decoupled. The drag token is left out on purpose of these helpers, since a retired drag
    // still drives its peer without one.
    bool drives(const std::string& peer) const {
        return f.sink->activePeer() == peer && f.sink->isSwallowing() && f.sink->isDecoupled();
    }
    bool home() const { return !f.sink->activePeer() && !f.sink->isSwallowing() && !f.sink->isDecoupled(); }
};

// The claim comes first in the list, and its refusal stops the rest: no sink commit is journalled,
// just the settling of that gesture and generation. The failure callback hears of the gesture once
// and the authority forgets the boundary.
TEST(DragInputEffectApplier, ARefusedClaimNeverCommitsAndSettlesOnce) {
    ApplierRig rig;
    rig.claimer->script({false});
    rig.authority.commitControl(B, entryPoint, G, 1, false);
    EXPECT_EQ(rig.journal->take(), (Lines{"peer.claim(mac-b,(10,20))", "sink.settleDragBoundary(1-1,1)"}));
    EXPECT_EQ(rig.claimFailures, std::vector<DragSessionID>{G});
    EXPECT_FALSE(rig.f.sink->dragAuthority());
    EXPECT_TRUE(rig.home());
    EXPECT_EQ(rig.authority.committedGestureID(), std::nullopt);

    // A refused claim of a peer change, with a boundary live: every later commit is skipped, and the
    // rollback releases the live boundary.
    rig.claimer->script({});
    // With the script emptied the claimer grants again. H is used because generation 1 of G is
    // already spent.
    rig.authority.commitControl(B, entryPoint, H, 1, false);
    ASSERT_TRUE(rig.drives("mac-b"));
    rig.journal->clear();
    // The refusal is meant for mac-c. By then mac-b has been released on the peer side while the
    // sink still holds the token for it, so the rollback has a live boundary to end.
    rig.claimer->script({false});
    rig.authority.commitControl(C, {30, 40}, H, 2, false);
    EXPECT_EQ(rig.journal->take(),
              (Lines{"peer.releaseKeepingBulkTransfers(mac-b)", "peer.claim(mac-c,(30,40))",
                     "sink.settleDragBoundary(1-2,2)", "sink.releaseDragAuthority(1-2)"}));
    EXPECT_FALSE(rig.f.sink->dragAuthority());
    EXPECT_TRUE(rig.home());
    EXPECT_EQ(rig.authority.committedGestureID(), std::nullopt);
}

TEST(DragInputEffectApplier, AReleasedDragComesHomeWithTheCursorAtTheEntry) {
    ApplierRig rig;
    // Starts the cursor away from both the entry point and the return point, so that the final
    // position can only come from the return.
    rig.f.env.events->warpCursor({300, 200});
    rig.authority.commitControl(B, entryPoint, G, 1, false);
    // The authority's five effects arrive as two calls: the peer claim, then one sink commit that
    // brings token, swallowing and decoupling together.
    EXPECT_EQ(rig.journal->take(),
              (Lines{"peer.claim(mac-b,(10,20))", "sink.commitDragAuthority(1-1,mac-b,1)"}));
    EXPECT_TRUE(rig.drives("mac-b"));
    EXPECT_EQ(rig.f.sink->dragAuthority(), (DragAuthorityToken{G, "mac-b", 1, false}));

    // The token is cleared before the sink is told to go home. The order matters because the sink
    // refuses an ordinary return while a drag boundary is live, as a later test shows.
    EXPECT_TRUE(rig.authority.releaseCommittedDrag(G, {100, 200}));
    EXPECT_EQ(rig.journal->take(),
              (Lines{"sink.clearDragAuthority(1-1,1)", "sink.returnHome(keep,(100,200),keep)"}));
    EXPECT_FALSE(rig.f.sink->dragAuthority());
    EXPECT_TRUE(rig.home());
    EXPECT_EQ(rig.f.cursor(), (platform::InputEventLocation{100, 200}));
    EXPECT_TRUE(rig.claimFailures.empty());
}

TEST(DragInputEffectApplier, TokenChecksMatchGestureAndGenerationExactly) {
    ApplierRig rig;
    rig.authority.commitControl(B, entryPoint, G, 2, false);
    const auto token = rig.f.sink->dragAuthority();
    // The token stands at G, generation 2. The first call has the right gesture with an old
    // generation, the second the right generation with another gesture; both answer false and must
    // leave the token as it was.
    EXPECT_FALSE(rig.f.sink->clearDragAuthority(G, 1));
    EXPECT_FALSE(rig.f.sink->clearDragAuthority(H, 2));
    EXPECT_EQ(rig.f.sink->dragAuthority(), token);

    // A retire drops the token and leaves the peer driven as an ordinary crossing, which then comes home.
    rig.journal->clear();
    rig.authority.retireControlAsOrdinary(G);
    EXPECT_EQ(rig.journal->take(), Lines{"sink.clearDragAuthority(1-1,2)"});
    EXPECT_FALSE(rig.f.sink->dragAuthority());
    EXPECT_TRUE(rig.drives("mac-b"));
    // With the token gone this counts as an ordinary crossing, so the sink accepts the return and
    // puts the cursor at (5,6).
    rig.authority.returnOrdinaryControlHome(homePoint, G);
    EXPECT_TRUE(rig.home());
    EXPECT_EQ(rig.f.cursor(), (platform::InputEventLocation{5, 6}));
    EXPECT_TRUE(rig.claimFailures.empty());
}

TEST(DragInputEffectApplier, ABoundaryTheSinkDoesNotHoldRollsBackAndAnOrdinaryRefusalDoesNot) {
    ApplierRig rig;
    // Another drag holds the sink's boundary: the commit is ignored there, so the list rolls back and
    // the sink goes on driving the other drag's peer.
    rig.f.sink->commitDragAuthority(H, "mac-c", 4);
    rig.journal->clear();
    rig.authority.commitControl(B, entryPoint, G, 1, false);
    EXPECT_EQ(rig.journal->take(),
              (Lines{"peer.claim(mac-b,(10,20))", "sink.commitDragAuthority(1-1,mac-b,1)",
                     "sink.settleDragBoundary(1-1,1)", "sink.releaseDragAuthority(1-1)"}));
    EXPECT_EQ(rig.claimFailures, std::vector<DragSessionID>{G});
    EXPECT_EQ(rig.authority.committedGestureID(), std::nullopt);
    // The rollback named 1-1, and the token belongs to 1-2, so releasing by gesture left the other
    // drag alone.
    EXPECT_EQ(rig.f.sink->dragAuthority(), (DragAuthorityToken{H, "mac-c", 4, false}));
    EXPECT_TRUE(rig.drives("mac-c"));

    // An ordinary return under that live boundary is refused: false, nothing rolled back.
    RemoteControlSinkDragEffectApplier& applier = *rig.applier;
    // The applier is called directly to see its answer. The journal ends at the refused call, with
    // no settle or release after it.
    EXPECT_FALSE(applier.apply({Effect::returnOrdinaryControlHome(homePoint)}, G));
    EXPECT_EQ(rig.journal->take(), Lines{"sink.returnOrdinaryControlHome((5,6))"});
    EXPECT_TRUE(rig.drives("mac-c"));
    // An exact release at a generation the sink does not hold does not return home itself; the
    // rollback then releases the boundary it found live.
    EXPECT_FALSE(applier.apply({Effect::returnHomeAfterExactRelease(3, homePoint)}, H));
    EXPECT_EQ(rig.journal->take(), (Lines{"sink.clearDragAuthority(1-2,3)", "sink.settleDragBoundary(1-2,0)",
                                          "sink.releaseDragAuthority(1-2)"}));
    EXPECT_FALSE(rig.f.sink->dragAuthority());
    EXPECT_TRUE(rig.home());
    // One entry for each list that was rolled back. The refused ordinary return added none.
    EXPECT_EQ(rig.claimFailures, (std::vector<DragSessionID>{G, H}));
}

TEST(DragInputEffectApplier, EmptyListsSucceedAndButtonReconciliationIsIgnored) {
    ApplierRig rig;
    // An empty list has nothing that could fail, so it counts as applied and touches neither the
    // sink nor the claimer.
    EXPECT_TRUE(rig.applier->apply({}, G));
    platform::LogCapture log;
    // These kinds are skipped with a log line instead of failing the list; a false answer here
    // would make the authority drop a good claim.
    EXPECT_TRUE(rig.applier->apply(
        {Effect::of(Effect::Kind::synthesizeLeftMouseUp), Effect::of(Effect::Kind::synthesizeLeftMouseDown),
         Effect::of(Effect::Kind::disableSwallow)},
        G));
    EXPECT_TRUE(rig.journal->take().empty());
    EXPECT_TRUE(rig.f.journal->entries().empty()) << "nothing posted or routed";
    EXPECT_TRUE(log.contains(
        "drag input authority: ordinary-crossing button reconciliation reached the DnD applier — ignored"));
}

TEST(DragInputEffectApplier, TheRoutedMouseUpReachesThePeerOnce) {
    ApplierRig rig;
    rig.authority.commitControl(B, entryPoint, G, 1, false);
    // Removes whatever the claim itself left in the sink's journal, so that the count below covers
    // only the mouse-up.
    rig.f.journal->clear();
    rig.authority.routeMouseUp(G, 1);
    rig.authority.routeMouseUp(G, 1);
    const auto routed = rig.f.journal->of(sinktest::Entry::Kind::routed);
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(routed[0].peer, "mac-b");
    EXPECT_EQ(routed[0].event.type(), platform::InputEventType::leftMouseUp);
    // The sink's token carries its own routed mark, separate from the one in the authority's
    // state, and the two have to agree.
    EXPECT_TRUE(rig.f.sink->dragAuthority()->mouseUpRouted);
}

// ---- the claimer ----

TEST(PeerSessionDragPeerControl, EachOperationHandsItsVerbAndAnswersWhatPerformAnswers) {
    using Verb = PeerSessionDragPeerControl::Verb;
    std::vector<Verb> seen;
    bool answer = false;
    // The callback refers to both locals, so changing the answer between calls changes what the
    // next operation returns.
    PeerSessionDragPeerControl control([&](const Verb& verb) {
        seen.push_back(verb);
        return answer;
    });
    EXPECT_FALSE(control.claim("mac-b", entryPoint));
    answer = true;
    EXPECT_TRUE(control.releaseKeepingBulkTransfers("mac-b"));
    EXPECT_TRUE(control.returnPointerHomeKeepingBulkTransfers("mac-c"));
    EXPECT_TRUE(control.claimForGesture("mac-b", homePoint, G));
    EXPECT_TRUE(control.releaseForGesture("mac-c", H));
    // Fields an operation does not use stay at their defaults: a plain claim has no gesture, and a
    // release has no entry point.
    EXPECT_EQ(seen, (std::vector<Verb>{{Verb::Kind::claim, "mac-b", entryPoint, {}},
                                       {Verb::Kind::releaseKeepingBulkTransfers, "mac-b", {}, {}},
                                       {Verb::Kind::returnPointerHomeKeepingBulkTransfers, "mac-c", {}, {}},
                                       {Verb::Kind::claimForGesture, "mac-b", homePoint, G},
                                       {Verb::Kind::releaseForGesture, "mac-c", {}, H}}));
}

// A claim has to fail here, since nobody took control and a commit must not follow. A release
// succeeds, as there is nothing left to give back and a failure would only set off a rollback.
TEST(PeerSessionDragPeerControl, WithTheManagerGoneClaimsFailAndReleasesSucceed) {
    PeerSessionDragPeerControl control(PeerSessionDragPeerControl::overManager({}));
    EXPECT_FALSE(control.claim("mac-b", entryPoint));
    EXPECT_TRUE(control.releaseKeepingBulkTransfers("mac-b"));
    EXPECT_TRUE(control.returnPointerHomeKeepingBulkTransfers("mac-b"));
    EXPECT_FALSE(control.claimForGesture("mac-b", entryPoint, G));
    EXPECT_TRUE(control.releaseForGesture("mac-b", G));
}

TEST(PeerSessionDragPeerControl, TheVerbsTakeAndGiveBackControlBetweenTwoLiveManagers) {
    managertest::ManagerHarness h(true);
    auto& a = h.a();
    auto& b = h.b();
    ASSERT_TRUE(h.linkUp(a, b));
    PeerSessionDragPeerControl control(PeerSessionDragPeerControl::overManager(a.manager));
    // The other manager learns of a change over the link, so its side is polled, while the state
    // of the near manager is read directly.
    const auto heard = [&](const std::string& line) {
        return testsupport::waitFor([&] { return b.sink->called(line); });
    };

    // An unknown peer is treated like a missing manager: claims fail and the release still
    // succeeds.
    EXPECT_FALSE(control.claim("nobody", entryPoint));
    EXPECT_FALSE(control.claimForGesture("nobody", entryPoint, G));
    EXPECT_TRUE(control.releaseForGesture("nobody", G));

    ASSERT_TRUE(control.claim(b.machineID, {1, 2}));
    ASSERT_TRUE(heard("setBeingControlled machine-a 1,2"));
    EXPECT_TRUE(control.releaseKeepingBulkTransfers(b.machineID));
    EXPECT_FALSE(a.manager->isDriving(b.machineID));
    ASSERT_TRUE(heard("clearBeingControlled machine-a"));
    // The next round waits for the same clearBeingControlled line, and the one already recorded
    // would satisfy it at once.
    b.sink->clear();

    ASSERT_TRUE(control.claimForGesture(b.machineID, {3, 4}, G));
    ASSERT_TRUE(heard("setBeingControlled machine-a 3,4"));
    EXPECT_TRUE(control.releaseForGesture(b.machineID, G));
    EXPECT_FALSE(a.manager->isDriving(b.machineID));
    ASSERT_TRUE(heard("clearBeingControlled machine-a"));
    b.sink->clear();

    // Brought home, the drag's control ends as lost.
    ASSERT_TRUE(control.claim(b.machineID, {5, 6}));
    ASSERT_TRUE(heard("setBeingControlled machine-a 5,6"));
    EXPECT_TRUE(control.returnPointerHomeKeepingBulkTransfers(b.machineID));
    // Checked without waiting, so the loss must be reported to the near sink before the call
    // returns.
    EXPECT_TRUE(a.sink->called("controllerExited controlLost machine-b"));
    EXPECT_FALSE(a.manager->isDriving(b.machineID));
}

}  // namespace

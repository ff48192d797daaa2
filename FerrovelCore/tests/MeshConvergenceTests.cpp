/*
 * Tests the rule by which a Mac answers an incoming arrangement document: reject it, apply it,
 * hold it, send back its own copy, or ignore it. Tables fix the order of the checks and the replay
 * of held copies, and a randomized test confirms that two Macs holding different copies settle on
 * the same one. The decision uses only the incoming document, the local copy and the sizes
 * measured on this Mac, so the same document can get another answer when the sizes change.
 */
#include <gtest/gtest.h>

#include <random>

#include "FerrovelCore/Mesh/MeshConvergence.h"
#include "FerrovelCore/tests/MeshTestSupport.h"

namespace ferrovel {
// Declared in the namespace of the enum's class, where GoogleTest's lookup finds it, so that
// failures show decision names.
inline void PrintTo(MeshConvergence::Decision d, std::ostream* os) {
    *os << meshDecisionName(d);
}
}  // namespace ferrovel

using namespace mesh_test;
using Decision = MeshConvergence::Decision;

namespace {

// With no sizes an overlap cannot be seen, so a document with overlapping seats passes as valid.
const ScreenSizeMap noSizes;

// The coordinate x changes the content, and with it the hash, while revision and editor stay
// equal. That is what the hash tests need.
MeshArrangement singleSeat(uint64_t revision, const std::string& editor, double x = 0) {
    return intact({seatAt(builtin("A"), x, 0)}, revision, editor);
}

}  // namespace

// The three checks run in the order of the test's name, and an earlier one hides the later ones.
// Rows that fail two checks at once pin this order.
TEST(MeshConvergence, DecidesIntegrityThenStampThenValidity) {
    const ScreenSizeMap sized{{builtin("A"), {100, 100}}, {builtin("B"), {100, 100}}};
    // Seats at x 5 carry the hash made for x 6, so the stamp looks complete but belongs to other
    // content.
    const MeshArrangement forOtherSeats = [] {
        MeshArrangement doc = singleSeat(9, "A", 5);
        doc.stamp.contentHash = singleSeat(9, "A", 6).stamp.contentHash;
        return doc;
    }();
    // A covers 0 to 100 and B starts at 50, so they overlap by half, but only for a Mac that knows
    // both sizes.
    const MeshArrangement overlapping =
        intact({seatAt(builtin("A"), 0, 0), seatAt(builtin("B"), 50, 0)}, 9, "B");
    struct Case {
        const char* what;
        MeshArrangement incoming;
        // Absent means that this Mac holds no copy yet, so there is no stamp to compare and a
        // valid document is simply taken.
        std::optional<MeshArrangement> local;
        ScreenSizeMap sizes;
        Decision expected;
    };
    // The wrong hash is rejected whether the local copy is absent, at revision 1 or at 20, so
    // integrity comes before the stamp. The ceiling itself is accepted and one above it is corrupt
    // even with a matching hash. Revision outranks editor: 4 by Z loses to 5 by A. The overlapping
    // document at 9 is held against a local 5 but answered by a local 10, so validity is judged
    // only after the stamp has won. An empty document is held, not applied.
    const Case cases[] = {
        {"hash of other seats, no local copy", forOtherSeats, std::nullopt, noSizes, Decision::rejectCorrupt},
        {"hash of other seats, older local copy", forOtherSeats, singleSeat(1, "A"), noSizes,
         Decision::rejectCorrupt},
        {"hash of other seats, newer local copy", forOtherSeats, singleSeat(20, "A"), noSizes,
         Decision::rejectCorrupt},
        {"no hash at all", document({seatAt(builtin("A"), 0, 0)}, 9, "A"), std::nullopt, noSizes,
         Decision::rejectCorrupt},
        {"revision at the ceiling", singleSeat(MeshStamp::revisionCeiling, "A"), singleSeat(3, "A"), noSizes,
         Decision::applyAndRelay},
        {"revision above the ceiling", singleSeat(MeshStamp::revisionCeiling + 1, "A"), std::nullopt, noSizes,
         Decision::rejectCorrupt},
        {"no local copy, no seats", intact({}, 3, "A"), std::nullopt, noSizes,
         Decision::holdUnvalidatedAndRelay},
        {"no local copy, valid", singleSeat(3, "A"), std::nullopt, noSizes, Decision::applyAndRelay},
        {"older revision, greater editor", singleSeat(4, "Z"), singleSeat(5, "A"), noSizes,
         Decision::replyToSender},
        {"same revision, greater editor", singleSeat(5, "B"), singleSeat(5, "A"), noSizes,
         Decision::applyAndRelay},
        {"same revision, smaller editor", singleSeat(5, "A"), singleSeat(5, "B"), noSizes,
         Decision::replyToSender},
        {"own copy back", singleSeat(5, "A"), singleSeat(5, "A"), noSizes, Decision::ignore},
        {"newer and overlapping on measured screens", overlapping, singleSeat(5, "A"), sized,
         Decision::holdUnvalidatedAndRelay},
        {"newer, overlap not measured here", overlapping, singleSeat(5, "A"), noSizes,
         Decision::applyAndRelay},
        {"older and invalid: the local copy answers", overlapping, singleSeat(10, "A"), sized,
         Decision::replyToSender},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MeshConvergence::decide(c.incoming, c.local, c.sizes), c.expected);
    }
}

// With revision and editor equal, only the hash is left to order the copies. Both directions are
// checked, since two Macs that each kept their own copy would never agree.
TEST(MeshConvergence, EqualRevisionAndEditorAreOrderedByHashOnBothSides) {
    const MeshArrangement one = singleSeat(5, "A", 10), two = singleSeat(5, "A", 20);
    ASSERT_NE(one.stamp.contentHash, two.stamp.contentHash);
    // Which content hashes higher is not known in advance, so the roles are assigned at run time
    // and the test survives a change of hash.
    const MeshArrangement& greater = one.stamp.contentHash > two.stamp.contentHash ? one : two;
    // Comparing addresses works because both names are references to the original objects and no
    // copy is made.
    const MeshArrangement& smaller = &greater == &one ? two : one;
    EXPECT_EQ(MeshConvergence::decide(greater, smaller, noSizes), Decision::applyAndRelay);
    EXPECT_EQ(MeshConvergence::decide(smaller, greater, noSizes), Decision::replyToSender);
}

// A corrupt document must not raise the highest revision seen, or a damaged number could push
// later revisions up. Relaying is kept to copies that won against the local one, which stops
// copies from circulating endlessly.
TEST(MeshConvergence, DerivedPropertiesOfEveryDecision) {
    struct Case {
        Decision decision;
        bool raises, relays;
    };
    const Case cases[] = {{Decision::rejectCorrupt, false, false},
                          {Decision::applyAndRelay, true, true},
                          {Decision::holdUnvalidatedAndRelay, true, true},
                          {Decision::replyToSender, true, false},
                          {Decision::ignore, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(meshDecisionName(c.decision));
        EXPECT_EQ(MeshConvergence::mayRaiseHighestSeen(c.decision), c.raises);
        EXPECT_EQ(MeshConvergence::relays(c.decision), c.relays);
    }
}

// Held copies are decided again when conditions change. They are taken from the lowest stamp up,
// and an applied copy becomes the local one for those that follow.
TEST(MeshConvergence, ReconsiderReplaysHeldCopiesInStampOrder) {
    const ScreenSizeMap sized{{builtin("A"), {100, 100}}, {builtin("B"), {100, 100}}};
    const auto valid = [](uint64_t r) {
        return intact({seatAt(builtin("A"), 0, 0), seatAt(builtin("B"), 100, 0)}, r, "A");
    };
    // Differs from the valid document only in B's position, 50 instead of 100, which overlaps A
    // once both are measured.
    const auto invalid = [](uint64_t r) {
        return intact({seatAt(builtin("A"), 0, 0), seatAt(builtin("B"), 50, 0)}, r, "A");
    };
    using Pairs = std::vector<std::pair<MeshArrangement, Decision>>;
    struct Case {
        const char* what;
        std::vector<MeshArrangement> held;
        std::optional<MeshArrangement> local;
        ScreenSizeMap sizes;
        // The result lists each held copy with its decision, in the order of replay and not in the
        // order held.
        Pairs expected;
    };
    // With 9 listed before 7, both are still applied. Replayed as listed, 7 would meet a local 9
    // and be answered with replyToSender. In the row with two copies of 8, the first is applied
    // and the second then equals the local copy, so it is ignored. A copy older than the local one
    // still appears in the result, and a document without a hash stays corrupt even with no local
    // copy.
    const Case cases[] = {
        {"nothing held", {}, valid(6), sized, {}},
        {"7 then 9",
         {valid(7), valid(9)},
         valid(6),
         sized,
         {{valid(7), Decision::applyAndRelay}, {valid(9), Decision::applyAndRelay}}},
        {"9 then 7",
         {valid(9), valid(7)},
         valid(6),
         sized,
         {{valid(7), Decision::applyAndRelay}, {valid(9), Decision::applyAndRelay}}},
        {"8 valid, 9 invalid",
         {invalid(9), valid(8)},
         valid(6),
         sized,
         {{valid(8), Decision::applyAndRelay}, {invalid(9), Decision::holdUnvalidatedAndRelay}}},
        {"invalid 7 does not advance, valid 8 does",
         {valid(8), invalid(7), valid(8)},
         valid(6),
         sized,
         {{invalid(7), Decision::holdUnvalidatedAndRelay},
          {valid(8), Decision::applyAndRelay},
          {valid(8), Decision::ignore}}},
        {"older than local", {valid(4)}, valid(6), sized, {{valid(4), Decision::replyToSender}}},
        {"held overlap, sizes no longer show it",
         {invalid(9)},
         valid(6),
         noSizes,
         {{invalid(9), Decision::applyAndRelay}}},
        {"corrupt stays corrupt",
         {document({seatAt(builtin("A"), 0, 0)}, 9, "A")},
         std::nullopt,
         noSizes,
         {{document({seatAt(builtin("A"), 0, 0)}, 9, "A"), Decision::rejectCorrupt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MeshConvergence::reconsider(c.held, c.local, c.sizes), c.expected);
    }
    // The held overlap is held while measured, then applied once the sizes change.
    EXPECT_EQ(MeshConvergence::decide(invalid(9), valid(6), sized), Decision::holdUnvalidatedAndRelay);
}

// The property that lets copies converge: for any two intact copies, at most one side keeps its own,
// equal stamps end the exchange, and the side with the smaller stamp always takes the other's.
TEST(MeshConvergence, AnyTwoIntactCopiesAgreeOnWhichWins) {
    // A fixed seed repeats the same run on one toolchain. The standard does not fix how the
    // distribution maps random numbers, so another library may draw other documents.
    std::mt19937 random(20261216);
    const ScreenSizeMap sized{{builtin("A"), {100, 100}}, {builtin("B"), {100, 100}}};
    const auto randomDocument = [&] {
        // The ranges are small on purpose: four revisions, two editors and five seat lists give 40
        // distinct documents, so 2000 pairs include many equal stamps and many that differ only in
        // the hash.
        std::uniform_int_distribution<int> revision(1, 4), editor(0, 1), x(0, 3), seats(1, 2);
        std::vector<MeshSeat> list{seatAt(builtin("A"), 0, 0)};
        // B lands at 0, 40, 80 or 120 while A spans 0 to 100, so only 120 is clear of A. The mix
        // gives both valid and held documents.
        if (seats(random) == 2)
            list.push_back(seatAt(builtin("B"), 40.0 * x(random), 0));  // overlaps A at 0 and 40
        // The order in which these arguments draw from the generator is unspecified in C++, one
        // more reason for a run to differ between compilers.
        return intact(std::move(list), static_cast<uint64_t>(revision(random)), editor(random) ? "B" : "A");
    };
    for (int i = 0; i < 2000; ++i) {
        const MeshArrangement a = randomDocument(), b = randomDocument();
        const Decision atA = MeshConvergence::decide(b, a, sized);  // A holds a and receives b
        const Decision atB = MeshConvergence::decide(a, b, sized);
        SCOPED_TRACE(std::to_string(i) + ": " + meshDecisionName(atA) + " / " + meshDecisionName(atB));
        EXPECT_NE(atA, Decision::rejectCorrupt);
        // If both sides answered with their own copy, the exchange would go on without either one
        // changing.
        EXPECT_FALSE(atA == Decision::replyToSender && atB == Decision::replyToSender);
        // Equal stamps include equal hashes, so both sides already hold the same content and
        // neither has anything to send.
        if (a.stamp == b.stamp) {
            EXPECT_EQ(atA, Decision::ignore);
            EXPECT_EQ(atB, Decision::ignore);
        } else {
            // The decision belongs to the receiver: atA is made by the holder of a. If a has the
            // smaller stamp, atA must therefore be the one that takes and relays b.
            const Decision smallerSide = a.stamp < b.stamp ? atA : atB;
            const Decision greaterSide = a.stamp < b.stamp ? atB : atA;
            EXPECT_TRUE(MeshConvergence::relays(smallerSide));
            EXPECT_EQ(greaterSide, Decision::replyToSender);
        }
    }
}

/*
 * Checks the rules that order competing arrangement edits, the snapping of one Mac's rect against
 * others, and the offline rule for screens. Stamps are compared by revision first and by editor on
 * a tie, and nextRevision supplies a number above both of its inputs until the range ends. The
 * snapping tests work on plain rects and share no state with the stamp tests.
 */
#include <gtest/gtest.h>

#include <limits>

#include "FerrovelCore/Arrangement/ArrangementStamp.h"
#include "FerrovelCore/tests/ArrangementTestSupport.h"

using namespace ferrovel;
using LWWDecision = ArrangementLWW::Decision;

TEST(ArrangementStamp, LastWriterWinsWithTheGreaterEditorOnTies) {
    struct Case {
        ArrangementStamp incoming;
        ArrangementStamp local;
        LWWDecision expected;
    };
    // The revision outranks the editor: 4 from B loses to 5 from A and also asks for a resync,
    // which a lost tie does not. The largest revision against 0 catches a comparison by signed
    // difference, which would see -1 and call it older.
    const Case cases[] = {
        {{5, "A"}, {5, "B"}, LWWDecision::reject},
        {{5, "B"}, {5, "A"}, LWWDecision::apply},
        {{5, "A"}, {5, "A"}, LWWDecision::rejectSameStamp},
        {{4, "B"}, {5, "A"}, LWWDecision::rejectAndResync},
        {{6, ""}, {5, "B"}, LWWDecision::apply},
        {{std::numeric_limits<uint64_t>::max(), "A"}, {0, "Z"}, LWWDecision::apply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.incoming.editor + std::to_string(c.incoming.revision));
        EXPECT_EQ(ArrangementLWW::decide(c.incoming, c.local), c.expected);
    }
    EXPECT_EQ(ArrangementStamp::zero(), (ArrangementStamp{0, ""}));
}

TEST(ArrangementStamp, NextRevisionSaturates) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // The result is one more than the greater input, in either order: 3 and 7 give 8. At the
    // maximum it stays put, since wrapping to 0 would make the newest edit look the oldest.
    EXPECT_EQ(ArrangementLWW::nextRevision(3, 7), 8u);
    EXPECT_EQ(ArrangementLWW::nextRevision(7, 3), 8u);
    EXPECT_EQ(ArrangementLWW::nextRevision(max, 0), max);
    EXPECT_EQ(ArrangementLWW::nextRevision(0, max), max);
    EXPECT_EQ(ArrangementLWW::nextRevision(max - 1, 0), max);
}

TEST(ArrangementStamp, SnapDocksFlushAgainstOneUnion) {
    const Rect moving{0, 0, 100, 100};
    const Rect anchor{0, 0, 200, 200};
    // Exactly diagonal: side by side, the proposed height kept.
    EXPECT_EQ(ArrangementSnap::snappedOffset(moving, anchor, Point{150, 150}), (Point{200, 150}));
    // The moving centre lands at (-250, 90) against the anchor's (100, 100), 350 apart in x and 10
    // in y, so it docks on the left at 0 - 100 and keeps y.
    EXPECT_EQ(ArrangementSnap::snappedOffset(moving, anchor, Point{-300, 40}), (Point{-100, 40}));
    EXPECT_EQ(ArrangementSnap::snappedOffset(moving, anchor, Point{30, 400}), (Point{30, 200}));
    EXPECT_EQ(ArrangementSnap::snappedOffset(moving, anchor, Point{30, -400}), (Point{30, -100}));
    // The moving union's local origin is taken out of the offset.
    EXPECT_EQ(ArrangementSnap::snappedOffset(Rect{-50, 10, 100, 100}, anchor, Point{300, 0}),
              (Point{250, 0}));
}

TEST(ArrangementStamp, SnapAgainstSeveralAnchorsAvoidsCoveringAny) {
    const Rect moving{0, 0, 100, 100};
    EXPECT_EQ(ArrangementSnap::snappedOffset(moving, std::vector<Rect>{}, Point{7, 8}), (Point{7, 8}));
    // The nearest dock, right of the first anchor, would overlap the second anchor below it; the dock
    // above the second anchor overlaps nothing.
    const std::vector<Rect> anchors{Rect{0, 0, 100, 100}, Rect{100, 100, 100, 100}};
    // Docking at (100, 20) would cover y from 20 to 120 and cut 20 points into the second anchor.
    // Above that anchor y is 100 - 100 = 0, and x keeps the proposed 110.
    EXPECT_EQ(ArrangementSnap::snappedOffset(moving, anchors, Point{110, 20}), (Point{110, 0}));
    // Every dock covers an anchor: right of all of them, tops aligned.
    const std::vector<Rect> crowded{Rect{0, 0, 100, 100}, Rect{100, 0, 100, 100}, Rect{-100, 0, 100, 100}};
    // The anchors together span x from -100 to 200 with their tops at 0, which gives (200, 0).
    EXPECT_EQ(ArrangementSnap::snappedOffset(moving, crowded, Point{0, 0}), (Point{200, 0}));
    EXPECT_EQ(ArrangementSnap::snappedVirtualOrigin(moving, crowded, Point{0, 0}), (Point{200, 0}));
}

TEST(ArrangementStamp, OnlyOtherMacsCanBeOffline) {
    // This Mac counts as online even when its ID is not in the list; for other Macs the ID must be
    // listed with the same case.
    EXPECT_FALSE(ArrangementScreenOnlinePolicy::isOffline(true, "a", {}));
    EXPECT_TRUE(ArrangementScreenOnlinePolicy::isOffline(false, "a", {}));
    EXPECT_FALSE(ArrangementScreenOnlinePolicy::isOffline(false, "a", {"a", "b"}));
    EXPECT_TRUE(ArrangementScreenOnlinePolicy::isOffline(false, "A", {"a"}));
}

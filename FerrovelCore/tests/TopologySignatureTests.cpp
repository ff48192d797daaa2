/*
 * Checks that a topology identifier depends on the displays of two Macs and not on which Mac
 * computes it. Signatures are built directly or through pairwise; the display list is sorted first
 * and the identifier is then derived from it, so both sides arrive at the same text.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "FerrovelCore/Arrangement/TopologySignature.h"
#include "FerrovelCore/tests/ArrangementTestSupport.h"

using namespace ferrovel;
using namespace arrangement_test;

TEST(TopologySignature, IdentifierIsTheHashPrefixOfTheSortedDisplayList) {
    EXPECT_EQ(TopologySignature(MachineID("a"), MachineID("b"), {}).topologyID(), "e3b0c44298fc1c14");
    EXPECT_EQ(TopologySignature(MachineID("Mac-A"), MachineID("x"), {ref("Mac-A", 5)}).topologyID(),
              "f8f9ea10cf7c67d3");
    // Display IDs sort numerically (10 after 9) and are written in decimal.
    const TopologySignature unsorted(MachineID("b"), MachineID("a"),
                                     {ref("b", 10), ref("a", 2), ref("b", 9), ref("a", 1)});
    // The constructor itself sorts, by machine and then by display number. Sorting the numbers as
    // text would put 10 before 9 and change the identifier.
    EXPECT_EQ(unsorted.displays,
              (std::vector<DisplayRef>{ref("a", 1), ref("a", 2), ref("b", 9), ref("b", 10)}));
    EXPECT_EQ(unsorted.topologyID(), "c5c72820e8029d51");
}

TEST(TopologySignature, BothMacsOfAPairComputeTheSameIdentifier) {
    const Machine a = mac("a", {screen(2, 0, 0, 10, 10), screen(1, 10, 0, 10, 10)});
    const Machine b = mac("b", {screen(10, 0, 0, 10, 10), screen(9, 0, 0, 10, 10)});
    const auto ab = TopologySignature::pairwise(a, b);
    const auto ba = TopologySignature::pairwise(b, a);
    EXPECT_EQ(ab.selfID, MachineID("a"));
    EXPECT_EQ(ab.peerID, MachineID("b"));
    // Equality also covers which side is self and which is peer, so the two signatures differ
    // although their displays and identifiers match.
    EXPECT_NE(ab, ba);
    EXPECT_EQ(ab.displays, ba.displays);
    EXPECT_EQ(ab.topologyID(), ba.topologyID());
    // The same value as for the hand-built list in the test above, which had no screen frames:
    // geometry does not enter the identifier.
    EXPECT_EQ(ab.topologyID(), "c5c72820e8029d51");

    // Another display ID is another topology.
    const Machine b2 = mac("b", {screen(11, 0, 0, 10, 10), screen(9, 0, 0, 10, 10)});
    EXPECT_NE(TopologySignature::pairwise(a, b2).topologyID(), ab.topologyID());

    // The repeated pairwise result merges with ab, while ba stays separate because its direction
    // differs.
    std::unordered_set<TopologySignature> set{ab, ba, TopologySignature::pairwise(a, b)};
    EXPECT_EQ(set.size(), 2u);
}

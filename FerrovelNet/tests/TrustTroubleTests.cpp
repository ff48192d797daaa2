/*
 * Pins down how one notice is chosen from several, and how notices are identified and compared.
 * The choice goes by cause first, then by the lowest machine ID in byte order, then by place in
 * the list. Each check passes literal notices straight to the functions, so no state is shared
 * between tests.
 */
#include <gtest/gtest.h>

#include "FerrovelNet/Reachability/TrustTrouble.h"

namespace ferrovel {
namespace {

using TrustTrouble::Cause;
using TrustTrouble::Notice;

TEST(TrustTrouble, MostPressingPicksTheGraverCauseThenTheFirstMachineID) {
    const Notice silentA{"A", "Desk", Cause::peerNotAnswering};
    const Notice silentB{"B", "Studio", Cause::peerNotAnswering};
    const Notice changedB{"B", "Studio", Cause::introductionIdentityChanged};
    const Notice changedC{"C", "Attic", Cause::introductionIdentityChanged};
    // Has silentA's machine ID and cause, so only the name can show which of the two was returned.
    const Notice silentARenamed{"A", "Desk 2", Cause::peerNotAnswering};
    struct Case {
        const char* what;
        std::vector<Notice> notices;
        std::optional<Notice> expected;
    };
    // Pairs appear in both orders so that list position can't decide the result. In the last case
    // A sorts before B, yet B wins because its cause ranks higher.
    const Case cases[] = {
        {"no notices", {}, std::nullopt},
        {"one", {silentB}, silentB},
        {"a changed identity after a silent peer", {silentA, changedC}, changedC},
        {"a changed identity before a silent peer", {changedC, silentA}, changedC},
        {"B then A with one cause", {silentB, silentA}, silentA},
        {"A then B with one cause", {silentA, silentB}, silentA},
        {"the cause outranks the machine ID", {changedC, silentA, changedB}, changedB},
        {"the same Mac and cause twice keeps the first", {silentA, silentARenamed}, silentA},
        {"the same notice twice", {silentB, silentB}, silentB},
        {"a silent peer before an introduction over the limit",
         {Notice{"A", "Den", Cause::introductionOverLimit}, silentB}, silentB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TrustTrouble::mostPressing(c.notices), c.expected);
    }
}

TEST(TrustTrouble, MachineIDsOrderByTheirBytes) {
    // "Z" (0x5A) sorts before "a" (0x61) and "é" (0xC3 0xA9) after both.
    const Notice upper{"Z", "", Cause::peerNotAnswering};
    const Notice lower{"a", "", Cause::peerNotAnswering};
    // Compared as signed chars, 0xC3 would be negative and sort before "a".
    const Notice accented{"\u00E9", "", Cause::peerNotAnswering};
    EXPECT_EQ(TrustTrouble::mostPressing({accented, lower, upper}), upper);
    EXPECT_EQ(TrustTrouble::mostPressing({accented, lower}), lower);
}

TEST(TrustTrouble, NoticeIDsJoinTheMachineIDAndTheCauseName) {
    // The outer parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ((Notice{"m-01", "Desk", Cause::peerNotAnswering}.id()), "m-01|peerNotAnswering");
    EXPECT_EQ((Notice{"m-01", "Desk", Cause::introductionIdentityChanged}.id()),
              "m-01|introductionIdentityChanged");
    // Equality takes in the name, which the IDs above leave out.
    EXPECT_NE((Notice{"m-01", "Desk", Cause::peerNotAnswering}),
              (Notice{"m-01", "Den", Cause::peerNotAnswering}));
    ASSERT_EQ(std::size(TrustTrouble::allCauses), 3u);
    EXPECT_EQ(TrustTrouble::allCauses[0], Cause::peerNotAnswering);
    EXPECT_EQ(TrustTrouble::causeName(Cause::introductionOverLimit), std::string("introductionOverLimit"));
}

}  // namespace
}  // namespace ferrovel

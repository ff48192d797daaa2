/*
 * Pins the capability flags to fixed bit positions in a 64-bit mask and checks how sets of them
 * are queried. A table ties each named flag to its bit number, and the loop over it builds a union
 * that the later checks on the login-window mask and on bit 63 reuse. The second test covers the
 * support query, which has to find each requested bit and not just one of them.
 */
#include <gtest/gtest.h>

#include "FerrovelCore/Wire/CapabilityFlags.h"

using namespace ferrovel;

TEST(CapabilityFlags, BitsHaveTheirWireNumbers) {
    namespace F = CapabilityFlags;
    struct Case {
        uint64_t flag;
        int bit;
    };
    const Case cases[] = {
        {F::clipboard, 0},
        {F::arrangement, 1},
        {F::bulk, 2},
        {F::perDisplayArrangement, 3},
        {F::retiredSessionPreferences, 4},
        {F::lazyFileTransfer, 5},
        {F::richClipboardText, 6},
        {F::wakeOnLAN, 7},
        {F::meshSleepSync, 8},
        {F::notchDrop, 9},
        {F::reliableFastInput, 10},
        {F::returnGlow, 11},
        {F::remoteJumpSwitcher, 12},
        {F::nativeDragHandoffV1, 13},
        {F::nativeDragHandoffV2, 14},
        {F::drive, 17},
        {F::remoteJumpSwitcherSelection, 19},
        {F::meshArrangement, 20},
        {F::meshIntroduction, 21},
        {F::pairingRefusalReason, 24},
        {F::compressedClipboardText, 25},
        {F::meshSettings, 27},
        {F::networkContext, 28},
        {F::dragGesture, 30},
        {F::loginWindowKey, 31},
        {F::lockScreenSync, 32},
        {F::pointerLockState, 33},
        {F::sleepSync, 34},
        {F::dragGesturePieces, 35},
    };
    uint64_t all = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(c.flag, 1ull << c.bit) << "bit " << c.bit;
        // The union holds only earlier rows at this point, so an overlap means two rows share a
        // bit. Adding the flag before this check would make every row fail.
        EXPECT_EQ(all & c.flag, 0u) << "bit " << c.bit << " named twice";
        all |= c.flag;
    }
    EXPECT_EQ(F::meshSettings, 134'217'728u);
    EXPECT_EQ(F::networkContext, 268'435'456u);
    EXPECT_EQ(F::pairingRefusalReason, 16'777'216u);

    // The login-window mask keeps exactly its five flags of a set holding every named flag.
    EXPECT_EQ(all & F::loginWindowSessionAllowed, F::arrangement | F::perDisplayArrangement |
                                                      F::reliableFastInput | F::meshArrangement |
                                                      F::pairingRefusalReason);
    // Bit 63 alone supports nothing.
    EXPECT_EQ((1ull << 63) & all, 0u);
}

TEST(CapabilityFlags, AFeatureOfTwoFlagsNeedsBoth) {
    namespace F = CapabilityFlags;
    // Bits 12 and 19 give 4096 + 524288 = 528384. A peer with bit 12 alone overlaps that set, so a
    // query that only looked for a nonzero overlap would accept it; an extra bit such as clipboard
    // does no harm.
    const uint64_t both = F::remoteJumpSwitcher | F::remoteJumpSwitcherSelection;
    EXPECT_TRUE(F::supports(both | F::clipboard, both));
    EXPECT_FALSE(F::supports(F::remoteJumpSwitcher, both));
    EXPECT_FALSE(F::supports(0, F::notchDrop));
}

/*
 * Checks two mesh value types: an activity frame that validates its idle threshold while being
 * built, and a settings stamp whose ordering decides which of two is the later.
 */
#include <gtest/gtest.h>

#include "FerrovelCore/Mesh/MeshActivityFrame.h"
#include "FerrovelCore/Mesh/MeshSettingsDocument.h"
#include "FerrovelCore/Codec/WireError.h"

using namespace ferrovel;

TEST(MeshActivityFrame, BuildsOnlyWithAnAllowedThreshold) {
    for (uint32_t threshold : {300u, 900u, 1800u, 3600u}) {
        const MeshActivityFrame frame = MeshActivityFrame::validate(7, true, 99, true, threshold);
        EXPECT_EQ(frame, (MeshActivityFrame{7, true, 99, true, threshold}));
    }
    // 301 lies right beside an accepted value and 600 between two of them, so membership of the
    // set counts, not a range.
    for (uint32_t threshold : {0u, 600u, 301u, 4'294'967'295u}) {
        try {
            (void)MeshActivityFrame::validate(1, false, 0, false, threshold);
            ADD_FAILURE() << threshold;
        } catch (const WireError& e) {
            EXPECT_EQ(e,
                      WireError::invalidValue("meshActivity idleThresholdSec " + std::to_string(threshold)));
        }
    }
    EXPECT_EQ(MeshActivityFrame::allowedThresholds().size(), 4u);
}

TEST(MeshSettingsStamp, OrdersByTimeThenEditor) {
    const MeshSettingsStamp b5{5, "B"}, a5{5, "A"}, a6{6, "A"};
    EXPECT_LT(a5, b5);
    // The higher time wins although "A" sorts before "B"; the editor only breaks ties.
    EXPECT_GT(a6, b5);
    EXPECT_GT(a6, a5);
    EXPECT_EQ(a5, (MeshSettingsStamp{5, "A"}));
    EXPECT_LE(a5, a5);
}

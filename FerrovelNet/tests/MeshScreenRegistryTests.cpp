/*
 * Fills a registry's local and peer tables by hand and checks the maps and yes/no answers derived
 * from them. Identities and displays meet through the display number, and the machine name passed
 * to a query is the one the local rows are filed under. The first test joins tables that match
 * only in part, the second settles which row wins when several claim one key, and the third starts
 * from nothing. Each test builds its own registry and fills it before querying, so no state passes
 * between them.
 */
#include <gtest/gtest.h>

#include "FerrovelNet/Mesh/MeshScreenRegistry.h"

using namespace ferrovel;

namespace {

ScreenID sid(const std::string& machine, const std::string& uuid, const std::string& fallback) {
    return ScreenID(MachineID(machine), uuid, fallback);
}

Display local(uint32_t id, double x, double y, double w, double h) {
    return Display{DisplayID(id), Rect{x, y, w, h}, 2.0};
}

}  // namespace

TEST(MeshScreenRegistry, JoinsIdentitiesAndDisplaysByDisplayNumber) {
    MeshScreenRegistry registry;
    // Number 9 has an identity but no row in localDisplays, so it must be absent from the frames
    // yet present in the display refs.
    registry.localIdentities = {{1, "L1", "builtin"}, {2, "L2", "4:5:6"}, {9, "L9", "0:0:0"}};
    registry.localDisplays = {local(1, 0, 0, 1512, 982), local(2, 1512, -200, 2560, 1440.5)};
    registry.peerIdentities = {
        {"B", {{1, "B1", "builtin"}, {3, "B3", "1:1:1"}}},  // display 3 duplicated below
        {"C", {{1, "C1", "builtin"}}},                      // no displays
        {"D", {{1, "D1", "builtin"}}},                      // superset of displays
        {"E", {{1, "E1", "builtin"}, {2, "E2", "2:2:2"}}},  // display 2 missing
    };
    // B lists number 3 twice and the first row must win: the expected frame is -1920, -1080, 1920,
    // 1080, not 5, 5, 10, 10. D's number 4 and F's number 1 have no identity to join, so they give
    // no frame.
    registry.peerDisplays = {
        {"B", {{1, 0, 0, 1920, 1080, 100}, {3, -1920, -1080, 1920, 1080, 200}, {3, 5, 5, 10, 10, 100}}},
        {"D", {{1, 0, 0, 1440, 900, 200}, {4, 1440, 0, 800, 600, 100}}},
        {"E", {{1, 0, 0, 1440, 900, 200}}},
        {"F", {{1, 0, 0, 1440, 900, 200}}},  // displays without identities
    };

    const ScreenFrameMap frames = registry.screenFrames("A");
    const ScreenFrameMap expectedFrames{
        {sid("A", "L1", "builtin"), Rect{0, 0, 1512, 982}},
        {sid("A", "L2", "4:5:6"), Rect{1512, -200, 2560, 1440.5}},
        {sid("B", "B1", "builtin"), Rect{0, 0, 1920, 1080}},
        {sid("B", "B3", "1:1:1"), Rect{-1920, -1080, 1920, 1080}},
        {sid("D", "D1", "builtin"), Rect{0, 0, 1440, 900}},
        {sid("E", "E1", "builtin"), Rect{0, 0, 1440, 900}},
    };
    EXPECT_EQ(frames, expectedFrames);

    ScreenSizeMap expectedSizes;
    // Deriving the sizes from the expected frames ties both queries to the same set of screens.
    for (const auto& [screen, frame] : expectedFrames)
        expectedSizes[screen] = ScreenSize{frame.width, frame.height};
    EXPECT_EQ(registry.screenSizes("A"), expectedSizes);

    // Refs depend on identities alone: A's 9, C's 1 and E's 2 appear without a display, while D's
    // 4 and F's 1 are left out for want of an identity.
    const std::map<DisplayRef, ScreenID> expectedRefs{
        {{MachineID("A"), DisplayID(1)}, sid("A", "L1", "builtin")},
        {{MachineID("A"), DisplayID(2)}, sid("A", "L2", "4:5:6")},
        {{MachineID("A"), DisplayID(9)}, sid("A", "L9", "0:0:0")},
        {{MachineID("B"), DisplayID(1)}, sid("B", "B1", "builtin")},
        {{MachineID("B"), DisplayID(3)}, sid("B", "B3", "1:1:1")},
        {{MachineID("C"), DisplayID(1)}, sid("C", "C1", "builtin")},
        {{MachineID("D"), DisplayID(1)}, sid("D", "D1", "builtin")},
        {{MachineID("E"), DisplayID(1)}, sid("E", "E1", "builtin")},
        {{MachineID("E"), DisplayID(2)}, sid("E", "E2", "2:2:2")},
    };
    EXPECT_EQ(registry.screenIDsByDisplayRef("A"), expectedRefs);

    struct Case {
        const char* machine;
        bool displaysForAllIdentities, identitiesForAllDisplays;
    };
    // A machine absent from either peer table answers false to both questions. C has no display
    // that lacks an identity, yet its second answer is still false.
    const Case cases[] = {
        {"B", true, true},    // duplicate display numbers, all named
        {"C", false, false},  // identities without displays
        {"D", true, false},   // more displays than identities
        {"E", false, true},   // an identity without a display
        {"F", false, false},  // displays, no identities
        {"Z", false, false},  // unknown
        {"A", false, false},  // this Mac is no peer entry
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.machine);
        EXPECT_EQ(registry.hasDisplaysForAllIdentities(c.machine), c.displaysForAllIdentities);
        EXPECT_EQ(registry.hasIdentitiesForAllDisplays(c.machine), c.identitiesForAllDisplays);
    }
}

TEST(MeshScreenRegistry, LaterIdentitiesOverwriteAndPeerEntriesComeLast) {
    MeshScreenRegistry registry;
    // Two local identities naming one screen: the later one's display wins the frame.
    registry.localIdentities = {
        {1, "U", "builtin"}, {2, "U", "builtin"}, {3, "X", "1:1:1"}, {3, "Y", "2:2:2"}};
    // Number 3 carries two identities, so this one display supplies a local frame for both X and
    // Y.
    registry.localDisplays = {local(1, 0, 0, 100, 100), local(2, 100, 0, 200, 200), local(3, 0, 0, 5, 5)};
    // A peer entry under this Mac's own ID overwrites the local frame of the same screen.
    registry.peerIdentities = {{"A", {{7, "X", "1:1:1"}}}};
    registry.peerDisplays = {{"A", {{7, -50, -60, 70, 80, 100}}}};
    const ScreenFrameMap frames = registry.screenFrames("A");
    EXPECT_EQ(frames.at(sid("A", "U", "builtin")), (Rect{100, 0, 200, 200}));
    // Local display 3 alone would give X the frame 0, 0, 5, 5; the peer row replaces it, while Y
    // keeps its local one.
    EXPECT_EQ(frames.at(sid("A", "X", "1:1:1")), (Rect{-50, -60, 70, 80}));
    EXPECT_EQ(frames.at(sid("A", "Y", "2:2:2")), (Rect{0, 0, 5, 5}));
    // A ref holds a single screen, so the later identity on number 3 stays here even though both
    // identities received frames.
    EXPECT_EQ(registry.screenIDsByDisplayRef("A").at({MachineID("A"), DisplayID(3)}), sid("A", "Y", "2:2:2"));
}

TEST(MeshScreenRegistry, EmptyRegistryGivesNothing) {
    const MeshScreenRegistry registry;
    EXPECT_TRUE(registry.screenFrames("A").empty());
    EXPECT_TRUE(registry.screenSizes("A").empty());
    EXPECT_TRUE(registry.screenIDsByDisplayRef("A").empty());
    EXPECT_FALSE(registry.hasDisplaysForAllIdentities("A"));
    EXPECT_FALSE(registry.hasIdentitiesForAllDisplays("B"));
    EXPECT_EQ(registry, MeshScreenRegistry{});
}

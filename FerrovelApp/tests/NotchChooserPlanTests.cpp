/*
 * Checks how drop targets are arranged as a row, grid or list, and how wide and tall the panel
 * around them becomes. Peers are turned into a view state whose layout supplies the targets; the
 * plan groups those into rows and sizes the columns from titles measured through a width cache.
 * The panel measurements take the same states and cache, so their expected values build on the
 * plan's. An injected measure with simple arithmetic lets exact sizes be worked out by hand, while
 * the system font test checks only widths that hit a clamp.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FerrovelApp/Notch/NotchChooserPlan.h"
#include "FerrovelApp/Notch/NotchContentMetrics.h"
#include "FerrovelApp/Notch/NotchLabelWidthCache.h"
#include "FerrovelApp/Notch/NotchTargetMetrics.h"

using namespace ferrovel;

namespace {

using Style = NotchChooserStyle;
using Phase = NotchDropPhase;

// Half a point per byte and point of size, plus a quarter so that rounding up shows: "Mac 1" at 13 is
// 32.75, kept as 33.
double halfWidthPerByte(const std::string& label, double size) {
    return static_cast<double>(label.size()) * size / 2 + 0.25;
}

// The digit wraps at ten so that every default title has the same length, while the ID keeps the
// full index and stays unique: the eleventh peer is "m-10" with the title "Mac 0".
std::vector<NotchPeer> planPeers(size_t count, const std::string& name = "Mac") {
    std::vector<NotchPeer> peers;
    for (size_t i = 0; i < count; ++i)
        peers.push_back({"m-" + std::to_string(i), name + " " + std::to_string(i % 10), "laptopcomputer"});
    return peers;
}

// The state's chooser for that many peers: a tile each, then All from two.
NotchDropViewState chooserState(const std::vector<NotchPeer>& peers, Phase phase = Phase::choosing) {
    NotchDropViewState state;
    state.phase = phase;
    state.peers = peers;
    state.targetLayout = NotchTargetLayout::from(peers);
    return state;
}

std::vector<size_t> rowSizes(const NotchChooserPlan& plan) {
    std::vector<size_t> sizes;
    for (const auto& row : plan.rows)
        sizes.push_back(row.size());
    return sizes;
}

}  // namespace

// The style follows the number of targets, which is one more than the peers from two peers up,
// because All is added. Eight peers are nine targets and already a list.
TEST(NotchChooserPlan, StyleRowsAndSizeByTargetCount) {
    // Titles "Mac n" are 33 at 13 points and 28 at 11 (27.75 rounded up); "All" 20 and 17.
    struct Case {
        size_t peers;
        Style style;
        int columns;
        std::vector<size_t> rows;
        double columnWidth;
        double width;
        double height;
    };
    // Grid columns have gaps of 8 and list columns gaps of 14: three grid columns are 3 * 96 + 2 *
    // 8, three list columns 3 * 160 + 2 * 14. The short titles leave the columns at their minimum,
    // since 16 + 28 / 2 is 30, under 96, and 33 + 48 is 81, under 160. In a list All has the last
    // row to itself, even when the row before it has room, as with 11 peers.
    const Case cases[] = {
        {1, Style::row, 1, {1}, 0, 33 + 52, 64},
        {2, Style::grid, 3, {3}, 96, 3 * 96 + 16, 76},
        {3, Style::grid, 4, {4}, 96, 4 * 96 + 24, 76},
        {4, Style::grid, 3, {3, 2}, 96, 3 * 96 + 16, 160},
        {5, Style::grid, 3, {3, 3}, 96, 3 * 96 + 16, 160},
        {6, Style::grid, 4, {4, 3}, 96, 4 * 96 + 24, 160},
        {8, Style::list, 2, {2, 2, 2, 2, 1}, 160, 2 * 160 + 14, 4 * 44 + 3 * 2 + 56},
        {11, Style::list, 3, {3, 3, 3, 2, 1}, 160, 3 * 160 + 28, 4 * 44 + 3 * 2 + 56},
        {16, Style::list, 4, {4, 4, 4, 4, 1}, 160, 4 * 160 + 42, 4 * 44 + 3 * 2 + 56},
    };
    // One cache can serve all the cases because the measure depends on nothing but the label and
    // the size.
    NotchLabelWidthCache widths(halfWidthPerByte);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.peers) + " peers");
        const auto state = chooserState(planPeers(c.peers));
        const auto plan = NotchChooserPlan::make(state.targetLayout.targets, state.peers, widths);
        EXPECT_EQ(plan.style, c.style);
        EXPECT_EQ(plan.columns, c.columns);
        EXPECT_EQ(rowSizes(plan), c.rows);
        EXPECT_EQ(plan.desiredColumnWidth, c.columnWidth);
        EXPECT_EQ(plan.contentWidth, c.width);
        EXPECT_EQ(plan.contentHeight, c.height);
    }
}

TEST(NotchChooserPlan, RowsKeepTargetOrderWithAllLast) {
    NotchLabelWidthCache widths(halfWidthPerByte);
    const auto state = chooserState(planPeers(8));
    const auto list = NotchChooserPlan::make(state.targetLayout.targets, state.peers, widths);
    // Stops the test here if the row count is wrong, since rows[4] below would otherwise read past
    // the end.
    ASSERT_EQ(list.rows.size(), 5u);
    EXPECT_EQ(list.rows[0], (std::vector<NotchTarget>{NotchTarget::peer("m-0"), NotchTarget::peer("m-1")}));
    EXPECT_EQ(list.rows[4], std::vector<NotchTarget>{NotchTarget::all()});

    // Two targets are passed along with eight peers, which shows that the plan counts targets and
    // uses the peers only to find titles. The width is 85 for "Mac 0", 72 for All and a gap of 8,
    // so 165.
    const std::vector<NotchTarget> two = {NotchTarget::peer("m-0"), NotchTarget::all()};
    const auto row = NotchChooserPlan::make(two, state.peers, widths);
    EXPECT_EQ(row.rows, std::vector<std::vector<NotchTarget>>{two});
    EXPECT_EQ(row.contentWidth, (33 + 52) + (20 + 52) + 8);
    // With no targets the result equals a default plan.
    EXPECT_EQ(NotchChooserPlan::make({}, state.peers, widths), NotchChooserPlan{});
}

TEST(NotchChooserPlan, ColumnWidthsStayWithinTheirClamps) {
    // At 11 points a grid column is 16 + half the widest title; at 13 a list column is the title + 48.
    struct Case {
        const char* what;
        size_t peers;
        std::string name;
        double expected;
    };
    // The 36-byte name measures 198.25 at 11 points, kept as 199; 16 plus half of that is 115.5,
    // rounded up to 116. The 26-byte name measures 169.25 at 13 points, kept as 170, and 48 more
    // gives 218. The other cases land on the limits: 96 to 140 for a grid, 160 to 260 for a list.
    const Case cases[] = {
        {"grid, an empty name", 2, "", 96},
        {"grid, a name of 36 bytes: 16 + half of 199", 2, std::string(35, 'x'), 16 + 100},
        {"grid, a name of 300 bytes", 2, std::string(300, 'x'), 140},
        {"list, an empty name", 9, "", 160},
        {"list, a name of 26 bytes: 170 + 48", 9, std::string(25, 'x'), 170 + 48},
        {"list, a name of 300 bytes", 9, std::string(300, 'x'), 260},
    };
    NotchLabelWidthCache widths(halfWidthPerByte);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto peers = planPeers(c.peers);
        // Just one peer is renamed, so the widest title has to set the width for all columns. The
        // added "1" makes 35 letters into 36 bytes; an empty name is left empty.
        peers[1].name = c.name.empty() ? "" : c.name + "1";
        const auto state = chooserState(peers);
        EXPECT_EQ(NotchChooserPlan::make(state.targetLayout.targets, peers, widths).desiredColumnWidth,
                  c.expected);
    }
}

// Real font widths differ between systems, so the names are made long enough to reach the upper
// clamp whatever the font. The second name mixes in multi-byte characters.
TEST(NotchChooserPlan, LongNamesInTheSystemFontStayWithinTheClamps) {
    NotchLabelWidthCache widths(NotchLabelWidthCache::systemFontMeasure());
    for (const size_t count : {2u, 9u}) {
        auto peers = planPeers(count);
        peers[0].name = std::string(300, 'W');
        peers[1].name = "東京のMac — " + std::string(290, 'm');
        const auto state = chooserState(peers);
        const auto plan = NotchChooserPlan::make(state.targetLayout.targets, peers, widths);
        // Two peers make three targets in a three-column grid; nine make ten targets in a
        // two-column list.
        EXPECT_EQ(plan.desiredColumnWidth, count == 2 ? 140 : 260);
        EXPECT_EQ(plan.contentWidth, count == 2 ? 3 * 140 + 16 : 2 * 260 + 14);
    }
}

TEST(NotchContentMetrics, IntrinsicWidthByPhaseAndLayout) {
    NotchLabelWidthCache widths(halfWidthPerByte);
    auto longName = planPeers(1);
    longName[0].name = std::string(40, 'x');  // 260.25 at 13 points: 261
    struct Case {
        const char* what;
        NotchDropViewState state;
        bool floating;
        double expected;
    };
    // A single name gets its title plus 118 but at least 360, so "Mac 0" at 33 + 118 = 151 is
    // raised to 360 and the long name gives 379. Tiles take the plan's width plus 58, here 304 +
    // 58 = 362. Inviting has a width only when floating.
    const Case cases[] = {
        {"receiving", chooserState(planPeers(2), Phase::receiving), false, 380},
        {"notice", chooserState(planPeers(2), Phase::notice), true, 380},
        {"inviting, floating", chooserState(planPeers(2), Phase::inviting), true, 280},
        {"inviting, in the notch", chooserState(planPeers(2), Phase::inviting), false, 0},
        {"no target", chooserState({}), true, 260},
        {"one short name", chooserState(planPeers(1)), true, 360},
        {"one long name", chooserState(longName, Phase::sending), true, 261 + 118},
        {"three tiles", chooserState(planPeers(2), Phase::preparing), false, 3 * 96 + 16 + 58},
        {"tiles of none",
         [] {
             // Tiles with an empty list are a different layout from the one built from no peers:
             // the plan adds no width, leaving 58 instead of the 260 expected for no target.
             auto state = chooserState({});
             state.targetLayout = NotchTargetLayout::tiles({});
             return state;
         }(),
         false, 58},
        {"hidden measures the chooser", chooserState(planPeers(2), Phase::hidden), true, 3 * 96 + 16 + 58},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(panelIntrinsicWidth(c.state, c.floating, widths), c.expected);
    }
}

TEST(NotchContentMetrics, ContentHeightByPhase) {
    NotchLabelWidthCache widths(halfWidthPerByte);
    // Gives the state as many child rows as asked, whatever the number of peers, because the
    // sending height goes by the children.
    const auto withChildren = [](size_t count) {
        auto state = chooserState(planPeers(2), Phase::sending);
        for (size_t i = 0; i < count; ++i)
            state.children[{"m-" + std::to_string(i), i}] = NotchChildState::sending(0, 1);
        return state;
    };
    auto receiving = chooserState({}, Phase::receiving);
    // Default entries are enough, as the case depends on how many are incoming.
    receiving.incoming.resize(2);
    struct Case {
        const char* what;
        NotchDropViewState state;
        double expected;
    };
    // Two rows give 68 and three give 108, so a further row adds 40; five rows still give 108,
    // which shows the cap at three.
    const Case cases[] = {
        {"hidden", chooserState(planPeers(2), Phase::hidden), 0},
        {"inviting", chooserState(planPeers(2), Phase::inviting), 36},
        {"choosing one peer", chooserState(planPeers(1)), 64},
        {"choosing no peer", chooserState({}), 64},
        {"choosing a grid of two rows", chooserState(planPeers(5)), 160},
        {"sending, no rows yet", withChildren(0), 28},
        {"sending to three", withChildren(3), 108},
        {"sending to five", withChildren(5), 108},
        {"receiving two", receiving, 68},
        {"notice", chooserState({}, Phase::notice), 44},
        {"delivered", chooserState({}, Phase::delivered), 28},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(panelContentHeight(c.state, widths), c.expected);
    }
}

// The bounds are the largest width and height the session can reach, whatever phase it is in now.
// One peer while inviting already gets 380 by 108, though inviting itself is 36 high. Five peers
// need 362 for the tiles, so 380 stands, but their two rows raise the height to 160. Eleven peers
// exceed both, with 566 by 238.
TEST(NotchContentMetrics, SessionBoundsCoverEveryPhaseOfTheSession) {
    NotchLabelWidthCache widths(halfWidthPerByte);
    EXPECT_EQ(panelSessionBounds(chooserState(planPeers(1), Phase::inviting), true, widths),
              (NotchSessionBounds{380, 108}));
    EXPECT_EQ(panelSessionBounds(chooserState(planPeers(5), Phase::sending), false, widths),
              (NotchSessionBounds{380, 160}))
        << "six targets: two rows of three, no wider than an outcome";
    const auto list = chooserState(planPeers(11));
    EXPECT_EQ(panelSessionBounds(list, false, widths), (NotchSessionBounds{3 * 160 + 28 + 58, 238}));
}

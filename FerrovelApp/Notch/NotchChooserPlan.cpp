/*
 * Picks the chooser's style by the number of targets, then works out its rows, column width and
 * overall size. Titles are measured through the shared width cache, and the totals are built from
 * fixed tile heights and gaps plus the clamped column width.
 */
#include "FerrovelApp/Notch/NotchChooserPlan.h"

#include <algorithm>
#include <cmath>

#include "FerrovelApp/Notch/NotchLabelWidthCache.h"
#include "FerrovelApp/Notch/NotchTargetMetrics.h"

namespace ferrovel {

namespace {

// `columns` must be at least 1, or the loop would never advance; the grid passes 3 or more and the
// list 2 or more. The last row may be shorter.
std::vector<std::vector<NotchTarget>> cutIntoRows(const std::vector<NotchTarget>& targets, size_t columns) {
    std::vector<std::vector<NotchTarget>> rows;
    for (size_t start = 0; start < targets.size(); start += columns) {
        const size_t end = std::min(targets.size(), start + columns);
        rows.emplace_back(targets.begin() + static_cast<std::ptrdiff_t>(start),
                          targets.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return rows;
}

double widestTitle(const std::vector<NotchTarget>& targets, const std::vector<NotchPeer>& peers, double size,
                   NotchLabelWidthCache& widths) {
    double widest = 0;
    for (const auto& target : targets)
        widest = std::max(widest, widths.width(notchTargetTitle(target, peers), size));
    return widest;
}

NotchChooserPlan gridPlan(const std::vector<NotchTarget>& targets, const std::vector<NotchPeer>& peers,
                          NotchLabelWidthCache& widths) {
    const size_t n = targets.size();
    // Up to four targets share one row; more are split over two, the first taking the odd one:
    // five give 3 and 2, seven give 4 and 3.
    const size_t columns = n <= 4 ? n : (n + 1) / 2;
    NotchChooserPlan plan;
    plan.style = NotchChooserStyle::grid;
    plan.rows = cutIntoRows(targets, columns);
    plan.columns = static_cast<int>(columns);
    // Only half the widest title counts. A 200-point title gives 16 + 100 = 116 a column, so five
    // targets are 3 × 116 + 2 × 8 = 364 wide and 2 × 76 + 8 = 160 high.
    const double halfWidest = std::ceil(widestTitle(targets, peers, 11, widths) / 2);
    plan.desiredColumnWidth = std::clamp(16 + halfWidest, 96.0, 140.0);
    plan.contentWidth = plan.columns * plan.desiredColumnWidth + 8.0 * (plan.columns - 1);
    const auto rowCount = static_cast<double>(plan.rows.size());
    plan.contentHeight = 76 * rowCount + 8 * (rowCount - 1);
    return plan;
}

NotchChooserPlan listPlan(const std::vector<NotchTarget>& targets, const std::vector<NotchPeer>& peers,
                          NotchLabelWidthCache& widths) {
    std::vector<NotchTarget> peerTargets;
    std::vector<NotchTarget> allTargets;
    for (const auto& target : targets)
        (target.kind == NotchTarget::Kind::all ? allTargets : peerTargets).push_back(target);
    // Rounds up to one column for every five peers, which keeps the peers within five rows: seven
    // take 2 columns and 4 rows, eleven take 3 columns and 4 rows.
    const size_t columns = std::max<size_t>(2, (peerTargets.size() + 4) / 5);
    NotchChooserPlan plan;
    plan.style = NotchChooserStyle::list;
    plan.rows = cutIntoRows(peerTargets, columns);
    // Counted before the "All" row is added, because that row has its own 56 points. Seven peers
    // and "All" come to 4 × 44 + 3 × 2 + 56 = 238.
    const auto peerRows = static_cast<double>(plan.rows.size());
    if (!allTargets.empty())
        plan.rows.push_back(allTargets);
    plan.columns = static_cast<int>(columns);
    plan.desiredColumnWidth = std::clamp(widestTitle(peerTargets, peers, 13, widths) + 48, 160.0, 260.0);
    plan.contentWidth = plan.columns * plan.desiredColumnWidth + 14.0 * (plan.columns - 1);
    plan.contentHeight = peerRows > 0 ? 44 * peerRows + 2 * (peerRows - 1) : 0;
    if (!allTargets.empty())
        plan.contentHeight += 56;
    return plan;
}

}  // namespace

NotchChooserPlan NotchChooserPlan::make(const std::vector<NotchTarget>& targets,
                                        const std::vector<NotchPeer>& peers, NotchLabelWidthCache& widths) {
    const size_t n = targets.size();
    if (n == 0)
        return {};
    if (n <= 2) {
        NotchChooserPlan plan;
        plan.rows = {targets};
        plan.columns = static_cast<int>(n);
        plan.contentWidth = notchRowWidth(targets, peers, widths);
        plan.contentHeight = 64;
        return plan;
    }
    if (n <= 7)
        return gridPlan(targets, peers, widths);
    return listPlan(targets, peers, widths);
}

}  // namespace ferrovel

#pragma once
#include <cstdint>
#include <vector>

#include "FerrovelApp/Notch/NotchDropViewState.h"

namespace ferrovel {

class NotchLabelWidthCache;

// How the chooser lays out its tiles.
enum class NotchChooserStyle : uint8_t { row, grid, list };

// The chooser's arrangement of target tiles and its size, computed before anything is drawn.
struct NotchChooserPlan {
    NotchChooserStyle style = NotchChooserStyle::row;
    std::vector<std::vector<NotchTarget>> rows;  // the targets as displayed, row by row
    int columns = 0;                             // tiles per full row
    double desiredColumnWidth = 0;               // 0 for a row
    double contentWidth = 0;
    double contentHeight = 0;

    bool operator==(const NotchChooserPlan&) const = default;

    // One or two targets: a row; three to seven: a grid; eight or more: a list of the peers with "All"
    // on a row of its own. Column widths are clamped, so no name can widen the chooser without bound.
    static NotchChooserPlan make(const std::vector<NotchTarget>& targets, const std::vector<NotchPeer>& peers,
                                 NotchLabelWidthCache& widths);
};

}  // namespace ferrovel

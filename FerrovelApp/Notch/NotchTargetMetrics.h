#pragma once
#include <string>
#include <vector>

#include "FerrovelApp/Notch/NotchDropViewState.h"

namespace ferrovel {

class NotchLabelWidthCache;

// A target's title: "All" in the current locale, the listed peer's name, or the machine ID itself for a
// peer no longer listed. UTF-8, shown as plain text.
std::string notchTargetTitle(const NotchTarget& target, const std::vector<NotchPeer>& peers);

// A target's symbol name: "square.grid.2x2" for all, the listed peer's own symbol, else "laptopcomputer".
std::string notchTargetGlyph(const NotchTarget& target, const std::vector<NotchPeer>& peers);

// The width of one row of tiles: each title at 13 points plus 52, and 8 between tiles; 0 for none.
double notchRowWidth(const std::vector<NotchTarget>& targets, const std::vector<NotchPeer>& peers,
                     NotchLabelWidthCache& widths);

// Tile widths for the targets in `available` points: the row's desired widths, fitted with spacing 8
// and at least 88 a tile.
std::vector<double> notchColumnWidths(const std::vector<NotchTarget>& targets,
                                      const std::vector<NotchPeer>& peers, double available,
                                      NotchLabelWidthCache& widths);

// Shares `available` points among entries that want `desired` widths, `spacing` apart: all they want
// when it fits; else entries wanting no more than an even share keep theirs and the rest split what is
// left; below `minimum` each, an even split. One width per entry, in order.
std::vector<double> notchFittedWidths(const std::vector<double>& desired, double available, double spacing,
                                      double minimum);

}  // namespace ferrovel

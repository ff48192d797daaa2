/*
 * Turns drop targets into titles, symbol names and tile widths. The title feeds the width
 * measurement, so the single-row width and the column widths rest on the same figure for a tile.
 * Column widths then pass through a general fitting step that narrows tiles when they don't fit.
 * The only state is the label width cache that the caller passes in.
 */
#include "FerrovelApp/Notch/NotchTargetMetrics.h"

#include <algorithm>
#include <numeric>

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/Notch/NotchLabelWidthCache.h"

namespace ferrovel {

namespace {

// The result points into `peers`, so it holds only while that vector lives and stays unchanged.
// Null when no peer has the target's ID.
const NotchPeer* listedPeer(const NotchTarget& target, const std::vector<NotchPeer>& peers) {
    const auto found = std::find_if(peers.begin(), peers.end(),
                                    [&](const NotchPeer& peer) { return peer.id == target.peerID; });
    return found == peers.end() ? nullptr : &*found;
}

double tileWidth(const NotchTarget& target, const std::vector<NotchPeer>& peers,
                 NotchLabelWidthCache& widths) {
    return widths.width(notchTargetTitle(target, peers), 13) + 52;
}

}  // namespace

std::string notchTargetTitle(const NotchTarget& target, const std::vector<NotchPeer>& peers) {
    if (target.kind == NotchTarget::Kind::all)
        return localized("NotchTarget", "All").toStdString();
    const NotchPeer* peer = listedPeer(target, peers);
    return peer ? peer->name : target.peerID;
}

std::string notchTargetGlyph(const NotchTarget& target, const std::vector<NotchPeer>& peers) {
    if (target.kind == NotchTarget::Kind::all)
        return "square.grid.2x2";
    const NotchPeer* peer = listedPeer(target, peers);
    return peer ? peer->systemImage : "laptopcomputer";
}

double notchRowWidth(const std::vector<NotchTarget>& targets, const std::vector<NotchPeer>& peers,
                     NotchLabelWidthCache& widths) {
    if (targets.empty())
        return 0;
    double width = 8.0 * static_cast<double>(targets.size() - 1);
    for (const auto& target : targets)
        width += tileWidth(target, peers, widths);
    return width;
}

std::vector<double> notchColumnWidths(const std::vector<NotchTarget>& targets,
                                      const std::vector<NotchPeer>& peers, double available,
                                      NotchLabelWidthCache& widths) {
    std::vector<double> desired;
    desired.reserve(targets.size());
    for (const auto& target : targets)
        desired.push_back(tileWidth(target, peers, widths));
    return notchFittedWidths(desired, available, 8, 88);
}

std::vector<double> notchFittedWidths(const std::vector<double>& desired, double available, double spacing,
                                      double minimum) {
    const size_t n = desired.size();
    if (n == 0)
        return {};
    const double count = static_cast<double>(n);
    const double room = available - spacing * (count - 1);
    // The negated comparison also catches a NaN room, which gives zeros like a room of zero or
    // less.
    if (!(room > 0))
        return std::vector<double>(n, 0.0);
    if (room >= std::accumulate(desired.begin(), desired.end(), 0.0))
        return desired;
    // With a minimum of 88, spacing 8 and 200 available for three entries, the room is 184, less
    // than 264, so each gets about 61.3.
    if (!(room >= minimum * count))
        return std::vector<double>(n, room / count);

    std::vector<double> fitted(n, 0.0);
    std::vector<bool> fixed(n, false);
    double fixedSum = 0;
    size_t unfixed = n;
    // Each pass fixes the entries that want no more than the share, which can raise the share for
    // the rest, so it runs until a pass fixes none. Wants of 100, 150 and 300 in a room of 400:
    // the share 133.3 fixes 100, the next share 150 fixes 150, and 300 gets the remaining 150.
    while (unfixed > 0) {
        const double share = (room - fixedSum) / static_cast<double>(unfixed);
        bool fixedAny = false;
        for (size_t i = 0; i < n; ++i) {
            if (!fixed[i] && desired[i] <= share) {
                fixed[i] = true;
                fitted[i] = desired[i];
                fixedSum += desired[i];
                --unfixed;
                fixedAny = true;
            }
        }
        if (!fixedAny) {
            for (size_t i = 0; i < n; ++i) {
                if (!fixed[i])
                    fitted[i] = share;
            }
            break;
        }
    }
    return fitted;
}

}  // namespace ferrovel

/*
 * Finds the edges between screens that the pointer cannot cross, and the Macs that no crossable
 * edge joins to another Mac. For the marks, placed displays are first matched to canvas rows, then
 * each pair is judged on the placement's rectangles, given a reason, and drawn on the rows'
 * rectangles, which may differ from the placement. The isolation check skips the placement and
 * judges the rows' own rectangles. Both use the same minimum overlap, and no state is kept between
 * calls.
 */
#include "FerrovelCore/ArrangementEditor/ArrangementDeadSeamEvaluator.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace ferrovel {

std::string englishDeadSeamReason(const DeadSeamReason& reason) {
    // Too few names give an empty string rather than a read past the end of the list.
    auto name = [&](size_t i) { return i < reason.names.size() ? reason.names[i] : std::string(); };
    switch (reason.kind) {
        case DeadSeamReason::Kind::paused:
            return fmt::format("{} has paused sharing \u2014 the pointer can't cross here until it resumes.",
                               name(0));
        case DeadSeamReason::Kind::overlapTooShort:
            return fmt::format(
                "These displays overlap by only {:.0f} pt \u2014 need at least {:.0f} pt for the pointer to "
                "find the edge.",
                reason.overlap, reason.requiredOverlap);
        case DeadSeamReason::Kind::unpaired:
            return fmt::format("{} and {} aren't paired \u2014 the pointer can't cross here.", name(0),
                               name(1));
    }
    // Reached only when the kind holds a value outside the enumerators, since each case above
    // returns.
    return std::string();
}

std::vector<ArrangementDeadSeamEvaluator::Screen> ArrangementDeadSeamEvaluator::screens(
    const std::optional<LayoutPlacement>& placement, const std::vector<ArrangementScreenRow>& rows,
    const std::map<DisplayRef, ScreenID>& screenIDs) {
    if (!placement)
        return {};
    std::vector<VirtualDisplay> displays = placement->virtualDisplays();
    // Sorting fixes which display claims a row first and, later, which screen of a pair comes
    // first. That order shows up in the mark's id and in the order of names in its reason.
    std::stable_sort(displays.begin(), displays.end(), [](const VirtualDisplay& a, const VirtualDisplay& b) {
        return a.machine != b.machine ? a.machine < b.machine : a.display.raw < b.display.raw;
    });

    // Shared by both passes: a row claimed in the exact pass is no longer open to the loose one,
    // and a matched display is not looked up again.
    std::vector<bool> used(rows.size(), false);
    std::vector<std::optional<size_t>> matched(displays.size());
    // One greedy pass: each unmatched display takes the first free online row of its Mac that
    // satisfies the given comparison.
    auto pass = [&](auto sameScreen) {
        for (size_t d = 0; d < displays.size(); ++d) {
            const VirtualDisplay& display = displays[d];
            if (matched[d] || !placement->machines.contains(display.machine))
                continue;
            const auto identity = screenIDs.find(DisplayRef{display.machine, display.display});
            if (identity == screenIDs.end())
                continue;
            for (size_t r = 0; r < rows.size(); ++r) {
                const ArrangementScreenRow& row = rows[r];
                if (used[r] || row.isOffline || row.machineID != display.machine.raw ||
                    !sameScreen(row.screenID, identity->second))
                    continue;
                used[r] = true;
                matched[d] = r;
                break;
            }
        }
    };
    // The exact pass has to finish for all displays before the loose one starts. Otherwise a
    // display that matches only loosely could take the row that a later display matches exactly.
    pass([](const ScreenID& row, const ScreenID& entry) { return row == entry; });
    pass([](const ScreenID& row, const ScreenID& entry) { return row.isSameScreen(entry); });

    std::vector<Screen> result;
    // Walks the displays, not the rows, so the result keeps the sorted order however the rows are
    // arranged.
    for (size_t d = 0; d < displays.size(); ++d) {
        if (!matched[d])
            continue;
        const ArrangementScreenRow& row = rows[*matched[d]];
        // The display's rectangle goes in as the one to judge and the row's as the one to draw on;
        // swapping them would judge edges by what the canvas shows instead of the live placement.
        result.push_back(Screen{row.id, displays[d].machine, row.machineName, displays[d].rect, row.rect});
    }
    return result;
}

std::vector<DeadSeamMark> ArrangementDeadSeamEvaluator::deadSeams(
    const std::optional<LayoutPlacement>& placement, const std::vector<ArrangementScreenRow>& rows,
    const std::map<DisplayRef, ScreenID>& screenIDs, const MachinePairSet& pairedMachines,
    const std::set<MachineID>& pausedMachines) {
    return deadSeams(placement, rows, screenIDs, pairedMachines, pausedMachines, englishDeadSeamReason);
}

std::vector<DeadSeamMark> ArrangementDeadSeamEvaluator::deadSeams(
    const std::optional<LayoutPlacement>& placement, const std::vector<ArrangementScreenRow>& rows,
    const std::map<DisplayRef, ScreenID>& screenIDs, const MachinePairSet& pairedMachines,
    const std::set<MachineID>& pausedMachines, const DeadSeamReasonText& reasonText) {
    const std::vector<Screen> placed = screens(placement, rows, screenIDs);
    if (placed.size() < 2)
        return {};
    // Stays empty when no row is local. Then any paused Mac counts as a peer, and no edge is
    // reported as unpaired, because that reason needs to know which side is this Mac.
    std::optional<MachineID> thisMac;
    for (const auto& row : rows) {
        if (row.isLocal) {
            thisMac = MachineID(row.machineID);
            break;
        }
    }
    auto isPausedPeer = [&](const Screen& s) {
        return pausedMachines.contains(s.machineID) && (!thisMac || s.machineID != *thisMac);
    };

    std::vector<DeadSeamMark> marks;
    for (size_t i = 0; i < placed.size(); ++i) {
        // Starting at i + 1 visits each pair once, so an edge gets at most one mark: three screens
        // give the pairs 0-1, 0-2 and 1-2.
        for (size_t j = i + 1; j < placed.size(); ++j) {
            const Screen& first = placed[i];
            const Screen& second = placed[j];
            const SeamHealth::Verdict verdict =
                SeamHealth::verdict(first.evalRect, first.machineID, second.evalRect, second.machineID,
                                    pairedMachines, minOverlap);
            if (verdict.kind() == SeamHealth::Verdict::Kind::notAdjacent)
                continue;
            std::optional<DeadSeamReason> reason;
            std::optional<std::string> pairWith;
            // Tested before the verdict's own findings, so an edge next to a paused Mac is marked
            // even if it would otherwise be crossable. When both sides are paused, the first one
            // is named.
            if (isPausedPeer(first) || isPausedPeer(second)) {
                const Screen& paused = isPausedPeer(first) ? first : second;
                reason = DeadSeamReason{DeadSeamReason::Kind::paused, {paused.machineName}, 0, 0};
            } else if (const auto* tooSmall =
                           std::get_if<SeamHealth::Verdict::OverlapTooSmall>(&verdict.value)) {
                reason =
                    DeadSeamReason{DeadSeamReason::Kind::overlapTooShort, {}, tooSmall->overlap, minOverlap};
            } else if (verdict.kind() == SeamHealth::Verdict::Kind::notPaired && thisMac &&
                       (first.machineID == *thisMac || second.machineID == *thisMac)) {
                reason = DeadSeamReason{
                    DeadSeamReason::Kind::unpaired, {first.machineName, second.machineName}, 0, 0};
                // The Mac on the far side, the one this Mac would have to pair with. For the other
                // reasons it stays empty.
                pairWith = (first.machineID == *thisMac ? second.machineID : first.machineID).raw;
            }
            // No reason means the edge is crossable, or that it is unpaired without this Mac being
            // known to be on either side.
            if (!reason)
                continue;
            marks.push_back(DeadSeamMark{first.id + "|" + second.id,
                                         seamRect(first.canvasRect, second.canvasRect, markThickness),
                                         reasonText(*reason), pairWith});
        }
    }
    return marks;
}

Rect ArrangementDeadSeamEvaluator::seamRect(const Rect& a, const Rect& b, double thickness) {
    // The shared length along each axis, with gaps clamped to zero. For a = (0, 0, 1920, 1080) and
    // b = (1920, 200, 1280, 800), overlapX is 0 and overlapY is 800.
    const double overlapX = std::max(0.0, std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX()));
    const double overlapY = std::max(0.0, std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY()));
    // The longer overlap gives the direction of the edge; equal overlaps fall through to the
    // horizontal case. The example above yields a mark at x = 1918, y = 200, 4 wide and 800 high.
    if (overlapY > overlapX) {
        // Side by side: the edge is a vertical line.
        const double x = std::abs(a.maxX() - b.minX()) < edgeTolerance ? a.maxX() : b.maxX();
        return Rect{x - thickness / 2, std::max(a.minY(), b.minY()), thickness, overlapY};
    }
    // If a's bottom meets b's top within the tolerance, the edge is a's bottom; otherwise b is
    // taken to be the upper one and its bottom is used.
    const double y = std::abs(a.maxY() - b.minY()) < edgeTolerance ? a.maxY() : b.maxY();
    return Rect{std::max(a.minX(), b.minX()), y - thickness / 2, overlapX, thickness};
}

std::vector<std::string> ArrangementDeadSeamEvaluator::isolatedMachines(
    const std::vector<ArrangementScreenRow>& rows) {
    std::vector<ArrangementScreenRow> online;
    for (const auto& row : rows) {
        if (!row.isOffline)
            online.push_back(row);
    }
    const auto byMachine = rowsByMachine(online);
    if (byMachine.size() < 2)
        return {};
    // Every pair counts as paired, so only touching and overlap decide.
    MachinePairSet everyPair;
    // Adds each unordered pair once, with the smaller ID first because the map is sorted: Macs A,
    // B and C give A-B, A-C and B-C.
    for (auto a = byMachine.begin(); a != byMachine.end(); ++a) {
        for (auto b = std::next(a); b != byMachine.end(); ++b)
            everyPair.insert({MachineID(a->first), MachineID(b->first)});
    }

    std::vector<std::string> isolated;  // the map keeps machine IDs ascending
    for (const auto& [machine, own] : byMachine) {
        bool connected = false;
        for (const auto& mine : own) {
            for (const auto& other : online) {
                // An edge between two screens of the same Mac does not connect it to anything
                // else.
                if (other.machineID == machine)
                    continue;
                const auto verdict = SeamHealth::verdict(mine.rect, MachineID(machine), other.rect,
                                                         MachineID(other.machineID), everyPair, minOverlap);
                // One crossable edge is enough, so both inner loops stop here. An edge shorter
                // than the minimum overlap does not count as a connection.
                if (verdict.kind() == SeamHealth::Verdict::Kind::crossable) {
                    connected = true;
                    break;
                }
            }
            if (connected)
                break;
        }
        if (!connected)
            isolated.push_back(machine);
    }
    return isolated;
}

std::map<std::string, std::vector<ArrangementScreenRow>> ArrangementDeadSeamEvaluator::rowsByMachine(
    const std::vector<ArrangementScreenRow>& rows) {
    std::map<std::string, std::vector<ArrangementScreenRow>> grouped;
    for (const auto& row : rows)
        grouped[row.machineID].push_back(row);
    return grouped;
}

}  // namespace ferrovel

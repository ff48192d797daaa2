/*
 * Turns the gathered inputs into what the editor shows and what a gesture commits. The static
 * functions work from their arguments alone; the others share the held drag and the remembered
 * geometry. Drag movements overwrite the held translation, ghostSeats previews where it lands, and
 * a drop or nudge uses it up and answers with a seat to commit or a trace saying why not. Traces
 * and seats go back to the caller to be written or applied. evaluated compares signatures with the
 * previous call's to decide when the memory needs refreshing.
 */
#include "FerrovelCore/ArrangementEditor/ArrangementEditorState.h"

#include <algorithm>
#include <utility>

#include "FerrovelCore/ArrangementEditor/ArrangementSeatLiveness.h"

namespace ferrovel {

namespace {

ArrangementEditorOutcome droppedTrace(const std::string& id, const std::string& reason) {
    return ArrangementEditorOutcome{"canvas drag DROPPED screen=" + id + " \u2014 " + reason, std::nullopt};
}

}  // namespace

std::vector<std::string> ArrangementEditorState::waitingPeers(const ArrangementEditorInputs& inputs) {
    std::vector<std::string> waiting;
    for (const std::string& peer : inputs.reachablePeers) {
        // Null stands for both a missing manager and a peer it has no entry for; either way that
        // peer's displays are not described yet, so it counts as waiting.
        const auto* state = inputs.manager ? inputs.manager->peer(peer) : nullptr;
        if (!inputs.manager || !state || !state->placement)
            waiting.push_back(peer);
    }
    return waiting;
}

MachinePairSet ArrangementEditorState::pairedPairs(const ArrangementEditorInputs& inputs) {
    MachinePairSet pairs;
    // Each pair has this Mac at one end: with this Mac M and peers A and B the set holds M-A and
    // M-B, but not A-B.
    for (const auto& paired : inputs.pairedMacs)
        pairs.insert({MachineID(inputs.thisMachineID), MachineID(paired.machineID)});
    return pairs;
}

std::set<MachineID> ArrangementEditorState::pausedMachines(const ArrangementEditorInputs& inputs) {
    std::set<MachineID> paused;
    if (!inputs.manager)
        return paused;
    for (const auto& [machine, state] : inputs.manager->peers) {
        if (state.isPaused)
            paused.insert(MachineID(machine));
    }
    return paused;
}

std::vector<DeadSeamMark> ArrangementEditorState::deadSeams(const ArrangementEditorInputs& inputs,
                                                            const std::vector<ArrangementScreenRow>& rows,
                                                            const DeadSeamReasonText& reasonText) {
    const std::map<DisplayRef, ScreenID> none;
    return ArrangementDeadSeamEvaluator::deadSeams(inputs.livePlacement, rows,
                                                   inputs.manager ? inputs.manager->meshScreenIDs : none,
                                                   pairedPairs(inputs), pausedMachines(inputs), reasonText);
}

std::vector<std::string> ArrangementEditorState::isolatedNames(
    const ArrangementEditorInputs& inputs, const std::vector<ArrangementScreenRow>& rows) {
    std::vector<std::string> names;
    for (const std::string& machine : ArrangementDeadSeamEvaluator::isolatedMachines(rows)) {
        // Calling an empty std::function throws, so the machine ID itself serves as the name when
        // no callback is set.
        if (machine != inputs.thisMachineID)
            names.push_back(inputs.displayName ? inputs.displayName(machine) : machine);
    }
    return names;
}

std::optional<ArrangementEditorEmptyState> ArrangementEditorState::emptyState(
    const ArrangementEditorInputs& inputs, const std::vector<ArrangementScreenRow>& rows) {
    if (!rows.empty())
        return std::nullopt;
    if (inputs.pairedMacs.empty())
        return ArrangementEditorEmptyState::noPairedMacs;
    // Reached only with paired Macs and no rows. Without a manager every reachable peer counts as
    // waiting, so unreachable then means that the reachable list is empty.
    if (waitingPeers(inputs).empty())
        return ArrangementEditorEmptyState::unreachable;
    return ArrangementEditorEmptyState::waiting;
}

std::string ArrangementEditorState::waitingList(const std::vector<std::string>& names) {
    if (names.empty())
        return std::string();
    if (names.size() == 1)
        return names.front();
    if (names.size() == 2)
        return names[0] + " and " + names[1];
    std::string list;
    for (size_t i = 0; i + 1 < names.size(); ++i)
        list += (i == 0 ? "" : ", ") + names[i];
    return list + ", and " + names.back();
}

ArrangementEditorNotices ArrangementEditorState::notices(const ArrangementEditorInputs& inputs) {
    ArrangementEditorNotices notices;
    notices.hint = inputs.reachabilityHint;
    notices.showsSeatRefused = inputs.arrangementSeatRefused;
    if (!inputs.manager)
        return notices;
    const auto& manager = *inputs.manager;
    // An optional without a verdict compares unequal to stranded, so no verdict shows no notice.
    notices.showsStranded = manager.reachabilityVerdict == MeshReachability::Verdict::stranded;
    notices.splitSentence = inputs.splitSentence;
    // A first layout made from this Mac's screens alone merged nothing to double-check.
    if (manager.seededThisLaunch && manager.seedEditor && manager.seedTookInOtherMacs)
        notices.mergedFrom = inputs.displayName ? inputs.displayName(*manager.seedEditor) : *manager.seedEditor;
    return notices;
}

std::vector<Rect> ArrangementEditorState::ghostSeats(const std::vector<ArrangementScreenRow>& rows) const {
    std::vector<Rect> ghosts;
    if (!drag_)
        return ghosts;
    // The drop uses the same offset calculation, so the ghosts match the landing as long as both
    // work from the same rows.
    const auto offset =
        ArrangementSeatLiveness::committedDragOffset(drag_->screenID, rows, drag_->translation);
    if (!offset)
        return ghosts;
    for (const auto& row : ArrangementSeatLiveness::machineRows(drag_->screenID, rows)) {
        Rect moved = row.rect;
        moved.origin = Point{moved.origin.x + offset->x, moved.origin.y + offset->y};
        ghosts.push_back(moved);
    }
    return ghosts;
}

ArrangementEditorOutcome ArrangementEditorState::dragScreen(const std::string& id, Point translation,
                                                            const std::vector<ArrangementScreenRow>& rows) {
    ArrangementEditorOutcome outcome;
    // Later movements of the same screen leave the trace empty, so a gesture does not log every
    // step. With row a online and row b offline the list reads "a b!off".
    if (!drag_ || drag_->screenID != id) {
        std::string ids;
        for (const auto& row : rows) {
            if (!ids.empty())
                ids += " ";
            ids += row.id + (row.isOffline ? "!off" : "");
        }
        outcome.trace = "canvas drag BEGIN screen=" + id + " rows=[" + ids + "]";
    }
    drag_ = ArrangementEditorDrag{id, translation};
    return outcome;
}

ArrangementEditorOutcome ArrangementEditorState::nudgeScreen(const std::string& id, Point delta,
                                                             const ArrangementEditorInputs& inputs) {
    // Read before dropScreen clears the drag. A delta of (10, 0) on a screen already dragged by
    // (30, 5) drops it with (40, 5); a drag of another screen adds nothing but is still ended.
    const Point extra = drag_ && drag_->screenID == id ? drag_->translation : Point{};
    return dropScreen(id, Point{delta.x + extra.x, delta.y + extra.y}, false, inputs);
}

ArrangementEditorOutcome ArrangementEditorState::dropScreen(const std::string& id, Point translation,
                                                            bool fromLiveDrag,
                                                            const ArrangementEditorInputs& inputs) {
    // The drag is over however the drop ends.
    const std::optional<ArrangementEditorDrag> held = std::exchange(drag_, std::nullopt);
    if (fromLiveDrag) {
        if (!held)
            return droppedTrace(id, "no live drag state (drag=nil)");
        if (held->screenID != id)
            return droppedTrace(id, "no live drag state (drag=" + held->screenID + ")");
        // At a drag's end the passed translation gives way to the last one held, which is the one
        // the ghosts were computed from.
        translation = held->translation;
    }
    // Rows are built afresh because the inputs may have changed since the canvas got its own; a
    // screen can lose its row or go offline during a drag.
    const auto rows = screenRows(inputs, memory_);
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id == id; });
    if (row == rows.end())
        return droppedTrace(id, "no row for id");
    if (row->isOffline)
        return droppedTrace(id, "seat commit not allowed (offline=true)");
    // Tests the requested movement, before the layout adjusts it: a nudge of (-10, 0) against a
    // held (10, 0) sums to zero and is refused.
    if (translation.x == 0 && translation.y == 0)
        return droppedTrace(id, "zero translation");
    const auto landing = ArrangementSeatLiveness::committedRect(id, rows, translation);
    if (!landing)
        return droppedTrace(id, "no landing seat");
    return ArrangementEditorOutcome{
        std::nullopt, ArrangementEditorSeatCommit{row->screenID, Point{landing->minX(), landing->minY()}}};
}

ArrangementEditorOutcome ArrangementEditorState::cancelDrag(const std::string& id) {
    // Clears whichever drag is held; the id goes into the trace and is not compared with it.
    drag_.reset();
    return ArrangementEditorOutcome{"canvas drag CANCELLED screen=" + id, std::nullopt};
}

void ArrangementEditorState::appeared(const ArrangementEditorInputs& inputs) {
    memory_.refreshGeometry(inputs);
}

void ArrangementEditorState::evaluated(const ArrangementEditorInputs& inputs) {
    // Both signatures are stored together at the end, so a missing placement signature means the
    // size signature is missing too. Testing first ahead of each comparison keeps the empty
    // optionals from being dereferenced.
    const bool first = !placementSignature_;
    std::string placement = placementSignature(inputs);
    std::string sizes = meshSizeSignature(inputs);
    if (!first && placement != *placementSignature_)
        memory_.cacheLastKnownGeometry(inputs);
    if (first || sizes != *meshSizeSignature_)
        memory_.mergeMeshSizes(inputs);
    placementSignature_ = std::move(placement);
    meshSizeSignature_ = std::move(sizes);
}

}  // namespace ferrovel

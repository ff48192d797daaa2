#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelCore/ArrangementEditor/ArrangementDeadSeamEvaluator.h"
#include "FerrovelCore/ArrangementEditor/ArrangementEditorRows.h"
#include "FerrovelCore/ArrangementEditor/ArrangementScreenRow.h"
#include "FerrovelCore/Geometry/Point.h"
#include "FerrovelCore/Geometry/SeamHealth.h"

namespace ferrovel {

// The drag under way: the dragged row's id and the latest translation, in layout points.
struct ArrangementEditorDrag {
    std::string screenID;
    Point translation;
    bool operator==(const ArrangementEditorDrag&) const = default;
};

// A seat to commit: the screen and the new top-left corner of it on the shared plane.
struct ArrangementEditorSeatCommit {
    ScreenID screenID;
    Point point;
    bool operator==(const ArrangementEditorSeatCommit&) const = default;
};

// What one gesture callback decided: a line for the "arrange" trace, a seat to commit, or neither.
struct ArrangementEditorOutcome {
    std::optional<std::string> trace;
    std::optional<ArrangementEditorSeatCommit> commit;
    bool operator==(const ArrangementEditorOutcome&) const = default;
};

// What stands where the canvas would when there are no rows.
enum class ArrangementEditorEmptyState : uint8_t {
    noPairedMacs,  // nothing paired yet
    unreachable,   // paired Macs, none of them present
    waiting,       // present Macs that have not described their displays yet
};

// The notices shown around the canvas, decided from the inputs.
struct ArrangementEditorNotices {
    bool showsStranded = false;                // with the Fix action
    std::optional<std::string> splitSentence;  // the plane is in separate pieces
    std::optional<std::string> hint;           // what to reconnect or drag together
    bool showsSeatRefused = false;             // the last drop's spot overlapped another screen
    std::optional<std::string> mergedFrom;     // this launch merged a layout from that editor
    bool operator==(const ArrangementEditorNotices&) const = default;
};

// The arrangement editor's state and decisions: the drag under way, the size memory and its refresh
// hooks, and what each canvas callback traces and commits. Pure; the caller gathers the inputs, writes
// the traces and makes the commits.
class ArrangementEditorState {
public:
    // ---- Derived from the inputs

    // The present paired Macs the manager holds no placement of (all of them without a manager), in order.
    static std::vector<std::string> waitingPeers(const ArrangementEditorInputs& inputs);
    // This Mac paired with each paired Mac.
    static MachinePairSet pairedPairs(const ArrangementEditorInputs& inputs);
    // The peers that paused sharing; none without a manager.
    static std::set<MachineID> pausedMachines(const ArrangementEditorInputs& inputs);
    // The edges the pointer cannot cross on the live placement, marked where the rows are drawn.
    static std::vector<DeadSeamMark> deadSeams(const ArrangementEditorInputs& inputs,
                                               const std::vector<ArrangementScreenRow>& rows,
                                               const DeadSeamReasonText& reasonText);
    // The names of the Macs other than this one whose rows touch no other Mac's, in machine ID order.
    static std::vector<std::string> isolatedNames(const ArrangementEditorInputs& inputs,
                                                  const std::vector<ArrangementScreenRow>& rows);
    // Which empty state applies; none when there are rows.
    static std::optional<ArrangementEditorEmptyState> emptyState(
        const ArrangementEditorInputs& inputs, const std::vector<ArrangementScreenRow>& rows);
    // "A", "A and B", "A, B, and C"; empty for no names.
    static std::string waitingList(const std::vector<std::string>& names);
    static ArrangementEditorNotices notices(const ArrangementEditorInputs& inputs);

    // ---- The drag

    const std::optional<ArrangementEditorDrag>& drag() const { return drag_; }
    // Where the dragged Mac's rows would land: each moved by the committed offset; none without a drag
    // or an offset.
    std::vector<Rect> ghostSeats(const std::vector<ArrangementScreenRow>& rows) const;

    // A movement of a tile drag: the drag now holds that screen and translation; traced when the drag
    // is new or another screen's. `rows` are those the canvas was given.
    ArrangementEditorOutcome dragScreen(const std::string& id, Point translation,
                                        const std::vector<ArrangementScreenRow>& rows);
    // An arrow key: a drop of the delta, plus the drag's translation when that screen is being dragged.
    ArrangementEditorOutcome nudgeScreen(const std::string& id, Point delta,
                                         const ArrangementEditorInputs& inputs);
    // A drop: refused (traced) when there is no live drag of that screen (for a drag's end), no row, an
    // offline row, no movement or no landing seat; otherwise the row's screen committed at the landing
    // rect's top-left corner. The drag is over whatever happened.
    ArrangementEditorOutcome dropScreen(const std::string& id, Point translation, bool fromLiveDrag,
                                        const ArrangementEditorInputs& inputs);
    // The canvas lost the gesture (the pointer never came up over it): the drag is over, nothing is
    // committed.
    ArrangementEditorOutcome cancelDrag(const std::string& id);

    // ---- Memory and its refresh hooks

    const ArrangementEditorMemory& memory() const { return memory_; }
    // The editor appeared: remember what is seen now.
    void appeared(const ArrangementEditorInputs& inputs);
    // One evaluation: the mesh sizes merged at the first and whenever their signature changes; the
    // peers' geometry cached whenever the placement signature changes after the first.
    void evaluated(const ArrangementEditorInputs& inputs);

private:
    std::optional<ArrangementEditorDrag> drag_;
    ArrangementEditorMemory memory_;
    std::optional<std::string> placementSignature_;  // none before the first evaluation
    std::optional<std::string> meshSizeSignature_;
};

}  // namespace ferrovel

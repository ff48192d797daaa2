#pragma once
// What the arrangement editor reads of the app model and its session manager, gathered once per
// evaluation on the GUI thread.
#include <optional>

#include "FerrovelCore/ArrangementEditor/ArrangementEditorRows.h"
#include "FerrovelNet/Reachability/MeshFixLayoutTrouble.h"

namespace ferrovel {

class PairingViewModel;

// The editor's inputs, with the outcome of the last "Fix layout" its stranded notice shows.
struct ArrangementEditorModelInputs {
    ArrangementEditorInputs editor;
    std::optional<MeshFixLayoutTrouble> meshFixLayoutTrouble;
};

// Reads everything from the model; the manager's part only when the model has one. The name lookup
// holds the model weakly.
ArrangementEditorModelInputs gatherArrangementEditorInputs(const PairingViewModel& model);

}  // namespace ferrovel

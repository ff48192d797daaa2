#include "FerrovelCore/Drag/DragGestureReducer.h"

namespace ferrovel {

DragGestureReducer::Effects DragGestureReducer::handle(const DragGestureInput& input) {
    const DragGestureTapState before = tapState();
    Effects out;
    if (const auto* seam = std::get_if<DragGestureInput::Seam>(&input.value)) {
        handleSeam(*seam, out);
    } else if (const auto* message = std::get_if<DragGestureInput::Message>(&input.value)) {
        handleMessage(*message, out);
    } else {
        handleLocalEvent(input, out);
    }
    const DragGestureTapState after = tapState();
    if (after != before)
        out.emplace_back(DragGestureEffect::TapGate{after});
    return out;
}

DragGestureNode* DragGestureReducer::find(const DragSessionID& gestureID) {
    const auto it = nodes_.find(gestureID);
    return it == nodes_.end() ? nullptr : &it->second;
}

std::vector<DragSessionID> DragGestureReducer::gestureIDs() const {
    std::vector<DragSessionID> ids;
    ids.reserve(nodes_.size());
    for (const auto& [id, node] : nodes_)
        ids.push_back(id);
    return ids;
}

std::optional<DragSessionID> DragGestureReducer::hostedGestureID() const {
    for (const auto& [id, node] : nodes_) {
        if (node.isLive() && isLocal(node.record.host) && node.record.generation != 0)
            return id;
    }
    return std::nullopt;
}

bool DragGestureReducer::hasPendingHop() const {
    for (const auto& [id, node] : nodes_) {
        if (node.pendingHop)
            return true;
    }
    return false;
}

bool DragGestureReducer::controlsLiveGesture() const {
    for (const auto& [id, node] : nodes_) {
        if (node.isLive() && isLocal(node.record.controller))
            return true;
    }
    return false;
}

DragGestureTapState DragGestureReducer::tapState() const {
    DragGestureTapState state = DragGestureTapState::closed();
    for (const auto& [id, node] : nodes_) {
        if (!node.isLive())
            continue;
        state.gestureLive = true;
        if (isLocal(node.record.controller)) {
            state.controlsGesture = true;
            if (node.pendingHop)
                state.hopPending = true;
            if (!node.primaryButtonReleased)
                state.primaryButtonHeld = true;
        }
        if ((isLocal(node.record.host) && node.record.generation != 0) ||
            (node.pendingHop && isLocal(node.pendingHop->destination) && node.pendingHop->launched)) {
            state.holdsGhost = true;
        }
    }
    return state;
}

bool DragGestureReducer::hasOwnPendingHop() const {
    for (const auto& [id, node] : nodes_) {
        if (node.pendingHop && isLocal(node.record.controller))
            return true;
    }
    return false;
}

bool DragGestureReducer::hasForeignPendingHop() const {
    for (const auto& [id, node] : nodes_) {
        if (node.pendingHop && !isLocal(node.record.controller))
            return true;
    }
    return false;
}

std::optional<DragSessionID> DragGestureReducer::gestureForPendingHop(const DragHopID& hopID) const {
    for (const auto& [id, node] : nodes_) {
        if (node.pendingHop && node.pendingHop->hopID == hopID && isLocal(node.record.controller))
            return id;
    }
    return std::nullopt;
}

std::optional<DragSessionID> DragGestureReducer::gestureForHop(const DragHopID& hopID) const {
    for (const auto& [id, node] : nodes_) {
        if (node.pendingHop && node.pendingHop->hopID == hopID)
            return id;
    }
    return std::nullopt;
}

}  // namespace ferrovel

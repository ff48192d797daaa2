#pragma once
#include <optional>
#include <set>

#include "FerrovelCore/Geometry/MachineID.h"

namespace ferrovel {

// The drag owner's current view of the peers, handed to the reducer with seams and messages.
struct DragGestureFacts {
    std::set<MachineID> linkedPeers;          // a live link
    std::set<MachineID> gestureCapablePeers;  // the peer handles drag gestures
    std::set<MachineID> negotiatedPeers;      // link negotiation with the peer has finished

    DragGestureFacts() = default;
    // Without negotiatedPeers every linked peer counts as negotiated.
    DragGestureFacts(std::set<MachineID> linked, std::set<MachineID> gestureCapable,
                     std::optional<std::set<MachineID>> negotiated = std::nullopt)
        : linkedPeers(std::move(linked)),
          gestureCapablePeers(std::move(gestureCapable)),
          negotiatedPeers(negotiated ? std::move(*negotiated) : linkedPeers) {}

    // No peer at all.
    static DragGestureFacts none() { return DragGestureFacts(); }

    bool operator==(const DragGestureFacts&) const = default;
};

}  // namespace ferrovel

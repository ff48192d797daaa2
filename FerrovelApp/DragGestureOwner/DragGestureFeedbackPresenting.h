#pragma once
// Shows the user what became of a cross-Mac drag gesture.
#include <functional>
#include <string>

#include "FerrovelCore/Drag/DragGestureFeedback.h"
#include "FerrovelCore/Geometry/MachineID.h"

namespace ferrovel {

class DragGestureFeedbackPresenting {
public:
    // The display name of a Mac.
    using PeerName = std::function<std::string(const MachineID&)>;

    virtual ~DragGestureFeedbackPresenting() = default;
    virtual void present(const DragGestureFeedback& feedback, const PeerName& peerName) = 0;
};

}  // namespace ferrovel

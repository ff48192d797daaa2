#pragma once
#include <mutex>

#include "FerrovelCore/Drag/DragGestureTapState.h"
#include "FerrovelInput/UnfairLock.h"

namespace ferrovel {

// The drag gesture state bits the input tap thread reads, shared by the drag owner, the edge-crossing
// driver and the remote control sink. Made once with the app model, closed, and outlives the drag
// stack.
class DragGestureTapGate {
public:
    DragGestureTapState bits() const {
        std::lock_guard lock(lock_);
        return bits_;
    }
    void setBits(DragGestureTapState bits) {
        std::lock_guard lock(lock_);
        bits_ = bits;
    }

private:
    mutable UnfairLock lock_;
    DragGestureTapState bits_ = DragGestureTapState::closed();
};

}  // namespace ferrovel

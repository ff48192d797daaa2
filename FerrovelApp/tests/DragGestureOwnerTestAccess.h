#pragma once
// The owner's reducer, so a test can start from a chosen gesture table.
#include "FerrovelApp/DragGestureOwner/DragGestureOwner.h"

namespace ferrovel {

struct DragGestureOwnerTestAccess {
    static DragGestureReducer& reducer(DragGestureOwner& owner) { return owner.reducer_; }
};

}  // namespace ferrovel

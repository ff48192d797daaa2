#pragma once
#include <string>
#include <vector>

#include "FerrovelApp/Transfers/CrossedDropProgress.h"

namespace ferrovel {

// The drop materialization coordinator of one crossed drop, as the progress center reads it.
// Main queue only.
class CrossedDropProgressReporting {
public:
    virtual ~CrossedDropProgressReporting() = default;
    // One row per materialization, in the coordinator's order.
    virtual std::vector<CrossedDropProgress> progressSnapshot() = 0;
    // Stops every materialization of the drop.
    virtual void cancel() = 0;
};

// What the drop materialization coordinator tells the progress center. Callable from any thread: the
// center takes each call over to the main queue.
class CrossedDropActivityObserving {
public:
    virtual ~CrossedDropActivityObserving() = default;
    // A materialization was added or changed its state.
    virtual void activityChanged() = 0;
    // The gesture ended: abandoned when the ghost left without a drop, else the drop was cancelled;
    // names are the dropped files' names, possibly none.
    virtual void gestureEnded(bool abandoned, std::vector<std::string> names) = 0;
};

// What the gesture owner and the payload host tell the progress center about the local ghost.
// Main queue only.
class CrossedDropCarryBackReporting {
public:
    virtual ~CrossedDropCarryBackReporting() = default;
    // The drag was carried back to its source instead of dropped.
    virtual void noteCarriedBack() = 0;
    // The hosted ghost's drop landed on this Mac.
    virtual void noteDropLanded() = 0;
};

}  // namespace ferrovel

#pragma once
#include <cstdint>
#include <optional>

#include "FerrovelInput/UnfairLock.h"
#include "platform/CoreGraphics/DragSelection.h"

namespace ferrovel {

// Remembers which state of the drag pasteboard this Mac's own ghost drag wrote (the drag that shows,
// here, items dragged over from another Mac), so that no reader takes it for a local drag, captures
// it or reads it as a drop; at quit, the ghost's items come off the pasteboard once. One per process,
// made by the composition root and handed to every reader of the drag pasteboard. Any thread; each
// operation holds the lock briefly and never calls out under it.
class LocalGhostDragPasteboardStamp {
public:
    struct Claim {
        // The change count the ghost drag wrote; none while nothing is claimed.
        std::optional<int64_t> changeCount;
        // The ghost's items have been cleared off the pasteboard.
        bool retired = false;
        bool operator==(const Claim&) const = default;
    };

    // A new ghost drag wrote this change count; replaces any earlier claim, retired or not.
    void claim(int64_t changeCount);
    // Whether the change count is the claimed one. A retired claim still owns the state it left.
    bool owns(int64_t changeCount) const;
    // Clears the ghost's items off the pasteboard, unless another writer came since or they were
    // cleared already; true when they were cleared now.
    bool retire(platform::DragSelection& pasteboard);
    Claim current() const;

private:
    mutable UnfairLock lock_;
    Claim claim_;
};

}  // namespace ferrovel

#include "FerrovelApp/DragDetection/LocalGhostDragPasteboardStamp.h"

#include <mutex>

namespace ferrovel {

void LocalGhostDragPasteboardStamp::claim(int64_t changeCount) {
    std::lock_guard guard(lock_);
    claim_ = Claim{changeCount, false};
}

bool LocalGhostDragPasteboardStamp::owns(int64_t changeCount) const {
    std::lock_guard guard(lock_);
    return claim_.changeCount == changeCount;
}

bool LocalGhostDragPasteboardStamp::retire(platform::DragSelection& pasteboard) {
    const int64_t current = pasteboard.changeCount();
    {
        std::lock_guard guard(lock_);
        if (claim_.changeCount != current || claim_.retired)
            return false;
    }
    const int64_t cleared = pasteboard.clearContents();
    std::lock_guard guard(lock_);
    claim_ = Claim{cleared, true};
    return true;
}

LocalGhostDragPasteboardStamp::Claim LocalGhostDragPasteboardStamp::current() const {
    std::lock_guard guard(lock_);
    return claim_;
}

}  // namespace ferrovel

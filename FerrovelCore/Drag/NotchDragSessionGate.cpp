/*
 * Decides from pasteboard change counts when a pointer gesture becomes a real drag, and when it is
 * over. Dragged samples go through observe; release, abandon or expireIfStale ends the gesture and
 * raises the baseline, so one pasteboard write cannot begin two drags. Nothing here writes
 * lastEventNanos: the caller must keep it current, or expireIfStale has nothing to judge by.
 */
#include "FerrovelCore/Drag/NotchDragSessionGate.h"

#include <algorithm>

namespace ferrovel {

void NotchDragSessionGate::foldBeginningIntoBaseline() {
    if (beganChangeCount)
        baselineChangeCount = std::max(baselineChangeCount, *beganChangeCount);
    beganChangeCount.reset();
}

bool NotchDragSessionGate::expireIfStale(uint64_t now) {
    if (!active && !isRealDrag)
        return false;
    if (!lastEventNanos)
        return false;
    if (now - *lastEventNanos < staleNanos)
        return false;
    foldBeginningIntoBaseline();
    active = false;
    isRealDrag = false;
    return true;
}

NotchDragSessionGate::Verdict NotchDragSessionGate::observe(int64_t changeCount, bool captureActive) {
    if (captureActive)
        return release(changeCount);
    active = true;
    if (isRealDrag)
        return Verdict::ongoing;
    // With a baseline of 5, a count of 5 leaves the gesture active but not real, and 6 begins a
    // drag; later samples return ongoing whatever their count.
    if (changeCount <= baselineChangeCount)
        return Verdict::none;
    isRealDrag = true;
    beganChangeCount = changeCount;
    return Verdict::began;
}

NotchDragSessionGate::Verdict NotchDragSessionGate::release(int64_t changeCount) {
    const bool wasReal = active && isRealDrag;
    active = false;
    isRealDrag = false;
    beganChangeCount.reset();
    baselineChangeCount = std::max(baselineChangeCount, changeCount);
    return wasReal ? Verdict::ended : Verdict::none;
}

NotchDragSessionGate::Verdict NotchDragSessionGate::abandon() {
    const bool wasReal = active && isRealDrag;
    foldBeginningIntoBaseline();
    active = false;
    isRealDrag = false;
    return wasReal ? Verdict::ended : Verdict::none;
}

}  // namespace ferrovel

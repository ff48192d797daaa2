#pragma once
#include <cstdint>
#include <optional>

namespace ferrovel {

// The state of one pointer gesture, judged through the drag pasteboard: a press that drags a window
// or selects text leaves the drag pasteboard alone, a real drag of items writes it, so a gesture is
// a real drag only once the pasteboard's change count has moved past the baseline while the button
// is held.
struct NotchDragSessionGate {
    enum class Verdict : uint8_t { none, began, ongoing, ended };

    // A gesture without a sample for this long is over, whatever became of its button-up.
    static constexpr uint64_t staleNanos = 2'000'000'000;

    // The drag pasteboard change count already accounted for.
    int64_t baselineChangeCount = 0;
    // A dragged sample was seen since the gesture last ended.
    bool active = false;
    // This gesture has been judged a real drag.
    bool isRealDrag = false;
    // Uptime of the last press, dragged or release sample the reducer handled.
    std::optional<uint64_t> lastEventNanos;
    // The change count at which the current real drag began.
    std::optional<int64_t> beganChangeCount;

    bool operator==(const NotchDragSessionGate&) const = default;

    // Ends an active or real gesture whose last sample is at least staleNanos old (the uptime
    // difference wraps, so a clock read before the last sample counts as very old); true when it
    // ended one.
    bool expireIfStale(uint64_t now);
    // A dragged sample at this change count. While a seam capture runs, a real drag ends and the
    // baseline takes the count.
    Verdict observe(int64_t changeCount, bool captureActive);
    // The button went up.
    Verdict release(int64_t changeCount);
    // The gesture is given up (a new press came while it was still recorded).
    Verdict abandon();

private:
    void foldBeginningIntoBaseline();
};

}  // namespace ferrovel

#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "FerrovelApp/DragDetection/DragActivityEvent.h"
#include "FerrovelApp/SeamCaptureRuntime/NativeDragCaptureInterlock.h"
#include "FerrovelCore/Drag/NotchDragSessionGate.h"

namespace ferrovel {

// The reports one sample yields: none, one, or (a stale gesture followed by a new drag) two. Held in
// place, so a sample at pointer rate allocates nothing.
class DragActivityReports {
public:
    static constexpr size_t capacity = 2;
    void push(const DragActivityReport& report) {
        if (count_ < capacity)
            items_[count_++] = report;
    }
    void append(const DragActivityReports& other) {
        for (const auto& report : other)
            push(report);
    }
    const DragActivityReport* begin() const { return items_.data(); }
    const DragActivityReport* end() const { return items_.data() + count_; }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const DragActivityReport& operator[](size_t i) const { return items_[i]; }

private:
    std::array<DragActivityReport, capacity> items_{};
    size_t count_ = 0;
};

// Turns press, dragged and release samples into drag activity through the session gate: a real drag
// is numbered with the next generation when it begins, reported with every dragged sample, and ended
// once. While a seam capture holds the interlock, presses change nothing and a dragged sample ends a
// real drag. A value, used on the main queue only.
struct NotchDragActivityReducer {
    NotchDragSessionGate gate;
    std::shared_ptr<NativeDragCaptureInterlock> captureInterlock;
    // The generation of the most recent real drag; 0 before the first.
    uint64_t generation = 0;

    DragActivityReports pressed(uint64_t now, platform::InputEventLocation location);
    DragActivityReports dragged(int64_t changeCount, uint64_t now, platform::InputEventLocation location);
    DragActivityReports released(int64_t changeCount, uint64_t now, platform::InputEventLocation location);
    // The report a verdict of the gate stands for; `began` numbers a new drag.
    DragActivityReports events(NotchDragSessionGate::Verdict verdict, platform::InputEventLocation location);

private:
    bool captureActive() const { return captureInterlock && captureInterlock->activeCount() > 0; }
};

}  // namespace ferrovel

#include "FerrovelApp/DragDetection/NotchDragActivityReducer.h"

namespace ferrovel {

using Verdict = NotchDragSessionGate::Verdict;

DragActivityReports NotchDragActivityReducer::events(Verdict verdict, platform::InputEventLocation location) {
    DragActivityReports reports;
    switch (verdict) {
        case Verdict::began:
            ++generation;
            reports.push(DragActivityReport::dragging(generation, location));
            break;
        case Verdict::ongoing:
            reports.push(DragActivityReport::dragging(generation, location));
            break;
        case Verdict::ended:
            reports.push(DragActivityReport::ended(generation, location));
            break;
        case Verdict::none:
            break;
    }
    return reports;
}

DragActivityReports NotchDragActivityReducer::pressed(uint64_t now, platform::InputEventLocation location) {
    if (captureActive())
        return {};
    gate.lastEventNanos = now;
    return events(gate.abandon(), location);
}

DragActivityReports NotchDragActivityReducer::dragged(int64_t changeCount, uint64_t now,
                                                      platform::InputEventLocation location) {
    DragActivityReports reports;
    if (gate.expireIfStale(now))
        reports.push(DragActivityReport::ended(generation, location));
    gate.lastEventNanos = now;
    reports.append(events(gate.observe(changeCount, captureActive()), location));
    return reports;
}

DragActivityReports NotchDragActivityReducer::released(int64_t changeCount, uint64_t now,
                                                       platform::InputEventLocation location) {
    gate.lastEventNanos = now;
    return events(gate.release(changeCount), location);
}

}  // namespace ferrovel

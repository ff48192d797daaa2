// The drag activity monitor's cost per dragged sample once a drag is live (a clock read and the
// consumer's callback, nothing else asked), beside the bare callback it wraps. Heap allocations per
// sample are counted, and must stay at 0.
#include <benchmark/benchmark.h>

#include <memory>

#include "FerrovelApp/DragDetection/DragActivityMonitor.h"
#include "bench/AllocationCounter.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/Clock.h"

namespace {

using namespace ferrovel;
using platform::InputEventType;

void BM_DraggedSampleOfALiveDrag(benchmark::State& state) {
    auto pasteboard = std::make_shared<platform::SimulatedDragSelection>();
    auto monitor = SystemDragActivityMonitor::make({platform::SimulatedEventSystem::make(), pasteboard,
                                                    std::make_shared<LocalGhostDragPasteboardStamp>(),
                                                    NativeDragCaptureInterlock::make(),
                                                    std::make_shared<platform::ManualDispatchQueueFactory>(),
                                                    std::make_shared<platform::SystemClock>(), false});
    uint64_t seen = 0;
    monitor->setOnEvent([&seen](const DragActivityReport& report) { seen += report.generation; });
    pasteboard->write({{"text/uri-list", {}}});
    monitor->handle(InputEventType::leftMouseDown, {10, 10});
    monitor->handle(InputEventType::leftMouseDragged, {11, 10});
    if (!monitor->inGesture())
        state.SkipWithError("no live drag");
    double x = 12;
    const uint64_t before = bench::heapAllocations.load();
    for (auto _ : state) {
        monitor->handle(InputEventType::leftMouseDragged, {x, 10});
        x += 1;
    }
    bench::reportAllocations(state, before);
    benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_DraggedSampleOfALiveDrag);

// Baseline: the consumer's callback alone, called through the same kind of std::function.
void BM_EmptyCallback(benchmark::State& state) {
    uint64_t seen = 0;
    std::function<void(const DragActivityReport&)> callback = [&seen](const DragActivityReport& report) {
        seen += report.generation;
    };
    benchmark::DoNotOptimize(callback);
    double x = 12;
    const uint64_t before = bench::heapAllocations.load();
    for (auto _ : state) {
        callback(DragActivityReport::dragging(1, {x, 10}));
        x += 1;
    }
    bench::reportAllocations(state, before);
    benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_EmptyCallback);

}  // namespace

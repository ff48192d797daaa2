// Costs of the per-event input paths: the codec forms every swallowed or injected event goes
// through, the acceleration gain of every motion sample, and the scroll smoother's work per injected
// scroll event and per frame beside a bare step of its velocity model.
#include <benchmark/benchmark.h>

#include "FerrovelApp/PointerSharing/ScrollSmoother.h"
#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelCore/Input/PointerAcceleration.h"
#include "platform/Dispatch/ManualDispatch.h"

using namespace ferrovel;
using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;

namespace {

InputEvent motionEvent() {
    InputEvent e(InputEventType::mouseMoved);
    e.setLocation({640, 400});
    e.setIntegerField(InputEventField::mouseDeltaX, 3);
    e.setIntegerField(InputEventField::mouseDeltaY, -2);
    return e;
}

InputEvent keyEvent() {
    InputEvent e(InputEventType::keyDown);
    e.setLocation({640, 400});
    e.setFlags(0x100000);
    e.setTimestamp(123456789);
    e.setIntegerField(InputEventField::keyboardKeycode, 0x24);
    e.setIntegerField(InputEventField::keyboardAutorepeat, 0);
    e.setIntegerField(InputEventField::sourceUnixProcessID, 4242);
    e.setIntegerField(InputEventField::sourceUserData, 0);
    return e;
}

void BM_CompactMotionEncode(benchmark::State& state) {
    const InputEvent e = motionEvent();
    for (auto _ : state) benchmark::DoNotOptimize(EventCodec::encode(e));
}
BENCHMARK(BM_CompactMotionEncode);

void BM_CompactMotionDecode(benchmark::State& state) {
    const Bytes bytes = EventCodec::encode(motionEvent());
    for (auto _ : state) benchmark::DoNotOptimize(EventCodec::decode(bytes));
}
BENCHMARK(BM_CompactMotionDecode);

void BM_FullFormEncode(benchmark::State& state) {
    const InputEvent e = keyEvent();
    for (auto _ : state) benchmark::DoNotOptimize(EventCodec::encode(e));
}
BENCHMARK(BM_FullFormEncode);

void BM_FullFormDecode(benchmark::State& state) {
    const Bytes bytes = EventCodec::encode(keyEvent());
    for (auto _ : state) benchmark::DoNotOptimize(EventCodec::decode(bytes));
}
BENCHMARK(BM_FullFormDecode);

void BM_SampleAcceleratorGain(benchmark::State& state) {
    PointerAcceleration::SampleAccelerator accelerator(PointerAcceleration::Curve::systemDefault());
    uint64_t now = 1'000'000'000;
    double dx = 3;
    for (auto _ : state) {
        now += 1'000'000 + (now & 0xFFFF);  // about a millisecond apart, speeds on both sides of T
        dx = dx > 40 ? 1 : dx + 1;
        benchmark::DoNotOptimize(accelerator.gain(dx, -2, now));
    }
}
BENCHMARK(BM_SampleAcceleratorGain);

InputEvent scrollEvent(int64_t phase, double dy, uint64_t timestamp) {
    InputEvent e(InputEventType::scrollWheel);
    e.setIntegerField(InputEventField::scrollWheelIsContinuous, 1);
    e.setIntegerField(InputEventField::scrollWheelScrollPhase, phase);
    e.setIntegerField(InputEventField::scrollWheelPointDeltaAxis1, int64_t(dy));
    e.setIntegerField(InputEventField::scrollWheelDeltaAxis1, int64_t(dy / 10));
    e.setDoubleField(InputEventField::scrollWheelFixedPtDeltaAxis1, dy / 10);
    e.setTimestamp(timestamp);
    return e;
}

// A smoother on virtual-time queues whose emitted events are only counted.
struct BenchSmoother {
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>(1'000'000'000);
    size_t emitted = 0;
    std::shared_ptr<ScrollSmoother> smoother = ScrollSmoother::make({
        .emit = [this](InputEvent) { ++emitted; },
        .liveLocation =
            [] {
                return platform::InputEventLocation{640, 400};
            },
        .sensitivity = [] { return 1.1; },
        .queues = queues,
        .power = platform::PowerManager::make(),
        .events = nullptr,
        .displayLinks = nullptr,
    });
    uint64_t now() const { return queues->clock()->uptimeNanos(); }
};

// Baseline: one frame of one axis's model, fed a delta every eighth frame.
void BM_ScrollVelocityModelStep(benchmark::State& state) {
    ScrollVelocityModel model(ScrollSmoother::modelConfig);
    uint64_t frame = 0;
    for (auto _ : state) {
        if ((frame++ & 7) == 0)
            model.ingest(24, 1, 24, true);
        benchmark::DoNotOptimize(model.step(true, false, false, 0.96));
    }
}
BENCHMARK(BM_ScrollVelocityModelStep);

// One injected changed event (the two queue hops it posts run outside the timing).
void BM_ScrollSmootherIngest(benchmark::State& state) {
    BenchSmoother s;
    s.smoother->ingest(scrollEvent(1, 0, s.now()));
    uint64_t timestamp = s.now();
    size_t since = 0;
    for (auto _ : state) {
        timestamp += 2'000'000;
        s.smoother->ingest(scrollEvent(2, 12, timestamp));
        if (++since == 256) {
            state.PauseTiming();
            s.queues->runUntilIdle();
            since = 0;
            state.ResumeTiming();
        }
    }
    benchmark::DoNotOptimize(s.emitted);
}
BENCHMARK(BM_ScrollSmootherIngest);

// One frame of the 8 ms timer while a finger scrolls: the tick, its event and its emission.
void BM_ScrollSmootherTick(benchmark::State& state) {
    BenchSmoother s;
    s.smoother->ingest(scrollEvent(1, 0, s.now()));
    uint64_t frame = 0;
    for (auto _ : state) {
        if ((frame++ & 7) == 0) {
            state.PauseTiming();
            s.smoother->ingest(scrollEvent(2, 24, s.now()));
            s.queues->runUntilIdle();
            state.ResumeTiming();
        }
        s.queues->advance(8'000'000);
    }
    benchmark::DoNotOptimize(s.emitted);
}
BENCHMARK(BM_ScrollSmootherTick);

}  // namespace

// Costs of the per-event input paths: the codec forms every swallowed or injected event goes
// through, and the acceleration gain of every motion sample.
#include <benchmark/benchmark.h>

#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelCore/Input/PointerAcceleration.h"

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

}  // namespace

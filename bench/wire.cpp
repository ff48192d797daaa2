// Cost of the wire records on the hot paths: a full-size control frame, a motion frame and a
// reliable-input frame, each encoded and decoded, with heap allocations counted per decode.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "FerrovelCore/Wire/ControlMessage.h"
#include "FerrovelCore/Wire/InputFrames.h"

namespace {
std::atomic<uint64_t> allocationCount{0};
}  // namespace

// The replaced global operators pair malloc with free on purpose; g++ cannot see that they match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

using namespace ferrovel;
using namespace ferrovel::control;

namespace {

// A clipboard update whose frame is exactly the 4,096 bytes the control channel allows.
ControlMessage fullControlMessage() {
    ClipboardUpdate update{"public.utf8-plain-text", {}, false};
    // header 7 + uti block (4 + 22) + data length 4 + concealed 1
    update.data.assign(4096 - 7 - 26 - 4 - 1, 'a');
    return update;
}

MotionFrame sampleMotion() {
    return MotionFrame{7, 123456, 99, -2560, 1280, 987654321, Bytes(24, 0x42)};
}
ReliableInputFrame sampleReliable() {
    return ReliableInputFrame{55, 987654321, 7, -2560, 1280, Bytes(40, 0x42)};
}

template <typename Decode>
void countAllocations(benchmark::State& state, Decode decode) {
    const uint64_t before = allocationCount.load(std::memory_order_relaxed);
    for (auto _ : state)
        benchmark::DoNotOptimize(decode());
    const uint64_t after = allocationCount.load(std::memory_order_relaxed);
    state.counters["allocs/decode"] =
        benchmark::Counter(static_cast<double>(after - before) / static_cast<double>(state.iterations()));
}

void BM_ControlEncode4096(benchmark::State& state) {
    const ControlMessage message = fullControlMessage();
    if (message.encode().size() != 4096)
        state.SkipWithError("frame is not 4,096 bytes");
    for (auto _ : state)
        benchmark::DoNotOptimize(message.encode());
}

void BM_ControlDecode4096(benchmark::State& state) {
    const Bytes frame = fullControlMessage().encode();
    countAllocations(state, [&] { return ControlMessage::decode(frame); });
}

void BM_MotionEncode(benchmark::State& state) {
    const MotionFrame frame = sampleMotion();
    for (auto _ : state)
        benchmark::DoNotOptimize(frame.encode());
}

void BM_MotionDecode(benchmark::State& state) {
    const Bytes bytes = sampleMotion().encode();
    countAllocations(state, [&] { return MotionFrame::decode(bytes); });
}

void BM_ReliableInputEncode(benchmark::State& state) {
    const ReliableInputFrame frame = sampleReliable();
    for (auto _ : state)
        benchmark::DoNotOptimize(frame.encode());
}

void BM_ReliableInputDecode(benchmark::State& state) {
    const Bytes bytes = sampleReliable().encode();
    countAllocations(state, [&] { return ReliableInputFrame::decode(bytes); });
}

}  // namespace

BENCHMARK(BM_ControlEncode4096);
BENCHMARK(BM_ControlDecode4096);
BENCHMARK(BM_MotionEncode);
BENCHMARK(BM_MotionDecode);
BENCHMARK(BM_ReliableInputEncode);
BENCHMARK(BM_ReliableInputDecode);

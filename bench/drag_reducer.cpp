// Cost of the drag gesture reducer per input over a scripted four-Mac trip (A drives a drag that
// starts on B and hops to C, D and home to A, then drops), replayed on fresh reducers, beside one
// std::map::find on a node table of the same size.
#include <benchmark/benchmark.h>

#include <map>
#include <vector>

#include "FerrovelCore/tests/DragGestureBus.h"

namespace {

using namespace ferrovel;
using drag_bus::DragGestureBus;

const MachineID A("mac-a"), B("mac-b"), C("mac-c"), D("mac-d");

// Each Mac's inputs of the trip, in the order its owner applied them.
struct Trip {
    std::vector<std::pair<MachineID, std::vector<DragGestureInput>>> inputs;
    size_t count = 0;
};

Trip recordTrip() {
    constexpr uint64_t kMs = 1'000'000;
    DragGestureBus bus({A, B, C, D});
    bus.seam(A, B, C);
    bus.runFor(500 * kMs);
    bus.seam(A, C, D);
    bus.runFor(500 * kMs);
    bus.seam(A, D, A);
    bus.runFor(500 * kMs);
    bus.apply(A, DragGestureInput::PhysicalMouseUp{});
    bus.runFor(60'000 * kMs);
    Trip trip;
    for (const MachineID& mac : bus.macs()) {
        trip.inputs.emplace_back(mac, bus.log(mac).inputs);
        trip.count += bus.log(mac).inputs.size();
    }
    return trip;
}

void DragReducerTripPerInput(benchmark::State& state) {
    const Trip trip = recordTrip();
    for (auto _ : state) {
        for (const auto& [mac, inputs] : trip.inputs) {
            DragGestureReducer reducer(mac);
            for (const DragGestureInput& input : inputs)
                benchmark::DoNotOptimize(reducer.handle(input));
        }
    }
    state.counters["inputs"] = static_cast<double>(trip.count);
    // Seconds per input (printed with an SI prefix, "n" for nanoseconds).
    state.counters["per_input"] =
        benchmark::Counter(static_cast<double>(trip.count),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(DragReducerTripPerInput);

// Baseline: one lookup in a node table of the trip's size (one gesture).
void NodeTableFind(benchmark::State& state) {
    std::map<DragSessionID, DragGestureNode> table;
    DragGestureNode node;
    node.record = DragGestureRecord(DragSessionID{1, 1}, A, B);
    table.emplace(DragSessionID{1, 1}, node);
    const DragSessionID key{1, 1};
    for (auto _ : state)
        benchmark::DoNotOptimize(table.find(key));
}
BENCHMARK(NodeTableFind);

}  // namespace

// Cost of the drive messages that carry bulk: a 1 MiB read result encoded and decoded beside a plain
// 1 MiB copy (the goal: at most twice the copy), and a full 512-entry directory page per entry.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "FerrovelCore/Drive/DriveMessage.h"

using namespace ferrovel;

namespace {

// The parse result is dereferenced unchecked while the program's globals are initialised, so the
// literal must stay a valid UUID.
const UUID share = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

DriveMessage readResult() {
    // Same length and fill as the source in BM_Memcpy1MiB, so the timings compare over equal
    // payloads.
    return DriveReadResult{DriveOperationID{1}, Bytes(1'048'576, 0x5A)};
}

// Names run from 26 characters (i = 0) to 28 (i = 511). The 512 here is repeated by hand in both
// enumerate benchmarks, so change them together.
DriveMessage directoryPage() {
    DriveEnumerateResult page{DriveOperationID{2}, share, 9, {}};
    for (uint64_t i = 0; i < 512; ++i) {
        page.entries.push_back(
            {i, "Quarterly report " + std::to_string(i) + ".numbers", {1, i, 1.0, 2.0, 0, 1}});
    }
    return page;
}

// The baseline: 1 MiB copied into a fresh allocation, the least an encode or a decode must do.
void BM_Memcpy1MiB(benchmark::State& state) {
    const Bytes source(1'048'576, 0x5A);
    for (auto _ : state) {
        // Plain new[] leaves the bytes uninitialised; std::make_unique would zero them first and
        // add a second pass over the 1 MiB to the baseline.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[source.size()]);
        std::memcpy(copy.get(), source.data(), source.size());
        benchmark::DoNotOptimize(copy.get());
        // Makes the copied bytes count as observed, so the compiler can't drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 1'048'576);
}
BENCHMARK(BM_Memcpy1MiB);

void BM_EncodeReadResult1MiB(benchmark::State& state) {
    // Built once outside the loop, so the timing covers encoding and freeing the result, not
    // filling the payload.
    const DriveMessage m = readResult();
    for (auto _ : state) {
        Bytes bytes = m.encode();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(state.iterations() * 1'048'576);
}
BENCHMARK(BM_EncodeReadResult1MiB);

void BM_DecodeReadResult1MiB(benchmark::State& state) {
    const Bytes bytes = readResult().encode();
    for (auto _ : state) {
        DriveMessage m = DriveMessage::decode(bytes);
        benchmark::DoNotOptimize(&m);
    }
    // Counts payload bytes only, not whatever else the encoded message holds, to match the
    // baseline's rate.
    state.SetBytesProcessed(state.iterations() * 1'048'576);
}
BENCHMARK(BM_DecodeReadResult1MiB);

void BM_EncodeEnumerateResult512(benchmark::State& state) {
    const DriveMessage m = directoryPage();
    for (auto _ : state) {
        Bytes bytes = m.encode();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetItemsProcessed(state.iterations() * 512);
    // kIsRate divides the entry count by the elapsed time and kInvert flips it: 1,000 iterations
    // in 0.0512 s are 512,000 entries, shown as 100 ns each.
    state.counters["seconds_per_entry"] =
        benchmark::Counter(512.0 * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EncodeEnumerateResult512);

void BM_DecodeEnumerateResult512(benchmark::State& state) {
    const Bytes bytes = directoryPage().encode();
    for (auto _ : state) {
        DriveMessage m = DriveMessage::decode(bytes);
        benchmark::DoNotOptimize(&m);
    }
    state.SetItemsProcessed(state.iterations() * 512);
    state.counters["seconds_per_entry"] =
        benchmark::Counter(512.0 * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeEnumerateResult512);

}  // namespace

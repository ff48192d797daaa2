// The bulk sender's run over a 256 MiB file already in the page cache, into a sink that completes
// each record at once and drops it, beside one SHA-256 stream over the same bytes in memory (the
// hashing the sender cannot avoid). Goal: the run at least 0.85x the plain hash's throughput, for a
// file on the temporary folder's file system. The same run over a copy in shared memory (tmpfs) is
// shown beside it: there every 4 KiB page of a read is looked up on its own, which costs the read
// about twice as much.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "FerrovelNet/Bulk/BulkSender.h"
#include "bench/BenchFiles.h"
#include "platform/CryptoKit/Crypto.h"

namespace fs = std::filesystem;
using ferrovel::Bytes;

namespace {

constexpr size_t kSize = 256u << 20;

const Bytes& content() {
    static const Bytes& bytes = *new Bytes([] {
        Bytes b(kSize);
        ferrovel::bench::fillPseudoRandom(std::span<uint8_t>(b));
        return b;
    }());
    return bytes;
}

// A file on the temporary folder's file system, as a user's file sits on a disk.
const fs::path& file() {
    static const ferrovel::bench::ScratchFolder folder("bulk", ferrovel::bench::ScratchPlace::temporary);
    static const fs::path path = folder.writeFile("payload.bin", content());
    return path;
}

// A file in shared memory (the temporary folder when there is none).
const fs::path& sharedMemoryFile() {
    static const ferrovel::bench::ScratchFolder folder("bulk-shm", ferrovel::bench::ScratchPlace::sharedMemory);
    static const fs::path path = folder.writeFile("payload.bin", content());
    return path;
}

void BM_SHA256Baseline(benchmark::State& state) {
    const Bytes& bytes = content();
    for (auto _ : state) {
        ferrovel::platform::SHA256 hasher;
        for (size_t at = 0; at < bytes.size(); at += 262'144)
            hasher.update(ferrovel::platform::CryptoView(bytes.data() + at, 262'144));
        benchmark::DoNotOptimize(hasher.finalize());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void runIntoMemorySink(benchmark::State& state, const fs::path& path) {
    auto items = ferrovel::BulkSender::enumerate({path});
    uint64_t sent = 0;
    for (auto _ : state) {
        sent = 0;
        ferrovel::BulkSender().run(
            items, ferrovel::BulkOrigin::drag, 1, std::nullopt, 0, [] { return uint64_t{1}; }, std::nullopt,
            [] { return int64_t{8}; },
            [&sent](ferrovel::BulkRecord record, std::function<void()> completion) {
                if (const auto* chunk = record.as<ferrovel::BulkChunk>())
                    sent += chunk->bytes.size();
                completion();
            },
            [](uint64_t, uint64_t, uint64_t, uint64_t) {}, [](uint64_t, uint64_t) { return false; }, [] {});
    }
    if (sent != kSize)
        state.SkipWithError("the run did not send the whole file");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_RunIntoMemorySink(benchmark::State& state) {
    runIntoMemorySink(state, file());
}

void BM_RunIntoMemorySinkFromSharedMemory(benchmark::State& state) {
    runIntoMemorySink(state, sharedMemoryFile());
}

}  // namespace

BENCHMARK(BM_SHA256Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunIntoMemorySink)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunIntoMemorySinkFromSharedMemory)->Unit(benchmark::kMillisecond);

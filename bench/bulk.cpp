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
#include "platform/CryptoKit/Crypto.h"

namespace fs = std::filesystem;
using ferrovel::Bytes;

namespace {

constexpr size_t kSize = 256u << 20;

const Bytes& content() {
    static const Bytes& bytes = *new Bytes([] {
        Bytes b(kSize);
        uint32_t x = 2463534242u;
        for (auto& byte : b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            byte = static_cast<uint8_t>(x);
        }
        return b;
    }());
    return bytes;
}

// The payload written into a fresh folder under parent, kept for the whole process; the folders
// are removed at exit.
const fs::path& writePayload(const fs::path& parent) {
    static std::vector<fs::path>& folders = *new std::vector<fs::path>;
    static const bool cleanup = [] {
        return std::atexit([] {
                   for (const auto& folder : folders)
                       fs::remove_all(folder);
               }) == 0;
    }();
    (void)cleanup;
    std::string pattern = (parent / "ferrovel-bench-bulk-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        std::abort();
    folders.push_back(pattern);
    const fs::path& p = *new fs::path(fs::path(pattern) / "payload.bin");
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(content().data()), static_cast<std::streamsize>(kSize));
    return p;
}

// A file on the temporary folder's file system, as a user's file sits on a disk.
const fs::path& file() {
    static const fs::path& path = writePayload(fs::temp_directory_path());
    return path;
}

// A file in shared memory (the temporary folder when there is none).
const fs::path& sharedMemoryFile() {
    static const fs::path& path =
        writePayload(fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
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

// The bulk sender's run over a 256 MiB file already in the page cache, into a sink that completes
// each record at once and drops it, beside one SHA-256 stream over the same bytes in memory (the
// hashing the sender cannot avoid). Goal: the run at least 0.85x the plain hash's throughput.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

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

const fs::path& file() {
    static const fs::path& path = *new fs::path([] {
        const char* shm = "/dev/shm";
        std::string pattern = (fs::is_directory(shm) ? fs::path(shm) : fs::temp_directory_path()) /
                              "ferrovel-bench-bulk-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            std::abort();
        fs::path p = fs::path(pattern) / "payload.bin";
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(content().data()), static_cast<std::streamsize>(kSize));
        return p;
    }());
    static const bool cleanup = [] { return std::atexit([] { fs::remove_all(path.parent_path()); }) == 0; }();
    (void)cleanup;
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

void BM_RunIntoMemorySink(benchmark::State& state) {
    auto items = ferrovel::BulkSender::enumerate({file()});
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

}  // namespace

BENCHMARK(BM_SHA256Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunIntoMemorySink)->Unit(benchmark::kMillisecond);

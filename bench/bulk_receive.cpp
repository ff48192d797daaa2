// The bulk receiver taking one 1 GiB file in 256 KiB chunks into a folder on disk, beside a plain
// write loop with one fsync, and the same loop with SHA-256 added (what the receiver must do at
// least). Goal: the receiver at least 0.9x the throughput of the loop with SHA-256.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "FerrovelNet/Bulk/BulkReceiver.h"
#include "bench/BenchFiles.h"
#include "platform/CryptoKit/Crypto.h"

namespace fs = std::filesystem;
using ferrovel::Bytes;

namespace {

constexpr size_t kChunk = 262'144;
constexpr size_t kChunks = 4096;  // 1 GiB
constexpr uint64_t kTotal = uint64_t{kChunk} * kChunks;

const std::vector<Bytes>& chunks() {
    static const std::vector<Bytes>& all = *new std::vector<Bytes>([] {
        // 16 distinct chunks, reused: what matters is the bytes' path, not their variety.
        std::vector<Bytes> c(16, Bytes(kChunk));
        uint32_t x = 88172645u;
        for (auto& chunk : c)
            for (auto& byte : chunk) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                byte = static_cast<uint8_t>(x);
            }
        return c;
    }());
    return all;
}

const fs::path& folder() {
    // On disk, not in memory: the fsync is part of what is measured.
    static const ferrovel::bench::ScratchFolder scratch("receive", ferrovel::bench::ScratchPlace::workingFolder);
    return scratch.path();
}

Bytes digest() {
    ferrovel::platform::SHA256 hasher;
    for (size_t i = 0; i < kChunks; ++i)
        hasher.update(chunks()[i % 16]);
    auto d = hasher.finalize();
    return Bytes(d.begin(), d.end());
}

void writeLoop(benchmark::State& state, bool hash) {
    const fs::path path = folder() / "plain.bin";
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ferrovel::platform::SHA256 hasher;
        for (size_t i = 0; i < kChunks; ++i) {
            const Bytes& chunk = chunks()[i % 16];
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
                state.SkipWithError("write failed");
            if (hash)
                hasher.update(chunk);
        }
        ::fsync(fd);
        ::close(fd);
        benchmark::DoNotOptimize(hasher.finalize());
        fs::remove(path);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_WriteLoop(benchmark::State& state) {
    writeLoop(state, false);
}
void BM_WriteLoopWithSHA256(benchmark::State& state) {
    writeLoop(state, true);
}

void BM_ReceiverHandle(benchmark::State& state) {
    const Bytes end = digest();
    auto files = std::make_shared<ferrovel::platform::PosixFileCalls>();
    ferrovel::BulkReceiver receiver(
        folder() / "root", std::nullopt, true, 0, 16, [] { return uint64_t{1}; }, files);
    receiver.setAvailableCapacity([](const fs::path&) { return std::optional<uint64_t>(); });
    bool completed = false;
    receiver.setOnComplete([&](uint64_t, uint64_t, uint32_t, uint32_t, const fs::path& url,
                               const std::string&, ferrovel::BulkOrigin, uint64_t, uint32_t) {
        completed = true;
        fs::remove(url);
    });
    uint64_t id = 0;
    for (auto _ : state) {
        ++id;
        completed = false;
        receiver.handle(ferrovel::BulkStart{id, 1, 1, 0, "big.bin", "public.data", kTotal,
                                            ferrovel::BulkOrigin::drag, 0, 0});
        for (uint32_t i = 0; i < kChunks; ++i)
            receiver.handle(ferrovel::BulkChunk{id, i, chunks()[i % 16]});
        receiver.handle(ferrovel::BulkEnd{id, end});
        if (!completed)
            state.SkipWithError("the file did not complete");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

}  // namespace

BENCHMARK(BM_WriteLoop)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WriteLoopWithSHA256)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReceiverHandle)->Unit(benchmark::kMillisecond)->Iterations(3);

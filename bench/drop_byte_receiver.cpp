// A promised file of 256 MiB received through the destination byte receiver (partial file, running
// SHA-256, length and digest check, rename into place) in 1 MiB and in 64 KiB chunks, beside
// sha256sum reading the same bytes and dd bs=1M copying them, all on the same file system.
// Goal: the receiver in 1 MiB chunks within reach of the slower of the two tools.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "FerrovelApp/CrossedDrop/SystemDragDestinationByteReceiver.h"
#include "FerrovelApp/CrossedDrop/SystemDragPartialFileSink.h"
#include "bench/BenchFiles.h"
#include "platform/CryptoKit/Crypto.h"
#include "platform/Foundation/Process.h"

namespace fs = std::filesystem;
using namespace ferrovel;

namespace {

// A whole multiple of both chunk sizes: 256 chunks of 1 MiB or 4096 of 64 KiB. The 64-bit type
// also keeps the byte totals below from overflowing an int.
constexpr uint64_t kTotal = uint64_t{256} << 20;

const bench::ScratchFolder& scratch() {
    static const bench::ScratchFolder folder("drop-receiver", bench::ScratchPlace::temporary);
    return folder;
}

// Built on the first call and never deleted, so the reference stays valid until the process ends,
// even while other statics are destroyed.
const std::vector<uint8_t>& payload() {
    static const std::vector<uint8_t>& bytes = *new std::vector<uint8_t>([] {
        std::vector<uint8_t> b(kTotal);
        bench::fillPseudoRandom(std::span<uint8_t>(b));
        return b;
    }());
    return bytes;
}

// The first call hashes the whole payload, and builds it too if nothing has yet; later calls only
// return the reference.
const Bytes& payloadDigest() {
    static const Bytes& digest = *new Bytes([] {
        const auto sum = platform::SHA256::hash(payload());
        return Bytes(sum.begin(), sum.end());
    }());
    return digest;
}

// The first call writes the payload to disk. Both tool benchmarks call this ahead of their loops,
// so the write is not timed.
const fs::path& payloadFile() {
    static const fs::path& path = *new fs::path(scratch().writeFile("payload.bin", payload()));
    return path;
}

void BM_Receiver(benchmark::State& state) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    auto probe = DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    auto files = std::make_shared<platform::PosixFileCalls>();
    auto runner = std::make_shared<platform::ScriptedProcessRunner>();
    auto clock = std::make_shared<platform::SystemClock>();
    const fs::path destination = scratch().path() / "received.bin";
    // Called for its side effect: without it the first iteration would also time filling and
    // hashing 256 MiB.
    payloadDigest();
    for (auto _ : state) {
        // Sink and receiver are made anew for each transfer, so their setup is part of the
        // measured time.
        auto sink = SystemDragPartialFileSink::make(
            {probe, destination, false, nullptr, files, runner, clock, {}, {}});
        auto receiver = SystemDragDestinationByteReceiver::make(sink, nullptr);
        receiver->begin(kTotal);
        // With 64 KiB chunks the last pass starts at 268369920 and ends exactly at kTotal. The min
        // shortens the last span if a chunk size does not divide the total.
        for (uint64_t at = 0; at < kTotal; at += chunk)
            receiver->receive(
                std::span<const uint8_t>(payload().data() + at, std::min<uint64_t>(chunk, kTotal - at)));
        receiver->finish(payloadDigest());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_Receiver)->Arg(1 << 20)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum(benchmark::State& state) {
    const fs::path file = payloadFile();
    for (auto _ : state) {
        // Starting the process is timed along with the hashing.
        const auto result = platform::runProcess({"sha256sum", file.string()});
        if (!result.succeeded())
            state.SkipWithError("sha256sum failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
// The work happens in a child process, which this process's CPU time would miss, so wall time is
// used.
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DdOneMiB(benchmark::State& state) {
    const fs::path file = payloadFile();
    // One output path serves all iterations; dd truncates it before each copy.
    const fs::path copy = scratch().path() / "dd.bin";
    for (auto _ : state) {
        const auto result = platform::runProcess(
            {"dd", "if=" + file.string(), "of=" + copy.string(), "bs=1M", "status=none"});
        if (!result.succeeded())
            state.SkipWithError("dd failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_DdOneMiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

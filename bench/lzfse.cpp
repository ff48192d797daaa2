// Encode and decode throughput of our LZFSE codec on the shared test vectors, in MB/s of raw data, each
// beside memcpy of the same bytes in the same run: the share of memcpy's speed is what compares across
// machines.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/Compression/Compression.h"

using namespace ferrovel::platform;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

fs::path vectorFolder() {
    if (const char* folder = std::getenv("FERROVEL_LZFSE_VECTORS"); folder != nullptr && *folder != 0) {
        return folder;
    }
    return fs::path(FERROVEL_SOURCE_DIR) / "platform" / "tests" / "data" / "lzfse";
}

// Decimal megabytes of raw data per second (printed as "MB=.../s"), the unit figures are quoted in.
void reportThroughput(benchmark::State& state, size_t rawSize) {
    state.counters["MB"] =
        benchmark::Counter(double(state.iterations()) * double(rawSize) / 1e6, benchmark::Counter::kIsRate);
}

void copyVector(benchmark::State& state, const Bytes& raw) {
    Bytes out(raw.size());
    for (auto _ : state) {
        std::memcpy(out.data(), raw.data(), raw.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    reportThroughput(state, raw.size());
}

void encodeVector(benchmark::State& state, const Bytes& raw) {
    Bytes out(raw.size() + 64);
    size_t written = 0;
    for (auto _ : state) {
        written = compressionEncodeBuffer(out.data(), out.size(), raw.data(), raw.size(),
                                          CompressionAlgorithm::lzfse);
        benchmark::DoNotOptimize(written);
    }
    if (written == 0) {
        state.SkipWithError("encode failed");
        return;
    }
    reportThroughput(state, raw.size());
    state.counters["ratio"] = double(raw.size()) / double(written);
}

void decodeVector(benchmark::State& state, const Bytes& raw, const Bytes& compressed) {
    Bytes out(raw.size() + 1);
    size_t written = 0;
    for (auto _ : state) {
        written = compressionDecodeBuffer(out.data(), out.size(), compressed.data(), compressed.size(),
                                          CompressionAlgorithm::lzfse);
        benchmark::DoNotOptimize(written);
    }
    if (written != raw.size()) {
        state.SkipWithError("decode failed");
        return;
    }
    reportThroughput(state, raw.size());
}

// A memcpy, an encode and a decode benchmark per vector, registered before main runs.
const bool registered = [] {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(vectorFolder(), error)) {
        if (entry.path().extension() != ".lzfse") {
            continue;
        }
        fs::path rawPath = entry.path();
        rawPath.replace_extension(".raw");
        const Bytes raw = readFile(rawPath);
        const Bytes compressed = readFile(entry.path());
        if (raw.empty()) {
            continue;
        }
        const std::string name = entry.path().stem().string();
        benchmark::RegisterBenchmark(("lzfse_memcpy/" + name).c_str(),
                                     [raw](benchmark::State& state) { copyVector(state, raw); });
        benchmark::RegisterBenchmark(("lzfse_encode/" + name).c_str(),
                                     [raw](benchmark::State& state) { encodeVector(state, raw); });
        benchmark::RegisterBenchmark(
            ("lzfse_decode/" + name).c_str(),
            [raw, compressed](benchmark::State& state) { decodeVector(state, raw, compressed); });
    }
    return true;
}();

}  // namespace

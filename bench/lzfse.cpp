// Encode and decode throughput of our LZFSE codec on the shared test vectors (MB/s of raw data).
#include <benchmark/benchmark.h>

#include <cstdlib>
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
    return fs::path(FERROVEL_SHARED_DIR) / "testdata" / "lzfse";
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
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(raw.size()));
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
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(raw.size()));
}

// One encode and one decode benchmark per vector, registered before main runs.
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
        benchmark::RegisterBenchmark(("lzfse_encode/" + name).c_str(),
                                     [raw](benchmark::State& state) { encodeVector(state, raw); });
        benchmark::RegisterBenchmark(
            ("lzfse_decode/" + name).c_str(),
            [raw, compressed](benchmark::State& state) { decodeVector(state, raw, compressed); });
    }
    return true;
}();

}  // namespace

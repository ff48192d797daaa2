#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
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

struct Vector {
    std::string name;
    Bytes raw;
    Bytes compressed;
};

std::vector<Vector> loadVectors() {
    std::vector<Vector> vectors;
    for (const auto& entry : fs::directory_iterator(vectorFolder())) {
        if (entry.path().extension() != ".lzfse") {
            continue;
        }
        fs::path rawPath = entry.path();
        rawPath.replace_extension(".raw");
        vectors.push_back({entry.path().stem().string(), readFile(rawPath), readFile(entry.path())});
    }
    std::sort(vectors.begin(), vectors.end(), [](const Vector& a, const Vector& b) { return a.name < b.name; });
    return vectors;
}

// Decodes into a destination one byte larger than expected, as callers do to notice a size mismatch.
Bytes decode(const Bytes& compressed, size_t expectedSize) {
    Bytes out(expectedSize + 1);
    const size_t n =
        compressionDecodeBuffer(out.data(), out.size(), compressed.data(), compressed.size(),
                                CompressionAlgorithm::lzfse);
    out.resize(n);
    return out;
}

Bytes encode(const Bytes& raw) {
    Bytes out(raw.size() + 64);
    const size_t n =
        compressionEncodeBuffer(out.data(), out.size(), raw.data(), raw.size(), CompressionAlgorithm::lzfse);
    out.resize(n);
    return out;
}

}  // namespace

TEST(LzfseCodec, DecodesEveryVectorByteForByte) {
    const auto vectors = loadVectors();
    ASSERT_FALSE(vectors.empty()) << "no vectors in " << vectorFolder();
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(decode(v.compressed, v.raw.size()), v.raw);
    }
}

TEST(LzfseCodec, VectorsRoundTripWithinSizeBounds) {
    for (const auto& v : loadVectors()) {
        SCOPED_TRACE(v.name);
        const Bytes encoded = encode(v.raw);
        ASSERT_GT(encoded.size(), 0u);
        EXPECT_EQ(decode(encoded, v.raw.size()), v.raw);
        if (v.raw.size() > 4096) {
            EXPECT_LE(double(encoded.size()), 1.15 * double(v.compressed.size()));
        }
    }
}

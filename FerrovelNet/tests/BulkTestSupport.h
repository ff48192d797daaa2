#pragma once
// Files, digests and record helpers shared by the bulk sender and receiver tests.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "FerrovelCore/Bulk/BulkRecord.h"
#include "platform/CryptoKit/Crypto.h"
#include "platform/Foundation/Process.h"
#include "platform/tests/TestFiles.h"
#include "testsupport/ProcessResources.h"

namespace ferrovel::bulktest {

// Bytes that differ from one position to the next and from one seed to another.
inline Bytes patternBytes(size_t count, uint32_t seed = 1) {
    Bytes bytes(count);
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < count; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<uint8_t>(x);
    }
    return bytes;
}

inline void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file of size bytes written in blocks of pattern bytes (each block of 16 MiB different).
inline void writeLargeFile(const std::filesystem::path& path, uint64_t size, uint32_t seed = 7) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const uint64_t block = 16 * 1024 * 1024;
    Bytes bytes = patternBytes(block, seed);
    for (uint64_t written = 0, n = 0; written < size; written += block, ++n) {
        bytes[0] = static_cast<uint8_t>(n);
        bytes[block / 2] = static_cast<uint8_t>(n >> 8);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(std::min(block, size - written)));
    }
}

// A sparse file of the given size (no data blocks).
inline void makeSparseFile(const std::filesystem::path& path, uint64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
        throw std::runtime_error("cannot make sparse file");
    ::close(fd);
}

inline std::string hex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}
inline std::string hex(const platform::SHA256Digest& digest) {
    return hex(Bytes(digest.begin(), digest.end()));
}

// The digest sha256sum prints for the file: an oracle outside our code.
inline std::string sha256sum(const std::filesystem::path& path) {
    platform::ProcessOptions options;
    options.timeout = std::chrono::minutes(2);
    auto result = platform::runProcess({"sha256sum", "-b", path.string()}, options);
    if (!result.succeeded())
        throw std::runtime_error("sha256sum failed: " + result.standardError);
    return result.standardOutput.substr(0, 64);
}

inline std::string sha256Hex(const Bytes& bytes) {
    return hex(platform::SHA256::hash(bytes));
}

// A temporary folder on a memory file system when there is one (large test files are written and
// read much faster there), else in the usual temporary directory.
inline std::unique_ptr<platform::testing::TemporaryFolder> makeFastTemporaryFolder() {
    if (std::filesystem::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0) {
        platform::testing::ScopedEnv tmp("TMPDIR", "/dev/shm");
        return std::make_unique<platform::testing::TemporaryFolder>();
    }
    return std::make_unique<platform::testing::TemporaryFolder>();
}

using testsupport::openDescriptorCount;

}  // namespace ferrovel::bulktest

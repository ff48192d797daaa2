#pragma once
// Scratch folders and payloads of the file benchmarks: a folder made once per program and removed at
// exit, in shared memory, the temporary folder or the working folder as the benchmark needs, and
// deterministic bytes that do not compress, so every run and every baseline reads the same content.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace ferrovel::bench {

// xorshift32 from a fixed seed: the same bytes each run.
template <class Byte>
void fillPseudoRandom(std::span<Byte> bytes) {
    uint32_t x = 2463534242u;
    for (auto& byte : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<Byte>(x);
    }
}

// Where a scratch folder lives: in shared memory (/dev/shm, the temporary folder without it), on the
// temporary folder's file system, or in the working folder (on disk, where the disk is measured).
enum class ScratchPlace { sharedMemory, temporary, workingFolder };

class ScratchFolder {
public:
    ScratchFolder(const std::string& tag, ScratchPlace place) {
        namespace fs = std::filesystem;
        fs::path parent = place == ScratchPlace::workingFolder ? fs::current_path()
                          : place == ScratchPlace::sharedMemory && fs::is_directory("/dev/shm")
                              ? fs::path("/dev/shm")
                              : fs::temp_directory_path();
        std::string pattern = (parent / ("ferrovel-bench-" + tag + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writes `size` pseudo-random bytes to `name` in the folder and returns its path.
    // Writes `bytes` to `name` in the folder and returns its path.
    std::filesystem::path writeFile(const std::string& name, std::span<const uint8_t> bytes) const {
        std::ofstream(path_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path_ / name;
    }

    std::filesystem::path writePayload(const std::string& name, uint64_t size) const {
        std::vector<char> block(16 << 20);
        fillPseudoRandom(std::span<char>(block));
        std::ofstream out(path_ / name, std::ios::binary);
        for (uint64_t written = 0; written < size; written += block.size())
            out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), size - written)));
        return path_ / name;
    }

private:
    std::filesystem::path path_;
};

}  // namespace ferrovel::bench

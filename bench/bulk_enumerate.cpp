// Enumerating a 10,000-file tree of nested folders for a bulk batch, beside a plain nftw walk that
// stats every entry of the same tree without following links. Goal: at most 1.5x the nftw walk.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "FerrovelNet/Bulk/BulkSender.h"

namespace fs = std::filesystem;

namespace {

// 10 folders of 10 subfolders of 100 files: 10,000 files, 110 folders, built once per process.
const fs::path& tree() {
    // Kept for the whole process: the exit handler below still needs it.
    static const fs::path& root = *new fs::path([] {
        std::string pattern = (fs::temp_directory_path() / "ferrovel-bench-enumerate-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        fs::path top = fs::path(pattern) / "Tree";
        for (int a = 0; a < 10; ++a)
            for (int b = 0; b < 10; ++b) {
                fs::path folder = top / ("folder " + std::to_string(a)) / ("sub" + std::to_string(b));
                fs::create_directories(folder);
                for (int f = 0; f < 100; ++f)
                    std::ofstream(folder / ("file-" + std::to_string(f) + ".txt")) << "x";
            }
        return top;
    }());
    static const bool cleanup = [] { return std::atexit([] { fs::remove_all(root.parent_path()); }) == 0; }();
    (void)cleanup;
    return root;
}

size_t nftwFiles = 0;

int countEntry(const char*, const struct stat* info, int, struct FTW*) {
    if (S_ISREG(info->st_mode))
        ++nftwFiles;
    return 0;
}

void BM_Enumerate(benchmark::State& state) {
    const auto& root = tree();
    size_t count = 0;
    for (auto _ : state) {
        auto items = ferrovel::BulkSender::enumerate({root});
        count = items.size();
        benchmark::DoNotOptimize(items.data());
    }
    if (count != 10'000)
        state.SkipWithError("the tree did not enumerate to 10,000 files");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

void BM_NftwBaseline(benchmark::State& state) {
    const auto& root = tree();
    for (auto _ : state) {
        nftwFiles = 0;
        ::nftw(root.c_str(), countEntry, 32, FTW_PHYS);
        benchmark::DoNotOptimize(nftwFiles);
    }
    if (nftwFiles != 10'000)
        state.SkipWithError("nftw did not find 10,000 files");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * nftwFiles));
}

}  // namespace

BENCHMARK(BM_NftwBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Enumerate)->Unit(benchmark::kMillisecond);

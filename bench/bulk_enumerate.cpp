// Enumerating a 10,000-file tree of nested folders for a bulk batch, beside a plain nftw walk that
// stats every entry of the same tree without following links. Goal: at most 1.5x the nftw walk.
//
// The items of one enumeration take about 7 MB of heap (each url is a path object with its own list
// of components). With glibc's defaults, freeing them at the end of an iteration hands those pages
// back to the kernel and the next iteration faults them in again, which on a virtual machine costs
// more than the walk itself and is no part of it. BM_Enumerate therefore runs with an allocator that
// keeps its freed pages, as a running program's warm heap does; BM_EnumerateFreshPages, run before
// it with the defaults, shows the figure with those faults.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <malloc.h>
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

void enumerateTree(benchmark::State& state) {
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

void BM_EnumerateFreshPages(benchmark::State& state) {
    enumerateTree(state);
}

void BM_Enumerate(benchmark::State& state) {
    // Process-wide and never undone, so this case runs last.
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    ::mallopt(M_MMAP_THRESHOLD, 1 << 30);
    enumerateTree(state);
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
BENCHMARK(BM_EnumerateFreshPages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Enumerate)->Unit(benchmark::kMillisecond);

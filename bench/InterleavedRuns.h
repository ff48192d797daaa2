#pragma once
// The start of a benchmark program whose cases are compared with their baselines in the same run.
#include <benchmark/benchmark.h>

#include <vector>

namespace ferrovel::bench {

// Initializes the benchmark library with the repetitions of all cases interleaved, so a change in
// the machine's load falls on the cases and their baselines alike. The setting comes before the
// command line's flags, so one given there still overrides it.
inline void initializeInterleaved(int argc, char** argv) {
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
}

}  // namespace ferrovel::bench

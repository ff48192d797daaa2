#pragma once
// Counts every heap allocation of the benchmark program that includes this header, by replacing the
// global operator new. Include it from exactly one file of a program.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace ferrovel::bench {

inline std::atomic<uint64_t> heapAllocations{0};

// Reports the allocations since `before` per iteration as the counter "allocs/iter".
inline void reportAllocations(benchmark::State& state, uint64_t before) {
    state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(heapAllocations.load() - before) /
                                                       static_cast<double>(state.iterations()));
}

}  // namespace ferrovel::bench

// g++ takes the malloc/free pair it sees after inlining for a mismatch with new/delete; here they are
// the pair by construction.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    ferrovel::bench::heapAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

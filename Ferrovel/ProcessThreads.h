#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace ferrovel {

// The threads of this process, read from /proc/self/task.
struct ProcessThread {
    int tid = 0;
    std::string name;
};

std::vector<ProcessThread> processThreads();

// Waits, up to the timeout, until every thread but the calling one has one of the allowed names;
// returns the others still running then (none when the wait succeeded).
std::vector<ProcessThread> waitForOnlyThreads(const std::set<std::string>& allowedNames,
                                              uint64_t timeoutNanos);

}  // namespace ferrovel

#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ferrovel {

// Groups clipboard files that arrive from a peer one transfer at a time, so that files landing
// within a short window go on the pasteboard together as one copy.
struct ClipboardFileAccumulator {
    static constexpr uint64_t defaultWindowNanos = 2'000'000'000;

    std::vector<std::string> paths;
    std::optional<uint64_t> lastAddNanos;  // monotonic uptime of the last addition
    uint64_t windowNanos = defaultWindowNanos;

    // Adds a path and returns the current group, the new path last. An addition a whole window or
    // more after the previous one starts a new group; a clock that runs back never does.
    const std::vector<std::string>& add(std::string path, uint64_t nowNanos);
};

}  // namespace ferrovel

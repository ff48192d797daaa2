#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace ferrovel {

// Per-peer link accounting: how long the link has been up, how often it dropped and how often it
// was redialled. Times are readings of the session manager's clock, in nanoseconds.
struct LinkHealth {
    uint64_t establishedNanos = 0;                  // total of finished up intervals
    std::optional<uint64_t> establishedSinceNanos;  // start of the current up interval
    uint64_t drops = 0;                             // up-to-down transitions
    uint64_t redials = 0;                           // dials started for this peer
    std::optional<std::string> lastDropReason;      // reason of the latest drop

    bool operator==(const LinkHealth&) const = default;

    bool isEstablished() const { return establishedSinceNanos.has_value(); }
    // Records the link going up or down; false when it already was. A drop closes the up interval
    // (adding nothing when the clock ran backwards), counts itself and keeps its reason.
    bool note(bool established, uint64_t nowNanos, const std::string& reason);
    // Finished intervals plus the open one up to `asOfNanos`.
    uint64_t totalEstablishedNanos(uint64_t asOfNanos) const;
    // "link peer=<peer> established=yes|no up=<s>s drops=<n> redials=<n> lastDrop=<reason>|none"
    std::string trace(const std::string& peer, uint64_t asOfNanos) const;
};

}  // namespace ferrovel

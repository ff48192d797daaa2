#include <fmt/format.h>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"

namespace ferrovel {

namespace {

constexpr double wakeNoteGraceSeconds = 8;
constexpr uint64_t darkWakeThresholdNanos = 2'000'000'000ull;

}  // namespace

void ReachabilityUpkeep::noteOwnWake(double at) {
    if (ownWakeAt_ && at - *ownWakeAt_ < wakeNoteGraceSeconds)
        return;
    ownWakeAt_ = at;
    postWakeDialed_.clear();
    DebugTrace::log("connect",
                    "own wake noted — arming one recovery dial per paired Mac (grace 8s, window 120s)");
}

void ReachabilityUpkeep::detectDarkWake(double now) {
    const TickClocks current{config_.clock->uptimeNanos(), config_.clock->continuousNanos()};
    const std::optional<TickClocks> previous = lastHealthTickClocks_;
    lastHealthTickClocks_ = current;
    // A clock that went backwards says nothing about a sleep.
    if (!previous || current.uptimeNanos < previous->uptimeNanos ||
        current.continuousNanos < previous->continuousNanos)
        return;
    const uint64_t up = current.uptimeNanos - previous->uptimeNanos;
    const uint64_t slept = current.continuousNanos - previous->continuousNanos;
    if (slept <= up || slept - up <= darkWakeThresholdNanos)
        return;
    DebugTrace::log("connect", [&] {
        return fmt::format(
            "clock skew says this Mac slept ~{}s — treating it as a wake (macOS posts no didWake for a dark "
            "wake)",
            (slept - up) / 1'000'000'000ull);
    });
    noteOwnWake(now);
}

}  // namespace ferrovel

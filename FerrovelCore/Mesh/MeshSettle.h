#pragma once
#include <cstdint>
#include <optional>
#include <set>

#include "FerrovelCore/Mesh/MeshScreenSet.h"

namespace ferrovel {

// Waits until the observed screens and their sizes have stayed the same for a window before reporting a
// change, and keeps what was known before, so the layout memory compares one stable combination with the
// previous one and never an intermediate state. Times are the caller's monotonic nanoseconds. A plain
// value; its owner serialises every call.
class MeshSettle {
public:
    // 4 seconds in nanoseconds.
    static constexpr uint64_t defaultWindow = 4'000'000'000ULL;

    // One settle: the screens that just settled and what was known before (absent at the first settle).
    struct Settled {
        MeshScreenSet screens;
        std::optional<MeshScreenSet> previous;
        bool operator==(const Settled&) const = default;

        // Machines in both whose screens differ; empty at the first settle.
        std::set<MachineID> changedMachines() const;
        // True at the first settle, or when a machine of `screens` was not known before.
        bool membershipChanged() const;
    };

    explicit MeshSettle(uint64_t window = defaultWindow) : window_(window) {}

    uint64_t window() const { return window_; }

    // A new observation restarts the window; the pending one again keeps it running; the settled one
    // again drops the pending one.
    void observe(const MeshScreenSet& screens, const ScreenSizeMap& sizes, uint64_t now);
    // The pending observation once its window has passed (at exactly since + window it settles).
    std::optional<Settled> tick(uint64_t now);
    // Whether nothing is pending and exactly this observation settled last.
    bool isSettled(const MeshScreenSet& screens, const ScreenSizeMap& sizes) const;
    // When the pending observation settles; absent when nothing is pending.
    std::optional<uint64_t> deadline() const;
    // Drops the machine from what is known, so its return counts as new membership.
    void forget(const MachineID& machine);

private:
    struct Observation {
        MeshScreenSet screens;
        ScreenSizeMap sizes;
        bool operator==(const Observation&) const = default;
    };
    struct Pending {
        Observation observation;
        uint64_t since = 0;
    };

    uint64_t window_;
    std::optional<Pending> pending_;
    std::optional<Observation> settled_;
    std::optional<MeshScreenSet> known_;
};

}  // namespace ferrovel

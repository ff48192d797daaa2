#pragma once
#include <cstdint>
#include <set>
#include <variant>

#include "FerrovelCore/Geometry/MachineID.h"
#include "FerrovelCore/Geometry/Rect.h"

namespace ferrovel {

// Unordered pairs of paired Macs, each a two-element set.
using MachinePairSet = std::set<std::set<MachineID>>;

// Whether one pair of displays forms an edge the pointer can cross, and if not, why; the arrangement
// editor explains dead edges with it.
struct SeamHealth {
    SeamHealth() = delete;

    struct Verdict {
        // The displays touch, but the shared stretch of edge is shorter than required.
        struct OverlapTooSmall {
            double overlap = 0;  // the measured overlap in points
            bool operator==(const OverlapTooSmall&) const = default;
        };
        // They touch along a long enough stretch and their Macs may exchange the pointer.
        struct Crossable {
            bool operator==(const Crossable&) const = default;
        };
        // They touch along a long enough stretch, but their two Macs are not paired.
        struct NotPaired {
            bool operator==(const NotPaired&) const = default;
        };
        // They do not touch along any edge, or touch only at a point.
        struct NotAdjacent {
            bool operator==(const NotAdjacent&) const = default;
        };

        enum class Kind : uint8_t { overlapTooSmall, crossable, notPaired, notAdjacent };

        std::variant<OverlapTooSmall, Crossable, NotPaired, NotAdjacent> value;

        static Verdict overlapTooSmall(double overlap) { return Verdict{OverlapTooSmall{overlap}}; }
        static Verdict crossable() { return Verdict{Crossable{}}; }
        static Verdict notPaired() { return Verdict{NotPaired{}}; }
        static Verdict notAdjacent() { return Verdict{NotAdjacent{}}; }

        Kind kind() const { return static_cast<Kind>(value.index()); }
        bool operator==(const Verdict&) const = default;
    };

    // The verdict on displays a (of aMachine) and b (of bMachine). Facing edges count as touching when
    // less than 0.5 point apart. The overlap needed is `minOverlap`, but never more than the shorter of the
    // two edges, so a small display touching along its whole edge is long enough. Displays of one Mac
    // are always crossable; otherwise their pair must be in `pairedMachines`.
    static Verdict verdict(const Rect& a, const MachineID& aMachine, const Rect& b, const MachineID& bMachine,
                           const MachinePairSet& pairedMachines, double minOverlap);
};

}  // namespace ferrovel

#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "FerrovelCore/Geometry/Rect.h"
#include "FerrovelCore/Mesh/MeshArrangement.h"

namespace ferrovel {

// Judges seats, with the screen sizes a Mac knows, by their crossable edges: can this Mac's pointer
// leave its own screens towards a paired Mac, and which Macs can never be reached by hopping between
// Macs. Pure.
struct MeshReachability {
    MeshReachability() = delete;

    enum class Verdict : uint8_t {
        reachable,    // some own screen shares a crossable edge with a screen of a paired Mac
        stranded,     // this Mac and another have measurable screens, and no such edge exists
        undecidable,  // this Mac has no measurable screen, or no other Mac has one
    };

    // Which Macs the plane cuts off from this Mac.
    struct Connectivity {
        // The Macs with measurable screens that cannot be reached; never empty.
        struct Partitioned {
            std::set<MachineID> machines;
            bool operator==(const Partitioned&) const = default;
        };
        struct Connected {
            bool operator==(const Connected&) const = default;
        };
        struct Undecidable {
            bool operator==(const Undecidable&) const = default;
        };
        std::variant<Partitioned, Connected, Undecidable> value;

        static Connectivity partitioned(std::set<MachineID> machines) {
            return Connectivity{Partitioned{std::move(machines)}};
        }
        static Connectivity connected() { return Connectivity{Connected{}}; }
        static Connectivity undecidable() { return Connectivity{Undecidable{}}; }

        bool isPartitioned() const { return std::holds_alternative<Partitioned>(value); }
        bool isConnected() const { return std::holds_alternative<Connected>(value); }
        bool isUndecidable() const { return std::holds_alternative<Undecidable>(value); }
        // The unreachable Macs; empty unless partitioned.
        std::set<MachineID> unreachable() const;
        // "connected", "undecidable" or "partitioned[A,B]" for traces and test output.
        std::string traceLabel() const;

        bool operator==(const Connectivity&) const = default;
    };

    // A seat that takes part: the exact screen has a size, the origin is finite and the size positive.
    struct MeasuredSeat {
        MachineID machine;
        Rect rect;
    };

    // The measurable seats, in seat order.
    static std::vector<MeasuredSeat> measurable(const std::vector<MeshSeat>& seats,
                                                const ScreenSizeMap& sizes);

    // Whether the pointer can pass between the two rectangles: a vertical seam (edges strictly under 0.5
    // points apart) tested first, else a horizontal one; the shared length must be positive and at least
    // the smaller of 100 points and the shorter side along the seam.
    static bool crossableEdge(const Rect& p, const Rect& q);

    static Verdict verdict(const std::vector<MeshSeat>& seats, const ScreenSizeMap& sizes,
                           const MachineID& selfMachine, const std::set<MachineID>& pairedMachines);

    static Connectivity connectivity(const std::vector<MeshSeat>& seats, const ScreenSizeMap& sizes,
                                     const MachineID& selfMachine, const std::set<MachineID>& pairedMachines);
};

const char* meshVerdictName(MeshReachability::Verdict verdict);

}  // namespace ferrovel

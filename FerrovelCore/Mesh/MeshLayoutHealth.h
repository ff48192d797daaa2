#pragma once
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "FerrovelCore/Mesh/MeshArrangement.h"
#include "FerrovelCore/Mesh/MeshScreenSet.h"

namespace ferrovel {

// What the layout engines know of the mesh at one moment besides the seats themselves.
struct MeshLayoutContext {
    ScreenSizeMap sizes;    // every known screen, by exact identity
    ScreenFrameMap frames;  // each screen's frame in its own Mac's local coordinates
    MachineID selfMachine;
    std::set<MachineID> liveMachines;
    std::set<MachineID> pairedMachines;

    bool operator==(const MeshLayoutContext&) const = default;

    // The screen set of the keys of `sizes`.
    MeshScreenSet screens() const;
};

// Names the first thing that makes a seat list unusable as the shared plane, or nothing. Pure.
struct MeshLayoutHealth {
    MeshLayoutHealth() = delete;

    struct Problem {
        struct Unseated {
            ScreenID screen;
            bool operator==(const Unseated&) const = default;
        };
        struct Incongruent {
            MachineID machine;
            bool operator==(const Incongruent&) const = default;
        };
        struct Invalid {
            bool operator==(const Invalid&) const = default;
        };
        struct TooFewLiveMachines {
            bool operator==(const TooFewLiveMachines&) const = default;
        };
        struct Partitioned {
            bool operator==(const Partitioned&) const = default;
        };
        std::variant<Unseated, Incongruent, Invalid, TooFewLiveMachines, Partitioned> value;

        static Problem unseated(ScreenID screen) { return Problem{Unseated{std::move(screen)}}; }
        static Problem incongruent(MachineID machine) { return Problem{Incongruent{std::move(machine)}}; }
        static Problem invalid() { return Problem{Invalid{}}; }
        static Problem tooFewLiveMachines() { return Problem{TooFewLiveMachines{}}; }
        static Problem partitioned() { return Problem{Partitioned{}}; }

        // "unseated <machine 6>:<uuid 8>", "incongruent <machine 6>", "overlap",
        // "fewer than two live Macs" or "partitioned".
        std::string description() const;

        bool operator==(const Problem&) const = default;
    };

    // The tests in order (unseated, invalid, incongruent, too few live Macs, partitioned); the first that
    // fails answers.
    static std::optional<Problem> problem(const std::vector<MeshSeat>& seats,
                                          const MeshLayoutContext& context);
};

}  // namespace ferrovel

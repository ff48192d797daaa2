#pragma once
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "FerrovelCore/Mesh/MeshLayoutHealth.h"
#include "FerrovelCore/Mesh/MeshLayoutMemory.h"
#include "FerrovelCore/Mesh/MeshSettle.h"

namespace ferrovel {

// Decides, once the screens have settled into a changed combination, whether this Mac puts a remembered
// layout back into the document, and which, or why not. Only one Mac recalls for a change: the smallest
// live Mac whose screens did not change (else the smallest live one). Pure.
struct MeshLayoutRecall {
    MeshLayoutRecall() = delete;

    struct Skip {
        struct NotRecaller {
            std::optional<MachineID> recaller;
            bool operator==(const NotRecaller&) const = default;
        };
        struct Unhealthy {
            MeshLayoutHealth::Problem problem;
            bool operator==(const Unhealthy&) const = default;
        };
        struct MembershipChanged {
            bool operator==(const MembershipChanged&) const = default;
        };
        struct ScreensUnchanged {
            bool operator==(const ScreensUnchanged&) const = default;
        };
        struct NoDocument {
            bool operator==(const NoDocument&) const = default;
        };
        struct NoCandidate {
            bool operator==(const NoCandidate&) const = default;
        };
        struct AlreadyInPlace {
            bool operator==(const AlreadyInPlace&) const = default;
        };
        struct LosesReachable {
            bool operator==(const LosesReachable&) const = default;
        };
        std::variant<NotRecaller, Unhealthy, MembershipChanged, ScreensUnchanged, NoDocument, NoCandidate,
                     AlreadyInPlace, LosesReachable>
            value;

        static Skip notRecaller(std::optional<MachineID> recaller) {
            return Skip{NotRecaller{std::move(recaller)}};
        }
        static Skip unhealthy(MeshLayoutHealth::Problem problem) {
            return Skip{Unhealthy{std::move(problem)}};
        }
        static Skip membershipChanged() { return Skip{MembershipChanged{}}; }
        static Skip screensUnchanged() { return Skip{ScreensUnchanged{}}; }
        static Skip noDocument() { return Skip{NoDocument{}}; }
        static Skip noCandidate() { return Skip{NoCandidate{}}; }
        static Skip alreadyInPlace() { return Skip{AlreadyInPlace{}}; }
        static Skip losesReachable() { return Skip{LosesReachable{}}; }

        // "not recaller (<6 or none>)", "unhealthy: <problem>", "membership changed", "same screens",
        // "no document", "no candidate", "unchanged" or "loses reachable".
        std::string description() const;
        bool operator==(const Skip&) const = default;
    };

    struct Decision {
        struct Recall {
            std::vector<MeshSeat> seats;  // the full seat list to commit
            MeshScreenSet entry;          // the remembered entry it came from
            bool operator==(const Recall&) const = default;
        };
        std::variant<Recall, Skip> value;

        static Decision recall(std::vector<MeshSeat> seats, MeshScreenSet entry) {
            return Decision{Recall{std::move(seats), std::move(entry)}};
        }
        static Decision skip(Skip s) { return Decision{std::move(s)}; }
        const Recall* asRecall() const { return std::get_if<Recall>(&value); }
        const Skip* asSkip() const { return std::get_if<Skip>(&value); }
        bool operator==(const Decision&) const = default;
    };

    // The smallest live unchanged machine of the settled screens, else the smallest live one.
    static std::optional<MachineID> recaller(const MeshSettle::Settled& settled,
                                             const std::set<MachineID>& liveMachines);

    // The tests in order: membership, changed screens, recaller, document, candidates, then each
    // candidate best first (in place, healthy, keeps this Mac reachable).
    static Decision decide(const MeshSettle::Settled& settled, const MeshLayoutMemory& memory,
                           const std::optional<MeshArrangement>& current, const MeshLayoutContext& context);

    // The seats with each placed screen (in sortKey order) moved in place or appended, in canonical order.
    static std::vector<MeshSeat> applyPlacement(const std::vector<MeshSeat>& seats,
                                                const std::unordered_map<ScreenID, Point>& placement);
    // Same screens in canonical order, every coordinate strictly within 0.5 points.
    static bool equivalent(const std::vector<MeshSeat>& a, const std::vector<MeshSeat>& b);
};

}  // namespace ferrovel

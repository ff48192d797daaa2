#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelCore/Mesh/MeshLayoutHealth.h"
#include "FerrovelCore/Mesh/MeshLayoutMemory.h"
#include "FerrovelCore/Mesh/MeshLayoutRecall.h"
#include "FerrovelCore/Mesh/MeshSettle.h"

namespace ferrovel {

// One step function over the settle window, the layout memory and the recall decision: each evaluation
// takes the current document and layout context with the time, and reports a settle and its recall
// decision, a remembered layout, or the time to evaluate again. A plain value; its owner keeps it under
// a lock and persists `memory()` when an evaluation changed it. Traces go to "arrange".
class MeshLayoutMemoryEngine {
public:
    struct Snapshot {
        std::optional<MeshArrangement> current;
        MeshLayoutContext context;
    };

    struct Evaluation {
        std::optional<MeshSettle::Settled> settled;          // a combination settled in this evaluation
        std::optional<MeshLayoutRecall::Decision> decision;  // made at a settle or a retry
        std::optional<std::string> recorded;                 // the key of the layout remembered now
        std::optional<uint64_t> deadline;                    // when to evaluate again, while one is pending
        bool operator==(const Evaluation&) const = default;

        // The seats of a recall decision; absent otherwise.
        std::optional<std::vector<MeshSeat>> recall() const;
    };

    MeshLayoutMemoryEngine(MeshLayoutMemory memory, uint64_t window)
        : memory_(std::move(memory)), settle_(window) {}

    const MeshLayoutMemory& memory() const { return memory_; }

    // Observe, note a document change, then settle (decide, touch or skip and remember), wait, or, while
    // settled, remember an edit or retry a refused settle when a further Mac became live.
    Evaluation evaluate(const Snapshot& snapshot, uint64_t now);

    // Forgets the machine's layouts and its known screens, and drops any retry.
    void forget(const MachineID& machine);

private:
    struct Retry {
        MeshSettle::Settled settled;
        std::set<MachineID> live;
    };

    // The key of S when the healthy current document was recorded.
    std::optional<std::string> remember(const Snapshot& snapshot, const MeshScreenSet& screens,
                                        bool replacing);
    MeshLayoutRecall::Decision runRetry(const Snapshot& snapshot);

    MeshLayoutMemory memory_;
    MeshSettle settle_;
    std::optional<MeshStamp> lastStamp_;
    std::optional<Retry> retry_;
};

}  // namespace ferrovel

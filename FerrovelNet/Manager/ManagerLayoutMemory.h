#pragma once
// The manager's side of layout memory: which Macs are live, the evaluations of the layout memory engine
// on the layout-memory queue, its settle timer, and committing a remembered layout it recalls.
#include <cstdint>
#include <set>
#include <string>

#include "FerrovelNet/Manager/ManagerPart.h"
#include "FerrovelNet/Session/Roles/ArrangementRole.h"
#include "FerrovelNet/Session/Roles/MeshRole.h"

namespace ferrovel {

// What the other parts ask of layout memory after a change of the mesh.
class LayoutMemoryScheduling {
public:
    virtual ~LayoutMemoryScheduling() = default;
    // Unless the arrangement is read-only, one evaluation queued on the layout-memory queue.
    virtual void scheduleLayoutMemoryEvaluation() = 0;
};

class ManagerLayoutMemory : public virtual LayoutMemoryScheduling,
                            public virtual ArrangementRole,
                            public virtual MeshRole,
                            protected virtual ManagerPart {
public:
    void scheduleLayoutMemoryEvaluation() override;
    // The peers the owner reports live; a change schedules an evaluation, nothing is sent.
    void updateMeshLiveMachines(const std::set<std::string>& machineIDs);

    // On the layout-memory queue only: one step of the engine over a snapshot of the mesh; a changed
    // memory is stored, a deadline armed and a recalled layout committed.
    void evaluateLayoutMemory();
    // One evaluation at the deadline, unless that deadline is already the armed one; the delay is
    // clamped at 0 and at the largest signed 64-bit value. Earlier items are left to run.
    void armLayoutMemoryTimer(uint64_t deadline, uint64_t now);
    // Clears the armed deadline when it is still this one.
    void clearLayoutMemoryTimer(uint64_t deadline);
};

}  // namespace ferrovel

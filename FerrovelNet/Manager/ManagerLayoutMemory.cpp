/*
 * Runs the layout memory engine over snapshots of the mesh and commits the layouts it recalls.
 * Changes of the live set and expiring deadlines both lead to an evaluation on the layout-memory
 * queue, which may store the memory, arm the next deadline and commit a recalled arrangement.
 * Queued work holds the owner only weakly, so it neither keeps the manager alive nor runs after
 * the owner is gone.
 */
#include "FerrovelNet/Manager/ManagerLayoutMemory.h"

#include <limits>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Mesh/MeshLayoutMemoryStore.h"

namespace ferrovel {

namespace {

// Empty IDs and IDs with a disallowed character are left out silently, so only the remaining ones
// reach the engine.
std::set<MachineID> validMachines(const std::set<std::string>& ids) {
    std::set<MachineID> machines;
    for (const auto& id : ids)
        if (!id.empty() && !machineIDHasDisallowedCharacter(id))
            machines.insert(MachineID(id));
    return machines;
}

}  // namespace

void ManagerLayoutMemory::scheduleLayoutMemoryEvaluation() {
    if (core().arrangementReadOnly.load())
        return;
    std::weak_ptr<PeerSessionOwner> weakOwner = sessionOwner();
    core().layoutMemoryQueue->async([this, weakOwner] {
        // The locked pointer keeps the owner, and with it this object, alive until the evaluation
        // ends.
        if (auto owner = weakOwner.lock())
            evaluateLayoutMemory();
    });
}

void ManagerLayoutMemory::updateMeshLiveMachines(const std::set<std::string>& machineIDs) {
    // Comparing and replacing happen in one hold, so reporting the same set again schedules
    // nothing.
    bool changed = core().meshLiveMachines.with([&](std::set<std::string>& live) {
        if (live == machineIDs)
            return false;
        live = machineIDs;
        return true;
    });
    if (changed)
        scheduleLayoutMemoryEvaluation();
}

void ManagerLayoutMemory::evaluateLayoutMemory() {
    auto& c = core();
    // Checked again because the arrangement may have become read-only while this item waited in
    // the queue.
    if (c.arrangementReadOnly.load())
        return;
    const auto& self = c.args.selfMachineID;
    auto registry = c.meshScreens.with([](MeshScreens& screens) { return screens.registry; });
    auto live = c.meshLiveMachines.get();
    // This Mac counts as live even when the owner's report leaves it out.
    live.insert(self);
    MeshLayoutMemoryEngine::Snapshot snapshot;
    snapshot.current = c.meshArrangementCoordinator->current();
    snapshot.context.sizes = registry.screenSizes(self);
    snapshot.context.frames = registry.screenFrames(self);
    snapshot.context.selfMachine = MachineID(self);
    snapshot.context.liveMachines = validMachines(live);
    snapshot.context.pairedMachines = validMachines(pinnedMachineIDs());

    uint64_t now = c.now();
    std::optional<MeshLayoutMemory> changedMemory;
    // The engine is used only inside this hold; the changed memory is copied out so that the store
    // is called after it ends.
    auto evaluation = c.layoutMemory.with([&](std::shared_ptr<MeshLayoutMemoryEngine>& engine) {
        auto before = engine->memory();
        auto result = engine->evaluate(snapshot, now);
        if (!(engine->memory() == before))
            changedMemory = engine->memory();
        return result;
    });
    if (changedMemory && c.args.layoutMemoryStore)
        c.args.layoutMemoryStore->store(*changedMemory);
    if (evaluation.deadline)
        armLayoutMemoryTimer(*evaluation.deadline, now);
    const auto* recall = evaluation.decision ? evaluation.decision->asRecall() : nullptr;
    if (!recall)
        return;
    auto key = recall->entry.key();
    auto outcome = c.meshArrangementCoordinator->commitLocal(recall->seats);
    // The commit can be refused although the engine chose the layout, because the arrangement is
    // not locked between snapshot and commit. Nothing is retried here and no mesh effect is
    // performed.
    if (!outcome.isCommitted()) {
        DebugTrace::log("arrange", [&] {
            return "memory skip key=" + key +
                   " reason=refused — sizes moved between the snapshot and the commit";
        });
        return;
    }
    DebugTrace::log("arrange", [&] {
        auto document = c.meshArrangementCoordinator->current();
        return "memory recall key=" + key + " rev=" + std::to_string(document ? document->stamp.revision : 0);
    });
    performMeshEffect(outcome.effect());
}

void ManagerLayoutMemory::armLayoutMemoryTimer(uint64_t deadline, uint64_t now) {
    auto& c = core();
    bool armed = c.layoutMemoryTimer.with([&](std::optional<uint64_t>& slot) {
        if (slot == deadline)
            return false;
        slot = deadline;
        return true;
    });
    if (!armed)
        return;
    constexpr uint64_t longest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // A deadline already past gives 0: with deadline 100 and now 130 the plain unsigned
    // subtraction would wrap to a huge delay, while deadline 130 and now 100 give 30.
    uint64_t delay = deadline > now ? std::min(deadline - now, longest) : 0;
    std::weak_ptr<PeerSessionOwner> weakOwner = sessionOwner();
    c.layoutMemoryQueue->asyncAfter(delay, [this, weakOwner, deadline] {
        if (auto owner = weakOwner.lock()) {
            // Cleared before evaluating, so that the evaluation can arm the same deadline again.
            clearLayoutMemoryTimer(deadline);
            evaluateLayoutMemory();
        }
    });
}

// A superseded timer must not erase its successor: if 200 was armed after 100, the item for 100
// finds 200 in the slot and leaves it.
void ManagerLayoutMemory::clearLayoutMemoryTimer(uint64_t deadline) {
    core().layoutMemoryTimer.with([&](std::optional<uint64_t>& slot) {
        if (slot == deadline)
            slot.reset();
    });
}

}  // namespace ferrovel

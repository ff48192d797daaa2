#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "FerrovelApp/CrossedDrop/DragRepresentationKey.h"
#include "FerrovelApp/CrossedDrop/DragStagedFileStore.h"
#include "FerrovelApp/CrossedDrop/DropAdmissionController.h"
#include "FerrovelApp/CrossedDrop/DropMaterialization.h"
#include "FerrovelApp/CrossedDrop/IncomingDropPublishing.h"
#include "FerrovelApp/CrossedDropProgress/CrossedDropProgressReporting.h"
#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "platform/Dispatch/ContinuousDelay.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/FileCalls.h"

namespace ferrovel {

// The staged files of one crossed drag shown here as a ghost drag. When the destination needs a real
// file for one of the drag's file representations, the coordinator admits it, reserves its staging
// file, names its drive node uniquely within the drag, publishes it in the incoming-drop area and keeps
// the materialization under the representation's key. It gives the progress rows of those items,
// retires the drag's drive nodes once every item has left staging, and ends the items when the drag
// is cancelled, when the ghost left without a drop, or when the gesture ended with a drop here (items
// nobody claimed then get a grace time before they are settled).
//
// Any thread may call anything. The state has one lock, held only to read or change it; admission,
// staging, reservation, publishing and the items' own operations run outside it. Observer notices run
// on the main queue and hold the observer weakly.
class DropMaterializationCoordinator final
    : public CrossedDropProgressReporting,
      public std::enable_shared_from_this<DropMaterializationCoordinator> {
public:
    // No byte for this long fails an item.
    static constexpr uint64_t stallNanos = 30'000'000'000ull;
    // After a drop here, an item nobody claimed is settled once this much time (sleep included) passed.
    static constexpr uint64_t unclaimedGraceNanos = 600'000'000'000ull;
    // How often a grace wait rereads the clock that counts sleep.
    static constexpr uint64_t graceSliceNanos = 5'000'000'000ull;

    struct Parts {
        DragSessionID sessionID;
        std::shared_ptr<DragHostAccessProbe> hostAccess;
        std::shared_ptr<DragStagedFileStore> staged;
        std::shared_ptr<DropAdmissionController> admission;
        std::shared_ptr<IncomingDropPublishing> drive;         // none: items get no drive node
        std::weak_ptr<CrossedDropActivityObserving> observer;  // may be empty
        std::shared_ptr<platform::FileCalls> files;
    };

    // Takes from the queue factory the main queue (observer notices), a queue for the watermarks' wait
    // limits, a utility queue for the grace waits, and the clock.
    static std::shared_ptr<DropMaterializationCoordinator> make(Parts parts,
                                                                platform::DispatchQueueFactory& queues);
    // Cancels the grace waits still pending: each holds its item (and so the item's stall watch) and is
    // kept alive by its own timer, so nothing else would end them.
    ~DropMaterializationCoordinator();
    DropMaterializationCoordinator(const DropMaterializationCoordinator&) = delete;
    DropMaterializationCoordinator& operator=(const DropMaterializationCoordinator&) = delete;

    const DragSessionID& sessionID() const { return sessionID_; }
    // The session as the incoming-drop area names the drag's folder.
    const std::string& sessionHex() const { return sessionHex_; }

    // The live item under the key, if any (also after a cancel, which empties the list).
    std::shared_ptr<DropMaterialization> materialization(const DragRepresentationKey& key) const;
    // The key's item, staged and published now if it is not yet; none keeps the plain file promise for
    // the representation: the drag was cancelled, admission refused it, or no staging file could be
    // reserved (the ticket is then given back). suggestedName is already a safe file name.
    std::shared_ptr<DropMaterialization> materialize(const DragRepresentationKey& key,
                                                     std::string_view suggestedName, uint64_t declaredBytes,
                                                     bool isDirectory);

    // One row per live item ("<session hex>/<name>"), sorted by id.
    std::vector<CrossedDropProgress> progressSnapshot() override;
    // The user cancelled the crossed drop, or a new drag replaced it: every item fails. The drive nodes
    // stay while an item that completed has not departed (a destination may still hold its path).
    void cancel() override;
    // The ghost left this Mac and nothing here accepted the drop: every item is abandoned, the drive
    // nodes retired and the pending grace waits cancelled.
    void abandonAll();
    // The gesture ended with a drop on this Mac: items nobody claimed get the grace time.
    void noteGestureEnded();

    // A node name not among `names` (the base, then "base 2" ... "base 1000", the number before the
    // extension), recorded there; the base itself, unrecorded, when all are taken. The coordinator runs
    // it under its lock with the names handed out in the drag.
    static std::string uniqueDriveName(std::set<std::string>& names, const std::string& base);

    // Grace waits started and not cancelled (tests).
    size_t pendingGraceCount() const;

    // Use make.
    DropMaterializationCoordinator(Parts parts, platform::DispatchQueueFactory& queues);

private:
    struct State {
        std::unordered_map<DragRepresentationKey, std::shared_ptr<DropMaterialization>> byKey;
        std::set<std::string> names;                         // node names handed out; never shrinks
        std::unordered_set<DragRepresentationKey> departed;  // never shrinks
        bool cancelled = false;                              // never cleared
        std::vector<std::shared_ptr<platform::ContinuousDelay>> graceTasks;
    };

    void materializationDeparted(const DragRepresentationKey& key);
    void noticeActivityChanged() const;
    void noticeEnded(std::vector<std::string> names, bool ghostLeft) const;
    std::vector<std::shared_ptr<DropMaterialization>> items() const;

    const DragSessionID sessionID_;
    const std::string sessionHex_;
    const std::shared_ptr<DragHostAccessProbe> hostAccess_;
    const std::shared_ptr<DragStagedFileStore> staged_;
    const std::shared_ptr<DropAdmissionController> admission_;
    const std::shared_ptr<IncomingDropPublishing> drive_;
    const std::weak_ptr<CrossedDropActivityObserving> observer_;
    const std::shared_ptr<platform::FileCalls> files_;
    const std::shared_ptr<platform::DispatchQueue> main_;
    const std::shared_ptr<platform::DispatchQueue> watermarkTimers_;
    const std::shared_ptr<platform::DispatchQueue> grace_;
    const std::shared_ptr<platform::Clock> clock_;

    mutable std::mutex mutex_;
    State state_;
};

}  // namespace ferrovel

/*
 * Keeps the drops of one drag by key and decides when their Drive nodes go. materialize() takes an
 * admission ticket, reserves the staged file, publishes a node and then enters the item in byKey.
 * The drag ends through noteGestureEnded(), cancel() or abandonAll(), the last two closing the
 * coordinator for good through state_.cancelled. mutex_ guards state_ and is let go before an item
 * is failed, abandoned or told of the drag's end, because a departure calls back into
 * materializationDeparted(), which locks it again. The observer is told on the main queue.
 */
#include "FerrovelApp/CrossedDrop/DropMaterializationCoordinator.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelDrive/Volume/IncomingDropDriveStore.h"

namespace ferrovel {

namespace {

constexpr const char* traceCategory = "drag-proxy";

void trace(const std::string& text) {
    DebugTrace::log(traceCategory, text);
}

std::string drops(size_t count) {
    return count == 1 ? "drop" : "drops";
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty())
            out += ", ";
        out += name;
    }
    return out;
}

std::vector<std::string> namesOf(const std::vector<std::shared_ptr<DropMaterialization>>& items) {
    std::vector<std::string> names;
    names.reserve(items.size());
    for (const auto& item : items)
        names.push_back(item->name());
    return names;
}

// The items of the map, in the order of their node names, so traces and reports read the same every run.
std::vector<std::shared_ptr<DropMaterialization>> inNameOrder(
    const std::unordered_map<DragRepresentationKey, std::shared_ptr<DropMaterialization>>& byKey) {
    std::vector<std::shared_ptr<DropMaterialization>> items;
    items.reserve(byKey.size());
    for (const auto& [key, item] : byKey)
        items.push_back(item);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a->name() < b->name(); });
    return items;
}

}  // namespace

std::shared_ptr<DropMaterializationCoordinator> DropMaterializationCoordinator::make(
    Parts parts, platform::DispatchQueueFactory& queues) {
    return std::make_shared<DropMaterializationCoordinator>(std::move(parts), queues);
}

DropMaterializationCoordinator::DropMaterializationCoordinator(Parts parts,
                                                               platform::DispatchQueueFactory& queues)
    : sessionID_(parts.sessionID),
      sessionHex_(dragSessionHex(parts.sessionID)),
      hostAccess_(std::move(parts.hostAccess)),
      staged_(std::move(parts.staged)),
      admission_(std::move(parts.admission)),
      drive_(std::move(parts.drive)),
      observer_(std::move(parts.observer)),
      files_(std::move(parts.files)),
      main_(queues.mainQueue()),
      watermarkTimers_(queues.makeQueue("app.ferrovel.drop-watermark")),
      grace_(queues.makeQueue("app.ferrovel.drop-unclaimed-grace")),
      clock_(queues.clock()) {}

// The delays hold their items, not the coordinator, so one left running would still settle its
// item after the coordinator is gone. They are taken under the lock and cancelled outside it.
DropMaterializationCoordinator::~DropMaterializationCoordinator() {
    std::vector<std::shared_ptr<platform::ContinuousDelay>> graceTasks;
    {
        std::lock_guard lock(mutex_);
        graceTasks = std::exchange(state_.graceTasks, {});
    }
    for (const auto& task : graceTasks)
        task->cancel();
}

// Null for an unknown key and, once cancel() or abandonAll() has emptied the map, for every key; a
// departed item is still found.
std::shared_ptr<DropMaterialization> DropMaterializationCoordinator::materialization(
    const DragRepresentationKey& key) const {
    std::lock_guard lock(mutex_);
    const auto found = state_.byKey.find(key);
    return found == state_.byKey.end() ? nullptr : found->second;
}

// A known key gets its existing item back without a new ticket. Null means that the drag was
// closed, admission refused, or no staged file could be had. A missing Drive path is no such
// failure: the item is made without an advertised URL.
std::shared_ptr<DropMaterialization> DropMaterializationCoordinator::materialize(
    const DragRepresentationKey& key, std::string_view suggestedName, uint64_t declaredBytes,
    bool isDirectory) {
    {
        // This first look only saves work: the lock is dropped for the file and Drive steps below,
        // so both questions are asked again before the item is entered.
        std::lock_guard lock(mutex_);
        if (state_.cancelled)
            return nullptr;
        if (const auto found = state_.byKey.find(key); found != state_.byKey.end())
            return found->second;
    }
    const std::string suggested(suggestedName);

    DropAdmissionController::Ticket ticket;
    try {
        ticket = admission_->admit(declaredBytes, isDirectory);
    } catch (const DropAdmissionRefusal& refusal) {
        trace("drop " + suggested + " not materialized (" + DropAdmissionRefusal::caseName(refusal.kind()) +
              ") — keeping the promise-only path");
        return nullptr;
    }
    // From here on the ticket is held and no item exists yet to give it back, so each early return
    // has to release it.
    const auto notReserved = [&](const std::exception& error) {
        trace("drop " + suggested + " could not be reserved (" + error.what() +
              ") — keeping the promise-only path");
        admission_->release(ticket);
    };

    std::optional<std::filesystem::path> url;
    try {
        url = staged_->stagedFileURL(key, suggested);
    } catch (const std::exception& error) {
        notReserved(error);
        return nullptr;
    }
    if (!url) {
        admission_->release(ticket);
        return nullptr;
    }
    DropNameReservation reservation;
    try {
        reservation =
            DropNameReservation::reserve(url->filename().string(), url->parent_path(), *hostAccess_, *files_);
    } catch (const std::exception& error) {
        notReserved(error);
        return nullptr;
    }

    std::string name;
    {
        std::lock_guard lock(mutex_);
        // The name starts from the file really reserved, not the suggested one. Looking it up and
        // recording it under one lock keeps two threads from both finding the same spelling free.
        name = uniqueDriveName(state_.names, reservation.url.filename().string());
    }
    auto watermark = DropWatermark::make(declaredBytes, watermarkTimers_);

    std::optional<std::filesystem::path> advertised;
    if (drive_)
        advertised = drive_->publishDrop(sessionHex_, name, reservation.url, watermark);
    if (!advertised)
        trace("drop " + name +
              " has no Drive path to advertise — the ghost falls back to the promise-only pasteboard");

    DropMaterialization::Parts parts;
    parts.key = key;
    parts.stagedFile = reservation;
    parts.advertisedURL = advertised;
    parts.watermark = watermark;
    parts.ticket = ticket;
    parts.driveSession = sessionHex_;
    parts.name = name;
    parts.drive = drive_;
    parts.admission = admission_;
    parts.hostAccess = hostAccess_;
    parts.staged = staged_;
    parts.files = files_;
    // Weak, because the coordinator's map owns the item, and a shared pointer here would close a
    // cycle that keeps both alive.
    parts.onDeparted = [weak = weak_from_this()](const DragRepresentationKey& departed) {
        if (const auto self = weak.lock())
            self->materializationDeparted(departed);
    };
    auto item = DropMaterialization::make(std::move(parts));
    if (drive_)
        drive_->armRemoval(item, sessionHex_, name);

    // A cancel or a second materialize of the key may have run meanwhile: this item then never became
    // one of the drag's, and goes again at once.
    std::shared_ptr<DropMaterialization> earlier;
    bool cancelled = false;
    {
        std::lock_guard lock(mutex_);
        cancelled = state_.cancelled;
        if (!cancelled) {
            const auto [at, inserted] = state_.byKey.emplace(key, item);
            if (!inserted)
                earlier = at->second;
        }
    }
    if (cancelled || earlier) {
        // fail() removes this item's own file and gives its ticket back; abandon() would also
        // release the staging key, which the earlier item shares. After a cancel, earlier is null
        // and so is the result.
        item->fail();
        if (drive_)
            drive_->retire(sessionHex_, name);
        return earlier;
    }

    item->armStallWatchdog(stallNanos);
    noticeActivityChanged();
    return item;
}

std::string DropMaterializationCoordinator::uniqueDriveName(std::set<std::string>& names,
                                                            const std::string& base) {
    for (int attempt = 1; attempt <= IncomingDropName::maximumAttempts; ++attempt) {
        std::string candidate = IncomingDropName::spelling(base, attempt);
        // insert() tests and takes the spelling in one step: if attempt 1 is in the set already,
        // nothing is inserted and attempt 2 is tried. The caller must hold the lock guarding the
        // set.
        if (names.insert(candidate).second)
            return candidate;
    }
    return base;
}

std::vector<std::shared_ptr<DropMaterialization>> DropMaterializationCoordinator::items() const {
    std::lock_guard lock(mutex_);
    return inNameOrder(state_.byKey);
}

std::vector<CrossedDropProgress> DropMaterializationCoordinator::progressSnapshot() {
    std::vector<CrossedDropProgress> rows;
    for (const auto& item : items()) {
        const DropWatermarkSnapshot snapshot = item->watermark()->snapshot();
        // The id joins session and node name, so "1f" and "a.txt" give "1f/a.txt". The figures of
        // a row come from one snapshot and belong to the same moment.
        rows.push_back({sessionHex_ + "/" + item->name(), item->name(), snapshot.durable, snapshot.total,
                        snapshot.state});
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return rows;
}

void DropMaterializationCoordinator::cancel() {
    // Done before the drag is closed, so an item complete and read in full can still depart in the
    // normal way and be counted by materializationDeparted().
    for (const auto& item : items())
        item->dragDidEnd();
    std::vector<std::shared_ptr<DropMaterialization>> taken;
    {
        std::lock_guard lock(mutex_);
        // Closing and emptying are one step: a materialize() under way has either entered its
        // item, which is taken here, or sees cancelled and drops it.
        state_.cancelled = true;
        taken = inNameOrder(state_.byKey);
        state_.byKey.clear();
    }
    const std::vector<std::string> names = namesOf(taken);
    if (!taken.empty()) {
        // Nodes are kept or retired for the whole session. With two drops streaming and one
        // complete but not departed, fail() ends the two, does nothing to the settled one, and all
        // three nodes stay. Grace delays are left running and can still retire a single unclaimed
        // node.
        const bool keepsNodes = std::any_of(taken.begin(), taken.end(), [](const auto& item) {
            return item->watermark()->snapshot().state == DropTransferState::complete && !item->isDeparted();
        });
        for (const auto& item : taken)
            item->fail();
        trace("drag " + sessionHex_ + " was cancelled with " + std::to_string(taken.size()) + " " +
              drops(taken.size()) + " — failed " + joined(names) + " and " +
              (keepsNodes ? "kept its Drive nodes: something here completed and may still be holding a URL"
                          : "retired its Drive nodes"));
        if (keepsNodes) {
            noticeEnded(names, false);
            return;
        }
    }
    if (drive_)
        drive_->retire(sessionHex_);
    noticeEnded(names, false);
}

void DropMaterializationCoordinator::abandonAll() {
    std::vector<std::shared_ptr<DropMaterialization>> taken;
    std::vector<std::shared_ptr<platform::ContinuousDelay>> graceTasks;
    {
        std::lock_guard lock(mutex_);
        state_.cancelled = true;
        taken = inNameOrder(state_.byKey);
        state_.byKey.clear();
        graceTasks = std::exchange(state_.graceTasks, {});
    }
    for (const auto& task : graceTasks)
        task->cancel();
    // Unlike fail() in cancel(), this takes completed files back too, so the whole session's nodes
    // are retired afterwards without exception.
    for (const auto& item : taken)
        item->abandon();
    if (drive_)
        drive_->retire(sessionHex_);
    const std::vector<std::string> names = namesOf(taken);
    if (!taken.empty())
        trace("the ghost left this Mac and nothing here accepted it — abandoned " +
              std::to_string(taken.size()) + " " + drops(taken.size()) + " of " + sessionHex_ + " (" +
              joined(names) + "), released their staged files and retired every one of their Drive nodes");
    noticeEnded(names, true);
}

void DropMaterializationCoordinator::noteGestureEnded() {
    const auto all = items();
    // Acceptance has to be set before the drag's end is reported: dragDidEnd() runs the
    // read-through check, which would otherwise release the staged copy of an item complete and
    // read in full.
    for (const auto& item : all)
        item->setLocallyAccepted(true);
    for (const auto& item : all)
        item->dragDidEnd();
    std::vector<std::shared_ptr<DropMaterialization>> candidates;
    for (const auto& item : all)
        if (!item->isDeparted() && !item->readThrough().wasReadInFull)
            candidates.push_back(item);
    if (candidates.empty())
        return;
    const std::string pronoun = candidates.size() == 1 ? "it" : "them";
    trace(std::to_string(candidates.size()) + " of " + std::to_string(all.size()) + " " + drops(all.size()) +
          " of " + sessionHex_ + " ended the gesture with nothing having claimed " + pronoun + " — holding " +
          joined(namesOf(candidates)) + " for " + crossedDropDurationText(unclaimedGraceNanos) +
          " in case a destination that took only the path text comes back for " + pronoun);
    std::vector<std::shared_ptr<platform::ContinuousDelay>> started;
    // The delay holds the item itself, so it can be settled after the map has let it go.
    // settleUnclaimed() looks at the state afresh, as the item may have been moved or read
    // meanwhile.
    for (const auto& candidate : candidates)
        started.push_back(platform::ContinuousDelay::start(grace_, clock_, unclaimedGraceNanos,
                                                           graceSliceNanos,
                                                           [candidate] { candidate->settleUnclaimed(); }));
    std::lock_guard lock(mutex_);
    state_.graceTasks.insert(state_.graceTasks.end(), started.begin(), started.end());
}

size_t DropMaterializationCoordinator::pendingGraceCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(state_.graceTasks.begin(), state_.graceTasks.end(),
                                             [](const auto& task) { return !task->isCancelled(); }));
}

void DropMaterializationCoordinator::materializationDeparted(const DragRepresentationKey& key) {
    bool fullyDeparted = false;
    {
        std::lock_guard lock(mutex_);
        if (state_.cancelled)
            return;
        // Departed items stay in byKey and are ticked off in a set, so a key reported twice counts
        // once. Of three drops, the first two departures return early and the third retires the
        // nodes. The empty map is ruled out because all_of() is true for no items.
        state_.departed.insert(key);
        fullyDeparted = !state_.byKey.empty() &&
                        std::all_of(state_.byKey.begin(), state_.byKey.end(),
                                    [&](const auto& entry) { return state_.departed.contains(entry.first); });
    }
    if (!fullyDeparted)
        return;
    trace("every drop of " + sessionHex_ +
          " has been moved out of staging — retiring its Drive nodes so none of them outlives its file");
    if (drive_)
        drive_->retire(sessionHex_);
    noticeActivityChanged();
}

void DropMaterializationCoordinator::noticeActivityChanged() const {
    if (observer_.expired())
        return;
    // The observer is locked again on the main queue, since it may go in between. The block
    // captures it and not this, so it may outlive the coordinator.
    main_->async([observer = observer_] {
        if (const auto live = observer.lock())
            live->activityChanged();
    });
}

void DropMaterializationCoordinator::noticeEnded(std::vector<std::string> names, bool ghostLeft) const {
    if (observer_.expired())
        return;
    main_->async([observer = observer_, names = std::move(names), ghostLeft]() mutable {
        if (const auto live = observer.lock())
            live->gestureEnded(ghostLeft, std::move(names));
    });
}

}  // namespace ferrovel

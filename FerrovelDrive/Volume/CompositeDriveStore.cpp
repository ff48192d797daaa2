/*
 * Joins two stores into one tree whose root belongs to neither: it lists the incoming store as one
 * directory, followed by the entries of the coordinated store's root. Node identifiers and handles
 * given out here are its own numbers, translated through tables in state_ to a tree and that
 * tree's identifier before a call is forwarded. Root attributes and root cursors are made up here,
 * while other directories pass the inner store's cursors through. Changes go to the coordinated
 * tree only, except removal, which the incoming tree also receives. One mutex guards state_ and is
 * released before either inner store is called, so slow storage does not block the tables.
 */
#include "FerrovelDrive/Volume/CompositeDriveStore.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelDrive/Support/SyntheticNodeID.h"

namespace ferrovel {

namespace {

using Kind = DriveStoreError::Kind;
using Tree = CompositeDriveStore::Branch::Tree;

[[noreturn]] void fail(Kind kind) {
    throw DriveStoreError(kind);
}

// Multiplying by this between additions makes the order of the fields count, so exchanging two
// values changes the result. Overflow wraps, which is harmless because fingerprints are only
// compared for equality.
constexpr uint64_t fnvPrime = 1'099'511'628'211ull;

// Seconds since the reference instant as whole nanoseconds, saturating; 0 for anything not above 0.
uint64_t nanosecondsOf(double seconds) {
    const double product = seconds * 1e9;
    // Infinity and NaN end here and give 0, before the upper limit is looked at. An ordinary 1.5
    // seconds gives 1,500,000,000.
    if (!std::isfinite(product) || product <= 0)
        return 0;
    // The constant is 2^64, the first value that does not fit. Converting a double that large to
    // uint64_t would be undefined behaviour, so it is caught before the cast.
    if (product >= 18446744073709551616.0)
        return UINT64_MAX;
    return static_cast<uint64_t>(product);
}

uint64_t fingerprintOf(const DriveNodeAttributes& attributes) {
    uint64_t value = nanosecondsOf(attributes.modificationDate);
    value = value * fnvPrime + attributes.size;
    value = value * fnvPrime + nanosecondsOf(attributes.creationDate);
    value = value * fnvPrime + attributes.linkCount;
    return value;
}

}  // namespace

size_t CompositeDriveStore::BranchHash::operator()(const Branch& branch) const noexcept {
    // Multiplying by 3 leaves room between neighbouring identifiers for the three trees. A
    // collision costs only time, as the map still compares whole keys.
    return std::hash<uint64_t>{}(branch.inner.rawValue * 3 + static_cast<uint64_t>(branch.tree));
}

std::shared_ptr<CompositeDriveStore> CompositeDriveStore::make(
    std::shared_ptr<DriveStore> coordinated, std::shared_ptr<IncomingDropDriveStore> incoming) {
    // Each instance draws its own random root, so numbers a reader kept from an earlier instance
    // are unlikely to name a node in this one. The root stays below 2^62, which leaves ample room
    // for the numbers counted up from it.
    return std::shared_ptr<CompositeDriveStore>(
        new CompositeDriveStore(randomSyntheticRootID(), std::move(coordinated), std::move(incoming)));
}

CompositeDriveStore::CompositeDriveStore(uint64_t nodeIDBase, std::shared_ptr<DriveStore> coordinated,
                                         std::shared_ptr<IncomingDropDriveStore> incoming)
    : coordinated_(std::move(coordinated)), incoming_(std::move(incoming)), root_{nodeIDBase} {
    state_.nodeIDBase = nodeIDBase;
    // A default Branch stands for the joined root. It is entered in both tables by hand, as
    // nodeIDOf would give it a counted number instead of the base itself.
    state_.branches.emplace(nodeIDBase, Branch{});
    state_.nodeIDsByBranch.emplace(Branch{}, nodeIDBase);
}

// MARK: mapping

CompositeDriveStore::Branch CompositeDriveStore::branchOf(DriveNodeID node) const {
    // Returns a copy, so the caller can go on to a slow inner store without the lock. Numbers that
    // were never handed out fail as notFound.
    std::lock_guard lock(mutex_);
    const auto found = state_.branches.find(node.rawValue);
    if (found == state_.branches.end())
        fail(Kind::notFound);
    return found->second;
}

DriveNodeID CompositeDriveStore::nodeIDOf(const Branch& branch) {
    // Search and insertion share one lock, so two threads listing the same node cannot give it two
    // numbers.
    std::lock_guard lock(mutex_);
    const auto found = state_.nodeIDsByBranch.find(branch);
    if (found != state_.nodeIDsByBranch.end())
        return DriveNodeID{found->second};
    // With a base of 1000 and the counter at 5, the new node becomes 1005 and the counter 6. Pairs
    // are never taken out again, so an inner node keeps its number for the life of the store, and
    // both tables must be filled together.
    const uint64_t id = state_.nodeIDBase + state_.nextSyntheticID;  // unsigned: wraps
    ++state_.nextSyntheticID;
    state_.branches.emplace(id, branch);
    state_.nodeIDsByBranch.emplace(branch, id);
    return DriveNodeID{id};
}

DriveDirectoryEntry CompositeDriveStore::mapped(Tree tree, DriveDirectoryEntry entry) {
    entry.id = nodeIDOf(Branch{tree, entry.id});
    return entry;
}

DriveDirectoryEntry CompositeDriveStore::incomingEntry(std::string_view name) {
    const DriveNodeID inner = incoming_->root();
    // A failure here reaches the caller, unlike in rootAttributes, so listing or looking up this
    // directory fails when its store cannot describe its root.
    DriveNodeAttributes attributes = incoming_->attributes(inner);
    return DriveDirectoryEntry{nodeIDOf(Branch{Tree::incoming, inner}), std::string(name), attributes};
}

CompositeDriveStore::HandleBinding CompositeDriveStore::bindingOf(DriveHandleID handle) const {
    std::lock_guard lock(mutex_);
    const auto found = state_.handles.find(handle.rawValue);
    if (found == state_.handles.end())
        fail(Kind::staleHandle);
    return found->second;
}

DriveStore& CompositeDriveStore::storeOf(Tree tree) const {
    // Anything but the incoming tree goes to the coordinated store, the joined root included, so
    // callers have to deal with the root before they come here.
    if (tree == Tree::incoming)
        return *incoming_;
    return *coordinated_;
}

// MARK: the root

DriveNodeAttributes CompositeDriveStore::rootAttributes() {
    // The root is as new as the newer of the two trees' roots, and each change of either dates it at
    // least a microsecond later than before, so the kernel's client revalidates it; a tree whose root
    // cannot be read counts as a change of its own.
    uint64_t coordinatedTerm = 0;
    uint64_t incomingTerm = 0;
    double latest = 0;
    double earliestCreation = 0;
    // Gathers the newest modification and the oldest creation date while building the fingerprint.
    // A creation date of 0 or less counts as unknown, otherwise it would win every minimum.
    const auto take = [&](const DriveNodeAttributes& attributes) {
        latest = std::max(latest, attributes.modificationDate);
        if (attributes.creationDate > 0)
            earliestCreation = earliestCreation > 0 ? std::min(earliestCreation, attributes.creationDate)
                                                    : attributes.creationDate;
        return fingerprintOf(attributes);
    };
    // Each tree is read in a try block of its own, so a failing one leaves its term at 0 without
    // hiding the dates of the other.
    try {
        coordinatedTerm = take(coordinated_->attributes(coordinated_->root()));
    } catch (const std::exception&) {
    }
    try {
        incomingTerm = take(incoming_->attributes(incoming_->root()));
    } catch (const std::exception&) {
    }
    const uint64_t candidate = coordinatedTerm * fnvPrime + incomingTerm;
    double date = 0;
    double created = 0;
    {
        std::lock_guard lock(mutex_);
        if (state_.rootFingerprint != candidate) {
            state_.rootFingerprint = candidate;
            // With the root at 100.0, a change whose newest date is 250.0 moves it to 250.0, while
            // one dated 100.0 or 90.0 moves it to 100.000001. The date therefore never goes back,
            // even if an inner clock does. An unchanged fingerprint leaves it alone.
            state_.rootDate = std::max(latest, state_.rootDate + 0.000'001);
        }
        // The remembered creation date can only move earlier, so a tree that is unreadable for a
        // while does not make the root look younger.
        if (earliestCreation > 0 && (state_.rootCreationDate == 0 || earliestCreation < state_.rootCreationDate))
            state_.rootCreationDate = earliestCreation;
        date = state_.rootDate;
        // Keeps the reported creation from lying after the modification date, which could happen
        // when a tree's creation date is the later of its two.
        created = std::min(state_.rootCreationDate, date);
    }
    return DriveNodeAttributes{DriveNodeKind::directory, 0, created, date, 0, 1};
}

// A cursor stays resumable after a page was read from it, until the table evicts it: readers (the NFS
// server among them) may resume from one position more than once, and the position never changes.
DriveDirectoryPage CompositeDriveStore::enumerateRoot(std::optional<DriveDirectoryCursor> after,
                                                      int64_t limit) {
    // A default position means the start: the incoming directory not yet listed and no inner
    // cursor.
    RootCursor position;
    if (after) {
        std::lock_guard lock(mutex_);
        const RootCursor* found = state_.rootCursors.lookup(after->rawValue);
        if (!found)
            fail(Kind::staleCursor);
        state_.rootCursors.touch(after->rawValue);
        // Copied while the lock is held, because the pointer refers into the table and another
        // thread's insertion could evict the entry.
        position = *found;
    }
    DriveDirectoryPage page;
    // The incoming directory takes the first slot. With a limit of 10, the coordinated store is
    // then asked for at most 9 entries.
    if (!position.incomingEmitted && limit > 0) {
        page.entries.push_back(incomingEntry(incomingDirectoryName));
        position.incomingEmitted = true;
    }
    // With a limit of 1 the first page is already full, so the inner store is not asked. The
    // cursor then records only that the incoming directory was listed, and the next page starts
    // the coordinated root from its beginning.
    if (static_cast<int64_t>(page.entries.size()) < limit) {
        const DriveDirectoryPage inner = coordinated_->enumerate(
            coordinated_->root(), position.innerCursor, limit - static_cast<int64_t>(page.entries.size()));
        for (const auto& entry : inner.entries) {
            if (entry.name == incomingDirectoryName) {
                DebugTrace::log("drive", [&] {
                    return "composite root shadowed a coordinated entry named " + entry.name +
                           " \u2014 the drop tree owns that name";
                });
                // A skipped entry is not made up for, so a page may hold fewer entries than the
                // limit, or none, and still have more to follow. Readers must go by nextCursor and
                // not by the page size.
                continue;
            }
            page.entries.push_back(mapped(Tree::coordinated, entry));
        }
        if (!inner.nextCursor)
            return page;
        position.innerCursor = inner.nextCursor;
    }
    std::lock_guard lock(mutex_);
    page.nextCursor = DriveDirectoryCursor{state_.rootCursors.insert(position)};
    return page;
}

// MARK: DriveStore

DriveCapacity CompositeDriveStore::capacity() {
    // Only the coordinated store's figures are reported; the incoming store adds nothing to them.
    return coordinated_->capacity();
}

DriveNodeAttributes CompositeDriveStore::attributes(DriveNodeID node) {
    const Branch branch = branchOf(node);
    if (branch.tree == Tree::syntheticRoot)
        return rootAttributes();
    return storeOf(branch.tree).attributes(branch.inner);
}

DriveNodeAttributes CompositeDriveStore::setAttributes(const DriveAttributeUpdate& update, DriveNodeID node) {
    const Branch branch = branchOf(node);
    if (branch.tree != Tree::coordinated)
        fail(Kind::readOnly);
    return coordinated_->setAttributes(update, branch.inner);
}

DriveDirectoryEntry CompositeDriveStore::lookup(std::string_view name, DriveNodeID directory) {
    const Branch branch = branchOf(directory);
    if (branch.tree == Tree::syntheticRoot) {
        // Tested before the coordinated store is asked, so lookup agrees with the listing: a
        // coordinated entry of the same name cannot be reached from the root.
        if (name == incomingDirectoryName)
            return incomingEntry(name);
        return mapped(Tree::coordinated, coordinated_->lookup(name, coordinated_->root()));
    }
    return mapped(branch.tree, storeOf(branch.tree).lookup(name, branch.inner));
}

DriveDirectoryPage CompositeDriveStore::enumerate(DriveNodeID directory,
                                                  std::optional<DriveDirectoryCursor> after, int64_t limit) {
    const Branch branch = branchOf(directory);
    if (branch.tree == Tree::syntheticRoot)
        return enumerateRoot(after, limit);
    // The cursor is passed on untranslated, so it means something only together with the directory
    // it came from. Root cursors live in a separate table here.
    DriveDirectoryPage page = storeOf(branch.tree).enumerate(branch.inner, after, limit);
    for (auto& entry : page.entries)
        entry = mapped(branch.tree, std::move(entry));
    return page;
}

DriveHandleID CompositeDriveStore::open(DriveNodeID node, DriveOpenMode mode) {
    const Branch branch = branchOf(node);
    if (branch.tree == Tree::syntheticRoot)
        fail(Kind::isDirectory);
    // The inner store opens first, so a failure leaves no binding behind. The two stores number
    // their handles independently and could both return 1, which is why each gets a fresh number
    // here.
    const DriveHandleID inner = storeOf(branch.tree).open(branch.inner, mode);
    std::lock_guard lock(mutex_);
    const uint64_t handle = state_.nextHandle++;
    state_.handles.insert_or_assign(handle, HandleBinding{branch.tree, inner});
    return DriveHandleID{handle};
}

void CompositeDriveStore::close(DriveHandleID handle) {
    HandleBinding binding;
    {
        std::lock_guard lock(mutex_);
        const auto found = state_.handles.find(handle.rawValue);
        if (found == state_.handles.end())
            fail(Kind::staleHandle);
        binding = found->second;
        // The binding goes before the inner close, so of two threads closing one handle only one
        // reaches the inner store and the other gets staleHandle. The handle is gone even if the
        // inner close throws.
        state_.handles.erase(found);
    }
    storeOf(binding.tree).close(binding.inner);
}

Bytes CompositeDriveStore::read(DriveHandleID handle, uint64_t offset, int64_t length) {
    const HandleBinding binding = bindingOf(handle);
    return storeOf(binding.tree).read(binding.inner, offset, length);
}

std::vector<HeldBytes> CompositeDriveStore::readHeld(DriveHandleID handle, uint64_t offset, int64_t length) {
    const HandleBinding binding = bindingOf(handle);
    return storeOf(binding.tree).readHeld(binding.inner, offset, length);
}

int64_t CompositeDriveStore::write(DriveHandleID handle, uint64_t offset, ByteView data) {
    const HandleBinding binding = bindingOf(handle);
    // The tree was recorded at open time, so writes to incoming files are refused here whatever
    // mode the handle was opened with.
    if (binding.tree != Tree::coordinated)
        fail(Kind::readOnly);
    return coordinated_->write(binding.inner, offset, data);
}

DriveDirectoryEntry CompositeDriveStore::createFile(std::string_view name, DriveNodeID directory) {
    const Branch branch = branchOf(directory);
    // The joined root is refused as well, although it shows the coordinated root's entries, so new
    // items can be made only below its subdirectories.
    if (branch.tree != Tree::coordinated)
        fail(Kind::readOnly);
    return mapped(Tree::coordinated, coordinated_->createFile(name, branch.inner));
}

DriveDirectoryEntry CompositeDriveStore::createDirectory(std::string_view name, DriveNodeID directory) {
    const Branch branch = branchOf(directory);
    if (branch.tree != Tree::coordinated)
        fail(Kind::readOnly);
    return mapped(Tree::coordinated, coordinated_->createDirectory(name, branch.inner));
}

void CompositeDriveStore::remove(std::string_view name, DriveNodeID directory) {
    const Branch branch = branchOf(directory);
    // Unlike creation, removal is also forwarded to the incoming tree, which decides for itself.
    // Only entries directly under the joined root are refused here.
    if (branch.tree == Tree::syntheticRoot)
        fail(Kind::readOnly);
    storeOf(branch.tree).remove(name, branch.inner);
}

void CompositeDriveStore::rename(DriveNodeID sourceDirectory, std::string_view sourceName,
                                 DriveNodeID destinationDirectory, std::string_view destinationName) {
    const Branch source = branchOf(sourceDirectory);
    const Branch destination = branchOf(destinationDirectory);
    // Compared before the read-only test, so moving an item from the incoming tree to the
    // coordinated one gives crossDevice, while a rename within the incoming tree or within the
    // root gives readOnly.
    if (source.tree != destination.tree)
        fail(Kind::crossDevice);
    if (source.tree != Tree::coordinated)
        fail(Kind::readOnly);
    coordinated_->rename(source.inner, sourceName, destination.inner, destinationName);
}

std::vector<std::string> CompositeDriveStore::listExtendedAttributes(DriveNodeID node) {
    const Branch branch = branchOf(node);
    switch (branch.tree) {
        case Tree::syntheticRoot:
            return {};
        case Tree::incoming:
            incoming_->attributes(branch.inner);  // the node must still exist
            return {};
        case Tree::coordinated:
            break;
    }
    return coordinated_->listExtendedAttributes(branch.inner);
}

Bytes CompositeDriveStore::extendedAttribute(std::string_view name, DriveNodeID node) {
    const Branch branch = branchOf(node);
    // The other trees list no extended attributes, so reading one by name answers notFound and not
    // readOnly, in keeping with that empty list.
    if (branch.tree != Tree::coordinated)
        fail(Kind::notFound);
    return coordinated_->extendedAttribute(name, branch.inner);
}

void CompositeDriveStore::setExtendedAttribute(std::string_view name, ByteView data, DriveNodeID node) {
    const Branch branch = branchOf(node);
    if (branch.tree != Tree::coordinated)
        fail(Kind::readOnly);
    coordinated_->setExtendedAttribute(name, data, branch.inner);
}

void CompositeDriveStore::removeExtendedAttribute(std::string_view name, DriveNodeID node) {
    const Branch branch = branchOf(node);
    if (branch.tree != Tree::coordinated)
        fail(Kind::readOnly);
    coordinated_->removeExtendedAttribute(name, branch.inner);
}

void CompositeDriveStore::lock(DriveHandleID, DriveLockOwner, uint64_t, uint64_t, bool) {
    // Refused without looking at the handle, so a stale handle gets unsupported here too, and not
    // staleHandle.
    fail(Kind::unsupported);
}

void CompositeDriveStore::unlock(DriveHandleID, DriveLockOwner, uint64_t, uint64_t) {
    fail(Kind::unsupported);
}

}  // namespace ferrovel

/*
 * Serves dropped files as one flat folder that clients can read and delete from but not write to,
 * while the files may still be arriving. publish gives a drop a free visible name and a node id,
 * open and read go through handles, and a read is held back by the drop's DropWatermark. One lock
 * guards the maps that link session names, visible names, node ids and handles, and withdrawLocked
 * takes a drop out of all of them together. Descriptors of withdrawn drops are closed and owners
 * are called after that lock is released.
 */
#include "FerrovelDrive/Volume/IncomingDropDriveStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <utility>
#include <vector>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelDrive/Client/DefaultDriveCapacity.h"
#include "FerrovelDrive/Serving/DriveName.h"
#include "FerrovelDrive/Support/SyntheticNodeID.h"

namespace ferrovel {

namespace {

using Kind = DriveStoreError::Kind;

[[noreturn]] void fail(Kind kind) { throw DriveStoreError(kind); }

// Callers run this after releasing lock_, on descriptors that withdrawLocked has already taken out
// of the handle table.
void closeAll(const std::vector<int>& descriptors) {
    for (const int fd : descriptors)
        ::close(fd);
}

// Closes the read's own duplicate whatever the read's outcome.
struct OwnedDescriptor {
    int fd;
    ~OwnedDescriptor() {
        // A value of -1 means nothing was duplicated yet, as when read fails before its fcntl
        // call.
        if (fd >= 0)
            ::close(fd);
    }
};

// A first-serve time of 0 means none was recorded. Equal or reversed times take their own text,
// which also keeps the rate from dividing by zero. For 104,857,600 bytes in 2,000,000,000 ns the
// text gives 2000 ms and 50.0 MB/s.
std::string rateText(uint64_t firstServeNanos, uint64_t nowNanos, int64_t serveOps, uint64_t declaredSize) {
    if (firstServeNanos == 0)
        return fmt::format("in ? ms over {} reads", serveOps);
    if (nowNanos <= firstServeNanos)
        return fmt::format("in <1 ms over {} reads", serveOps);
    const double elapsed = static_cast<double>(nowNanos - firstServeNanos);
    return fmt::format("in {:.0f} ms over {} reads ({:.1f} MB/s)", elapsed / 1e6, serveOps,
                       static_cast<double>(declaredSize) / (elapsed / 1e9) / 1'048'576.0);
}

}  // namespace

// The number goes before the last extension: attempt 2 of "photo.jpg" is "photo 2.jpg", and
// attempt 3 of "a.tar.gz" is "a.tar 3.gz". Attempt 1 is the name itself.
std::string IncomingDropName::spelling(std::string_view name, int attempt) {
    const std::string number = std::to_string(attempt);
    if (attempt < 2)
        return std::string(name);
    const size_t dot = name.rfind('.');
    // With no dot, or one only at the start or the end, there is no extension to keep, so the
    // number goes last: ".profile" becomes ".profile 2".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return std::string(name) + " " + number;
    return std::string(name.substr(0, dot)) + " " + number + "." + std::string(name.substr(dot + 1));
}

std::shared_ptr<IncomingDropDriveStore> IncomingDropDriveStore::make(uint64_t readGraceNanos,
                                                                     std::shared_ptr<platform::Clock> clock) {
    return std::shared_ptr<IncomingDropDriveStore>(new IncomingDropDriveStore(readGraceNanos, std::move(clock)));
}

IncomingDropDriveStore::IncomingDropDriveStore(uint64_t readGraceNanos, std::shared_ptr<platform::Clock> clock)
    : readGraceNanos_(readGraceNanos), clock_(std::move(clock)), root_{randomSyntheticRootID()} {
    // The root is the node whose kind is empty; a drop's kind is its visible name. Other ids are
    // counted up from the root's id, and both maps must hold the same pairs.
    state_.nodeIDBase = root_.rawValue;
    state_.nodeKinds.emplace(root_.rawValue, std::nullopt);
    state_.nodeIDsByKind.emplace(std::nullopt, root_);
    createdDate_ = driveDateOfWallClockMs(clock_->wallClockMs());
    state_.folderDate = createdDate_;
}

// Closes the descriptors of handles that clients left open.
IncomingDropDriveStore::~IncomingDropDriveStore() {
    for (const auto& [id, handle] : state_.handles)
        ::close(handle.fd);
}

// The caller holds lock_. A name keeps its id until withdrawLocked removes it; published again
// after that, it gets a new id, so an old id does not lead to the new file.
DriveNodeID IncomingDropDriveStore::nodeIDLocked(const NodeKind& kind) {
    if (const auto found = state_.nodeIDsByKind.find(kind); found != state_.nodeIDsByKind.end())
        return found->second;
    const DriveNodeID id{state_.nodeIDBase + state_.nextSyntheticID++};
    state_.nodeKinds.insert_or_assign(id.rawValue, kind);
    state_.nodeIDsByKind.emplace(kind, id);
    return id;
}

// Returns a copy, so callers can use it without lock_. It takes lock_ itself and must not be
// called with it held. An unknown node throws notFound, while a known name without a drop comes
// back with `drop` empty.
IncomingDropDriveStore::Resolved IncomingDropDriveStore::resolve(DriveNodeID node) const {
    std::lock_guard guard(lock_);
    const auto kind = state_.nodeKinds.find(node.rawValue);
    if (kind == state_.nodeKinds.end())
        fail(Kind::notFound);
    Resolved resolved{kind->second, std::nullopt, state_.folderDate};
    if (kind->second) {
        if (const auto drop = state_.drops.find(*kind->second); drop != state_.drops.end())
            resolved.drop = drop->second;
    }
    return resolved;
}

// Called after the folder's contents change, with lock_ held. The stored date is also returned, so
// publish gives the new drop the same date as the folder.
double IncomingDropDriveStore::touchLocked() {
    state_.folderDate = driveDateAfter(state_.folderDate, clock_->wallClockMs());
    return state_.folderDate;
}

DriveNodeAttributes IncomingDropDriveStore::attributesOf(const Resolved& resolved) const {
    DriveNodeAttributes attributes;
    if (!resolved.kind) {
        attributes.kind = DriveNodeKind::directory;
        attributes.size = 0;
        attributes.creationDate = createdDate_;
        attributes.modificationDate = resolved.folderDate;
    } else {
        if (!resolved.drop)
            fail(Kind::notFound);
        attributes.kind = DriveNodeKind::file;
        // This is the size declared at the start, not the bytes that have arrived, so a file shows
        // its full size while it streams and read waits for the missing part.
        attributes.size = resolved.drop->declaredSize;
        // No drag carries its files' own dates: a drop is dated when it arrived.
        attributes.creationDate = resolved.drop->date;
        attributes.modificationDate = resolved.drop->date;
    }
    attributes.flags = 0;
    attributes.linkCount = 1;
    return attributes;
}

IncomingDropDriveStore::Publication IncomingDropDriveStore::publish(const std::string& session,
                                                                    const std::string& name,
                                                                    const std::string& filePath,
                                                                    std::shared_ptr<DropWatermark> watermark) {
    // The name and the watermark are checked before any state changes, so a refused publish leaves
    // nothing behind.
    drive::DriveName::validateStructure(name);
    if (!watermark)
        fail(Kind::invalidName);
    const uint64_t total = watermark->snapshot().total;
    const DropKey key{session, name};
    Publication publication;
    // A drop of another drag that has landed (served in full) gives its spelling up to the new one:
    // withdrawn, its owner told as for a removal through the volume, after the lock.
    std::shared_ptr<IncomingDropRemoving> landedOwner;
    std::vector<int> landedDescriptors;
    std::string landedName;
    {
        std::lock_guard guard(lock_);
        std::string visible;
        if (const auto known = state_.visibleNames.find(key); known != state_.visibleNames.end()) {
            // The same session publishing the same name again keeps its visible name and node id;
            // the drop record behind it is replaced below.
            visible = known->second;
        } else {
            bool found = false;
            // Tries the plain name first, then numbered ones. If another session still holds
            // "a.txt" and it is not fully served, the new drop becomes "a 2.txt".
            for (int attempt = 1; attempt <= IncomingDropName::maximumAttempts && !found; ++attempt) {
                visible = IncomingDropName::spelling(name, attempt);
                const auto taken = state_.drops.find(visible);
                found = taken == state_.drops.end();
                // A name is taken over only from another session's drop that was read in full and
                // has an owner to tell. A drop of the same session is never displaced here.
                if (!found && taken->second.key.session != session && taken->second.announcedFullRead &&
                    taken->second.removal) {
                    // The owner is copied first because withdrawLocked destroys the entry that
                    // `taken` points to.
                    landedOwner = taken->second.removal;
                    landedName = visible;
                    landedDescriptors = withdrawLocked(visible);
                    found = true;
                }
            }
            if (!found) {
                // Traced after the lock is released, below.
                visible.clear();
            } else {
                state_.visibleNames.emplace(key, visible);
                state_.sessionMembers[session].insert(visible);
            }
        }
        if (!visible.empty()) {
            // After a takeover the old id is already gone, so this creates a new one and clients
            // do not mistake the new file for the old.
            publication.id = nodeIDLocked(visible);
            Drop drop;
            drop.key = key;
            drop.filePath = filePath;
            drop.declaredSize = total;
            drop.watermark = std::move(watermark);
            drop.date = touchLocked();
            // The whole record is replaced, so a drop published again has no owner until
            // armRemoval is called for it.
            state_.drops.insert_or_assign(visible, std::move(drop));
            publication.visibleName = std::move(visible);
        }
    }
    if (landedOwner) {
        closeAll(landedDescriptors);
        DebugTrace::log("drive", [&] {
            return "incoming drop " + landedName + " was served in full to its destination — its name goes to " +
                   "the new drop of that name";
        });
        // Called without lock_, so the owner is free to call back into the store.
        landedOwner->noteRemovedThroughDrive();
    }
    if (publication.visibleName.empty()) {
        DebugTrace::log("drive", [&] {
            return "no free spelling of " + name + " is left in Incoming/ — " +
                   std::to_string(IncomingDropName::maximumAttempts) + " are alive at once";
        });
        fail(Kind::alreadyExists);
    }
    return publication;
}

// The result can differ from `name`, for example "a 2.txt" for "a.txt", and is empty when the
// session has no such drop.
std::optional<std::string> IncomingDropDriveStore::visibleName(const std::string& session,
                                                               const std::string& name) const {
    std::lock_guard guard(lock_);
    const auto found = state_.visibleNames.find(DropKey{session, name});
    if (found == state_.visibleNames.end())
        return std::nullopt;
    return found->second;
}

// Has to follow publish: for a name that is not published it does nothing. Until an owner is set,
// remove refuses the drop and no other drop can take over its name.
void IncomingDropDriveStore::armRemoval(std::shared_ptr<IncomingDropRemoving> removal, const std::string& session,
                                        const std::string& name) {
    std::lock_guard guard(lock_);
    const auto visible = state_.visibleNames.find(DropKey{session, name});
    if (visible == state_.visibleNames.end())
        return;
    if (const auto drop = state_.drops.find(visible->second); drop != state_.drops.end())
        drop->second.removal = std::move(removal);
}

// Removes every trace of one visible name, with lock_ held by the caller. Closing the returned
// descriptors is the caller's duty, once the lock is released. `visibleName` must not refer to a
// string inside state_, since the entries holding it are erased here.
std::vector<int> IncomingDropDriveStore::withdrawLocked(const std::string& visibleName) {
    std::vector<int> descriptors;
    const auto drop = state_.drops.find(visibleName);
    if (drop != state_.drops.end()) {
        // Copied because the key lives in the record erased on the next line.
        const DropKey key = drop->second.key;
        state_.drops.erase(drop);
        state_.visibleNames.erase(key);
        // Finds nothing when the whole session is being retired, as its member set was taken out
        // beforehand.
        if (const auto members = state_.sessionMembers.find(key.session); members != state_.sessionMembers.end()) {
            members->second.erase(visibleName);
            if (members->second.empty())
                state_.sessionMembers.erase(members);
        }
    }
    // From here on resolve answers notFound for the old id.
    if (const auto id = state_.nodeIDsByKind.find(visibleName); id != state_.nodeIDsByKind.end()) {
        state_.nodeKinds.erase(id->second.rawValue);
        state_.nodeIDsByKind.erase(id);
    }
    // With its handle gone, a later read or close by the client fails with staleHandle. A read
    // already running has its own duplicate and is not disturbed.
    for (auto it = state_.handles.begin(); it != state_.handles.end();) {
        if (it->second.visibleName == visibleName) {
            descriptors.push_back(it->second.fd);
            it = state_.handles.erase(it);
        } else {
            ++it;
        }
    }
    return descriptors;
}

void IncomingDropDriveStore::retire(const std::string& session) {
    std::vector<int> descriptors;
    {
        std::lock_guard guard(lock_);
        const auto members = state_.sessionMembers.find(session);
        if (members == state_.sessionMembers.end())
            return;
        // The set is moved out because withdrawLocked would otherwise erase from the set this loop
        // walks.
        const std::set<std::string> names = std::move(members->second);
        state_.sessionMembers.erase(members);
        if (names.empty())
            return;
        for (const auto& name : names) {
            const std::vector<int> closed = withdrawLocked(name);
            descriptors.insert(descriptors.end(), closed.begin(), closed.end());
        }
        // Clears keys of this session that are still listed after its drops are gone.
        std::erase_if(state_.visibleNames, [&](const auto& entry) { return entry.first.session == session; });
        touchLocked();
    }
    closeAll(descriptors);
}

void IncomingDropDriveStore::retire(const std::string& session, const std::string& name) {
    std::vector<int> descriptors;
    {
        std::lock_guard guard(lock_);
        const auto visible = state_.visibleNames.find(DropKey{session, name});
        if (visible == state_.visibleNames.end())
            return;
        // A copy, since withdrawLocked erases the map entry this string comes from.
        const std::string visibleName = visible->second;
        descriptors = withdrawLocked(visibleName);
        touchLocked();
    }
    closeAll(descriptors);
}

// One read that returned data is enough; it does not mean the whole file went out. The answer is
// false again once the drop is withdrawn.
bool IncomingDropDriveStore::wasServed(const std::string& session, const std::string& name) const {
    std::lock_guard guard(lock_);
    const auto visible = state_.visibleNames.find(DropKey{session, name});
    if (visible == state_.visibleNames.end())
        return false;
    const auto drop = state_.drops.find(visible->second);
    return drop != state_.drops.end() && drop->second.serveOps > 0;
}

// Only tells the owners; the drops stay published. The owners are copied under the lock and called
// after it, so they may retire drops without disturbing the loop over the members.
void IncomingDropDriveStore::noteDragEnded(const std::string& session) {
    std::vector<std::shared_ptr<IncomingDropRemoving>> owners;
    {
        std::lock_guard guard(lock_);
        const auto members = state_.sessionMembers.find(session);
        if (members == state_.sessionMembers.end())
            return;
        for (const auto& name : members->second) {
            const auto drop = state_.drops.find(name);
            if (drop != state_.drops.end() && drop->second.removal)
                owners.push_back(drop->second.removal);
        }
    }
    for (const auto& owner : owners)
        owner->noteDragFinished();
}

DriveCapacity IncomingDropDriveStore::capacity() { return defaultDriveCapacity(); }

DriveNodeAttributes IncomingDropDriveStore::attributes(DriveNodeID node) { return attributesOf(resolve(node)); }

DriveNodeAttributes IncomingDropDriveStore::setAttributes(const DriveAttributeUpdate&, DriveNodeID) {
    fail(Kind::readOnly);
}

DriveDirectoryEntry IncomingDropDriveStore::lookup(std::string_view name, DriveNodeID directory) {
    // A non-empty kind is a file, which has no children.
    if (resolve(directory).kind)
        fail(Kind::notDirectory);
    DriveNodeID id;
    {
        std::lock_guard guard(lock_);
        if (!state_.drops.contains(std::string(name)))
            fail(Kind::notFound);
    }
    {
        std::lock_guard guard(lock_);
        id = nodeIDLocked(std::string(name));
    }
    // Resolving again picks up changes made since the checks above: a drop withdrawn in between
    // ends as notFound.
    return DriveDirectoryEntry{id, std::string(name), attributesOf(resolve(id))};
}

// Lists from a copy of the names taken under the lock. A cursor stores the last name handed out
// and not a position, so drops that come or go between pages do not shift the listing.
DriveDirectoryPage IncomingDropDriveStore::enumerate(DriveNodeID directory, std::optional<DriveDirectoryCursor> after,
                                                     int64_t limit) {
    if (resolve(directory).kind)
        fail(Kind::notDirectory);
    std::vector<std::string> names;
    size_t start = 0;
    {
        std::lock_guard guard(lock_);
        for (const auto& [name, drop] : state_.drops)
            names.push_back(name);  // the map keeps them in ascending byte order
        if (after) {
            const CursorPosition* position = state_.cursors.lookup(after->rawValue);
            if (!position)
                fail(Kind::staleCursor);
            state_.cursors.touch(after->rawValue);
            if (position->directory != directory)
                fail(Kind::staleCursor);
            // Resumes at the first name after the cursor's. With a, b, c and a cursor at b, the
            // next page starts at c even if b was withdrawn meanwhile.
            start = static_cast<size_t>(std::upper_bound(names.begin(), names.end(), position->lastName) -
                                        names.begin());
        }
    }
    DriveDirectoryPage page;
    // `start` is at most the number of names, so the subtraction cannot wrap. A limit of 0 or less
    // gives an empty page without a cursor.
    const size_t count = limit <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(limit), names.size() - start);
    for (size_t i = start; i < start + count; ++i) {
        DriveNodeID id;
        {
            std::lock_guard guard(lock_);
            id = nodeIDLocked(names[i]);
        }
        page.entries.push_back(DriveDirectoryEntry{id, names[i], attributesOf(resolve(id))});
    }
    // A used cursor stays until the table forgets it: the server reads one entry ahead and a client
    // may resend a listing request, so the same cursor may well come back.
    if (count > 0 && start + count < names.size()) {
        std::lock_guard guard(lock_);
        page.nextCursor = DriveDirectoryCursor{state_.cursors.insert(CursorPosition{directory, names[start + count - 1]})};
    }
    return page;
}

DriveHandleID IncomingDropDriveStore::open(DriveNodeID node, DriveOpenMode mode) {
    if (mode.contains(DriveOpenMode::write()))
        fail(Kind::readOnly);
    const Resolved resolved = resolve(node);
    if (!resolved.kind || !resolved.drop)
        fail(Kind::isDirectory);
    const int fd = ::open(resolved.drop->filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(Kind::notFound);
    std::lock_guard guard(lock_);
    const uint64_t handle = state_.nextHandle++;
    // The handle keeps the drop's key beside its visible name, so read can tell when that name has
    // passed to another drop.
    state_.handles.emplace(handle, Handle{*resolved.kind, resolved.drop->key, fd});
    return DriveHandleID{handle};
}

// The entry leaves the table under the lock, so of two closes of one handle only the first reaches
// the descriptor and the second fails with staleHandle.
void IncomingDropDriveStore::close(DriveHandleID handle) {
    int fd = -1;
    {
        std::lock_guard guard(lock_);
        const auto found = state_.handles.find(handle.rawValue);
        if (found == state_.handles.end())
            fail(Kind::staleHandle);
        fd = found->second.fd;
        state_.handles.erase(found);
    }
    ::close(fd);
}

// Works in three steps: find the drop and duplicate its descriptor under lock_, wait and read
// without it, then take it again to count what was served. A slow transfer therefore does not
// block other clients.
Bytes IncomingDropDriveStore::read(DriveHandleID handle, uint64_t offset, int64_t length) {
    std::string visible;
    Drop drop;
    OwnedDescriptor duplicate{-1};
    {
        std::lock_guard guard(lock_);
        const auto found = state_.handles.find(handle.rawValue);
        if (found == state_.handles.end())
            fail(Kind::staleHandle);
        const auto current = state_.drops.find(found->second.visibleName);
        // The visible name may now belong to another session's drop, whose bytes must not be
        // served through this handle.
        if (current == state_.drops.end() || current->second.key != found->second.key)
            fail(Kind::staleHandle);
        // Duplicated while the lock is held, because a close or a withdrawal may close the
        // original during the wait, and its number could then be reused for another file.
        duplicate.fd = ::fcntl(found->second.fd, F_DUPFD_CLOEXEC, 0);
        if (duplicate.fd < 0)
            fail(Kind::staleHandle);
        visible = found->second.visibleName;
        drop = current->second;
    }
    // From 2^63 on, the offset would not fit the signed off_t given to pread.
    if (length < 0 || offset >= (uint64_t{1} << 63))
        fail(Kind::invalidName);
    DropWatermarkSnapshot now = drop.watermark->snapshot();
    // A failed transfer refuses even the bytes that did arrive.
    if (now.state == DropTransferState::failed)
        fail(transferFailed);
    // An empty result means end of file: for a size of 100, offset 100 returns nothing and does
    // not wait.
    if (offset >= drop.declaredSize || length == 0)
        return {};
    // Waits only when not even the first wanted byte is there. With 4096 durable bytes, offset
    // 4095 returns one byte at once, while offset 4096 waits up to the grace time.
    if (offset >= now.durable) {
        drop.watermark->awaitDurable(offset, readGraceNanos_);
        now = drop.watermark->snapshot();
        if (now.state == DropTransferState::failed)
            fail(transferFailed);
        // The transfer is still streaming but too slow. Returning an empty result here would look
        // like the end of the file.
        if (offset >= now.durable)
            fail(Kind::hostBusy);
    }
    // Never reads past the watermark: with 100 durable bytes, offset 90 and length 64 give 10. The
    // subtraction cannot wrap after the checks above.
    const uint64_t count = std::min<uint64_t>(now.durable - offset, static_cast<uint64_t>(length));
    Bytes bytes(count);
    ssize_t got = -1;
    do {
        got = ::pread(duplicate.fd, bytes.data(), count, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        fail(Kind::offline);
    // The watermark promised bytes that the file does not have. This is reported as busy for the
    // same reason, so that the client does not take the file as ended.
    if (got == 0) {
        DebugTrace::log("drive", [&] {
            return fmt::format("incoming-drop read found the file behind the watermark — offset={} durable={} "
                               "available={}",
                               offset, now.durable, count);
        });
        fail(Kind::hostBusy);
    }
    // pread may return fewer bytes than asked for, and only those are returned and counted.
    bytes.resize(static_cast<size_t>(got));

    std::shared_ptr<IncomingDropRemoving> owner;
    uint64_t firstServeNanos = 0;
    int64_t serveOps = 0;
    {
        std::lock_guard guard(lock_);
        const auto current = state_.drops.find(visible);
        // `drop` is a copy, so the live record is looked up again. If it was withdrawn or its name
        // went to another key, this read is not counted.
        if (current != state_.drops.end() && current->second.key == drop.key) {
            Drop& live = current->second;
            if (live.firstServeNanos == 0)
                live.firstServeNanos = clock_->uptimeNanos();
            ++live.serveOps;
            live.served.record(offset, static_cast<int64_t>(bytes.size()));
            // The flag lets a drop be announced once, however often it is read again, and it also
            // marks the drop as landed for publish. An empty file has no bytes to cover and is
            // never announced.
            if (!live.announcedFullRead && live.declaredSize > 0 && live.served.covers(live.declaredSize)) {
                live.announcedFullRead = true;
                if (live.removal) {
                    owner = live.removal;
                    firstServeNanos = live.firstServeNanos;
                    serveOps = live.serveOps;
                }
            }
        }
    }
    if (owner) {
        const uint64_t nowNanos = clock_->uptimeNanos();
        DebugTrace::log("drive", [&] {
            return "incoming drop " + visible + " has now been served in full — " +
                   std::to_string(drop.declaredSize) + " bytes went out through the mount " +
                   rateText(firstServeNanos, nowNanos, serveOps, drop.declaredSize);
        });
        // The owner is told without lock_ held, and before this last read returns its bytes.
        owner->noteServedInFull();
    }
    return bytes;
}

int64_t IncomingDropDriveStore::write(DriveHandleID, uint64_t, ByteView) { fail(Kind::readOnly); }
DriveDirectoryEntry IncomingDropDriveStore::createFile(std::string_view, DriveNodeID) { fail(Kind::readOnly); }
DriveDirectoryEntry IncomingDropDriveStore::createDirectory(std::string_view, DriveNodeID) { fail(Kind::readOnly); }

// The one change a client can make. It works only on a drop with an owner, which is told
// afterwards.
void IncomingDropDriveStore::remove(std::string_view name, DriveNodeID directory) {
    std::shared_ptr<IncomingDropRemoving> owner;
    std::vector<int> descriptors;
    const std::string visible(name);
    bool unowned = false;
    {
        std::lock_guard guard(lock_);
        const auto kind = state_.nodeKinds.find(directory.rawValue);
        if (kind == state_.nodeKinds.end())
            fail(Kind::notFound);
        if (kind->second)
            fail(Kind::notDirectory);
        const auto drop = state_.drops.find(visible);
        if (drop == state_.drops.end())
            fail(Kind::notFound);
        if (!drop->second.removal) {
            // Nothing is changed in this case; the flag moves the trace and the error outside the
            // lock.
            unowned = true;
        } else {
            // Copied before the withdrawal, which destroys the record holding it.
            owner = drop->second.removal;
            descriptors = withdrawLocked(visible);
            touchLocked();
        }
    }
    if (unowned) {
        DebugTrace::log("drive", [&] {
            return "refusing to remove " + visible +
                   " — nothing owns its staged file, so there is no identity to delete it by";
        });
        fail(Kind::readOnly);
    }
    closeAll(descriptors);
    // By now the name, the node and the handles are gone and the descriptors are closed.
    owner->noteRemovedThroughDrive();
}

void IncomingDropDriveStore::rename(DriveNodeID, std::string_view, DriveNodeID, std::string_view) {
    fail(Kind::readOnly);
}

std::vector<std::string> IncomingDropDriveStore::listExtendedAttributes(DriveNodeID node) {
    // Called only for its check, so an unknown node fails with notFound instead of giving an empty
    // list.
    resolve(node);
    return {};
}

// Matches the empty list above: no attribute exists, so the node is not even looked up.
Bytes IncomingDropDriveStore::extendedAttribute(std::string_view, DriveNodeID) { fail(Kind::notFound); }
void IncomingDropDriveStore::setExtendedAttribute(std::string_view, ByteView, DriveNodeID) { fail(Kind::readOnly); }
void IncomingDropDriveStore::removeExtendedAttribute(std::string_view, DriveNodeID) { fail(Kind::readOnly); }

void IncomingDropDriveStore::lock(DriveHandleID, DriveLockOwner, uint64_t, uint64_t, bool) {
    fail(Kind::unsupported);
}
void IncomingDropDriveStore::unlock(DriveHandleID, DriveLockOwner, uint64_t, uint64_t) { fail(Kind::unsupported); }

}  // namespace ferrovel

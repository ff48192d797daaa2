/*
 * Serves drive requests of peers from one store: handle admits a request and submits it to the
 * pool, serveAndReply runs the matching serve overload there, and its result or error goes out
 * through reply_. The mutex guards the handle, cursor and in-flight tables in state_ and is not
 * held while the store works. invalidateAll empties those tables and moves the epoch on; a release
 * or an open that began earlier compares its saved epoch before it counts down or publishes. A
 * handle's budget count is taken in open and given back by its close, its failed open or the
 * invalidation that dropped it.
 */
#include "FerrovelDrive/Serving/DriveStoreAdapter.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelDrive/Client/DriveObservationTrace.h"
#include "FerrovelDrive/Wire/DriveStoreWireMapping.h"

namespace ferrovel {

namespace {

// A store that reports a written byte count it cannot have written.
struct ImpossibleWriteCount : std::exception {
    const char* what() const noexcept override { return "impossible write count"; }
};

[[noreturn]] void fail(DriveStoreError::Kind kind) {
    throw DriveStoreError(kind);
}

}  // namespace

// Hands the adapter out owned by a shared_ptr, which handle and invalidateAll need for
// shared_from_this. Without a value for maximumTrackedCursors the cursor table gets
// defaultTrackedCursors.
std::shared_ptr<DriveStoreAdapter> DriveStoreAdapter::make(std::shared_ptr<DriveStore> store, UUID shareID,
                                                           std::string displayName, bool readOnly,
                                                           int64_t maxHandles, int64_t maxInFlight,
                                                           int64_t maximumReadBytes,
                                                           int64_t maximumWriteBytes, int64_t pageSize,
                                                           std::optional<int64_t> maximumTrackedCursors,
                                                           DriveServingEnvironment environment, Reply reply) {
    return std::shared_ptr<DriveStoreAdapter>(new DriveStoreAdapter(
        std::move(store), shareID, std::move(displayName), readOnly, maxHandles, maxInFlight,
        maximumReadBytes, maximumWriteBytes, pageSize, maximumTrackedCursors.value_or(defaultTrackedCursors),
        std::move(environment), std::move(reply)));
}

DriveStoreAdapter::DriveStoreAdapter(std::shared_ptr<DriveStore> store, UUID shareID, std::string displayName,
                                     bool readOnly, int64_t maxHandles, int64_t maxInFlight,
                                     int64_t maximumReadBytes, int64_t maximumWriteBytes, int64_t pageSize,
                                     int64_t trackedCursors, DriveServingEnvironment environment, Reply reply)
    : store_(std::move(store)),
      shareID_(shareID),
      displayName_(std::move(displayName)),
      readOnly_(readOnly),
      maxHandles_(maxHandles),
      maxInFlight_(maxInFlight),
      maximumReadBytes_(maximumReadBytes),
      maximumWriteBytes_(maximumWriteBytes),
      pageSize_(pageSize),
      environment_(std::move(environment)),
      reply_(std::move(reply)),
      state_(trackedCursors) {}

// MARK: taking a request

void DriveStoreAdapter::handle(const DriveMessage& message, const std::string& peer) {
    // Decided by payload type: a message that is not a share request is dropped here without a
    // reply.
    const bool served =
        std::visit([](const auto& payload) { return isShareRequest<std::decay_t<decltype(payload)>>; },
                   message.payload);
    if (!served)
        return;
    // Share requests must carry an operation ID; serveAndReply relies on this too, and replies are
    // matched by it.
    const DriveOperationID id = *message.operationID();

    bool offline = false;
    bool admitted = false;
    uint64_t token = 0;
    {
        // The flag is copied out so that the error is sent after the lock is gone; reply_ may then
        // lead back into this adapter without a deadlock.
        std::lock_guard lock(mutex_);
        offline = state_.offline;
    }
    if (offline) {
        sendError(id, DriveRPCErrorCode::offline, "offline");
        return;
    }
    {
        std::lock_guard lock(mutex_);
        const auto found = state_.inFlight.find(peer);
        const int64_t count = found == state_.inFlight.end() ? 0 : found->second;
        if (count < maxInFlight_) {
            state_.inFlight[peer] = count + 1;
            // The epoch at admission travels with the request, and release uses it to tell whether
            // the count made here still exists.
            token = state_.invalidationEpoch;
            admitted = true;
        }
    }
    if (!admitted) {
        sendError(id, DriveRPCErrorCode::hostBusy, "too many in flight");
        return;
    }
    // The job holds the adapter alive and has its own copies of message and peer, since the
    // caller's references may end before a pool thread starts it.
    auto self = shared_from_this();
    const bool submitted =
        environment_.submit([self, message, peer, token] { self->serveAndReply(message, peer, token); });
    if (!submitted) {
        // The serving pool has stopped: the channel is going away with it.
        sendError(id, DriveRPCErrorCode::offline, "offline");
        // The dropped job would have given this place back, so it is done here.
        release(peer, token);
    }
}

// Runs on a pool thread. Whatever serve throws is caught, so by the end either result or error
// holds a value and one reply leaves for the request.
void DriveStoreAdapter::serveAndReply(const DriveMessage& message, const std::string& peer, uint64_t token) {
    const DriveOperationID id = *message.operationID();
    std::optional<DriveMessage> result;
    std::optional<DriveError> error;
    try {
        result = std::visit(
            [&](const auto& payload) -> DriveMessage {
                using T = std::decay_t<decltype(payload)>;
                if constexpr (isShareRequest<T>)
                    return serve(payload, peer);
                else
                    throw ImpossibleWriteCount();  // unreachable: handle() admits only served kinds
            },
            message.payload);
    } catch (const DriveStoreError& storeError) {
        // A store error keeps its own text and a wire code mapped from its kind.
        error = DriveError{id, DriveStoreWireMapping::rpcErrorCode(storeError), storeError.what()};
    } catch (...) {
        // Anything else, an impossible write count included, goes out under one fixed text, so its
        // details stay on this side.
        error = DriveError{id, DriveRPCErrorCode::internalError, "internal"};
    }
    // The request stops counting before its reply leaves: a peer that sends its next request the
    // moment this reply arrives finds the room this one left.
    release(peer, token);
    if (result)
        reply_(*result);
    else
        reply_(DriveMessage(*error));
}

// Takes the request out of its peer's in-flight count. A request admitted at epoch 3 that ends
// after an invalidation moved the epoch to 4 changes nothing: its count was cleared then, and
// counting down would take the place of a request admitted since.
void DriveStoreAdapter::release(const std::string& peer, uint64_t token) {
    std::lock_guard lock(mutex_);
    if (token != state_.invalidationEpoch)
        return;
    const auto found = state_.inFlight.find(peer);
    if (found == state_.inFlight.end())
        return;
    // A peer with nothing in flight keeps no entry, so the map does not grow with peers that have
    // gone.
    if (--found->second <= 0)
        state_.inFlight.erase(found);
}

// Called from the thread that called handle, while served replies come from pool threads, so
// reply_ must take calls from both. Callers hold no lock here.
void DriveStoreAdapter::sendError(DriveOperationID id, DriveRPCErrorCode code,
                                  const std::string& detail) const {
    reply_(DriveMessage(DriveError{id, code, detail}));
}

// MARK: invalidation and generations

void DriveStoreAdapter::invalidateAll(const DriveStoreError& reason) {
    std::vector<DriveHandleID> collected;
    std::vector<std::pair<std::string, int64_t>> counted;  // handles each peer held open
    {
        std::lock_guard lock(mutex_);
        state_.offline = reason.kind() == DriveStoreError::Kind::offline;
        ++state_.invalidationEpoch;
        for (const auto& [peer, table] : state_.handles) {
            int64_t open = 0;
            // A store handle of 0 marks a reservation whose open has not come back. A table
            // holding store handles 7, 0 and 9 collects 7 and 9 and counts two; the third count is
            // left to that open.
            for (const auto& [id, entry] : table)
                if (entry.storeHandle.rawValue != 0) {
                    collected.push_back(entry.storeHandle);
                    ++open;
                }
            // A reservation still opening is given back by its open once it sees the new epoch.
            if (open != 0)
                counted.emplace_back(peer, open);
        }
        state_.handles.clear();
        state_.cursors.removeAll();
        // Requests already running go on but no longer count, so for a while a peer may have more
        // than maxInFlight_ of them at work.
        state_.inFlight.clear();
    }
    if (collected.empty())
        return;
    auto self = shared_from_this();
    // Closes first and gives back after, so the budget does not offer room for descriptors that
    // are still open.
    auto closeAndGiveBack = [self, collected, counted] {
        self->closeOrphans(collected);
        for (const auto& [peer, count] : counted)
            self->giveBack(peer, count);
    };
    // submit gets a copy of the lambda, so it is still whole when the pool refuses and the
    // caller's thread has to run it.
    if (!environment_.submit(closeAndGiveBack))
        closeAndGiveBack();  // no pool left to do it in the background
}

// The counterpart of the take in open; without a budget nothing was counted there, so nothing is
// given back. It may be called with mutex_ held, because the budget has a mutex of its own and
// does not call back into the adapter. Keep that order of the two locks.
void DriveStoreAdapter::giveBack(const std::string& peer, int64_t count) const {
    if (environment_.handleBudget)
        environment_.handleBudget->give(peer, count);
}

void DriveStoreAdapter::closeOrphans(const std::vector<DriveHandleID>& handles) const {
    for (const DriveHandleID handle : handles) {
        try {
            // A close that fails is logged and the loop goes on, so one bad handle does not leave
            // the ones after it open.
            store_->close(handle);
        } catch (const std::exception& error) {
            const std::string what = error.what();
            DebugTrace::log("drive", [&] {
                return "invalidateAll: closing an orphaned handle for share " + shareID_.uuidString() +
                       " failed: " + what;
            });
        }
    }
}

// Stamps handles opened from now on. Those already in a table keep their stamp, and checkHandle
// compares with the stamp of the entry: a handle opened under 4 is still asked for with 4 after
// this sets 5.
void DriveStoreAdapter::setAdapterGeneration(uint64_t generation) {
    std::lock_guard lock(mutex_);
    state_.adapterGeneration = generation;
}

// MARK: shared checks

void DriveStoreAdapter::requireShare(const UUID& shareID) const {
    if (shareID != shareID_)
        fail(DriveStoreError::Kind::notFound);
}

// Must come before the store call in each overload that changes something, opening for writing
// included, as nothing after it looks at readOnly_ again.
void DriveStoreAdapter::refuseOnReadOnly() const {
    if (!readOnly_)
        return;
    DebugTrace::log("drive", [&] {
        return "host adapter refused a mutation: share=" + shareID_.uuidString().substr(0, 8) + " (" +
               displayName_ + ") is serving read-only";
    });
    fail(DriveStoreError::Kind::readOnly);
}

// Looks in the asking peer's own table, so the ID of another peer's handle is as stale as an
// unknown one. The entry is returned as a copy, which lets the caller go to the store after the
// lock is gone.
DriveStoreAdapter::HandleEntry DriveStoreAdapter::checkHandle(const std::string& peer, uint64_t handleID,
                                                              uint64_t generation, bool takeOut) {
    std::lock_guard lock(mutex_);
    const auto table = state_.handles.find(peer);
    if (table == state_.handles.end())
        fail(DriveStoreError::Kind::staleHandle);
    const auto found = table->second.find(handleID);
    // The zero check keeps a reservation from being used before its open has published the store's
    // handle.
    if (found == table->second.end() || found->second.generation != generation ||
        found->second.storeHandle.rawValue == 0)
        fail(DriveStoreError::Kind::staleHandle);
    HandleEntry entry = found->second;
    // Check and removal share one lock, so of two closes racing for the same handle one gets the
    // entry and the other staleHandle. The store handle is thus closed once.
    if (takeOut) {
        table->second.erase(found);
        if (table->second.empty())
            state_.handles.erase(table);
        giveBack(peer, 1);  // its caller closes the store handle next
    }
    return entry;
}

// MARK: listings and attributes

DriveMessage DriveStoreAdapter::serve(const DriveEnumerateRequest& request, const std::string&) {
    requireShare(request.shareID);
    std::optional<DriveDirectoryCursor> after;
    if (request.cursor != 0) {
        std::lock_guard lock(mutex_);
        // The key points into the table, so it is read and its store cursor copied before the lock
        // ends.
        const CursorKey* key = state_.cursors.lookup(request.cursor);
        if (!key)
            fail(DriveStoreError::Kind::staleCursor);
        state_.cursors.touch(request.cursor);
        // A cursor holds for the folder it was made for; sent with another folder it counts as
        // stale instead of placing that listing at a foreign position.
        if (key->directoryNodeID.rawValue != request.directoryNodeID)
            fail(DriveStoreError::Kind::staleCursor);
        after = key->storeCursor;
    }
    // The peer may ask for less than a page but not for more: with a page size of 500, a limit of
    // 2000 becomes 500 and a limit of 20 stays 20.
    const int64_t limit = std::min<int64_t>(pageSize_, request.limit);
    const DriveDirectoryPage page = store_->enumerate(DriveNodeID{request.directoryNodeID}, after, limit);

    DriveEnumerateResult result{request.operationID, shareID_, std::nullopt, {}};
    result.entries.reserve(page.entries.size());
    for (const auto& entry : page.entries)
        result.entries.push_back(DriveStoreWireMapping::directoryEntryWire(entry));
    // Without a next cursor from the store the result's cursor stays empty.
    if (page.nextCursor) {
        std::lock_guard lock(mutex_);
        result.cursor =
            state_.cursors.numberFor(CursorKey{DriveNodeID{request.directoryNodeID}, *page.nextCursor});
    }
    return result;
}

DriveMessage DriveStoreAdapter::serve(const DriveStatRequest& request, const std::string&) {
    requireShare(request.shareID);
    const DriveNodeAttributes attributes = store_->attributes(DriveNodeID{request.nodeID});
    // Serves the trace alone; the reply below is the same with tracing on or off.
    if (DebugTrace::isEnabled()) {
        const auto detail = DriveObservationTrace::observeSize(shareID_, request.nodeID, attributes.size,
                                                               environment_.clock->uptimeNanos());
        if (detail)
            DebugTrace::log("drive", [&] {
                return DriveObservationTrace::statLine("serve", shareID_, request.nodeID, *detail);
            });
    }
    return DriveStatResult{request.operationID, shareID_, DriveStoreWireMapping::wireAttributes(attributes)};
}

DriveMessage DriveStoreAdapter::serve(const DriveSetAttributesRequest& request, const std::string&) {
    requireShare(request.shareID);
    refuseOnReadOnly();
    DriveAttributeUpdate update;
    update.size = request.size;
    update.creationDate = request.creationDate;
    update.modificationDate = request.modificationDate;
    update.flags = request.flags;
    // The reply carries the attributes the store returned with the change, so no second store call
    // is needed for them.
    const DriveNodeAttributes attributes = store_->setAttributes(update, DriveNodeID{request.nodeID});
    return DriveSetAttributesResult{request.operationID, shareID_,
                                    DriveStoreWireMapping::wireAttributes(attributes)};
}

// MARK: handles

DriveMessage DriveStoreAdapter::serve(const DriveOpenRequest& request, const std::string& peer) {
    requireShare(request.shareID);
    const bool wantsRead = (request.mode & DriveOpenModeBits::read) != 0;
    const bool wantsWrite = (request.mode & DriveOpenModeBits::write) != 0;
    if (wantsWrite)
        refuseOnReadOnly();
    // Other bits do not make a mode: postWriteAttributes alone is refused here, and below it
    // counts just together with write.
    if (!wantsRead && !wantsWrite)
        fail(DriveStoreError::Kind::invalidName);
    DriveOpenMode mode;
    if (wantsRead)
        mode = mode | DriveOpenMode::read();
    if (wantsWrite)
        mode = mode | DriveOpenMode::write();
    const bool reportsPostWriteAttributes =
        wantsWrite && (request.mode & DriveOpenModeBits::postWriteAttributes) != 0;
    if (wantsWrite && DebugTrace::isEnabled())
        DriveObservationTrace::beginObservation(shareID_, request.nodeID, environment_.clock->uptimeNanos());

    const DriveNodeID node{request.nodeID};
    uint64_t handleID = 0;
    uint64_t generation = 0;
    uint64_t epoch = 0;
    {
        std::lock_guard lock(mutex_);
        // Creates the peer's table on its first open, which is why a refused or failed open
        // removes it again when empty. The budget is asked last in the condition below, so a
        // refusal by either cap leaves nothing counted that would have to be given back.
        auto& table = state_.handles[peer];
        // The share's own cap, then the peer's across all shares and the serving side's in all.
        if (static_cast<int64_t>(table.size()) >= maxHandles_ ||
            (environment_.handleBudget && !environment_.handleBudget->take(peer))) {
            if (table.empty())
                state_.handles.erase(peer);
            fail(DriveStoreError::Kind::tooManyHandles);
        }
        // invalidateAll does not reset this counter, so an ID from before an invalidation does not
        // come to mean a handle opened after it.
        handleID = state_.nextHandleID++;
        generation = state_.adapterGeneration;
        table[handleID] = HandleEntry{node, DriveHandleID{0}, generation, reportsPostWriteAttributes};
        epoch = state_.invalidationEpoch;
    }

    DriveHandleID storeHandle;
    try {
        storeHandle = store_->open(node, mode);
    } catch (...) {
        // After an invalidation the table may be gone, or be a new one filled by later opens;
        // erasing by this open's own ID then finds nothing and leaves the others alone.
        std::lock_guard lock(mutex_);
        const auto table = state_.handles.find(peer);
        if (table != state_.handles.end()) {
            table->second.erase(handleID);
            if (table->second.empty())
                state_.handles.erase(table);
        }
        giveBack(peer, 1);  // an invalidation meanwhile left the reservation's count to this open
        throw;
    }

    bool published = false;
    {
        std::lock_guard lock(mutex_);
        // An unchanged epoch means the reservation is still there to be replaced. If it was 5 at
        // the reservation and is 6 now, the tables were emptied meanwhile, and storing the handle
        // would bring back what the invalidation ended.
        if (state_.invalidationEpoch == epoch) {
            state_.handles[peer][handleID] =
                HandleEntry{node, storeHandle, generation, reportsPostWriteAttributes};
            published = true;
        }
    }
    if (published)
        return DriveOpenResult{request.operationID, shareID_, handleID, generation};
    // No table knows this handle, so it must be closed here or its descriptor would stay open. A
    // failure is logged, and the peer gets staleHandle either way.
    try {
        store_->close(storeHandle);
    } catch (const std::exception& error) {
        const std::string what = error.what();
        DebugTrace::log("drive", [&] {
            return "handleOpen: closing an unpublished handle after a concurrent invalidation failed: " +
                   what;
        });
    }
    giveBack(peer, 1);  // the invalidation dropped the reservation without counting it
    fail(DriveStoreError::Kind::staleHandle);
}

DriveMessage DriveStoreAdapter::serve(const DriveCloseRequest& request, const std::string& peer) {
    requireShare(request.shareID);
    // The entry leaves the table before the store closes it, so the peer's handle is gone even
    // when that close throws; a second try gets staleHandle.
    const HandleEntry entry = checkHandle(peer, request.handleID, request.generation, true);
    store_->close(entry.storeHandle);
    DriveObservationTrace::endWriteProgress(shareID_, request.handleID);
    DriveObservationTrace::endObservation(shareID_, entry.nodeID.rawValue);
    return DriveCloseResult{request.operationID};
}

DriveMessage DriveStoreAdapter::serve(const DriveReadRequest& request, const std::string& peer) {
    requireShare(request.shareID);
    // Tested before the handle, so this one offset gives invalidName even with a stale handle.
    if (request.offset == std::numeric_limits<uint64_t>::max())
        fail(DriveStoreError::Kind::invalidName);
    const HandleEntry entry = checkHandle(peer, request.handleID, request.generation, false);
    // A long read is cut, not refused: with a maximum of 65536, a request for 100000 bytes reads
    // at most 65536, and the peer has to ask for the rest.
    const int64_t length = std::min<int64_t>(maximumReadBytes_, request.length);
    return DriveReadResult{request.operationID, store_->read(entry.storeHandle, request.offset, length)};
}

DriveMessage DriveStoreAdapter::serve(const DriveWriteRequest& request, const std::string& peer) {
    requireShare(request.shareID);
    refuseOnReadOnly();
    // Unlike a long read, a write over the maximum is refused whole, before the store has taken a
    // byte of it.
    if (static_cast<int64_t>(request.data.size()) > maximumWriteBytes_)
        fail(DriveStoreError::Kind::invalidName);
    const HandleEntry entry = checkHandle(peer, request.handleID, request.generation, false);
    const int64_t written = store_->write(entry.storeHandle, request.offset, request.data);
    // For 4096 bytes sent, a reported -1 or 5000 is thrown and reaches the peer as an internal
    // error, while a short count such as 1000 passes and tells the peer how far the write got. The
    // bounds also come before the cast to uint32_t, which would turn -1 into a huge count.
    if (written < 0 || written > static_cast<int64_t>(request.data.size()))
        throw ImpossibleWriteCount();
    if (DebugTrace::isEnabled()) {
        const auto detail = DriveObservationTrace::noteWriteProgress(
            shareID_, request.handleID, static_cast<uint64_t>(written), environment_.clock->uptimeNanos(),
            request.offset);
        if (detail)
            DebugTrace::log("drive", [&] {
                return DriveObservationTrace::serveWriteLine(shareID_, request.handleID, *detail);
            });
    }
    std::optional<DriveNodeAttributesWire> attributes;
    // Set at open time by the peer's postWriteAttributes bit. The attributes come from a second
    // store call after the write, so they may already show a change another writer made in
    // between.
    if (entry.reportsPostWriteAttributes) {
        try {
            attributes = DriveStoreWireMapping::wireAttributes(store_->attributes(entry.nodeID));
        } catch (...) {
            // The write stands; the client fetches the attributes itself.
        }
    }
    return DriveWriteResult{request.operationID, static_cast<uint32_t>(written), attributes};
}

// MARK: changes to the tree

DriveMessage DriveStoreAdapter::serve(const DriveCreateFileRequest& request, const std::string&) {
    requireShare(request.shareID);
    refuseOnReadOnly();
    // The reply is built from the entry the store returns, so the peer learns the new node from
    // this one request and needs no lookup after it.
    const DriveDirectoryEntry entry = store_->createFile(request.name, DriveNodeID{request.directoryNodeID});
    return DriveCreateFileResult{request.operationID, shareID_,
                                 DriveStoreWireMapping::directoryEntryWire(entry)};
}

DriveMessage DriveStoreAdapter::serve(const DriveCreateDirectoryRequest& request, const std::string&) {
    requireShare(request.shareID);
    refuseOnReadOnly();
    const DriveDirectoryEntry entry =
        store_->createDirectory(request.name, DriveNodeID{request.directoryNodeID});
    return DriveCreateDirectoryResult{request.operationID, shareID_,
                                      DriveStoreWireMapping::directoryEntryWire(entry)};
}

DriveMessage DriveStoreAdapter::serve(const DriveRemoveRequest& request, const std::string&) {
    requireShare(request.shareID);
    refuseOnReadOnly();
    // Success is answered with the operation ID alone; a refusal by the store arrives as its
    // exception, which serveAndReply turns into the error reply.
    store_->remove(request.name, DriveNodeID{request.directoryNodeID});
    return DriveRemoveResult{request.operationID};
}

DriveMessage DriveStoreAdapter::serve(const DriveRenameRequest& request, const std::string&) {
    requireShare(request.shareID);
    refuseOnReadOnly();
    // Both folders are nodes of this one store, as the request names a single share; a move
    // between shares cannot be asked for this way.
    store_->rename(DriveNodeID{request.sourceDirectoryNodeID}, request.sourceName,
                   DriveNodeID{request.destinationDirectoryNodeID}, request.destinationName);
    return DriveRenameResult{request.operationID};
}

// MARK: extended attributes

DriveMessage DriveStoreAdapter::serve(const DriveListXattrRequest& request, const std::string&) {
    requireShare(request.shareID);
    std::vector<std::string> names = store_->listExtendedAttributes(DriveNodeID{request.nodeID});
    // Names past the wire's limit are left out without an error, so the peer gets the first
    // maxXattrCount of them in the store's order.
    if (names.size() > static_cast<size_t>(DriveWireLimits::maxXattrCount))
        names.resize(static_cast<size_t>(DriveWireLimits::maxXattrCount));
    return DriveListXattrResult{request.operationID, std::move(names)};
}

DriveMessage DriveStoreAdapter::serve(const DriveReadXattrRequest& request, const std::string&) {
    requireShare(request.shareID);
    Bytes value = store_->extendedAttribute(request.name, DriveNodeID{request.nodeID});
    // A value, unlike the list of names, is not cut to fit: a part of it would look like the whole
    // to the peer, so it is refused as unsupported.
    if (value.size() > static_cast<size_t>(DriveWireLimits::maxXattrValueBytes))
        fail(DriveStoreError::Kind::unsupported);
    return DriveReadXattrResult{request.operationID, std::move(value)};
}

DriveMessage DriveStoreAdapter::serve(const DriveSetXattrRequest& request, const std::string&) {
    requireShare(request.shareID);
    refuseOnReadOnly();
    store_->setExtendedAttribute(request.name, request.value, DriveNodeID{request.nodeID});
    return DriveSetXattrResult{request.operationID};
}

DriveMessage DriveStoreAdapter::serve(const DriveRemoveXattrRequest& request, const std::string&) {
    requireShare(request.shareID);
    refuseOnReadOnly();
    // Whether the node has such an attribute is left to the store; a DriveStoreError it throws
    // becomes the reply.
    store_->removeExtendedAttribute(request.name, DriveNodeID{request.nodeID});
    return DriveRemoveXattrResult{request.operationID};
}

}  // namespace ferrovel

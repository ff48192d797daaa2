// LOCK, LOCKT, LOCKU and RELEASE_LOCKOWNER. Offsets and lengths go to the store unchanged: the byte
// range rules are the store's. A lock the store granted is either recorded or given back.
#include <algorithm>

#include "FerrovelCore/Support/UUID.h"
#include "FerrovelDriveLegacySpike/Compound/NFS4CompoundResults.h"
#include "FerrovelDriveLegacySpike/Compound/NFS4OwnerGate.h"

namespace ferrovel {

namespace {

NFS4LockType decodeLockType(XDRDecoder& d) {
    const auto type = NFS4LockTypeFromRaw(d.uint32());
    if (!type)
        throw NFS4Error(NFS4Status::inval);
    return *type;
}

Bytes decodeOwner(XDRDecoder& d) {
    const ByteView owner = d.opaque(NFS4Limits::opaqueLimitBytes);
    return Bytes(owner.begin(), owner.end());
}

// The refusal: the request's own range, type and owner (the holder is not named).
Bytes deniedResult(NFS4Operation op, uint64_t offset, uint64_t length, NFS4LockType type, uint64_t clientID,
                   ByteView owner) {
    XDREncoder e;
    e.append(op.rawValue);
    appendStatus(e, NFS4Status::denied);
    XDREncoder body;
    body.append(offset);
    body.append(length);
    body.append(static_cast<uint32_t>(type));
    body.append(clientID);
    body.appendOpaque(owner);
    if (!body.failure())
        e.appendRaw(body.data());
    return e.take();
}

bool isLockConflict(const DriveStoreError& error) {
    return error.kind() == DriveStoreError::Kind::lockConflict;
}

// A trial or unrecorded lock of an owner goes back to the store. The store's unlock drops every entry of
// the owner and range, of either kind: a recorded lock of the same kind is the trial itself and stays;
// recorded locks of the other kind are taken again at once. Throws what the unlock throws.
void giveBackLock(DriveStore& store, NFS4StateTable& state, DriveHandleID handle, uint64_t clientID,
                  DriveNodeID node, const DriveLockOwner& owner, uint64_t offset, uint64_t length,
                  bool exclusive) {
    const std::vector<bool> held = state.heldKinds(clientID, node, owner, offset, length);
    if (std::find(held.begin(), held.end(), exclusive) != held.end())
        return;
    store.unlock(handle, owner, offset, length);
    for (bool kind : held) {
        try {
            store.lock(handle, owner, offset, length, kind);
        } catch (const std::exception&) {
            // Another owner took the range in the moment it was free; the table's record goes with
            // its open.
        }
    }
}

}  // namespace

Bytes NFS4CompoundService::lock(NFS4Operation op, XDRDecoder& d, Context& context) {
    nfs4RequireCurrent(context);
    const NFS4LockType type = decodeLockType(d);
    decodeBool(d);  // reclaim: there is no grace period to reclaim in
    const uint64_t offset = d.uint64();
    const uint64_t length = d.uint64();
    const bool newLockOwner = decodeBool(d);

    uint64_t clientID = 0;
    Bytes lockOwner;
    NFS4StateID openStateID;
    std::optional<NFS4StateID> existingLockStateID;
    uint32_t openSeqid = 0, lockSeqid = 0;
    if (newLockOwner) {
        openSeqid = d.uint32();
        openStateID = nfs4DecodeStateID(d);
        lockSeqid = d.uint32();
        clientID = d.uint64();
        lockOwner = decodeOwner(d);
    } else {
        const NFS4StateID lockStateID = nfs4DecodeStateID(d);
        lockSeqid = d.uint32();
        const auto snapshot = state_->lockSnapshot(lockStateID);
        clientID = snapshot.clientID;
        lockOwner = snapshot.lockOwnerID;
        openStateID = snapshot.openStateID;
        existingLockStateID = lockStateID;
    }

    return withOwnerGates(*state_, op, [&](NFS4SpentGates& gates) {
        passOwnerGate(*state_, clientID, lockOwner, lockSeqid, NFS4OwnerKind::lock, gates, op);
        const auto open = state_->openSnapshot(openStateID, false);
        if (open.clientID != clientID)
            throw NFS4Error(NFS4Status::badStateID);
        if (newLockOwner)
            passOwnerGate(*state_, clientID, open.ownerID, openSeqid, NFS4OwnerKind::open, gates, op);
        const DriveLockOwner driveOwner = state_->driveLockOwner(clientID, lockOwner);
        if (open.driveHandle) {
            try {
                store_->lock(*open.driveHandle, driveOwner, offset, length, isExclusive(type));
            } catch (const DriveStoreError& e) {
                if (isLockConflict(e))
                    return deniedResult(op, offset, length, type, clientID, lockOwner);
                throw;
            }
        }
        const NFS4HeldLock held{driveOwner, offset, length, isExclusive(type)};
        try {
            return nfs4StateIDResult(op,
                                     state_->registerLock(openStateID, lockOwner, existingLockStateID, held));
        } catch (...) {
            if (open.driveHandle) {
                try {
                    giveBackLock(*store_, *state_, *open.driveHandle, clientID, open.node, driveOwner, offset,
                                 length, held.exclusive);
                } catch (const std::exception&) {
                }
            }
            throw;
        }
    });
}

Bytes NFS4CompoundService::testLock(NFS4Operation op, XDRDecoder& d, Context& context) {
    const NFS4FileHandle current = nfs4RequireCurrent(context);
    const NFS4LockType type = decodeLockType(d);
    const uint64_t offset = d.uint64();
    const uint64_t length = d.uint64();
    const uint64_t clientID = d.uint64();
    const Bytes owner = decodeOwner(d);
    switch (current.target.kind) {
        case NFS4Target::Kind::appleDouble:
            return nfs4OkResult(op);
        case NFS4Target::Kind::pseudoRoot:
        case NFS4Target::Kind::pseudoExport:
        case NFS4Target::Kind::pseudoVolume:
            throw NFS4Error(NFS4Status::isdir);
        case NFS4Target::Kind::store:
            break;
    }
    const DriveNodeID node = current.target.node;
    const auto handle = state_->anyOpenHandle(node);
    if (!handle)
        return nfs4OkResult(op);
    // An owner the table knows tests as itself, which the store never refuses its own locks; a
    // stranger tests as nobody. The trial lock goes back unless it is one really held, kind and all.
    const std::optional<DriveLockOwner> known = state_->knownDriveLockOwner(clientID, owner);
    const DriveLockOwner tester = known.value_or(DriveLockOwner{UUID::random()});
    try {
        store_->lock(*handle, tester, offset, length, isExclusive(type));
    } catch (const DriveStoreError& e) {
        if (isLockConflict(e))
            return deniedResult(op, offset, length, type, clientID, owner);
        throw;
    }
    try {
        if (known)
            giveBackLock(*store_, *state_, *handle, clientID, node, tester, offset, length,
                         isExclusive(type));
        else
            store_->unlock(*handle, tester, offset, length);
    } catch (const DriveStoreError& e) {
        if (isLockConflict(e))
            return deniedResult(op, offset, length, type, clientID, owner);
        throw;
    }
    return nfs4OkResult(op);
}

Bytes NFS4CompoundService::unlock(NFS4Operation op, XDRDecoder& d, Context& context) {
    nfs4RequireCurrent(context);
    d.uint32();  // the lock type plays no part in an unlock
    const uint32_t seqid = d.uint32();
    const NFS4StateID lockStateID = nfs4DecodeStateID(d);
    const uint64_t offset = d.uint64();
    const uint64_t length = d.uint64();
    const auto snapshot = state_->lockSnapshot(lockStateID);
    return withOwnerGates(*state_, op, [&](NFS4SpentGates& gates) {
        passOwnerGate(*state_, snapshot.clientID, snapshot.lockOwnerID, seqid, NFS4OwnerKind::lock, gates,
                      op);
        const DriveLockOwner driveOwner = state_->driveLockOwner(snapshot.clientID, snapshot.lockOwnerID);
        // The store first: should it fail, the table still records what the store still holds.
        if (snapshot.driveHandle)
            store_->unlock(*snapshot.driveHandle, driveOwner, offset, length);
        return nfs4StateIDResult(op, state_->releaseLock(lockStateID, offset, length).stateID);
    });
}

Bytes NFS4CompoundService::releaseLockOwner(NFS4Operation op, XDRDecoder& d, Context&) {
    const uint64_t clientID = d.uint64();
    const Bytes owner = decodeOwner(d);
    for (const auto& [handle, held] : state_->releaseLockOwner(clientID, owner)) {
        try {
            store_->unlock(handle, held.owner, held.offset, held.length);
        } catch (const std::exception&) {
            // The table has forgotten the lock; the store drops it with the handle at the latest.
        }
    }
    return nfs4OkResult(op);
}

}  // namespace ferrovel

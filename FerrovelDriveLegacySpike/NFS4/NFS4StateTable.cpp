/*
 * Keeps the server's NFSv4.0 clients, opens and byte-range locks in memory, with one mutex around
 * the shared maps. Clients list the indices of their opens and lock states, and those records name
 * their client in return, so both directions must change together. A client is registered, then
 * confirmed, and only then can it open files and lock ranges; an open by a new owner needs its own
 * confirmation. Incoming stateids are resolved by openIndex or lockIndex, which also renew the
 * lease, while sweepExpired moves the table's clock forward and drops lapsed clients. Drive
 * handles are not closed here: methods that end or replace an open return its handle to the
 * caller.
 */
#include "FerrovelDriveLegacySpike/NFS4/NFS4StateTable.h"

#include <algorithm>

#include "FerrovelCore/Codec/BigEndian.h"
#include "FerrovelCore/Support/UUID.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {
namespace {

// Four tag bytes plus eight index bytes. Being a size_t, it compares with size() without a cast.
constexpr size_t stateIDOtherBytes = 12;

// Because it is marked noreturn, functions with a result, such as checkOwnerSeqid, can end in it.
// The exception also unwinds the caller's lock_guard, so the mutex is released.
[[noreturn]] void fail(NFS4Status status) {
    throw NFS4Error(status);
}

Bytes toBytes(ByteView v) {
    return Bytes(v.begin(), v.end());
}

// setClientID hands these bytes out and confirmClientID wants them back, which ties a confirmation
// to the latest registration.
Bytes randomConfirmVerifier() {
    Bytes confirm(8);
    platform::secureRandomFill(confirm);
    return confirm;
}

// A presented seqid of 0 matches any; otherwise it must be the current one.
void checkSeqid(uint32_t presented, uint32_t current) {
    if (presented == 0 || presented == current)
        return;
    // With 5 as the current value, 3 is reported as old and 7 as bad, since the table has not
    // issued 7 yet.
    fail(presented < current ? NFS4Status::oldStateID : NFS4Status::badStateID);
}

}  // namespace

bool NFS4StateID::isSpecial() const {
    // The length has to be checked first: all_of is true for an empty range, so an empty value
    // would otherwise count as special.
    if (other.size() != stateIDOtherBytes)
        return false;
    // The seqid plays no part; twelve equal bytes of 0x00 or 0xFF decide alone.
    return std::all_of(other.begin(), other.end(), [](uint8_t b) { return b == 0x00; }) ||
           std::all_of(other.begin(), other.end(), [](uint8_t b) { return b == 0xFF; });
}

// The lease is widened to 64 bits before the multiplication, so 3,600 seconds become 3,600,000 ms
// and large values do not wrap at 32 bits. The random tag marks the stateids of this table
// instance, so that those issued by another one can be told apart.
NFS4StateTable::NFS4StateTable(uint32_t leaseSeconds) : leaseMs_(uint64_t{leaseSeconds} * 1000) {
    uint8_t bytes[4];
    // 0xFFFFFFFF is drawn again because adding 1 to it would wrap to 0.
    do {
        platform::secureRandomFill(bytes);
    } while (loadUInt32BE(bytes) == 0xFFFF'FFFF);
    bootTag_ = loadUInt32BE(bytes) + 1;  // never 0: no issued stateid looks anonymous
}

// Bytes 0 to 3 hold the tag and bytes 4 to 11 the index, both big-endian. Tag 0x01020304 with
// index 5 gives 01 02 03 04 00 00 00 00 00 00 00 05. Opens and lock states take their index from
// the same counter, so the layout needs no marker for the kind.
NFS4StateID NFS4StateTable::makeStateID(uint64_t index, uint32_t seqid) const {
    NFS4StateID id{seqid, Bytes(stateIDOtherBytes)};
    storeBigEndian(bootTag_, id.other.data());
    storeBigEndian(index, id.other.data() + 4);
    return id;
}

// The reverse of makeStateID. It proves only that the value has the right length and tag; the
// caller still has to find the index in a map.
uint64_t NFS4StateTable::stateIndex(ByteView other) const {
    // Must come before the loads, which read all 12 bytes.
    if (other.size() != stateIDOtherBytes)
        fail(NFS4Status::badStateID);
    // A foreign tag means another table instance issued the stateid, which is reported as stale
    // and not as bad.
    if (loadUInt32BE(other.data()) != bootTag_)
        fail(NFS4Status::staleStateID);
    return loadUInt64BE(other.data() + 4);
}

// A lookup without side effects: it neither throws for a bad stateid nor renews the lease, and it
// ignores the seqid and the confirmed flag. A lock stateid finds nothing, because only opens are
// searched.
std::optional<std::pair<DriveNodeID, DriveShareID>> NFS4StateTable::openTarget(
    const NFS4StateID& stateID) const {
    std::lock_guard lock(mutex_);
    if (stateID.other.size() != stateIDOtherBytes || loadUInt32BE(stateID.other.data()) != bootTag_)
        return std::nullopt;
    const auto it = opens_.find(loadUInt64BE(stateID.other.data() + 4));
    if (it == opens_.end())
        return std::nullopt;
    return std::make_pair(it->second.node, it->second.share);
}

// Checks a stateid and returns the index of the open behind it; the caller must hold the mutex.
// With acceptLockStateID, a lock stateid is accepted too and leads to the open it was taken under.
// The lease is renewed last, so a refused stateid does not extend it.
uint64_t NFS4StateTable::openIndex(const NFS4StateID& stateID, bool allowUnconfirmed,
                                   bool acceptLockStateID) {
    const uint64_t index = stateIndex(stateID.other);
    auto confirmedClientOf = [&](uint64_t clientID) -> Client& {
        auto c = clients_.find(clientID);
        // Reports expired for a client that is gone or unconfirmed, where confirmedClient reports
        // staleClientID for a client number.
        if (c == clients_.end() || !c->second.confirmed)
            fail(NFS4Status::expired);
        return c->second;
    };
    // An index lies in at most one of the two maps, because both kinds share a counter.
    if (acceptLockStateID && !opens_.count(index)) {
        if (auto lock = lockStates_.find(index); lock != lockStates_.end()) {
            // A lock stateid has a seqid of its own, so it is compared with the lock state's and
            // not with the open's.
            checkSeqid(stateID.seqid, lock->second.seqid);
            auto open = opens_.find(lock->second.openIndex);
            if (open == opens_.end())
                fail(NFS4Status::badStateID);
            Client& client = confirmedClientOf(open->second.clientID);
            if (!allowUnconfirmed && !open->second.confirmed)
                fail(NFS4Status::badStateID);
            renewByUse(client);
            return open->first;
        }
    }
    auto open = opens_.find(index);
    if (open == opens_.end())
        fail(NFS4Status::badStateID);
    Client& client = confirmedClientOf(open->second.clientID);
    // Tested before the seqid, so an unconfirmed open answers badStateID whatever seqid was
    // presented.
    if (!allowUnconfirmed && !open->second.confirmed)
        fail(NFS4Status::badStateID);
    checkSeqid(stateID.seqid, open->second.seqid);
    renewByUse(client);
    return index;
}

// The counterpart of openIndex for lock states; the caller must hold the mutex. A missing client
// is not an error here, so callers that need the client look it up themselves.
uint64_t NFS4StateTable::lockIndex(const NFS4StateID& stateID) {
    const uint64_t index = stateIndex(stateID.other);
    auto lock = lockStates_.find(index);
    if (lock == lockStates_.end())
        fail(NFS4Status::badStateID);
    checkSeqid(stateID.seqid, lock->second.seqid);
    if (auto client = clients_.find(lock->second.clientID); client != clients_.end())
        renewByUse(client->second);
    return index;
}

// Looking a client up counts as use and renews its lease. Unknown and unconfirmed clients get the
// same answer. The caller must hold the mutex for as long as it uses the reference.
NFS4StateTable::Client& NFS4StateTable::confirmedClient(uint64_t clientID) {
    auto it = clients_.find(clientID);
    if (it == clients_.end() || !it->second.confirmed)
        fail(NFS4Status::staleClientID);
    renewByUse(it->second);
    return it->second;
}

// Many calls receive no time, so the table's clock, advanced by sweepExpired, stands in for it.
// The maximum keeps a later explicit renewal: with 9,000 stored and the clock at 8,000, 9,000
// stays.
void NFS4StateTable::renewByUse(Client& client) {
    if (client.confirmed)
        client.lastRenewedMs = std::max(client.lastRenewedMs, compoundNowMs_);
}

bool NFS4StateTable::expired(const Client& client, uint64_t nowMs) const {
    // The first comparison keeps the unsigned subtraction from wrapping when the clock is behind
    // the last renewal. The limit itself is still valid: with a lease of 3,600,000 ms renewed at
    // 1,000, the client lives at 3,601,000 and has expired at 3,601,001.
    return nowMs > client.lastRenewedMs && nowMs - client.lastRenewedMs > leaseMs_;
}

void NFS4StateTable::lowerStaged(int64_t bytes) {
    stagedAppleDoubleBytes_ = std::max<int64_t>(0, stagedAppleDoubleBytes_ - bytes);
}

// Empties a client but keeps its record: confirmClientID goes on using the record, while
// sweepExpired removes it afterwards. The caller must hold the mutex and pass the returned opens
// on, since the table no longer knows their handles and locks.
std::vector<NFS4ReleasedOpen> NFS4StateTable::releaseAllState(Client& client) {
    for (uint64_t index : client.lockIndices)
        lockStates_.erase(index);
    client.lockIndices.clear();
    std::vector<NFS4ReleasedOpen> released;
    for (uint64_t index : client.openIndices) {
        auto open = opens_.find(index);
        if (open == opens_.end())
            continue;
        // Handle, locks and buffer size have to be read before the erase below destroys the open.
        released.push_back({open->second.driveHandle, open->second.locks, client.id, open->second.node});
        if (open->second.appleDoubleBuffer)
            lowerStaged(static_cast<int64_t>(open->second.appleDoubleBuffer->size()));
        opens_.erase(open);
    }
    // Declared lengths are keyed by file and not listed in the client, so the whole map is
    // searched for this client's entries.
    std::erase_if(sideFileLengths_, [&](const auto& entry) { return entry.second.clientID == client.id; });
    client.openIndices.clear();
    client.openOwners.clear();
    client.lockOwners.clear();
    client.lockCount = 0;
    return released;
}

// Drops only the record and its owner entry. A client with opens or locks must go through
// releaseAllState first, or they would remain in the maps with no client listing them.
void NFS4StateTable::removeClient(uint64_t clientID) {
    auto it = clients_.find(clientID);
    if (it == clients_.end())
        return;
    // The owner entry goes only if it still points at this client; otherwise another client's
    // registration would become unreachable by owner.
    if (auto owner = clientsByOwner_.find(it->second.ownerID);
        owner != clientsByOwner_.end() && owner->second == clientID) {
        clientsByOwner_.erase(owner);
    }
    clients_.erase(it);
}

void NFS4StateTable::purgeExpiredUnconfirmed(uint64_t nowMs) {
    // Numbers are collected first because removing a client while the loop walks the map would
    // invalidate its iterator.
    std::vector<uint64_t> gone;
    for (const auto& [id, client] : clients_) {
        if (!client.confirmed && expired(client, nowMs))
            gone.push_back(id);
    }
    for (uint64_t id : gone)
        removeClient(id);
}

// Makes room by dropping one unconfirmed client, and returns false if none is old enough. Age is
// taken from createdMs, because a repeated setClientID refreshes lastRenewedMs but leaves
// createdMs alone.
bool NFS4StateTable::evictOldUnconfirmed(uint64_t nowMs) {
    const Client* oldest = nullptr;
    for (const auto& [id, client] : clients_) {
        // Checking nowMs against createdMs first prevents the subtraction from wrapping. A client
        // exactly at the age limit is kept.
        if (client.confirmed || nowMs < client.createdMs ||
            nowMs - client.createdMs <= unconfirmedEvictionAgeMs)
            continue;
        // Equal creation times are settled by the lower number, so the choice does not depend on
        // the order of the map.
        if (!oldest || client.createdMs < oldest->createdMs ||
            (client.createdMs == oldest->createdMs && client.id < oldest->id)) {
            oldest = &client;
        }
    }
    if (!oldest)
        return false;
    removeClient(oldest->id);
    return true;
}

// First step of registration: returns a client number and the bytes that confirmClientID will
// demand. Lapsed unconfirmed records are purged first, so they neither fill the table nor get
// found by owner.
NFS4StateTable::ClientRegistration NFS4StateTable::setClientID(ByteView verifier, ByteView ownerID,
                                                               uint64_t nowMs) {
    if (static_cast<int64_t>(ownerID.size()) > NFS4Limits::opaqueLimitBytes)
        fail(NFS4Status::inval);
    std::lock_guard lock(mutex_);
    purgeExpiredUnconfirmed(nowMs);
    const Bytes owner = toBytes(ownerID);
    // A known owner keeps its number, its confirmed flag and its state. Only the verifiers change,
    // so confirmation bytes handed out earlier stop working; the old state goes when the new ones
    // are confirmed.
    if (auto known = clientsByOwner_.find(owner); known != clientsByOwner_.end()) {
        if (auto client = clients_.find(known->second); client != clients_.end()) {
            client->second.verifier = toBytes(verifier);
            client->second.confirmVerifier = randomConfirmVerifier();
            client->second.lastRenewedMs = nowMs;
            return {client->first, client->second.confirmVerifier};
        }
    }
    if (nextClientID_ == UINT64_MAX)
        fail(NFS4Status::resource);
    const auto unconfirmed = static_cast<size_t>(std::count_if(
        clients_.begin(), clients_.end(), [](const auto& entry) { return !entry.second.confirmed; }));
    // Either limit can block a new client. One eviction is enough for both, since it removes a
    // record that counts towards each. A table full of confirmed clients evicts nothing and fails
    // with resource.
    const bool full = static_cast<int64_t>(clients_.size()) >= NFS4Limits::clients ||
                      unconfirmed >= maximumUnconfirmedClients;
    if (full && !evictOldUnconfirmed(nowMs))
        fail(NFS4Status::resource);
    Client client;
    client.id = nextClientID_++;
    client.ownerID = owner;
    client.verifier = toBytes(verifier);
    client.confirmVerifier = randomConfirmVerifier();
    client.lastRenewedMs = nowMs;
    client.createdMs = nowMs;
    clientsByOwner_[owner] = client.id;
    // Built before the client is moved into the map, because the move may leave its verifier
    // empty.
    const ClientRegistration result{client.id, client.confirmVerifier};
    clients_.emplace(client.id, std::move(client));
    return result;
}

// Second step of registration, after which opens and locks are possible. An unknown number and
// wrong confirmation bytes give the same error. The result lists opens dropped from an earlier
// life of the client; a first confirmation returns none, as unconfirmed clients hold no state.
std::vector<NFS4ReleasedOpen> NFS4StateTable::confirmClientID(uint64_t clientID, ByteView confirm,
                                                              uint64_t nowMs) {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(clientID);
    if (it == clients_.end() || !platform::constantTimeEqual(it->second.confirmVerifier, confirm)) {
        fail(NFS4Status::staleClientID);
    }
    std::vector<NFS4ReleasedOpen> released;
    // A confirmed client confirming again starts over, whether or not its boot verifier changed.
    if (it->second.confirmed)
        released = releaseAllState(it->second);
    it->second.confirmed = true;
    it->second.lastRenewedMs = nowMs;
    return released;
}

void NFS4StateTable::renew(uint64_t clientID, uint64_t nowMs) {
    std::lock_guard lock(mutex_);
    // The lookup renews with the table's clock, and the assignment then puts the given time in its
    // place.
    confirmedClient(clientID).lastRenewedMs = nowMs;
}

// Drops every client whose lease has lapsed, confirmed or not, and returns their opens so the
// caller can deal with the handles. It also sets the clock that renewByUse reads, so it should run
// before the calls whose use is meant to count at that time.
std::vector<NFS4ReleasedOpen> NFS4StateTable::sweepExpired(uint64_t nowMs) {
    std::lock_guard lock(mutex_);
    // The clock never moves back, even if a call brings an earlier time.
    compoundNowMs_ = std::max(compoundNowMs_, nowMs);
    std::vector<NFS4ReleasedOpen> released;
    std::vector<uint64_t> gone;
    for (auto& [id, client] : clients_) {
        if (!expired(client, nowMs))
            continue;
        auto opens = releaseAllState(client);
        released.insert(released.end(), std::make_move_iterator(opens.begin()),
                        std::make_move_iterator(opens.end()));
        // Removal waits until the loop over the map has ended.
        gone.push_back(id);
    }
    for (uint64_t id : gone)
        removeClient(id);
    return released;
}

// Decides whether a request by an owner is new, a repeat or out of order. An empty result means
// carry it out, a value is the stored reply to send again, and the rest throws. With 7 recorded
// last, 7 returns the reply, 8 is new, and 6 or 9 fails with badSeqID.
std::optional<Bytes> NFS4StateTable::checkOwnerSeqid(uint64_t clientID, ByteView ownerID, uint32_t seqid,
                                                     bool lockOwner) {
    if (static_cast<int64_t>(ownerID.size()) > NFS4Limits::opaqueLimitBytes)
        fail(NFS4Status::inval);
    std::lock_guard lock(mutex_);
    const Client& client = confirmedClient(clientID);
    const Bytes owner = toBytes(ownerID);
    std::optional<uint32_t> last;
    std::optional<Bytes> reply;
    if (lockOwner) {
        if (auto it = client.lockOwners.find(owner); it != client.lockOwners.end()) {
            last = it->second.lastSeqid;
            reply = it->second.lastReply;
        }
    } else if (auto it = client.openOwners.find(owner); it != client.openOwners.end()) {
        last = it->second.lastSeqid;
        reply = it->second.lastReply;
    }
    // No record, or one without a seqid such as driveLockOwner creates, accepts any number as the
    // start of the sequence.
    if (!last)
        return std::nullopt;
    if (seqid == *last)
        return reply;
    if (seqid == static_cast<uint32_t>(*last + 1))
        return std::nullopt;  // owner seqids wrap to 0
    fail(NFS4Status::badSeqID);
}

// Completes the pair with checkOwnerSeqid: after a request is carried out, its seqid and reply are
// stored for a repeat. Only the latest reply per owner is kept. A missing client or a full owner
// list returns false and does not throw.
bool NFS4StateTable::recordOwnerReply(uint64_t clientID, ByteView ownerID, NFS4OwnerKind kind, uint32_t seqid,
                                      Bytes reply) {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(clientID);
    if (it == clients_.end())
        return false;
    Client& client = it->second;
    const Bytes owner = toBytes(ownerID);
    if (kind == NFS4OwnerKind::open) {
        auto record = client.openOwners.find(owner);
        if (record == client.openOwners.end()) {
            if (static_cast<int64_t>(client.openOwners.size()) >= NFS4Limits::openOwnersPerClient)
                return false;
            record = client.openOwners.emplace(owner, OpenOwner{}).first;
        }
        record->second.lastSeqid = seqid;
        record->second.lastReply = std::move(reply);
    } else {
        auto record = client.lockOwners.find(owner);
        if (record == client.lockOwners.end()) {
            if (static_cast<int64_t>(client.lockOwners.size()) >= NFS4Limits::lockOwnersPerClient)
                return false;
            // A lock owner first seen here gets its Drive identity at once, so driveLockOwner
            // later finds and reuses it.
            record = client.lockOwners.emplace(owner, LockOwner{std::nullopt, std::nullopt, {UUID::random()}})
                         .first;
        }
        record->second.lastSeqid = seqid;
        record->second.lastReply = std::move(reply);
    }
    return true;
}

// Finds an open that the same owner can share for the same node. It must be confirmed and have a
// Drive handle. The pointer leads into the map, so it is good only while the mutex is held and the
// open exists.
NFS4StateTable::OpenState* NFS4StateTable::findJoinable(const Client& client, ByteView ownerID,
                                                        DriveNodeID node) {
    for (uint64_t index : client.openIndices) {
        auto it = opens_.find(index);
        if (it == opens_.end())
            continue;
        OpenState& open = it->second;
        if (open.node == node && open.confirmed && open.driveHandle &&
            std::equal(open.ownerID.begin(), open.ownerID.end(), ownerID.begin(), ownerID.end())) {
            return &open;
        }
    }
    return nullptr;
}

// Answers an OPEN from state already held, if it can. No match gives the default result; enough
// access joins the open at once; too little access returns the combined mask as upgradable and
// changes nothing. For an upgrade the caller comes back through registerOpen with a new handle.
NFS4StateTable::ExistingOpen NFS4StateTable::existingOpen(uint64_t clientID, ByteView ownerID,
                                                          DriveNodeID node, uint32_t shareAccess,
                                                          uint32_t shareDeny) {
    std::lock_guard lock(mutex_);
    const Client& client = confirmedClient(clientID);
    OpenState* open = findJoinable(client, ownerID, node);
    if (!open)
        return {};
    // Finds requested bits the open lacks. Held read (1) and requested both (3) leave 2, so an
    // upgrade to 3 is needed; held 3 and requested 1 leave 0, so the open is joined.
    if (shareAccess & ~open->shareAccess) {
        // An upgrade swaps the handle, while recorded locks are later returned with whichever
        // handle the open has then. An open with locks is therefore left alone.
        if (!open->locks.empty())
            return {};
        return {ExistingOpen::Kind::upgradable, {}, open->shareAccess | shareAccess};
    }
    open->shareDeny |= shareDeny;
    // Joining creates no second open: the caller gets the same index with a newer seqid, and a
    // single close ends it.
    open->seqid = nextStateSeqid(open->seqid);
    return {ExistingOpen::Kind::joined, makeStateID(open->index, open->seqid), 0};
}

// Records an open, either by upgrading one the owner already has or by adding a new one. The
// result holds the stateid, whether the open still needs confirming, and the handle an upgrade
// replaced.
NFS4StateTable::RegisteredOpen NFS4StateTable::registerOpen(uint64_t clientID, ByteView ownerID,
                                                            DriveNodeID node, DriveShareID share,
                                                            std::optional<DriveHandleID> driveHandle,
                                                            uint32_t shareAccess, uint32_t shareDeny,
                                                            bool upgrade, uint32_t handleAccess) {
    std::lock_guard lock(mutex_);
    Client& client = confirmedClient(clientID);
    if (upgrade && driveHandle) {
        // The search and the lock test are repeated because the mutex was free after existingOpen,
        // and the open may have changed or gone. If the upgrade no longer fits, a separate open is
        // added below.
        if (OpenState* open = findJoinable(client, ownerID, node)) {
            const uint32_t combined = open->shareAccess | shareAccess;
            // The new handle must cover the combined access: combined 3 with a handle for read
            // only (1) leaves 2, and the upgrade is not made.
            if (open->locks.empty() && (combined & ~handleAccess) == 0) {
                // Remembered before it is overwritten, so that the caller learns which handle is
                // no longer in use.
                const std::optional<DriveHandleID> superseded = open->driveHandle;
                open->driveHandle = driveHandle;
                open->shareAccess = combined;
                open->shareDeny |= shareDeny;
                open->seqid = nextStateSeqid(open->seqid);
                return {makeStateID(open->index, open->seqid), false, superseded};
            }
        }
    }
    const Bytes owner = toBytes(ownerID);
    const auto record = client.openOwners.find(owner);
    // All limits are tested before anything is inserted, so a refusal leaves no half-made open.
    // The owner limit matters only when this owner is new.
    if (static_cast<int64_t>(client.openIndices.size()) >= NFS4Limits::openStatesPerClient ||
        (record == client.openOwners.end() &&
         static_cast<int64_t>(client.openOwners.size()) >= NFS4Limits::openOwnersPerClient) ||
        nextStateIndex_ == UINT64_MAX) {
        fail(NFS4Status::resource);
    }
    const uint64_t index = nextStateIndex_++;
    // An owner confirmed once stays so, and its later opens start out confirmed. Only an
    // unconfirmed owner makes the result ask for confirmation.
    const bool ownerConfirmed = record != client.openOwners.end() && record->second.confirmed;
    if (record == client.openOwners.end())
        client.openOwners.emplace(owner, OpenOwner{});
    client.openIndices.insert(index);
    OpenState open;
    open.index = index;
    open.clientID = clientID;
    open.ownerID = owner;
    open.node = node;
    open.share = share;
    open.driveHandle = driveHandle;
    open.shareAccess = shareAccess;
    open.shareDeny = shareDeny;
    open.seqid = 1;
    open.confirmed = ownerConfirmed;
    opens_.emplace(index, std::move(open));
    return {makeStateID(index, 1), !ownerConfirmed, std::nullopt};
}

// Given a lock stateid, this returns the owner of the open beneath it, not the lock owner.
std::pair<uint64_t, Bytes> NFS4StateTable::openOwner(const NFS4StateID& stateID, bool allowUnconfirmed) {
    std::lock_guard lock(mutex_);
    const uint64_t index = openIndex(stateID, allowUnconfirmed, true);
    const OpenState& open = opens_.at(index);
    return {open.clientID, open.ownerID};
}

// Confirms both the open and its owner, so the owner's next opens skip this step. An open already
// confirmed is accepted as well and just gets a newer seqid.
NFS4StateID NFS4StateTable::confirmOpen(const NFS4StateID& stateID) {
    std::lock_guard lock(mutex_);
    const uint64_t index = openIndex(stateID, true, true);
    OpenState& open = opens_.at(index);
    open.confirmed = true;
    open.seqid = nextStateSeqid(open.seqid);
    if (auto client = clients_.find(open.clientID); client != clients_.end()) {
        if (auto owner = client->second.openOwners.find(open.ownerID);
            owner != client->second.openOwners.end()) {
            owner->second.confirmed = true;
        }
    }
    return makeStateID(index, open.seqid);
}

// Ends an open together with its lock states. Lock stateids and unconfirmed opens are refused. The
// lock owners stay, so their seqids and Drive identities outlast the file.
std::pair<NFS4StateID, NFS4ReleasedOpen> NFS4StateTable::closeOpen(const NFS4StateID& stateID) {
    std::lock_guard lock(mutex_);
    const uint64_t index = openIndex(stateID, false, false);
    auto it = opens_.find(index);
    // Moved out before the erase, since its locks, buffer and handle are needed below.
    OpenState open = std::move(it->second);
    opens_.erase(it);
    if (open.appleDoubleBuffer)
        lowerStaged(static_cast<int64_t>(open.appleDoubleBuffer->size()));
    if (auto c = clients_.find(open.clientID); c != clients_.end()) {
        Client& client = c->second;
        client.openIndices.erase(index);
        for (auto li = client.lockIndices.begin(); li != client.lockIndices.end();) {
            auto state = lockStates_.find(*li);
            if (state != lockStates_.end() && state->second.openIndex == index) {
                lockStates_.erase(state);
                // Erasing returns the next position; advancing the erased iterator would be
                // undefined.
                li = client.lockIndices.erase(li);
            } else {
                ++li;
            }
        }
        // Lowered by the ranges recorded in the open and not by the lock states removed, as one
        // lock state can stand for several ranges.
        client.lockCount = std::max<int64_t>(0, client.lockCount - static_cast<int64_t>(open.locks.size()));
    }
    // The index no longer exists in the table, so presenting this stateid again fails with
    // badStateID. The locks are moved out here, after their count was used above.
    return {makeStateID(index, nextStateSeqid(open.seqid)),
            NFS4ReleasedOpen{open.driveHandle, std::move(open.locks), open.clientID, open.node}};
}

// Gathers what an operation needs to know about an open. A special stateid has no open, so it gets
// fixed values: no handle, node 0, both access bits, and true in the last field to mark it. That
// path reads no table state and takes no lock.
NFS4StateTable::OpenSnapshot NFS4StateTable::openSnapshot(const NFS4StateID& stateID, bool allowAnonymous) {
    if (stateID.isSpecial()) {
        if (!allowAnonymous)
            fail(NFS4Status::badStateID);
        return {std::nullopt,
                DriveNodeID{0},
                DriveShareID::exportRoot,
                NFS4Open::shareAccessBoth,
                0,
                {},
                std::nullopt,
                true};
    }
    std::lock_guard lock(mutex_);
    const OpenState& open = opens_.at(openIndex(stateID, false, true));
    return {open.driveHandle,       open.node, open.share, open.shareAccess, open.clientID, open.ownerID,
            open.appleDoubleBuffer, false};
}

std::unordered_set<uint64_t> NFS4StateTable::nodesWithOpenState() const {
    std::lock_guard lock(mutex_);
    std::unordered_set<uint64_t> nodes;
    for (const auto& [index, open] : opens_)
        nodes.insert(open.node.rawValue);
    return nodes;
}

// Matches on the node alone, so the handle may come from an open of any client or owner, with any
// share access.
std::optional<DriveHandleID> NFS4StateTable::anyOpenHandle(DriveNodeID node) {
    std::lock_guard lock(mutex_);
    for (const auto& [index, open] : opens_) {
        if (open.node == node && open.driveHandle)
            return open.driveHandle;
    }
    return std::nullopt;
}

// Gives a lock owner one lasting Drive identity: the first call creates it, and later calls return
// the same one until releaseLockOwner or the release of the client's state removes it.
DriveLockOwner NFS4StateTable::driveLockOwner(uint64_t clientID, ByteView ownerID) {
    std::lock_guard lock(mutex_);
    Client& client = confirmedClient(clientID);
    const Bytes owner = toBytes(ownerID);
    if (auto it = client.lockOwners.find(owner); it != client.lockOwners.end())
        return it->second.driveOwner;
    if (static_cast<int64_t>(client.lockOwners.size()) >= NFS4Limits::lockOwnersPerClient)
        fail(NFS4Status::resource);
    const DriveLockOwner driveOwner{UUID::random()};
    // Seqid and reply stay empty, so checkOwnerSeqid treats the owner's first request as new.
    client.lockOwners.emplace(owner, LockOwner{std::nullopt, std::nullopt, driveOwner});
    return driveOwner;
}

// Like driveLockOwner, but it creates nothing and returns empty where that method would throw or
// add an owner.
std::optional<DriveLockOwner> NFS4StateTable::knownDriveLockOwner(uint64_t clientID, ByteView ownerID) {
    std::lock_guard lock(mutex_);
    auto client = clients_.find(clientID);
    if (client == clients_.end() || !client->second.confirmed)
        return std::nullopt;
    renewByUse(client->second);
    auto owner = client->second.lockOwners.find(toBytes(ownerID));
    if (owner == client->second.lockOwners.end())
        return std::nullopt;
    return owner->second.driveOwner;
}

// Records a granted range and returns the lock stateid, new or advanced. The range goes into the
// open's list; the lock state holds just the owner, the open and the seqid. Limits are checked
// before anything is added.
NFS4StateID NFS4StateTable::registerLock(const NFS4StateID& openStateID, ByteView lockOwnerID,
                                         const std::optional<NFS4StateID>& existingLockStateID,
                                         const NFS4HeldLock& held) {
    std::lock_guard lock(mutex_);
    const uint64_t openIdx = openIndex(openStateID, false, true);
    auto open = opens_.find(openIdx);
    if (open == opens_.end())
        fail(NFS4Status::badStateID);
    Client& client = confirmedClient(open->second.clientID);
    if (client.lockCount >= NFS4Limits::locksPerClient)
        fail(NFS4Status::resource);
    uint64_t index = 0;
    bool created = false;
    if (existingLockStateID) {
        index = lockIndex(*existingLockStateID);
    } else {
        bool found = false;
        // A lock owner has one lock state per open, so a further range under the same open reuses
        // it even when no lock stateid was given.
        for (uint64_t li : client.lockIndices) {
            auto state = lockStates_.find(li);
            if (state != lockStates_.end() && state->second.openIndex == openIdx &&
                std::equal(state->second.ownerID.begin(), state->second.ownerID.end(), lockOwnerID.begin(),
                           lockOwnerID.end())) {
                index = li;
                found = true;
                break;
            }
        }
        if (!found) {
            if (static_cast<int64_t>(client.lockIndices.size()) >= NFS4Limits::lockStatesPerClient ||
                nextStateIndex_ == UINT64_MAX) {
                fail(NFS4Status::resource);
            }
            index = nextStateIndex_++;
            created = true;
        }
    }
    if (created) {
        // Starts at seqid 0 because the step below advances new and existing lock states alike
        // before the stateid is made.
        lockStates_.emplace(index, LockState{index, client.id, toBytes(lockOwnerID), openIdx, 0});
        client.lockIndices.insert(index);
    }
    LockState& state = lockStates_.at(index);
    state.seqid = nextStateSeqid(state.seqid);
    open->second.locks.push_back(held);
    // The count must match the ranges listed across the client's opens; invariantViolation checks
    // exactly that.
    ++client.lockCount;
    return makeStateID(index, state.seqid);
}

// Leads from a lock stateid back to its open. The open's stateid is rebuilt with the current
// seqid, so it passes the seqid check in openIndex as long as the open does not change.
NFS4StateTable::LockSnapshot NFS4StateTable::lockSnapshot(const NFS4StateID& lockStateID) {
    std::lock_guard lock(mutex_);
    const LockState& state = lockStates_.at(lockIndex(lockStateID));
    auto open = opens_.find(state.openIndex);
    if (open == opens_.end())
        fail(NFS4Status::badStateID);
    return {makeStateID(open->first, open->second.seqid), state.clientID, state.ownerID,
            open->second.driveHandle};
}

// Removes one recorded range and returns what the caller needs to unlock it on the Drive handle.
NFS4StateTable::ReleasedLock NFS4StateTable::releaseLock(const NFS4StateID& lockStateID, uint64_t offset,
                                                         uint64_t length) {
    std::lock_guard lock(mutex_);
    const uint64_t index = lockIndex(lockStateID);
    LockState& state = lockStates_.at(index);
    auto open = opens_.find(state.openIndex);
    if (open == opens_.end())
        fail(NFS4Status::badStateID);
    Client& client = confirmedClient(state.clientID);
    auto owner = client.lockOwners.find(state.ownerID);
    if (owner == client.lockOwners.end())
        fail(NFS4Status::badStateID);
    // An unlock names no kind: it releases the range whichever kind was granted.
    const DriveLockOwner driveOwner = owner->second.driveOwner;
    auto& locks = open->second.locks;
    // Owner, offset and length must all be equal. If nothing matches, the list and the count stay
    // as they are, but the seqid still advances and a stateid is returned.
    auto it = std::find_if(locks.begin(), locks.end(), [&](const NFS4HeldLock& held) {
        return held.owner == driveOwner && held.offset == offset && held.length == length;
    });
    if (it != locks.end()) {
        locks.erase(it);
        client.lockCount = std::max<int64_t>(0, client.lockCount - 1);
    }
    state.seqid = nextStateSeqid(state.seqid);
    return {makeStateID(index, state.seqid), open->second.driveHandle, owner->second.driveOwner};
}

// Forgets a lock owner with its lock states in all the client's opens, and returns the ranges it
// held, each with its handle. An unknown owner gives an empty list. If the owner appears again,
// driveLockOwner creates a new identity.
std::vector<std::pair<DriveHandleID, NFS4HeldLock>> NFS4StateTable::releaseLockOwner(uint64_t clientID,
                                                                                     ByteView ownerID) {
    std::lock_guard lock(mutex_);
    Client& client = confirmedClient(clientID);
    const Bytes owner = toBytes(ownerID);
    auto record = client.lockOwners.find(owner);
    if (record == client.lockOwners.end())
        return {};
    const DriveLockOwner driveOwner = record->second.driveOwner;
    std::vector<std::pair<DriveHandleID, NFS4HeldLock>> result;
    int64_t removed = 0;
    for (auto li = client.lockIndices.begin(); li != client.lockIndices.end();) {
        auto state = lockStates_.find(*li);
        if (state == lockStates_.end() || state->second.ownerID != owner) {
            ++li;
            continue;
        }
        if (auto open = opens_.find(state->second.openIndex); open != opens_.end()) {
            auto& locks = open->second.locks;
            for (const auto& held : locks) {
                // Collected before the erase below. Ranges of an open without a handle are left
                // out of the result but are still removed and counted.
                if (held.owner == driveOwner && open->second.driveHandle) {
                    result.emplace_back(*open->second.driveHandle, held);
                }
            }
            const auto before = locks.size();
            std::erase_if(locks, [&](const NFS4HeldLock& held) { return held.owner == driveOwner; });
            // Taken from the change in size, so the client's count falls by exactly what was
            // erased.
            removed += static_cast<int64_t>(before - locks.size());
        }
        lockStates_.erase(state);
        li = client.lockIndices.erase(li);
    }
    client.lockCount = std::max<int64_t>(0, client.lockCount - removed);
    client.lockOwners.erase(record);
    return result;
}

// Takes no lock itself, because heldKinds does.
bool NFS4StateTable::stillHolds(uint64_t clientID, DriveNodeID node, const DriveLockOwner& owner,
                                uint64_t offset, uint64_t length) {
    return !heldKinds(clientID, node, owner, offset, length).empty();
}

// Tells in which kinds an owner holds exactly this range, over all the client's opens of the node.
// True stands for exclusive and false for shared, each listed once, so a range held twice as
// shared and once as exclusive gives two entries. The lease is not renewed.
std::vector<bool> NFS4StateTable::heldKinds(uint64_t clientID, DriveNodeID node, const DriveLockOwner& owner,
                                            uint64_t offset, uint64_t length) {
    std::lock_guard lock(mutex_);
    std::vector<bool> kinds;
    auto client = clients_.find(clientID);
    if (client == clients_.end())
        return kinds;
    for (uint64_t index : client->second.openIndices) {
        auto open = opens_.find(index);
        if (open == opens_.end() || open->second.node != node)
            continue;
        for (const auto& held : open->second.locks) {
            if (held.owner == owner && held.offset == offset && held.length == length &&
                std::find(kinds.begin(), kinds.end(), held.exclusive) == kinds.end())
                kinds.push_back(held.exclusive);
        }
    }
    return kinds;
}

// Replaces the whole staged buffer of an open. The size limit needs no state, so it is tested
// before the mutex is taken.
void NFS4StateTable::setAppleDoubleBuffer(Bytes buffer, const NFS4StateID& stateID) {
    if (static_cast<int64_t>(buffer.size()) > NFS4Limits::appleDoubleBytes)
        fail(NFS4Status::fbig);
    std::lock_guard lock(mutex_);
    OpenState& open = opens_.at(openIndex(stateID, false, true));
    const int64_t held = open.appleDoubleBuffer ? static_cast<int64_t>(open.appleDoubleBuffer->size()) : 0;
    // The old buffer is subtracted because it is being replaced: with 500 bytes staged in total,
    // 200 of them here, a new buffer of 300 makes 600.
    const int64_t total = stagedAppleDoubleBytes_ + static_cast<int64_t>(buffer.size()) - held;
    // Refused before any change, so the earlier buffer and the total survive a failure.
    if (total > maximumStagedAppleDoubleBytes)
        fail(NFS4Status::nospc);
    stagedAppleDoubleBytes_ = std::max<int64_t>(0, total);
    open.appleDoubleBuffer = std::move(buffer);
}

std::optional<Bytes> NFS4StateTable::stagedAppleDouble(DriveNodeID base) {
    std::lock_guard lock(mutex_);
    // Buffers belong to opens of the side file, whose node number is the base number with one
    // marker bit set.
    const DriveNodeID sideFile{base.rawValue | sideFileBit};
    for (const auto& [index, open] : opens_) {
        if (open.node == sideFile && open.appleDoubleBuffer)
            return open.appleDoubleBuffer;
    }
    return std::nullopt;
}

void NFS4StateTable::declareSideFileLength(DriveNodeID base, uint64_t length, uint64_t clientID) {
    std::lock_guard lock(mutex_);
    // Room is made only for a new file. Declaring a length again for a listed file replaces its
    // entry and evicts nothing.
    if (!sideFileLengths_.count(base.rawValue) && sideFileLengths_.size() >= maximumSideFileLengths) {
        auto oldest = std::min_element(
            sideFileLengths_.begin(), sideFileLengths_.end(),
            [](const auto& a, const auto& b) { return a.second.ordinal < b.second.ordinal; });
        sideFileLengths_.erase(oldest);
    }
    // Each declaration takes a fresh ordinal, so a repeated one becomes the newest and is evicted
    // last. The length is cut to 1,048,576, which also lets declaredSideFileLength cast it to a
    // signed value without loss.
    sideFileLengths_[base.rawValue] = {clientID, std::min<uint64_t>(length, NFS4Limits::appleDoubleBytes),
                                       nextSideFileOrdinal_++};
}

std::optional<int64_t> NFS4StateTable::declaredSideFileLength(DriveNodeID base) {
    std::lock_guard lock(mutex_);
    auto it = sideFileLengths_.find(base.rawValue);
    if (it == sideFileLengths_.end())
        return std::nullopt;
    return static_cast<int64_t>(it->second.length);
}

void NFS4StateTable::clearSideFileLength(DriveNodeID base) {
    std::lock_guard lock(mutex_);
    sideFileLengths_.erase(base.rawValue);
}

size_t NFS4StateTable::declaredSideFileLengthCount() const {
    std::lock_guard lock(mutex_);
    return sideFileLengths_.size();
}

int64_t NFS4StateTable::stagedAppleDoubleBytes() const {
    std::lock_guard lock(mutex_);
    return stagedAppleDoubleBytes_;
}

// Checks that the maps, the lists and the counters agree, and describes the first mismatch; an
// empty result means they do. Code that changes one side of a link or a counter has to keep these
// rules.
std::optional<std::string> NFS4StateTable::invariantViolation() const {
    std::lock_guard lock(mutex_);
    size_t listedOpens = 0, listedLocks = 0;
    int64_t staged = 0;
    for (const auto& [id, client] : clients_) {
        int64_t held = 0;
        for (uint64_t index : client.openIndices) {
            auto open = opens_.find(index);
            // A listed open must exist and name this same client, which also rules out two clients
            // listing one open.
            if (open == opens_.end() || open->second.clientID != id) {
                return "client " + std::to_string(id) + " lists open " + std::to_string(index);
            }
            held += static_cast<int64_t>(open->second.locks.size());
        }
        for (uint64_t index : client.lockIndices) {
            auto state = lockStates_.find(index);
            if (state == lockStates_.end() || state->second.clientID != id) {
                return "client " + std::to_string(id) + " lists lock state " + std::to_string(index);
            }
        }
        if (held != client.lockCount) {
            return "client " + std::to_string(id) + " counts " + std::to_string(client.lockCount) +
                   " locks of " + std::to_string(held);
        }
        // Opens and locks are created for confirmed clients only, so an unconfirmed one must have
        // empty lists.
        if (!client.confirmed && (!client.openIndices.empty() || !client.lockIndices.empty())) {
            return "unconfirmed client " + std::to_string(id) + " holds state";
        }
        listedOpens += client.openIndices.size();
        listedLocks += client.lockIndices.size();
    }
    // Each listed index was shown above to exist, so equal totals prove that no open is left
    // without a client. The lock states are checked the same way.
    if (listedOpens != opens_.size())
        return "an open is listed by no client";
    if (listedLocks != lockStates_.size())
        return "a lock state is listed by no client";
    for (const auto& [index, open] : opens_) {
        if (open.appleDoubleBuffer)
            staged += static_cast<int64_t>(open.appleDoubleBuffer->size());
    }
    // The running total has to equal the sum of the buffers, or setAppleDoubleBuffer would refuse
    // or admit data against a wrong figure.
    if (staged != stagedAppleDoubleBytes_) {
        return "staged total " + std::to_string(stagedAppleDoubleBytes_) + " of " + std::to_string(staged);
    }
    return std::nullopt;
}

}  // namespace ferrovel

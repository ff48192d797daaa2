#pragma once
// All NFSv4.0 state of one server: clients and their leases, open and lock owners with their sequence
// numbers, open states with their drive handles, lock states and the byte ranges they hold, staged
// side-file images and declared side-file lengths. One object under one mutex: every operation is
// synchronous and atomic, and a refused one changes nothing. Callers pass the wall-clock time.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4Protocol.h"
#include "FerrovelDriveMountKit/Store/DriveStoreTypes.h"

namespace ferrovel {

struct NFS4StateID {
    uint32_t seqid = 0;
    Bytes other;  // 12 bytes in every stateid this server issues
    bool operator==(const NFS4StateID&) const = default;

    static NFS4StateID anonymous() { return {0, Bytes(12, 0x00)}; }
    static NFS4StateID bypass() { return {0xFFFF'FFFF, Bytes(12, 0xFF)}; }
    // Twelve bytes all 0x00 or all 0xFF, whatever the seqid.
    bool isSpecial() const;
};

// One byte range granted through an open, exactly as granted: shared (read) or exclusive (write).
struct NFS4HeldLock {
    DriveLockOwner owner;
    uint64_t offset = 0;
    uint64_t length = 0;
    bool exclusive = false;
    bool operator==(const NFS4HeldLock&) const = default;
};

// An open that left the table: the caller gives back its locks and its drive handle.
struct NFS4ReleasedOpen {
    std::optional<DriveHandleID> driveHandle;
    std::vector<NFS4HeldLock> heldLocks;
    uint64_t clientID = 0;
    DriveNodeID node;
    bool operator==(const NFS4ReleasedOpen&) const = default;
};

enum class NFS4OwnerKind : uint8_t { open, lock };

class NFS4StateTable {
public:
    static constexpr uint64_t sideFileBit = 1ull << 63;
    static constexpr int64_t maximumStagedAppleDoubleBytes = 16'777'216;
    static constexpr size_t maximumSideFileLengths = 1'024;
    // Clients that have never confirmed: at most this many, so confirmed ones always find room; with
    // no room left, the oldest of them set up longer ago than the age below makes room for a new one.
    static constexpr size_t maximumUnconfirmedClients = 64;
    static constexpr uint64_t unconfirmedEvictionAgeMs = 90'000;

    explicit NFS4StateTable(uint32_t leaseSeconds);

    // Clients and leases.
    struct ClientRegistration {
        uint64_t clientID = 0;
        Bytes confirm;  // 8 bytes
    };
    ClientRegistration setClientID(ByteView verifier, ByteView ownerID, uint64_t nowMs);
    // A client confirmed before loses all its state, which comes back here.
    std::vector<NFS4ReleasedOpen> confirmClientID(uint64_t clientID, ByteView confirm, uint64_t nowMs);
    void renew(uint64_t clientID, uint64_t nowMs);
    // Removes every client whose lease ran out, with all its state.
    std::vector<NFS4ReleasedOpen> sweepExpired(uint64_t nowMs);

    // Owner sequence numbers: none to proceed, or the stored reply of a repeated seqid.
    std::optional<Bytes> checkOwnerSeqid(uint64_t clientID, ByteView ownerID, uint32_t seqid, bool lockOwner);
    // Records a sequenced operation's seqid and reply for its owner. Skipped (false) when the client is
    // gone or the owner is new and the client already has the most owners of that kind.
    bool recordOwnerReply(uint64_t clientID, ByteView ownerID, NFS4OwnerKind kind, uint32_t seqid,
                          Bytes reply);

    // Open states.
    struct ExistingOpen {
        enum class Kind : uint8_t { none, joined, upgradable };
        Kind kind = Kind::none;
        NFS4StateID stateID;       // joined
        uint32_t shareAccess = 0;  // upgradable: the access the upgraded open must have
    };
    ExistingOpen existingOpen(uint64_t clientID, ByteView ownerID, DriveNodeID node, uint32_t shareAccess,
                              uint32_t shareDeny);
    struct RegisteredOpen {
        NFS4StateID stateID;
        bool needsConfirm = false;
        std::optional<DriveHandleID> supersededHandle;  // the caller closes it
    };
    RegisteredOpen registerOpen(uint64_t clientID, ByteView ownerID, DriveNodeID node, DriveShareID share,
                                std::optional<DriveHandleID> driveHandle, uint32_t shareAccess,
                                uint32_t shareDeny, bool upgrade, uint32_t handleAccess);
    std::pair<uint64_t, Bytes> openOwner(const NFS4StateID& stateID, bool allowUnconfirmed);
    NFS4StateID confirmOpen(const NFS4StateID& stateID);
    std::pair<NFS4StateID, NFS4ReleasedOpen> closeOpen(const NFS4StateID& stateID);
    struct OpenSnapshot {
        std::optional<DriveHandleID> driveHandle;
        DriveNodeID node;
        DriveShareID share;
        uint32_t shareAccess = 0;
        uint64_t clientID = 0;
        Bytes ownerID;
        std::optional<Bytes> appleDoubleBuffer;
        bool isAnonymous = false;
        bool operator==(const OpenSnapshot&) const = default;
    };
    OpenSnapshot openSnapshot(const NFS4StateID& stateID, bool allowAnonymous);
    std::optional<DriveHandleID> anyOpenHandle(DriveNodeID node);
    // The raw node values of every open in the table, confirmed or not.
    std::unordered_set<uint64_t> nodesWithOpenState() const;
    // The node and share of the open a stateid names, confirmed or not; none when it is gone.
    std::optional<std::pair<DriveNodeID, DriveShareID>> openTarget(const NFS4StateID& stateID) const;

    // Lock owners and lock states.
    DriveLockOwner driveLockOwner(uint64_t clientID, ByteView ownerID);
    // The drive owner of a lock owner the table already knows; none for any other, nothing made.
    std::optional<DriveLockOwner> knownDriveLockOwner(uint64_t clientID, ByteView ownerID);
    NFS4StateID registerLock(const NFS4StateID& openStateID, ByteView lockOwnerID,
                             const std::optional<NFS4StateID>& existingLockStateID, const NFS4HeldLock& held);
    struct LockSnapshot {
        NFS4StateID openStateID;
        uint64_t clientID = 0;
        Bytes lockOwnerID;
        std::optional<DriveHandleID> driveHandle;
    };
    LockSnapshot lockSnapshot(const NFS4StateID& lockStateID);
    struct ReleasedLock {
        NFS4StateID stateID;
        std::optional<DriveHandleID> driveHandle;
        DriveLockOwner owner;
    };
    ReleasedLock releaseLock(const NFS4StateID& lockStateID, uint64_t offset, uint64_t length);
    std::vector<std::pair<DriveHandleID, NFS4HeldLock>> releaseLockOwner(uint64_t clientID, ByteView ownerID);
    // True when an open of the node holds exactly this range for the owner, of either kind.
    bool stillHolds(uint64_t clientID, DriveNodeID node, const DriveLockOwner& owner, uint64_t offset,
                    uint64_t length);
    // The kinds (true for exclusive) in which opens of the node hold exactly this range for the owner,
    // each kind once.
    std::vector<bool> heldKinds(uint64_t clientID, DriveNodeID node, const DriveLockOwner& owner,
                                uint64_t offset, uint64_t length);

    // Side files: images staged on opens, and the lengths clients declared.
    void setAppleDoubleBuffer(Bytes buffer, const NFS4StateID& stateID);
    std::optional<Bytes> stagedAppleDouble(DriveNodeID base);
    void declareSideFileLength(DriveNodeID base, uint64_t length, uint64_t clientID);
    std::optional<int64_t> declaredSideFileLength(DriveNodeID base);
    void clearSideFileLength(DriveNodeID base);
    size_t declaredSideFileLengthCount() const;
    int64_t stagedAppleDoubleBytes() const;

    // The first broken invariant of the table (index sets, lock counts, the staged total), for tests.
    std::optional<std::string> invariantViolation() const;

private:
    struct OpenOwner {
        std::optional<uint32_t> lastSeqid;
        std::optional<Bytes> lastReply;
        bool confirmed = false;
    };
    struct LockOwner {
        std::optional<uint32_t> lastSeqid;
        std::optional<Bytes> lastReply;
        DriveLockOwner driveOwner;
    };
    struct Client {
        uint64_t id = 0;
        Bytes ownerID;
        Bytes verifier;
        Bytes confirmVerifier;
        bool confirmed = false;
        uint64_t lastRenewedMs = 0;
        uint64_t createdMs = 0;  // its first SETCLIENTID; a repeated one does not make it younger
        std::map<Bytes, OpenOwner> openOwners;
        std::map<Bytes, LockOwner> lockOwners;
        std::set<uint64_t> openIndices;
        std::set<uint64_t> lockIndices;
        int64_t lockCount = 0;
    };
    struct OpenState {
        uint64_t index = 0;
        uint64_t clientID = 0;
        Bytes ownerID;
        DriveNodeID node;
        DriveShareID share;
        std::optional<DriveHandleID> driveHandle;
        uint32_t shareAccess = 0;
        uint32_t shareDeny = 0;
        uint32_t seqid = 1;
        bool confirmed = false;
        std::vector<NFS4HeldLock> locks;
        std::optional<Bytes> appleDoubleBuffer;
    };
    struct LockState {
        uint64_t index = 0;
        uint64_t clientID = 0;
        Bytes ownerID;
        uint64_t openIndex = 0;
        uint32_t seqid = 0;
    };
    struct SideFileLength {
        uint64_t clientID = 0;
        uint64_t length = 0;
        uint64_t ordinal = 0;
    };

    NFS4StateID makeStateID(uint64_t index, uint32_t seqid) const;
    uint64_t stateIndex(ByteView other) const;
    // The three lookups below renew the lease of the client they find (renewByUse).
    uint64_t openIndex(const NFS4StateID& stateID, bool allowUnconfirmed, bool acceptLockStateID);
    uint64_t lockIndex(const NFS4StateID& stateID);
    Client& confirmedClient(uint64_t clientID);
    // A confirmed client that names its client ID or a valid stateid of its own renews its lease, as a
    // RENEW would, at the time of the COMPOUND being served: a busy client need send no RENEW.
    void renewByUse(Client& client);
    OpenState* findJoinable(const Client& client, ByteView ownerID, DriveNodeID node);
    bool expired(const Client& client, uint64_t nowMs) const;
    std::vector<NFS4ReleasedOpen> releaseAllState(Client& client);
    void removeClient(uint64_t clientID);
    void purgeExpiredUnconfirmed(uint64_t nowMs);
    // Removes the oldest unconfirmed client set up more than unconfirmedEvictionAgeMs ago; false when
    // there is none.
    bool evictOldUnconfirmed(uint64_t nowMs);
    void lowerStaged(int64_t bytes);

    mutable std::mutex mutex_;
    uint32_t bootTag_ = 1;
    std::unordered_map<uint64_t, Client> clients_;
    std::map<Bytes, uint64_t> clientsByOwner_;
    std::unordered_map<uint64_t, OpenState> opens_;
    std::unordered_map<uint64_t, LockState> lockStates_;
    uint64_t nextClientID_ = 1;
    uint64_t nextStateIndex_ = 1;
    int64_t stagedAppleDoubleBytes_ = 0;
    std::unordered_map<uint64_t, SideFileLength> sideFileLengths_;
    uint64_t nextSideFileOrdinal_ = 1;
    const uint64_t leaseMs_;
    // The latest time a COMPOUND's sweep ran with (every COMPOUND sweeps first): the time of use.
    uint64_t compoundNowMs_ = 0;
};

// Advances a state seqid: 0xFFFFFFFF is followed by 1, so an issued stateid never carries 0.
constexpr uint32_t nextStateSeqid(uint32_t seqid) {
    return seqid == 0xFFFF'FFFF ? 1 : seqid + 1;
}

}  // namespace ferrovel

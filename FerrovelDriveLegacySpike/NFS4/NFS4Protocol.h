/*
 * Gives the NFSv4.0 numbers typed names, so that other code compares statuses, operations and
 * shares as distinct types and not as bare integers. The small structs wrap one raw value each and
 * accept any number, named or not, while the enumerations come with a conversion from the raw
 * number that can refuse it. A failure travels as a status inside an exception, from the operation
 * that finds it up to the layer that writes the reply. The limits are plain constants; the code
 * that uses them has to compare against them itself.
 */
#pragma once
// The NFSv4.0 vocabulary the server shares: program numbers, its hard limits, status codes, operation
// numbers, the bit and enumeration values of OPEN, ACCESS, WRITE and LOCK, and the reserved shares.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

namespace ferrovel {

namespace NFS4Program {
inline constexpr uint32_t number = 100003;
inline constexpr uint32_t version = 4;
inline constexpr uint32_t procedureNull = 0;
inline constexpr uint32_t procedureCompound = 1;
}  // namespace NFS4Program

// The server's own hard bounds.
namespace NFS4Limits {
inline constexpr int64_t fileHandleBytes = 128;
inline constexpr int64_t verifierBytes = 8;
// The state table fills these 12 bytes with a 4-byte tag followed by an 8-byte index, so the size
// and that layout must change together.
inline constexpr int64_t stateIDOtherBytes = 12;
// Longest client or owner identifier accepted: the state table refuses 1,025 bytes with inval
// before it looks anything up.
inline constexpr int64_t opaqueLimitBytes = 1'024;
inline constexpr int64_t nameBytes = 255;
inline constexpr int64_t tagBytes = 128;
inline constexpr int64_t operationsPerCompound = 64;
inline constexpr int64_t attributeBitmapWords = 4;
inline constexpr int64_t readBytes = 1'048'576;
inline constexpr int64_t writeBytes = 1'048'576;
inline constexpr int64_t readDirEntries = 256;
inline constexpr int64_t replyBytes = 2'097'152;
inline constexpr int64_t readDirScanBatch = 1'024;
inline constexpr int64_t readDirScanCalls = 2'048;
inline constexpr int64_t fileHandles = 65'536;
// Counts confirmed and unconfirmed client records together; at 256 a new client gets in only if an
// old unconfirmed one can be evicted.
inline constexpr int64_t clients = 256;
inline constexpr int64_t openStatesPerClient = 64;
inline constexpr int64_t openOwnersPerClient = 64;
inline constexpr int64_t lockOwnersPerClient = 64;
// Counts lock states, one for each pairing of a lock owner with an open. The ranges held under
// them are counted apart, by locksPerClient.
inline constexpr int64_t lockStatesPerClient = 64;
inline constexpr int64_t locksPerClient = 256;
inline constexpr int64_t attributeValueBytes = 65'536;
// Bounds one staged buffer and also clamps a declared side file length, so both stay within 1 MiB.
inline constexpr int64_t appleDoubleBytes = 1'048'576;
inline constexpr uint32_t leaseSeconds = 3'600;
}  // namespace NFS4Limits

// An nfsstat4 code; any raw value can be held, the named ones are below.
struct NFS4Status {
    uint32_t rawValue = 0;
    bool operator==(const NFS4Status&) const = default;

    // Declared here but defined below, because the struct is still incomplete inside its own body
    // and cannot have constexpr members of its own type there.
    static const NFS4Status ok, perm, noent, io, nxio, access, exist, xdev, notdir, isdir, inval, fbig, nospc,
        rofs, mlink, nametoolong, notempty, dquot, stale, badhandle, badCookie, notsupp, toosmall,
        serverfault, badtype, delay, same, denied, expired, locked, grace, fhexpired, shareDenied, wrongsec,
        clidInUse, resource, moved, nofilehandle, minorVersMismatch, staleClientID, staleStateID, oldStateID,
        badStateID, badSeqID, notSame, lockRange, symlink, restorefh, attrnotsupp, badxdr, locksHeld,
        openmode, badowner, badchar, badname, badRange, lockNotsupp, opIllegal, deadlock, fileOpen,
        adminRevoked;
};
// Being inline, these definitions can sit in a header included by many sources. The numbers have
// gaps, for example 10031 and 10033 to 10035: such codes have no name here, yet the struct can
// still hold them.
inline constexpr NFS4Status NFS4Status::ok{0}, NFS4Status::perm{1}, NFS4Status::noent{2}, NFS4Status::io{5},
    NFS4Status::nxio{6}, NFS4Status::access{13}, NFS4Status::exist{17}, NFS4Status::xdev{18},
    NFS4Status::notdir{20}, NFS4Status::isdir{21}, NFS4Status::inval{22}, NFS4Status::fbig{27},
    NFS4Status::nospc{28}, NFS4Status::rofs{30}, NFS4Status::mlink{31}, NFS4Status::nametoolong{63},
    NFS4Status::notempty{66}, NFS4Status::dquot{69}, NFS4Status::stale{70}, NFS4Status::badhandle{10001},
    NFS4Status::badCookie{10003}, NFS4Status::notsupp{10004}, NFS4Status::toosmall{10005},
    NFS4Status::serverfault{10006}, NFS4Status::badtype{10007}, NFS4Status::delay{10008},
    NFS4Status::same{10009}, NFS4Status::denied{10010}, NFS4Status::expired{10011}, NFS4Status::locked{10012},
    NFS4Status::grace{10013}, NFS4Status::fhexpired{10014}, NFS4Status::shareDenied{10015},
    NFS4Status::wrongsec{10016}, NFS4Status::clidInUse{10017}, NFS4Status::resource{10018},
    NFS4Status::moved{10019}, NFS4Status::nofilehandle{10020}, NFS4Status::minorVersMismatch{10021},
    NFS4Status::staleClientID{10022}, NFS4Status::staleStateID{10023}, NFS4Status::oldStateID{10024},
    NFS4Status::badStateID{10025}, NFS4Status::badSeqID{10026}, NFS4Status::notSame{10027},
    NFS4Status::lockRange{10028}, NFS4Status::symlink{10029}, NFS4Status::restorefh{10030},
    NFS4Status::attrnotsupp{10032}, NFS4Status::badxdr{10036}, NFS4Status::locksHeld{10037},
    NFS4Status::openmode{10038}, NFS4Status::badowner{10039}, NFS4Status::badchar{10040},
    NFS4Status::badname{10041}, NFS4Status::badRange{10042}, NFS4Status::lockNotsupp{10043},
    NFS4Status::opIllegal{10044}, NFS4Status::deadlock{10045}, NFS4Status::fileOpen{10046},
    NFS4Status::adminRevoked{10047};

// What a failing NFSv4 operation throws; the COMPOUND layer turns it into the operation's status.
class NFS4Error : public std::exception {
public:
    explicit NFS4Error(NFS4Status status);
    NFS4Status status() const { return status_; }
    // The text is a member so that the returned pointer stays valid for as long as the exception
    // object lives.
    const char* what() const noexcept override { return text_.c_str(); }
    // Equality looks at the status alone and ignores the text.
    bool operator==(const NFS4Error& other) const { return status_ == other.status_; }

private:
    NFS4Status status_;
    std::string text_;
};

// An NFSv4.0 operation number.
struct NFS4Operation {
    uint32_t rawValue = 0;
    bool operator==(const NFS4Operation&) const = default;

    static const NFS4Operation access, close, commit, create, delegpurge, delegreturn, getattr, getfh, link,
        lock, lockt, locku, lookup, lookupp, nverify, open, openattr, openConfirm, openDowngrade, putfh,
        putpubfh, putrootfh, read, readdir, readlink, remove, rename, renew, restorefh, savefh, secinfo,
        setattr, setclientid, setclientidConfirm, verify, write, releaseLockowner, illegal;

    static constexpr uint32_t firstDefined = 3;
    static constexpr uint32_t lastDefined = 39;
    // True for 3 to 39 (OP_ILLEGAL is not defined).
    bool isDefined() const { return rawValue >= firstDefined && rawValue <= lastDefined; }
    // The 28 operations the server carries out.
    static const std::unordered_set<uint32_t>& supported();
    // Support is a separate question from isDefined: a number from 3 to 39 may belong to the
    // protocol and still be missing from this set.
    bool isSupported() const { return supported().count(rawValue) != 0; }
};
// The illegal operation has the same number, 10044, as the status opIllegal. The two are different
// types, so they cannot be compared or swapped by accident.
inline constexpr NFS4Operation NFS4Operation::access{3}, NFS4Operation::close{4}, NFS4Operation::commit{5},
    NFS4Operation::create{6}, NFS4Operation::delegpurge{7}, NFS4Operation::delegreturn{8},
    NFS4Operation::getattr{9}, NFS4Operation::getfh{10}, NFS4Operation::link{11}, NFS4Operation::lock{12},
    NFS4Operation::lockt{13}, NFS4Operation::locku{14}, NFS4Operation::lookup{15}, NFS4Operation::lookupp{16},
    NFS4Operation::nverify{17}, NFS4Operation::open{18}, NFS4Operation::openattr{19},
    NFS4Operation::openConfirm{20}, NFS4Operation::openDowngrade{21}, NFS4Operation::putfh{22},
    NFS4Operation::putpubfh{23}, NFS4Operation::putrootfh{24}, NFS4Operation::read{25},
    NFS4Operation::readdir{26}, NFS4Operation::readlink{27}, NFS4Operation::remove{28},
    NFS4Operation::rename{29}, NFS4Operation::renew{30}, NFS4Operation::restorefh{31},
    NFS4Operation::savefh{32}, NFS4Operation::secinfo{33}, NFS4Operation::setattr{34},
    NFS4Operation::setclientid{35}, NFS4Operation::setclientidConfirm{36}, NFS4Operation::verify{37},
    NFS4Operation::write{38}, NFS4Operation::releaseLockowner{39}, NFS4Operation::illegal{10044};

namespace NFS4Access {
// These are bits to be combined, and all is their sum: 1 + 2 + 4 + 8 + 16 + 32 = 63. A new bit
// must be added to all as well.
inline constexpr uint32_t read = 1, lookup = 2, modify = 4, extend = 8, deleteEntry = 16, execute = 32,
                          all = 63;
}

namespace NFS4Open {
// Access and deny values are two-bit masks in which both equals read | write. The state table
// relies on that when it merges opens with OR: read (1) joined with write (2) gives 3.
inline constexpr uint32_t shareAccessRead = 1, shareAccessWrite = 2, shareAccessBoth = 3;
inline constexpr uint32_t shareDenyNone = 0, shareDenyRead = 1, shareDenyWrite = 2, shareDenyBoth = 3;
// Result flags are bits too, so 2 and 4 together make 6.
inline constexpr uint32_t resultConfirm = 2, resultLocktypePOSIX = 4;
inline constexpr uint32_t noCreate = 0, create = 1;
// From here on the values are alternatives, to be compared with == and never tested as bits;
// modeExclusive | modeGuarded would be 3, which is no mode.
inline constexpr uint32_t modeUnchecked = 0, modeGuarded = 1, modeExclusive = 2;
inline constexpr uint32_t claimNull = 0, claimPrevious = 1, claimDelegateCurrent = 2,
                          claimDelegatePrevious = 3;
inline constexpr uint32_t delegateNone = 0, delegateRead = 1, delegateWrite = 2;
}  // namespace NFS4Open

namespace NFS4TimeHow {
inline constexpr uint32_t toServerTime = 0, toClientTime = 1;
}

namespace NFS4FileHandleExpiry {
// Persistent is the absence of every other bit, so it has to be tested with == 0 and not with &.
inline constexpr uint32_t persistent = 0, noExpireWithOpen = 1, volatileAny = 2, volMigration = 4,
                          volRename = 8;
}

// Numbering starts at 1, so a zeroed field is not a valid type.
enum class NFS4FileType : uint32_t {
    regular = 1,
    directory = 2,
    block = 3,
    character = 4,
    symlink = 5,
    socket = 6,
    fifo = 7,
    attributeDirectory = 8,
    namedAttribute = 9,
};
// The optional leaves room to refuse a number; a plain cast would produce an enumeration value
// that no enumerator matches.
std::optional<NFS4FileType> NFS4FileTypeFromRaw(uint32_t raw);

// The values rise with the strength of the guarantee. The weakest is 0, so check the optional
// below for presence and do not mistake unstable for an empty result.
enum class NFS4StableHow : uint32_t { unstable = 0, dataSync = 1, fileSync = 2 };
std::optional<NFS4StableHow> NFS4StableHowFromRaw(uint32_t raw);

enum class NFS4LockType : uint32_t { readLock = 1, writeLock = 2, readLockWait = 3, writeLockWait = 4 };
std::optional<NFS4LockType> NFS4LockTypeFromRaw(uint32_t raw);
// Waiting does not change the kind of lock: 2 and 4 are exclusive, 1 and 3 are shared.
inline bool isExclusive(NFS4LockType type) {
    return type == NFS4LockType::writeLock || type == NFS4LockType::writeLockWait;
}

// The share a node belongs to; two values are the server's own pseudo file system.
struct DriveShareID {
    uint64_t rawValue = 0;
    bool operator==(const DriveShareID&) const = default;
    auto operator<=>(const DriveShareID&) const = default;

    static const DriveShareID pseudoFilesystem;  // the synthetic directories above the export
    static const DriveShareID exportRoot;        // the export's root directory
};
// The reserved values are the two highest 64-bit numbers, so they sort after every other share. An
// ordinary share must never be given either of them, or it would compare equal to a reserved one.
inline constexpr DriveShareID DriveShareID::pseudoFilesystem{0xFFFF'FFFF'FFFF'FFFFull};
inline constexpr DriveShareID DriveShareID::exportRoot{0xFFFF'FFFF'FFFF'FFFEull};

}  // namespace ferrovel

// Unordered containers need equal keys to hash alike. This hash and the two after it read
// rawValue, the same single field that == compares; a field added to the structs has to be weighed
// for both.
template <>
struct std::hash<ferrovel::NFS4Status> {
    size_t operator()(const ferrovel::NFS4Status& v) const noexcept {
        return std::hash<uint32_t>{}(v.rawValue);
    }
};
template <>
struct std::hash<ferrovel::NFS4Operation> {
    size_t operator()(const ferrovel::NFS4Operation& v) const noexcept {
        return std::hash<uint32_t>{}(v.rawValue);
    }
};
template <>
struct std::hash<ferrovel::DriveShareID> {
    size_t operator()(const ferrovel::DriveShareID& v) const noexcept {
        return std::hash<uint64_t>{}(v.rawValue);
    }
};

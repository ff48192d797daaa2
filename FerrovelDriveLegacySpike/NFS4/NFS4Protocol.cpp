/*
 * Holds the protocol's error text, the set of operations the server handles, and the checks that
 * turn raw wire numbers into enum values.
 */
#include "FerrovelDriveLegacySpike/NFS4/NFS4Protocol.h"

namespace ferrovel {

NFS4Error::NFS4Error(NFS4Status status)
    : status_(status), text_("NFS4 status " + std::to_string(status.rawValue)) {}

// Built on the first call and shared by all later ones.
const std::unordered_set<uint32_t>& NFS4Operation::supported() {
    static const std::unordered_set<uint32_t> operations = {
        putrootfh.rawValue,
        putfh.rawValue,
        getfh.rawValue,
        savefh.rawValue,
        restorefh.rawValue,
        getattr.rawValue,
        setattr.rawValue,
        lookup.rawValue,
        lookupp.rawValue,
        access.rawValue,
        open.rawValue,
        openConfirm.rawValue,
        close.rawValue,
        read.rawValue,
        write.rawValue,
        commit.rawValue,
        create.rawValue,
        remove.rawValue,
        rename.rawValue,
        readdir.rawValue,
        setclientid.rawValue,
        setclientidConfirm.rawValue,
        renew.rawValue,
        lock.rawValue,
        lockt.rawValue,
        locku.rawValue,
        releaseLockowner.rawValue,
        secinfo.rawValue,
    };
    return operations;
}

// Numbers outside the range give nullopt, so the cast never yields a value with no meaning; 0 and
// 10 are both refused.
std::optional<NFS4FileType> NFS4FileTypeFromRaw(uint32_t raw) {
    if (raw < 1 || raw > 9)
        return std::nullopt;
    return static_cast<NFS4FileType>(raw);
}

std::optional<NFS4StableHow> NFS4StableHowFromRaw(uint32_t raw) {
    // Zero is a valid value here and raw is unsigned, so only the upper end needs a test.
    if (raw > 2)
        return std::nullopt;
    return static_cast<NFS4StableHow>(raw);
}

std::optional<NFS4LockType> NFS4LockTypeFromRaw(uint32_t raw) {
    // Valid lock types start at 1, so a zeroed field is refused.
    if (raw < 1 || raw > 4)
        return std::nullopt;
    return static_cast<NFS4LockType>(raw);
}

}  // namespace ferrovel

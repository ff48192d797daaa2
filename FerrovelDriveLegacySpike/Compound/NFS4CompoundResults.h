#pragma once
// Small pieces the COMPOUND operations share: the bare success result and the current-handle check.
#include "FerrovelDriveLegacySpike/Compound/NFS4CompoundService.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4XDR.h"
#include "FerrovelDriveLegacySpike/XDR/XDREncoder.h"

namespace ferrovel {

// The operation number and NFS4_OK, for operations without a result body.
inline Bytes nfs4OkResult(NFS4Operation op) {
    XDREncoder e;
    e.append(op.rawValue);
    appendStatus(e, NFS4Status::ok);
    return e.data();
}

// The COMPOUND's current handle; NFS4ERR_NOFILEHANDLE before any was set.
inline const NFS4FileHandle& nfs4RequireCurrent(const NFS4CompoundService::Context& context) {
    if (!context.current)
        throw NFS4Error(NFS4Status::nofilehandle);
    return *context.current;
}

}  // namespace ferrovel

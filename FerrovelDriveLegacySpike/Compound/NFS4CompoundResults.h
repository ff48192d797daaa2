#pragma once
// Small pieces the COMPOUND operations share: the bare success result, stateids and the current-handle
// check.
#include "FerrovelDriveLegacySpike/Compound/NFS4CompoundService.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4XDR.h"
#include "FerrovelDriveLegacySpike/XDR/XDREncoder.h"

namespace ferrovel {

// The operation number and NFS4_OK, for operations without a result body.
inline Bytes nfs4OkResult(NFS4Operation op) {
    XDREncoder e;
    e.append(op.rawValue);
    appendStatus(e, NFS4Status::ok);
    return e.take();
}

// A stateid4: the seqid, then exactly twelve bytes.
inline NFS4StateID nfs4DecodeStateID(XDRDecoder& d) {
    NFS4StateID id;
    id.seqid = d.uint32();
    const ByteView other = decodeFixedOpaque(d, NFS4Limits::stateIDOtherBytes);
    id.other.assign(other.begin(), other.end());
    return id;
}

// The operation number, NFS4_OK and a stateid.
inline Bytes nfs4StateIDResult(NFS4Operation op, const NFS4StateID& id) {
    XDREncoder e;
    e.append(op.rawValue);
    appendStatus(e, NFS4Status::ok);
    e.append(id.seqid);
    e.appendRaw(id.other);
    return e.take();
}

// The COMPOUND's current handle; NFS4ERR_NOFILEHANDLE before any was set.
inline const NFS4FileHandle& nfs4RequireCurrent(const NFS4CompoundService::Context& context) {
    if (!context.current)
        throw NFS4Error(NFS4Status::nofilehandle);
    return *context.current;
}

}  // namespace ferrovel

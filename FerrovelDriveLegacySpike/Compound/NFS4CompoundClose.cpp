// OPEN_CONFIRM and CLOSE: the two open-owner operations that end an open's set-up and its life.
#include "FerrovelDriveLegacySpike/Compound/NFS4CompoundResults.h"
#include "FerrovelDriveLegacySpike/Compound/NFS4OwnerGate.h"

namespace ferrovel {

// Confirms and closes opens, each under its open owner's sequence gate. Both look the stateid up
// first, because the gate needs the client and owner it belongs to, and change the open only once
// the gate has passed. CLOSE also turns a side file's staged bytes into extended attributes of the
// base node.
Bytes NFS4CompoundService::openConfirm(NFS4Operation op, XDRDecoder& d, Context& context) {
    nfs4RequireCurrent(context);
    const NFS4StateID stateID = nfs4DecodeStateID(d);
    const uint32_t seqid = d.uint32();
    const auto [clientID, ownerID] = state_->openOwner(stateID, true);
    return withOwnerGates(*state_, op, [&](NFS4SpentGates& gates) {
        passOwnerGate(*state_, clientID, ownerID, seqid, NFS4OwnerKind::open, gates, op);
        return nfs4StateIDResult(op, state_->confirmOpen(stateID));
    });
}

Bytes NFS4CompoundService::close(NFS4Operation op, XDRDecoder& d, Context& context) {
    const NFS4FileHandle current = nfs4RequireCurrent(context);
    // The protocol puts the seqid before the stateid here, the reverse of OPEN_CONFIRM.
    const uint32_t seqid = d.uint32();
    const NFS4StateID stateID = nfs4DecodeStateID(d);
    const auto snapshot = state_->openSnapshot(stateID, false);
    return withOwnerGates(*state_, op, [&](NFS4SpentGates& gates) {
        passOwnerGate(*state_, snapshot.clientID, snapshot.ownerID, seqid, NFS4OwnerKind::open, gates, op);
        // A failed apply is held back until the open is closed and released; throwing at once
        // would leave the open in place.
        std::exception_ptr pending;
        // An open that staged nothing skips this, so merely opening and closing a side file leaves
        // the attributes alone.
        if (current.target.kind == NFS4Target::Kind::appleDouble && snapshot.appleDoubleBuffer &&
            !snapshot.appleDoubleBuffer->empty()) {
            try {
                // Only a complete image is applied: one cut short or not an image fails to parse.
                const NFS4AppleDouble::Parsed image = NFS4AppleDouble::parse(*snapshot.appleDoubleBuffer);
                try {
                    applyAppleDoubleAttributes(image, current.target.node);
                } catch (...) {
                    pending = std::current_exception();
                }
            } catch (const NFS4AppleDoubleError&) {
                pending = std::make_exception_ptr(NFS4Error(NFS4Status::inval));
            }
        }
        const auto [closed, released] = state_->closeOpen(stateID);
        releaseOpens({released});
        if (pending)
            std::rethrow_exception(pending);
        return nfs4StateIDResult(op, closed);
    });
}

}  // namespace ferrovel

#include "FerrovelDriveLegacySpike/Compound/NFS4OwnerGate.h"

#include "FerrovelCore/Codec/BigEndian.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4XDR.h"

namespace ferrovel {

namespace {

// The failures after which the owner's sequence ID stays where it was.
bool leavesSeqidUnconsumed(NFS4Status status) {
    return status == NFS4Status::staleClientID || status == NFS4Status::staleStateID ||
           status == NFS4Status::badStateID || status == NFS4Status::badSeqID ||
           status == NFS4Status::badxdr || status == NFS4Status::resource ||
           status == NFS4Status::nofilehandle || status == NFS4Status::moved;
}

void recordGates(NFS4StateTable& state, const NFS4SpentGates& gates, const Bytes& result) {
    for (const auto& gate : gates.gates)
        state.recordOwnerReply(gate.clientID, gate.ownerID, gate.kind, gate.seqid, result);
}

}  // namespace

void passOwnerGate(NFS4StateTable& state, uint64_t clientID, ByteView ownerID, uint32_t seqid,
                   NFS4OwnerKind kind, NFS4SpentGates& gates, NFS4Operation operation) {
    const auto stored = state.checkOwnerSeqid(clientID, ownerID, seqid, kind == NFS4OwnerKind::lock);
    if (stored) {
        const bool storedByLock =
            stored->size() >= 4 && loadUInt32BE(stored->data()) == NFS4Operation::lock.rawValue;
        if (kind == NFS4OwnerKind::open && storedByLock) {
            // libnfs does not advance an open owner's sequence ID after a LOCK that introduced a lock
            // owner, and sends it again on its next open-owner request. A real retransmission of that
            // LOCK is answered by the lock owner's gate before this one, so the number counts as next.
            gates.gates.push_back(
                NFS4OwnerGate{clientID, Bytes(ownerID.begin(), ownerID.end()), seqid, kind});
            return;
        }
        if (stored->size() >= 4 && loadUInt32BE(stored->data()) == operation.rawValue)
            throw NFS4OwnerReplay(*stored);
        throw NFS4Error(NFS4Status::badSeqID);
    }
    gates.gates.push_back(NFS4OwnerGate{clientID, Bytes(ownerID.begin(), ownerID.end()), seqid, kind});
}

Bytes withOwnerGates(NFS4StateTable& state, NFS4Operation operation,
                     const std::function<Bytes(NFS4SpentGates&)>& body) {
    NFS4SpentGates gates;
    try {
        Bytes result = body(gates);
        recordGates(state, gates, result);
        return result;
    } catch (const NFS4OwnerReplay& replay) {
        return replay.reply();
    } catch (...) {
        const NFS4Status status = nfs4StatusForThrown(std::current_exception());
        if (!leavesSeqidUnconsumed(status)) {
            XDREncoder e;
            e.append(operation.rawValue);
            appendStatus(e, status);
            recordGates(state, gates, e.data());
        }
        throw;
    }
}

}  // namespace ferrovel

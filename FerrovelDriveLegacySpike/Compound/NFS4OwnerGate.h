#pragma once
// The owner sequence gate of the state-changing operations: each owner's requests carry a sequence ID
// one past the last one served, and a retransmission gets back the very result it got the first time.
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4Protocol.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4StateTable.h"

namespace ferrovel {

// One owner sequence ID an operation consumed.
struct NFS4OwnerGate {
    uint64_t clientID = 0;
    Bytes ownerID;
    uint32_t seqid = 0;
    NFS4OwnerKind kind = NFS4OwnerKind::open;
    bool operator==(const NFS4OwnerGate&) const = default;
};

// The gates one operation passed, in order.
struct NFS4SpentGates {
    std::vector<NFS4OwnerGate> gates;
};

// Thrown by the gate for a retransmission: the stored result, sent again in place of running anything.
class NFS4OwnerReplay : public std::exception {
public:
    explicit NFS4OwnerReplay(Bytes reply) : reply_(std::move(reply)) {}
    const Bytes& reply() const { return reply_; }
    const char* what() const noexcept override { return "retransmitted owner request"; }

private:
    Bytes reply_;
};

// Called by an operation before it changes anything, once per owner sequence ID it carries. Throws
// NFS4OwnerReplay for a retransmission of this operation, NFS4Error otherwise (bad_seqid when the
// stored result belongs to another operation).
void passOwnerGate(NFS4StateTable& state, uint64_t clientID, ByteView ownerID, uint32_t seqid,
                   NFS4OwnerKind kind, NFS4SpentGates& gates, NFS4Operation operation);

// Runs an operation's body and records its result for every gate it passed. A replay comes back as
// the stored bytes, whose own status word ends the COMPOUND where the first execution ended it. A
// thrown failure is recorded as (operation, status) unless RFC 7530 leaves the sequence ID unconsumed
// after it, and is thrown on.
Bytes withOwnerGates(NFS4StateTable& state, NFS4Operation operation,
                     const std::function<Bytes(NFS4SpentGates&)>& body);

}  // namespace ferrovel

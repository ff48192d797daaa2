#include "FerrovelNet/Reachability/RecoveryDialStagger.h"

#include <cstdint>
#include <string>

namespace ferrovel {

double recoveryDialStagger(std::string_view selfMachineID, std::string_view peerMachineID) {
    // The same text on both Macs: lower ID, "|", higher ID (byte order, as texts compare).
    const bool selfFirst = selfMachineID < peerMachineID;
    std::string pair;
    pair.reserve(selfMachineID.size() + peerMachineID.size() + 1);
    pair.append(selfFirst ? selfMachineID : peerMachineID)
        .append("|")
        .append(selfFirst ? peerMachineID : selfMachineID);
    // 64-bit FNV-1a.
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char byte : pair) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    uint64_t slot = hash % 8;
    // Exactly one side of a pair flips bit 2, so the two slots always differ by 4.
    if (!selfFirst)
        slot ^= 4;
    return double(slot) * 0.5;
}

}  // namespace ferrovel

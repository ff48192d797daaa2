#include "FerrovelSecurityTransport/Trust/TrustStore.h"

namespace ferrovel {

TrustDecision TrustStore::evaluate(const TLSFingerprint& presented, const std::string& claimedMachineID) const {
    auto pinned = pins->pinnedPeer(claimedMachineID);
    if (!pinned) return TrustDecision::unknown();
    if (pinned->fingerprint == presented) return TrustDecision::trusted(claimedMachineID);
    return TrustDecision::mismatch(claimedMachineID);
}

}  // namespace ferrovel

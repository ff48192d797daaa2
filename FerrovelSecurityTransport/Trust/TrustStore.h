#pragma once
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <variant>

#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
#include "FerrovelSecurityTransport/Identity/TrustStoreError.h"

namespace ferrovel {

// The judgement of a presented fingerprint for a claimed Mac.
struct TrustDecision {
    enum class Kind { trusted, mismatch, unknown };
    Kind kind = Kind::unknown;
    std::string machineID;  // empty for unknown
    bool operator==(const TrustDecision&) const = default;
    static TrustDecision trusted(std::string m) { return {Kind::trusted, std::move(m)}; }
    static TrustDecision mismatch(std::string m) { return {Kind::mismatch, std::move(m)}; }
    static TrustDecision unknown() { return {Kind::unknown, {}}; }
};

// Decisions and pin changes over one pin store.
struct TrustStore {
    std::shared_ptr<PinStore> pins;

    // Whether the pin is now stored.
    bool pin(const PinnedPeer& peer) const { return pins->addPersisting(peer); }
    PinRemoval unpair(const std::string& machineID) const { return pins->remove(machineID); }
    // Trusted only when the pin of the claimed Mac carries exactly the presented fingerprint.
    TrustDecision evaluate(const TLSFingerprint& presented, const std::string& claimedMachineID) const;
};

}  // namespace ferrovel

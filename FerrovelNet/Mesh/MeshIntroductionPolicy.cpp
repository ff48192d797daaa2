/*
 * Stateless rules for a peer's roster and for dial attempts that meet silence. verdict sorts a
 * roster entry and meshIntroductionRefusal turns the one verdict worth reporting into a refusal.
 * On the dialling side the caller keeps a count, passes it through fold after each attempt, and
 * hands it to the other functions, which all compare it with one threshold.
 */
#include "FerrovelNet/Mesh/MeshIntroductionPolicy.h"

namespace ferrovel {

namespace {
constexpr size_t kFingerprintLength = 32;
}

MeshIntroductionPolicy::Verdict MeshIntroductionPolicy::verdict(const WireMeshPeer& entry,
                                                                const std::string& selfMachineID,
                                                                const std::optional<Bytes>& selfFingerprint,
                                                                const std::map<std::string, Bytes>& existing,
                                                                bool tombstoned) {
    if (entry.machineID.empty() || entry.fingerprint.size() != kFingerprintLength) return Verdict::malformed;
    if (entry.machineID == selfMachineID) return Verdict::isSelf;
    // This Mac's own fingerprint under a different machine ID is still this Mac, so it is never
    // offered for adoption.
    if (selfFingerprint && *selfFingerprint == entry.fingerprint) return Verdict::isSelf;
    // Comes before the lookup, so a tombstoned machine gets this verdict even if existing still
    // holds it.
    if (tombstoned) return Verdict::tombstoned;
    if (auto pinned = existing.find(entry.machineID); pinned != existing.end()) {
        return pinned->second == entry.fingerprint ? Verdict::alreadyPinned : Verdict::fingerprintConflict;
    }
    // A known Mac's fingerprint under a new machine ID would give that Mac two identities here, and a
    // lookup by fingerprint could then answer either one: refuse it like a changed identity.
    for (const auto& [machine, fingerprint] : existing) {
        if (fingerprint == entry.fingerprint) return Verdict::fingerprintConflict;
    }
    return Verdict::adopt;
}

std::optional<std::set<std::string>> MeshIntroductionPolicy::rosterToSend(
    const std::set<std::string>& pins, const std::optional<std::set<std::string>>& lastSent) {
    // No value and an empty set differ: an empty roster is sent the first time, then held back
    // while lastSent is also empty.
    if (lastSent && *lastSent == pins) return std::nullopt;
    return pins;
}

// The other verdicts yield nothing, and overLimit is not produced here.
std::optional<MeshIntroductionRefusal> meshIntroductionRefusal(MeshIntroductionPolicy::Verdict verdict) {
    if (verdict == MeshIntroductionPolicy::Verdict::fingerprintConflict) return MeshIntroductionRefusal::identityChanged;
    return std::nullopt;
}

// A failed dial neither adds nor resets: silent, silent, failed, silent gives 1, 2, 2, 3, which
// reaches the threshold.
int OneWayPinDetector::fold(int consecutiveSilentCycles, const DialCycle& cycle) {
    if (!cycle.reachedControlReady) return consecutiveSilentCycles;
    if (cycle.receivedControlFrame) return 0;
    return consecutiveSilentCycles + 1;
}

bool OneWayPinDetector::peerIsNotAnsweringUs(int consecutiveSilentCycles) {
    return consecutiveSilentCycles >= silentCycleThreshold;
}

OneWayPinDetector::Outcome OneWayPinDetector::outcome(int consecutiveSilentCycles) {
    return peerIsNotAnsweringUs(consecutiveSilentCycles) ? Outcome::peerDoesNotHaveUsPaired : Outcome::healthy;
}

std::optional<OneWayPinDetector::Remedy> OneWayPinDetector::remedy(Outcome outcome) {
    if (outcome == Outcome::peerDoesNotHaveUsPaired) return Remedy::pairAgainByHand;
    return std::nullopt;
}

// With a count of 2 the answer is yes at once. With 3 it is no at 90 seconds since the last dial
// and yes from 120, or when no earlier dial is known.
bool OneWayPinDetector::shouldRedial(int consecutiveSilentCycles, std::optional<double> secondsSinceLastDial) {
    return !peerIsNotAnsweringUs(consecutiveSilentCycles) || !secondsSinceLastDial ||
           *secondsSinceLastDial >= suspectRetrySeconds;
}

}  // namespace ferrovel

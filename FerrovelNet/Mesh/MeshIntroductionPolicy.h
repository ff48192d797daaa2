#pragma once
// Two rule sets that keep pinning consistent across the mesh: how a peer's roster of pinned Macs is
// judged here (mesh introductions), and how a pin that the peer no longer holds for this Mac is noticed
// (silent dial cycles). Pure functions; the session manager holds the state.

#include <map>
#include <optional>
#include <set>
#include <string>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Arrangement/WireDisplay.h"

namespace ferrovel {

struct MeshIntroductionPolicy {
    enum class Verdict : uint8_t { adopt, alreadyPinned, isSelf, fingerprintConflict, malformed, tombstoned };

    // Judges one roster entry; the first rule that applies decides. `existing` maps the machine IDs
    // pinned here to their fingerprints; `tombstoned` says whether the entry's machine was unpaired here
    // recently.
    static Verdict verdict(const WireMeshPeer& entry, const std::string& selfMachineID,
                           const std::optional<Bytes>& selfFingerprint,
                           const std::map<std::string, Bytes>& existing, bool tombstoned);
    // The roster to send to a peer, or none when it equals what was last sent (a first send always goes).
    static std::optional<std::set<std::string>> rosterToSend(const std::set<std::string>& pins,
                                                             const std::optional<std::set<std::string>>& lastSent);
};

// What the manager reports upward when an introduction contradicts a pin held here, or would take its
// introducer past what one Mac may introduce.
enum class MeshIntroductionRefusal : uint8_t { identityChanged, overLimit };
std::optional<MeshIntroductionRefusal> meshIntroductionRefusal(MeshIntroductionPolicy::Verdict verdict);

struct OneWayPinDetector {
    static constexpr int silentCycleThreshold = 3;
    static constexpr double suspectRetrySeconds = 120.0;

    // What one dial attempt achieved.
    struct DialCycle {
        bool reachedControlReady = false;
        bool receivedControlFrame = false;
        bool operator==(const DialCycle&) const = default;
    };
    enum class Outcome : uint8_t { healthy, peerDoesNotHaveUsPaired };
    enum class Remedy : uint8_t { pairAgainByHand };

    // A ready channel with a frame resets the count, a silent ready one adds one, a failed dial says
    // nothing.
    static int fold(int consecutiveSilentCycles, const DialCycle& cycle);
    static bool peerIsNotAnsweringUs(int consecutiveSilentCycles);
    static Outcome outcome(int consecutiveSilentCycles);
    static std::optional<Remedy> remedy(Outcome outcome);
    // Below the threshold dialling is never held back; a suspect peer is re-dialled 120 s apart at most.
    static bool shouldRedial(int consecutiveSilentCycles, std::optional<double> secondsSinceLastDial);
};

}  // namespace ferrovel

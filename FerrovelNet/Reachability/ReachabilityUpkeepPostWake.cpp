/*
 * Gives the paired Macs one recovery dial each after this Mac has slept. noteOwnWake opens the
 * window, either for a wake reported to it or for one that detectDarkWake infers from two clocks.
 * dialPeersAfterOwnWake then runs on each health tick and dials a Mac once its slot has come.
 * ownWakeAt_ holds the start of the window and postWakeDialed_ the Macs already served, and both
 * are reset together by a new wake.
 */
#include <fmt/format.h>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelNet/Reachability/PeerPresence.h"
#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"
#include "FerrovelNet/Reachability/RecoveryDialStagger.h"

namespace ferrovel {

namespace {

// The trace text in noteOwnWake spells out both the 8 s and the 120 s, so it has to change along
// with these values.
constexpr double wakeNoteGraceSeconds = 8;
constexpr double recoveryWindowSeconds = 120;
constexpr uint64_t darkWakeThresholdNanos = 2'000'000'000ull;

}  // namespace

// A second note within 8 s is taken as the same wake and does not arm the dials again. After a
// note at 100, one at 105 is ignored and one at 108 starts a new window.
void ReachabilityUpkeep::noteOwnWake(double at) {
    if (ownWakeAt_ && at - *ownWakeAt_ < wakeNoteGraceSeconds)
        return;
    ownWakeAt_ = at;
    postWakeDialed_.clear();
    DebugTrace::log("connect",
                    "own wake noted — arming one recovery dial per paired Mac (grace 8s, window 120s)");
}

// The uptime clock stands still during sleep while the continuous clock runs on, so the difference
// in their progress is the time slept. If uptime moved 15 s and the continuous clock 615 s, this
// Mac slept 600 s. The first call only stores the readings.
void ReachabilityUpkeep::detectDarkWake(double now) {
    const TickClocks current{config_.clock->uptimeNanos(), config_.clock->continuousNanos()};
    const std::optional<TickClocks> previous = lastHealthTickClocks_;
    lastHealthTickClocks_ = current;
    // A clock that went backwards says nothing about a sleep.
    if (!previous || current.uptimeNanos < previous->uptimeNanos ||
        current.continuousNanos < previous->continuousNanos)
        return;
    const uint64_t up = current.uptimeNanos - previous->uptimeNanos;
    const uint64_t slept = current.continuousNanos - previous->continuousNanos;
    // The first test keeps the unsigned subtraction from wrapping round. The small allowance means
    // that a difference of up to 2 s is not taken for a sleep.
    if (slept <= up || slept - up <= darkWakeThresholdNanos)
        return;
    DebugTrace::log("connect", [&] {
        return fmt::format(
            "clock skew says this Mac slept ~{}s — treating it as a wake (macOS posts no didWake for a dark "
            "wake)",
            (slept - up) / 1'000'000'000ull);
    });
    noteOwnWake(now);
}

// Each pass skips Macs that are already served, under way, ready or not yet due. Skipping does not
// use up the dial, so a Mac can still get it on a later pass inside the window.
void ReachabilityUpkeep::dialPeersAfterOwnWake(double now) {
    if (!ownWakeAt_)
        return;
    const std::shared_ptr<ReachabilityHost> host = host_.lock();
    if (!host)
        return;
    const std::shared_ptr<ReachabilitySessionManager> manager = manager_.lock();
    const double sinceWake = now - *ownWakeAt_;
    // A dial now would only be torn down by the sleep this Mac has announced.
    if (manager && manager->localSleepAnnouncementAgeSeconds())
        return;

    const std::vector<DiscoveredPeer> discovered = host->discoveredPeers();
    const std::map<std::string, PeerStatus> statuses = host->peerStatuses();
    for (const PinnedPeer& peer : host->pairedPeers()) {
        const std::string& id = peer.machineID;
        if (postWakeDialed_.contains(id))
            continue;
        // With a manager, its own status decides, and only no status or paired goes on to a dial.
        // The published status is used only when there is no manager.
        std::optional<PeerStatus> status;
        if (manager) {
            status = manager->localStatus(id);
            // Engaged: the session is under way and needs no fresh dial.
            if (status && *status != PeerStatus::paired)
                continue;
        } else if (const auto published = statuses.find(id); published != statuses.end()) {
            status = published->second;
        }
        if (PeerPresence::isReady(status))
            continue;
        // A session still pairing shows the Mac as paired too, and a dial would replace its link.
        if (manager && (manager->peerHasRecentlyDialedUs(id) || manager->autoDialSuppressedByOneWayPin(id) ||
                        manager->pairingUnderWay(id)))
            continue;
        // The stagger spreads the dials. With a stagger of 3 s the Mac is due from 11 s after the
        // wake, and after 120 s it is left to the other recovery paths.
        const double stagger = recoveryDialStagger(config_.machineID, id);
        if (sinceWake < wakeNoteGraceSeconds + stagger || sinceWake > recoveryWindowSeconds)
            continue;

        platform::NetworkEndpoint control;
        std::optional<platform::NetworkEndpoint> direct;
        // A current listing wins over the stored address. The stored one serves as the control
        // endpoint only, and direct stays empty.
        const std::optional<DiscoveredPeer> found = PeerPresence::discoveredPeerForMachineID(id, discovered);
        if (found) {
            control = found->endpoint;
            direct = found->directEndpoint;
        } else {
            const std::optional<LastKnownPeerEndpoint> record = config_.lastKnownEndpoints->endpoint(id);
            const std::optional<platform::NetworkEndpoint> target =
                record ? LastKnownPeerEndpointStore::networkEndpoint(*record) : std::nullopt;
            // Nowhere to dial yet: tried again on later passes inside the window.
            if (!target)
                continue;
            control = *target;
        }

        // Marked only now that there is an address to dial; earlier, a Mac with no known address
        // would lose its one chance.
        postWakeDialed_.insert(id);
        lastHealAttempt_[id] = now;
        if (!found) {
            // The blind dial gives this dial up after 25 s like one of its own campaigns.
            UndiscoveredPeerDial::State& state = undiscoveredDial_[id];
            state.inFlightSince = now;
            state.lastAttemptAt = now;
            // Keeps an earlier time if the Mac was already known to be undiscovered.
            undiscoveredSince_.try_emplace(id, now);
        }
        DebugTrace::log("connect", [&] {
            return fmt::format("post-wake dial peer={} {:.1f}s after our own wake (slot +{:.1f}s) — {}", id,
                               sinceWake, stagger,
                               found ? "at its freshly advertised endpoint"
                                     : "at the address it last advertised (discovery has not re-found it)");
        });
        if (manager)
            manager->reconnectRediscovered(id, control, direct);
    }
}

}  // namespace ferrovel

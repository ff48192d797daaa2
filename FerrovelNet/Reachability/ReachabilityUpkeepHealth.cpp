/*
 * Checks the paired Macs for links that are stuck or have gone quiet, and redials or reports them.
 * The work is done by connectionHealthTick, which runs from a repeating timer and also at the end
 * of each discovery update. It times trouble per Mac in maps such as notConnectedSince_ and
 * lastHealAttempt_, the latter also written by the dial after a wake. From those it picks the Macs
 * to name in the notices, then hands changes in the quiet set to reportWakeUnresponsiveChanges.
 * The manager's own status and the status the host publishes can differ, and both are consulted.
 */
#include <fmt/format.h>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelNet/Reachability/PeerPresence.h"
#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"

namespace ferrovel {

namespace {

// Ticks come about every 15 s but may be late by the leeway, and discovery adds more of them. The
// thresholds below therefore compare elapsed seconds and do not count ticks.
constexpr uint64_t healthIntervalNanos = 15'000'000'000ull;
constexpr uint64_t healthLeewayNanos = 7'500'000'000ull;
// A connected Mac is shown as unresponsive after 8 s of quiet, but the wake logic reacts only
// after 16 s, so a short stall does not reach the wake policy.
constexpr uint64_t quietNanos = 8'000'000'000ull;
constexpr uint64_t wakeQuietNanos = 16'000'000'000ull;

const char* statusText(std::optional<PeerStatus> status) {
    return status ? peerStatusName(*status) : "none";
}

const char* flag(bool value) {
    return value ? "true" : "false";
}

// Returns a copy, not a reference, so the result outlives the map. isBlindDialUnreachable passes a
// status map it does not keep, and the tick holds an old time while it writes a new one.
template <typename Map>
std::optional<typename Map::mapped_type> lookup(const Map& map, const std::string& key) {
    const auto found = map.find(key);
    if (found == map.end())
        return std::nullopt;
    return found->second;
}

}  // namespace

// An existing timer is kept, so a second call does nothing, and none is made after a stop. The
// timer holds a weak pointer because this object owns the timer.
void ReachabilityUpkeep::startConnectionHealthTimer() {
    if (connectionHealthTimer_ || stopped_)
        return;
    std::weak_ptr<ReachabilityUpkeep> weak = weak_from_this();
    connectionHealthTimer_ =
        config_.mainQueue->makeTimer(healthIntervalNanos, healthIntervalNanos, healthLeewayNanos, [weak] {
            if (const auto self = weak.lock())
                self->connectionHealthTimerFired();
        });
}

// Queues the tick as a separate block on the main queue and tests stopped_ again there, since a
// stop may come in between.
void ReachabilityUpkeep::connectionHealthTimerFired() {
    std::weak_ptr<ReachabilityUpkeep> weak = weak_from_this();
    config_.mainQueue->async([weak] {
        if (const auto self = weak.lock(); self && !self->stopped_)
            self->runConnectionHealthTick();
    });
}

// The blind dial and the activity report sit here and not in connectionHealthTick, so a burst of
// discovery updates, which call the tick directly, does not set them off.
void ReachabilityUpkeep::runConnectionHealthTick() {
    connectionHealthTick();
    blindDialUndiscoveredPeers(currentDate());
    if (const auto host = host_.lock())
        host->reportControlSessionActivity();
}

// True for a paired Mac that discovery does not list, that is not ready and whose blind dial has
// failed at least two campaigns. One failed campaign is not enough to bother the user.
bool ReachabilityUpkeep::isBlindDialUnreachable(const PinnedPeer& peer) const {
    const std::shared_ptr<ReachabilityHost> host = host_.lock();
    if (!host || PeerPresence::discoveredPeerForMachineID(peer.machineID, host->discoveredPeers()))
        return false;
    const auto dial = undiscoveredDial_.find(peer.machineID);
    if (dial == undiscoveredDial_.end() || dial->second.failedCampaigns < 2)
        return false;
    return !PeerPresence::isReady(lookup(host->peerStatuses(), peer.machineID));
}

// Remembers the Mac as dismissed, so that the next tick passes over it and may name another one.
// Observers are told only if a name was showing.
void ReachabilityUpkeep::dismissUnreachablePeer() {
    if (connectionUnreachablePeerID_)
        dismissedUnreachablePeers_.insert(*connectionUnreachablePeerID_);
    connectionUnreachablePeerID_.reset();
    if (connectionUnreachablePeer_) {
        willChange();
        connectionUnreachablePeer_.reset();
        didChange();
    }
}

// One pass over the paired Macs. For each it times how long a listed Mac has not been ready,
// decides on a redial and tests for a quiet session; the notices are published after the loop,
// from the collected results.
void ReachabilityUpkeep::connectionHealthTick() {
    const std::shared_ptr<ReachabilityHost> host = host_.lock();
    if (!host)
        return;
    const std::shared_ptr<ReachabilitySessionManager> manager = manager_.lock();
    const double now = currentDate();
    // Done before anything else, so that a sleep noticed now is known to dialPeersAfterOwnWake at
    // the end of this pass.
    detectDarkWake(now);

    // Taken once for the whole pass, so that all Macs are judged by the same lists. The
    // unreachable list further down keeps pointers into paired, which must stay unchanged until
    // then.
    const std::vector<PinnedPeer> paired = host->pairedPeers();
    const std::vector<DiscoveredPeer> discovered = host->discoveredPeers();
    const std::map<std::string, PeerStatus> statuses = host->peerStatuses();
    std::set<std::string> unresponsive;
    std::set<std::string> wakeUnresponsive;
    std::optional<std::string> troubleID;
    std::optional<std::string> troubleName;

    for (const PinnedPeer& peer : paired) {
        const std::string& id = peer.machineID;
        const std::optional<DiscoveredPeer> found = PeerPresence::discoveredPeerForMachineID(id, discovered);
        const std::optional<PeerStatus> local = manager ? manager->localStatus(id) : std::nullopt;
        const std::optional<PeerStatus> published = lookup(statuses, id);
        const bool wakeCandidate = PeerPresence::isReady(local);

        if (wakeCandidate || !found) {
            // Ready or offline: whatever trouble there was has ended.
            notConnectedSince_.erase(id);
            lastHealAttempt_.erase(id);
            lastStuckTrace_.erase(id);
        } else {
            // try_emplace keeps the first time and inserts now only if there is none, so stuck is
            // 0 on the first bad pass and grows from there.
            const double firstSeen = notConnectedSince_.try_emplace(id, now).first->second;
            const double stuck = now - firstSeen;
            // Only one Mac is named: the first in paired order that has been stuck for 30 s.
            if (stuck >= 30 && !troubleName) {
                troubleID = id;
                troubleName = host->macName(id, peer.deviceName);
            }
            const bool noSession = PeerPresence::hasNoSession(published);
            const bool engaged = PeerPresence::isEngaged(published);
            const bool designated = PeerPresence::isDesignatedDialer(config_.machineID, id);
            const std::optional<double> lastHeal = lookup(lastHealAttempt_, id);
            const std::optional<double> sleepAge =
                manager ? manager->localSleepAnnouncementAgeSeconds() : std::nullopt;
            const bool peerDialedUs = manager && manager->peerHasRecentlyDialedUs(id);
            const bool backoff = manager && manager->autoDialSuppressedByOneWayPin(id);
            // This side pressed Pair and the other Mac's answer is still to come on the pairing link:
            // the Mac shows as paired without a session, but any dial would replace that link.
            const bool pairingUnderWay = manager && manager->pairingUnderWay(id);
            // At least 15 s between recovery dials to one Mac. The dial after a wake writes the
            // same map, so it holds this one off too.
            const bool healAllowed = !lastHeal || now - *lastHeal >= 15;
            const bool mayDial = !backoff && !sleepAge && !peerDialedUs && !pairingUnderWay && healAllowed;

            // The designated side may redial after 15 s, the other only after 25 s, which gives
            // the first a head start. With ticks at 0, 15 and 30 s, the designated side dials at
            // 15 and, if still stuck with no dial in flight, again at 30; the other side first
            // dials at 30.
            if (mayDial && engaged && (stuck >= 25 || (designated && stuck >= 15)) &&
                !(manager && manager->controlDialInFlight(id))) {
                DebugTrace::log("connect", [&] {
                    return fmt::format("auto-heal peer={} status={} stuck={:.1f}s -> REDIAL fresh endpoint",
                                       id, statusText(published), stuck);
                });
                lastHealAttempt_[id] = now;
                // Fed before the reconnect, so that the wake policy already knows the coming loss
                // of the session is this Mac's own doing.
                host->feedWakePolicy(
                    WakePolicyEvent::forPeer(WakePolicyEvent::Kind::selfInitiatedTeardown, id));
                if (manager)
                    manager->reconnectRediscovered(id, found->endpoint, found->directEndpoint);
            } else if (mayDial && noSession && !designated && stuck >= 25) {
                DebugTrace::log("connect", [&] {
                    return fmt::format(
                        "last-resort dial peer={} stuck={:.1f}s — no session and the designated "
                        "dialer never came; dialing as the NON-designated side",
                        id, stuck);
                });
                lastHealAttempt_[id] = now;
                if (manager)
                    manager->reconnectRediscovered(id, found->endpoint, found->directEndpoint);
            } else if (stuck >= 15) {
                const std::optional<double> lastTrace = lookup(lastStuckTrace_, id);
                // Ticks can follow each other quickly when discovery is busy; this limits the
                // trace to one line per Mac in 15 s.
                if (!lastTrace || now - *lastTrace >= 15) {
                    lastStuckTrace_[id] = now;
                    DebugTrace::log("connect", [&] {
                        return fmt::format(
                            "stuck peer={} status={} stuck={:.1f}s but NO recovery armed — online=true "
                            "noSession={} engaged={} locallyReady=false designated={} "
                            "peerDialedUsRecently={} "
                            "sleepAnnounced={} sinceLastDial={}{}",
                            id, statusText(published), stuck, flag(noSession), flag(engaged),
                            flag(designated), flag(peerDialedUs),
                            sleepAge ? fmt::format("{:.1f}s", *sleepAge) : "no",
                            lastHeal ? fmt::format("{:.1f}s", now - *lastHeal) : "never",
                            pairingUnderWay ? " pairingUnderWay=true" : "");
                    });
                }
            }
        }

        // Outside the branches above on purpose: a Mac that is ready, or connected but not listed,
        // can have a quiet session too.
        if (manager) {
            if (PeerPresence::isConnectedOrBetter(published) &&
                manager->isSessionUnresponsive(id, quietNanos))
                unresponsive.insert(id);
            if (manager->isSessionUnresponsive(id, wakeQuietNanos) &&
                (wakeCandidate ||
                 (local == PeerStatus::connected && PeerPresence::isConnectedOrBetter(published))))
                wakeUnresponsive.insert(id);
        }
    }

    connectionTroublePeerID_ = troubleID;
    publish(connectionTroublePeer_, troubleName);

    std::vector<const PinnedPeer*> unreachable;
    std::set<std::string> unreachableIDs;
    for (const PinnedPeer& peer : paired) {
        if (isBlindDialUnreachable(peer)) {
            unreachable.push_back(&peer);
            unreachableIDs.insert(peer.machineID);
        }
    }
    // A dismissal lasts only while the Mac stays unreachable. Once it is reached, a later failure
    // shows the notice again.
    std::erase_if(dismissedUnreachablePeers_,
                  [&](const std::string& id) { return !unreachableIDs.contains(id); });
    const PinnedPeer* shown = nullptr;
    for (const PinnedPeer* peer : unreachable) {
        if (!dismissedUnreachablePeers_.contains(peer->machineID)) {
            shown = peer;
            break;
        }
    }
    connectionUnreachablePeerID_ = shown ? std::optional(shown->machineID) : std::nullopt;
    publish(connectionUnreachablePeer_,
            shown ? std::optional(host->macName(shown->machineID, shown->deviceName)) : std::nullopt);

    refreshTrustTrouble();

    publish(unresponsivePeers_, unresponsive);

    // Only a change of the set is reported, so a Mac that stays quiet sends its event once and not
    // on each tick.
    if (wakeUnresponsive != wakeUnresponsivePeers_)
        reportWakeUnresponsiveChanges(*host, manager.get(), statuses, std::move(wakeUnresponsive));

    dialPeersAfterOwnWake(now);
}

// Applies the new set of quiet Macs and sends the events for the difference. With A quiet before
// and B quiet now, wentQuiet is {B} and cameBack is {A}; the stored set goes from {A} through {A,
// B} to {B}. Both differences must be taken before the stored set is touched.
void ReachabilityUpkeep::reportWakeUnresponsiveChanges(ReachabilityHost& host,
                                                       ReachabilitySessionManager* manager,
                                                       const std::map<std::string, PeerStatus>& statuses,
                                                       std::set<std::string> current) {
    std::set<std::string> wentQuiet;
    std::set<std::string> cameBack;
    for (const std::string& id : current)
        if (!wakeUnresponsivePeers_.contains(id))
            wentQuiet.insert(id);
    for (const std::string& id : wakeUnresponsivePeers_)
        if (!current.contains(id))
            cameBack.insert(id);

    // The mesh is recomposed first with both sets, so that no Mac drops out and back in between.
    wakeUnresponsivePeers_.insert(current.begin(), current.end());
    host.reconcileMeshEdges();
    wakeUnresponsivePeers_ = std::move(current);
    host.refreshOfflineWakeSeams();
    host.reconcileMeshEdges();

    for (const std::string& id : wentQuiet)
        host.feedWakePolicy(WakePolicyEvent::forPeer(WakePolicyEvent::Kind::peerBecameUnresponsive, id));
    for (const std::string& id : cameBack) {
        const std::optional<PeerStatus> published = lookup(statuses, id);
        // Leaving the quiet set may also mean that the session ended. Without a connected status
        // there is no Mac to call responsive.
        if (!PeerPresence::isConnectedOrBetter(published))
            continue;
        host.feedWakePolicy(WakePolicyEvent::forPeer(WakePolicyEvent::Kind::peerBecameResponsive, id));
        // The manager's view is preferred; the published status, which the tick read earlier,
        // stands in when there is no manager.
        const std::optional<PeerStatus> status = manager ? manager->localStatus(id) : published;
        if (PeerPresence::isReady(status))
            host.wakeAttemptPeerReady(id);
        if (manager && host.postResumeWakeDisplayGateOpen())
            manager->sendWakeDisplay(id);
    }
}

}  // namespace ferrovel

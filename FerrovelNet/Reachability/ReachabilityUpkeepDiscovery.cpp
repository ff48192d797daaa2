/*
 * Takes in a new list of Macs from discovery and brings the rest of the upkeep into line with it.
 * discoveryChanged moves the list to the main queue, where reconcileDiscovery publishes it,
 * records what the paired Macs advertise, dials those that came back and ends with a health check.
 * These steps share discoveredPeers_, so the list has to be published before the others read it.
 * redialRediscoveredPeers compares it with what it remembered from its previous pass. The last two
 * methods drive the scanning indicator and react to a network path that works again.
 */
#include <fmt/format.h>

#include "FerrovelCore/Arrangement/ArrangementProfile.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelNet/Reachability/PeerPresence.h"
#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"

namespace ferrovel {

namespace {

// Three seconds, after which startScanning clears the indicator even if no Mac has turned up.
constexpr uint64_t scanningNanos = 3'000'000'000ull;
// A shorter gap in discovery's list is flapping, not a Mac coming back.
constexpr double rediscoverAbsentDebounce = 2;

}  // namespace

// The queued block holds only a weak pointer, so it does not keep this object alive. stopped_ is
// tested when the block runs, because a stop may come after it was queued.
void ReachabilityUpkeep::discoveryChanged(std::vector<DiscoveredPeer> peers) {
    std::weak_ptr<ReachabilityUpkeep> weak = weak_from_this();
    config_.mainQueue->async([weak, peers = std::move(peers)]() mutable {
        if (const auto self = weak.lock(); self && !self->stopped_)
            self->reconcileDiscovery(std::move(peers));
    });
}

void ReachabilityUpkeep::reconcileDiscovery(std::vector<DiscoveredPeer> peers) {
    // Taken before the list is moved away. Only a list with a Mac in it ends the scan early; an
    // empty one leaves scanning_ to the timer of startScanning.
    const bool found = !peers.empty();
    publish(discoveredPeers_, std::move(peers));
    if (found)
        publish(scanning_, false);
    recordDiscoveredPairedPeers(currentDate());
    if (const auto host = host_.lock()) {
        publish(localNetworkDenied_, host->localNetworkDenied());
        publish(discoveryUnavailable_, host->discoveryUnavailable());
    }
    redialRediscoveredPeers();
    if (const auto host = host_.lock())
        host->autoDialPairedPeers();
    // Run last, so that the health check follows a change of the list at once instead of waiting
    // for the next 15 s timer.
    connectionHealthTick();
}

// Refreshes the stored name and address of the paired Macs that are listed now, and drops stored
// entries of Macs no longer paired.
void ReachabilityUpkeep::recordDiscoveredPairedPeers(double now) {
    const std::shared_ptr<ReachabilityHost> host = host_.lock();
    if (!host)
        return;
    std::set<std::string> pairedIDs;
    for (const PinnedPeer& peer : host->pairedPeers()) {
        const std::string& id = peer.machineID;
        // Collected before the test for a listing, so that pruning keeps the records of paired
        // Macs that are offline. dialPeersAfterOwnWake falls back on exactly those addresses.
        pairedIDs.insert(id);
        const std::optional<DiscoveredPeer> entry =
            PeerPresence::discoveredPeerForMachineID(id, discoveredPeers_);
        if (!entry)
            continue;
        // A listed Mac is no longer a case for the blind dial: its count of failed campaigns goes
        // too, so a later disappearance starts from zero.
        undiscoveredSince_.erase(id);
        undiscoveredDial_.erase(id);
        config_.lastAdvertisedNames->record(entry->name, id);
        // An address nobody could dial leaves the one recorded before.
        if (const auto direct = LastKnownPeerEndpointStore::dialableEndpoint(*entry))
            config_.lastKnownEndpoints->record(id, direct->host, direct->port, ProfileInstant{now});
    }
    config_.lastKnownEndpoints->prune(pairedIDs);
    config_.lastAdvertisedNames->prune(pairedIDs);
}

// Compares the list with the previous pass, kept in lastOnlinePinned_, and redials a paired Mac
// that came back or moved to a new direct address. Only the designated dialer of a pair dials
// here, which keeps both Macs from dialing each other at once.
void ReachabilityUpkeep::redialRediscoveredPeers() {
    const std::shared_ptr<ReachabilityHost> host = host_.lock();
    if (!host)
        return;
    const std::shared_ptr<ReachabilitySessionManager> manager = manager_.lock();
    const double now = currentDate();
    const std::map<std::string, PeerStatus> statuses = host->peerStatuses();
    std::set<std::string> online;
    for (const PinnedPeer& peer : host->pairedPeers()) {
        const std::string& id = peer.machineID;
        const std::optional<DiscoveredPeer> entry =
            PeerPresence::discoveredPeerForMachineID(id, discoveredPeers_);
        const bool wasOnline = lastOnlinePinned_.contains(id);
        const auto absent = pinnedAbsentSince_.find(id);
        if (!entry) {
            // Stamped only on the pass that first misses the Mac. Later passes find wasOnline
            // false and keep the original time, so the absence is measured from its start.
            if (wasOnline && absent == pinnedAbsentSince_.end())
                pinnedAbsentSince_[id] = now;
            continue;
        }
        online.insert(id);
        // Lost at 100.0 and back at 101.5 is 1.5 s, a flap; back at 103.0 is 3 s and counts. A Mac
        // with no recorded absence, such as one seen for the first time, passes as well, but does
        // not trigger wakePeerReappeared.
        const bool absentLongEnough =
            absent == pinnedAbsentSince_.end() || now - absent->second >= rediscoverAbsentDebounce;
        if (absent != pinnedAbsentSince_.end() && absentLongEnough && !wasOnline)
            host->wakePeerReappeared(id);
        // A Mac that advertises another direct address than before was started again (a new listener
        // port): not a flap of discovery, and whatever this Mac still dials is the dead address. An
        // advertisement without the address (a listener still starting) leaves the one known.
        bool readvertised = false;
        if (entry->directEndpoint) {
            // The first address seen for a Mac has nothing to differ from, so it does not count as
            // readvertised. The comparison must come before the new address is stored below.
            const auto previous = lastAdvertisedDirect_.find(id);
            readvertised =
                previous != lastAdvertisedDirect_.end() && previous->second != *entry->directEndpoint;
            lastAdvertisedDirect_.insert_or_assign(id, *entry->directEndpoint);
        }
        // Listed last time and at the same address: nothing changed, so there is nothing to
        // redial.
        if (wasOnline && !readvertised)
            continue;

        const auto statusEntry = statuses.find(id);
        const bool statusDiscovered =
            statusEntry != statuses.end() && statusEntry->second == PeerStatus::discovered;
        const char* statusName = statusEntry == statuses.end() ? "none" : peerStatusName(statusEntry->second);
        const auto rediscoverTrace = [&] {
            DebugTrace::log("connect", [&] {
                return fmt::format(
                    "rediscover peer={} reappeared but no redial (status={} absentLongEnough={})", id,
                    statusName, absentLongEnough ? "true" : "false");
            });
        };
        if (PeerPresence::isDesignatedDialer(config_.machineID, id)) {
            // While the manager suppresses automatic dials to this Mac, neither branch below dials
            // it.
            const bool backoff = manager && manager->autoDialSuppressedByOneWayPin(id);
            // A link being dialed toward the old address is abandoned as well as one waiting out its
            // back-off; a link that is up stays.
            const bool statusConnecting = statusEntry != statuses.end() &&
                                          statusEntry->second == PeerStatus::connected && manager &&
                                          manager->controlDialInFlight(id);
            // A new address skips the two-second debounce: a Mac that restarts its listener and is
            // back after 1 s is still redialed.
            if (readvertised && !backoff && (statusDiscovered || statusConnecting)) {
                DebugTrace::log("connect", [&] {
                    return fmt::format(
                        "redial-rediscovered peer={} (new direct address {}, designated, "
                        "status={})",
                        id, entry->directEndpoint->description(), statusName);
                });
                if (manager)
                    manager->reconnectRediscovered(id, entry->endpoint, entry->directEndpoint);
            } else if (wasOnline) {
                // Listed all along: only a new address with a link down calls for a redial.
            } else if (absentLongEnough && !backoff && statusDiscovered) {
                DebugTrace::log("connect", [&] {
                    return fmt::format(
                        "redial-rediscovered peer={} (reappeared+designated, status=discovered)", id);
                });
                if (manager)
                    manager->reconnectRediscovered(id, entry->endpoint, entry->directEndpoint);
            } else {
                rediscoverTrace();
            }
        }
        // The absence is over whether or not a dial followed, so the next one is timed afresh.
        pinnedAbsentSince_.erase(id);
    }
    // Replaced as a whole, so Macs that are unlisted or no longer paired drop out and count as new
    // when they return.
    lastOnlinePinned_ = std::move(online);
}

// Shows the scan at once and ends it by timer; reconcileDiscovery may end it sooner when a Mac is
// found.
void ReachabilityUpkeep::startScanning() {
    if (stopped_)
        return;
    publish(scanning_, true);
    std::weak_ptr<ReachabilityUpkeep> weak = weak_from_this();
    config_.mainQueue->asyncAfter(scanningNanos, [weak] {
        if (const auto self = weak.lock())
            self->publish(self->scanning_, false);
    });
}

// Moves to the main queue like discoveryChanged. The manager publishes this Mac's wake endpoints
// before the wake policy hears of the path, and either step is skipped if its object is gone.
void ReachabilityUpkeep::networkPathSatisfied() {
    std::weak_ptr<ReachabilityUpkeep> weak = weak_from_this();
    config_.mainQueue->async([weak] {
        const auto self = weak.lock();
        if (!self || self->stopped_)
            return;
        if (const auto manager = self->manager_.lock())
            manager->publishLocalWakeEndpoints();
        if (const auto host = self->host_.lock())
            host->feedWakePolicy(WakePolicyEvent::general(WakePolicyEvent::Kind::networkPathSatisfied));
    });
}

}  // namespace ferrovel

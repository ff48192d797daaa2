/*
 * Turns one snapshot of inputs into a decision for each paired peer, storing every condition
 * separately so that the trace shows which one held a dial back. A sleep announcement ends the
 * planning before the first peer is looked at.
 */
#include "FerrovelApp/Model/AutoDialPlan.h"

#include <fmt/format.h>

#include "FerrovelNet/Reachability/PeerPresence.h"

namespace ferrovel {

namespace {

const char* flag(bool value) {
    return value ? "true" : "false";
}

}  // namespace

AutoDialPlan AutoDialPlan::make(const Inputs& inputs) {
    AutoDialPlan plan;
    if (inputs.sleepAnnouncementAgeSeconds) {
        plan.suspendedBySleepAgeSeconds = inputs.sleepAnnouncementAgeSeconds;
        return plan;
    }
    for (const PinnedPeer& peer : inputs.pairedPeers) {
        Decision decision;
        decision.peer = peer.machineID;
        // A peer without an entry keeps an empty status, which still goes through hasNoSession and
        // is traced as "none".
        if (const auto found = inputs.peerStatuses.find(peer.machineID); found != inputs.peerStatuses.end())
            decision.status = found->second;
        decision.noSession = PeerPresence::hasNoSession(decision.status);
        decision.designated = PeerPresence::isDesignatedDialer(inputs.selfMachineID, peer.machineID);
        decision.online =
            PeerPresence::discoveredPeerForMachineID(peer.machineID, inputs.discoveredPeers).has_value();
        // The function is tested first because calling an empty std::function throws.
        decision.oneWayPinBackoff = inputs.oneWayPinBackoff && inputs.oneWayPinBackoff(peer.machineID);
        decision.pairingUnderWay = inputs.pairingUnderWay && inputs.pairingUnderWay(peer.machineID);
        // For example, a peer that is online without a session but has designated false gets dial
        // false, and its trace ends in "-> skip".
        decision.dial = decision.noSession && decision.designated && decision.online &&
                        !decision.oneWayPinBackoff && !decision.pairingUnderWay;
        plan.decisions.push_back(std::move(decision));
    }
    return plan;
}

std::string AutoDialPlan::Decision::trace() const {
    return fmt::format(
        "auto-dial peer={} status={} online={} designated={} noSession={} oneWayPinBackoff={}{} -> {}", peer,
        status ? peerStatusName(*status) : "none", flag(online), flag(designated), flag(noSession),
        flag(oneWayPinBackoff), pairingUnderWay ? " pairingUnderWay=true" : "", dial ? "DIAL" : "skip");
}

std::string AutoDialPlan::suspensionTrace() const {
    return fmt::format("auto-dial suspended \u2014 our own sleep is announced {:.0f}s ago (expires at 300s)",
                       suspendedBySleepAgeSeconds.value_or(0));
}

}  // namespace ferrovel

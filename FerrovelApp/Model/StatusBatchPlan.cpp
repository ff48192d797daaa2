/*
 * Folds a batch of status reports into a copy of the published map, noting per peer what was
 * dropped or reported, and leaves its inputs untouched.
 */
#include "FerrovelApp/Model/StatusBatchPlan.h"

#include <algorithm>

#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Reachability/PeerPresence.h"

namespace ferrovel {

StatusBatchPlan StatusBatchPlan::make(const std::unordered_map<std::string, PeerStatus>& batch,
                                      const std::map<std::string, PeerStatus>& published,
                                      PeerSessionManager* manager) {
    std::vector<std::string> peers;
    peers.reserve(batch.size());
    for (const auto& [peer, status] : batch)
        peers.push_back(peer);
    // The batch map has no defined order; sorting makes both result lists repeatable.
    std::sort(peers.begin(), peers.end());

    StatusBatchPlan plan;
    plan.published = published;
    for (const std::string& peer : peers) {
        const PeerStatus status = batch.at(peer);
        // The manager's view outranks the report, so a late report can't bring a forgotten peer
        // back.
        if (manager && !manager->localStatus(peer)) {
            plan.published.erase(peer);
            plan.cleared.push_back(peer);
            continue;
        }
        const auto before = plan.published.find(peer);
        // Read before insert_or_assign below overwrites the old status; an unpublished peer counts
        // as not connected.
        const bool wasConnected = before != plan.published.end() && PeerPresence::isReady(before->second);
        plan.notifications.push_back({peer, status, wasConnected});
        plan.published.insert_or_assign(peer, status);
    }
    return plan;
}

StatusBatchPlan::LinkEdge StatusBatchPlan::Notification::linkEdge() const {
    // A move from inputReady to remote is live on both sides and gives none.
    const bool live = PeerPresence::isReady(status);
    if (live && !wasConnected)
        return LinkEdge::linked;
    if (!live && wasConnected)
        return LinkEdge::dropped;
    return LinkEdge::none;
}

}  // namespace ferrovel

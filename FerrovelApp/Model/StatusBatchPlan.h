#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "FerrovelNet/Status/PeerStatus.h"

namespace ferrovel {

class PeerSessionManager;

// What one batch of peer status reports does to the published statuses: the new map, the peers it
// drops because the session manager no longer holds a status for them, and one notification per peer
// it keeps, each ascending by machine ID. Pure: it only asks the manager for its statuses.
struct StatusBatchPlan {
    // How a notification moves the peer's link: it came up (it is live now and was not), it went down
    // (it was live and is not), or neither.
    enum class LinkEdge : uint8_t { none, linked, dropped };

    struct Notification {
        std::string peer;
        PeerStatus status = PeerStatus::discovered;
        // The status published before this batch was live (input-ready or remote).
        bool wasConnected = false;
        bool operator==(const Notification&) const = default;
        LinkEdge linkEdge() const;
    };

    std::map<std::string, PeerStatus> published;
    std::vector<std::string> cleared;
    std::vector<Notification> notifications;
    bool operator==(const StatusBatchPlan&) const = default;

    // `manager` none: every report is kept. A report equal to the published status still notifies.
    static StatusBatchPlan make(const std::unordered_map<std::string, PeerStatus>& batch,
                                const std::map<std::string, PeerStatus>& published,
                                PeerSessionManager* manager);
};

}  // namespace ferrovel

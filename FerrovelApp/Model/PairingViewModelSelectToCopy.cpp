// The app model and copy on select: one coordinator over the desktop's selection, gestures and
// clipboard, told whether the keyboard and pointer act on this Mac.
#include <unistd.h>

#include <algorithm>

#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/SelectToCopy/SelectToCopyCoordinator.h"

namespace ferrovel {

// Builds copy on select from the environment's services and the app's options; the coordinator
// asks back through a callback whether local control is active. Without a pasteboard nothing is
// built, so users of selectToCopy_ test it for null.
void PairingViewModel::buildSelectToCopy(const platform::Environment& environment) {
    if (!options_.pasteboard)
        return;
    SelectToCopyCoordinator::Parts parts;
    parts.events = environment.events;
    parts.queues = environment.queues;
    parts.selection = environment.selection;
    parts.accessibility = environment.accessibility;
    parts.keyTargets = options_.selectionKeyTargets;
    parts.pasteboard = options_.pasteboard;
    parts.defaults = defaults_;
    parts.hud = options_.makeNotchHUD ? options_.makeNotchHUD() : nullptr;
    // The model owns the coordinator, so a strong capture would tie the two in a cycle. An expired
    // model answers true.
    parts.localControlActive = [weak = weak_from_this()] {
        const auto model = weak.lock();
        return !model || model->localControlActive();
    };
    parts.ownPID = static_cast<int32_t>(::getpid());
    parts.isUnitTestHost = options_.isUnitTestHost;
    selectToCopy_ = std::make_unique<SelectToCopyCoordinator>(std::move(parts));
}

bool PairingViewModel::localControlActive() const {
    if (published_.beingDrivenBy)
        return true;
    const auto& statuses = published_.peerStatuses;
    // A paired Mac without a status entry doesn't count as remote, and an empty paired list gives
    // true. One remote Mac among three gives false.
    return std::none_of(published_.pairedPeers.begin(), published_.pairedPeers.end(), [&](const PinnedPeer& peer) {
        const auto status = statuses.find(peer.machineID);
        return status != statuses.end() && status->second == PeerStatus::remote;
    });
}

}  // namespace ferrovel

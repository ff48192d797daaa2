/*
 * Decides whether the panel shows its mesh sleep card; the method called from the view adapts its
 * signed count and leaves the decision to the free function.
 */
#include "FerrovelApp/Panel/MeshSleepCardRow.h"

namespace ferrovel {

bool meshSleepCardShown(bool meshSleepSyncEnabled, std::size_t connectedPairedPeerCount) {
    return meshSleepSyncEnabled && connectedPairedPeerCount > 0;
}

bool MeshSleepCardRow::shown(bool meshSleepSyncEnabled, int connectedPairedPeerCount) const {
    // Clamped before the cast: -1 converted directly to size_t would be a huge count and show the
    // card.
    return meshSleepCardShown(meshSleepSyncEnabled, connectedPairedPeerCount > 0
                                                        ? static_cast<std::size_t>(connectedPairedPeerCount)
                                                        : 0);
}

}  // namespace ferrovel

/*
 * Passes each call on to whatever edge-crossing driver exists at that moment, holding it by a
 * strong reference until the call returns, so that it cannot be destroyed halfway through.
 */
#include "FerrovelApp/DragGestureOwner/DragSeamCommitting.h"

#include "FerrovelApp/PointerSharing/EdgeCrossingDriver.h"

namespace ferrovel {

std::shared_ptr<EdgeDriverSeamCommitter> EdgeDriverSeamCommitter::overWeak(
    std::weak_ptr<EdgeCrossingDriver> driver) {
    // The lock gives null once the driver is gone, and the forwards then answer as they do with no
    // driver.
    return std::make_shared<EdgeDriverSeamCommitter>([driver = std::move(driver)] { return driver.lock(); });
}

bool EdgeDriverSeamCommitter::commitSeam(uint64_t token) {
    const auto d = driver();
    return d && d->commitSeam(token);
}

bool EdgeDriverSeamCommitter::rollbackSeam(uint64_t token) {
    const auto d = driver();
    return d && d->rollbackSeam(token);
}

void EdgeDriverSeamCommitter::notePeerTransferableDrag(const MachineID& peer, uint64_t generation,
                                                       bool isActive) {
    if (const auto d = driver())
        d->notePeerTransferableDrag(peer.raw, generation, isActive);
}

std::optional<Point> EdgeDriverSeamCommitter::localCursor(const MachineID& onPeer) {
    const auto d = driver();
    return d ? d->localCursor(onPeer.raw) : std::nullopt;
}

}  // namespace ferrovel

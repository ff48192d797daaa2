// The pointer lock as the app model sees it: this Mac's own lock from the edge-crossing driver, and the
// mirror of a controlling peer's hold, each published and noticed on the pointer-lock HUD.
#include "FerrovelApp/Model/PairingViewModel.h"

#include "FerrovelApp/Model/PointerLockRules.h"

namespace ferrovel {

void PairingViewModel::syncLocalPointerLock() {
    const bool locked = driverPointerLockedToScreen();
    // The driven peer shows the notice itself when it can; read only when the flag changed.
    bool peerShows = false;
    if (locked != published_.pointerLockedToScreen)
        if (const std::optional<std::string> driven = driverDrivenPeer())
            peerShows = managerPeerShowsPointerLock(*driven);
    const LocalPointerLockStep step =
        localPointerLockStep(locked, published_.pointerLockedToScreen, peerShows);
    if (!step.publish)
        return;
    setPointerLockedToScreen(locked);
    showPointerLockNotice(step.notice, pointerLockHUD_.get());
}

void PairingViewModel::applyRemotePointerLock(bool held, const std::string& by, bool isController) {
    const RemotePointerLockStep step =
        remotePointerLockStep(held, by, isController, sinkBeingControlled(), remotePointerLock_.holderPeerID);
    remotePointerLock_.holderPeerID = step.holder;
    syncPointerHeldByPeer();
    showPointerLockNotice(step.notice, pointerLockHUD_.get());
}

void PairingViewModel::syncPointerHeldByPeer() {
    if (published_.pointerHeldByPeerID != remotePointerLock_.holderPeerID)
        setPointerHeldByPeerID(remotePointerLock_.holderPeerID);
}

}  // namespace ferrovel

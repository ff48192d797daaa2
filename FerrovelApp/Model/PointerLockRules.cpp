/*
 * Two functions without side effects turn a pointer lock change into a step, which holds the state
 * to keep and the notice to show; carrying it out is left to the caller. A third puts such a
 * notice on the HUD.
 */
#include "FerrovelApp/Model/PointerLockRules.h"

namespace ferrovel {

LocalPointerLockStep localPointerLockStep(bool driverLocked, bool published, bool drivenPeerShowsLock) {
    if (driverLocked == published)
        return {};
    if (drivenPeerShowsLock)
        return {true, PointerLockNotice::none};
    return {true, driverLocked ? PointerLockNotice::locked : PointerLockNotice::unlocked};
}

RemotePointerLockStep remotePointerLockStep(bool held, const std::string& by, bool isController,
                                            const std::optional<std::string>& beingControlledBy,
                                            const std::optional<std::string>& holder) {
    if (held) {
        // With A in control and no holder, a hold from A gives {A, locked}. A repeated one gives
        // {A, none}, and one from B leaves the holder untouched, as does any hold while nobody
        // controls this Mac.
        if (beingControlledBy != by || holder == by)
            return {holder, PointerLockNotice::none};
        return {by, PointerLockNotice::locked};
    }
    if (holder == by)
        return {std::nullopt, isController ? PointerLockNotice::unlocked : PointerLockNotice::none};
    return {holder, PointerLockNotice::none};
}

void showPointerLockNotice(PointerLockNotice notice, NotchHUDPresenting* hud) {
    if (!hud)
        return;
    switch (notice) {
        case PointerLockNotice::none:
            return;
        case PointerLockNotice::locked:
            hud->show(NotchHUDContent::pointerLocked());
            return;
        case PointerLockNotice::unlocked:
            hud->show(NotchHUDContent::pointerUnlocked());
            return;
    }
}

}  // namespace ferrovel

#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "FerrovelApp/NotchHUD/NotchHUDPresenting.h"

namespace ferrovel {

// Which pointer-lock notice, if any, this Mac shows.
enum class PointerLockNotice : uint8_t { none, locked, unlocked };

// What the model does when the edge-crossing driver reports its own lock flag.
struct LocalPointerLockStep {
    bool publish = false;  // the flag differs from the published one
    PointerLockNotice notice = PointerLockNotice::none;
    bool operator==(const LocalPointerLockStep&) const = default;
};
// A changed flag is published and noticed, unless the peer being driven shows the notice itself.
LocalPointerLockStep localPointerLockStep(bool driverLocked, bool published, bool drivenPeerShowsLock);

// What the model does with a peer's request to hold or release the pointer lock on this Mac.
struct RemotePointerLockStep {
    std::optional<std::string> holder;  // the mirror's holder afterwards
    PointerLockNotice notice = PointerLockNotice::none;
    bool operator==(const RemotePointerLockStep&) const = default;
};
// Only the Mac controlling this one may take the lock; only the holder releases it, and its release is
// noticed only while it still controls this Mac.
RemotePointerLockStep remotePointerLockStep(bool held, const std::string& by, bool isController,
                                            const std::optional<std::string>& beingControlledBy,
                                            const std::optional<std::string>& holder);

// Shows the notice on the HUD; nothing for none or without a HUD.
void showPointerLockNotice(PointerLockNotice notice, NotchHUDPresenting* hud);

}  // namespace ferrovel

#include "FerrovelApp/NotchHUD/NotchHUDPresenting.h"

#include "FerrovelApp/Design/Localized.h"

namespace ferrovel {

namespace {
constexpr const char* context = "NotchHUD";
}

NotchHUDContent NotchHUDContent::copied() {
    // The same word in every language.
    return {"checkmark", BrandEntry::systemGreen, "Copied", false, 1.6};
}

NotchHUDContent NotchHUDContent::pointerLocked() {
    //: Notch notice when the pointer is locked to this Mac's screens
    return {"lock.fill", BrandEntry::systemOrange,
            localized(context, "Pointer locked to this Mac").toStdString(), true, 1.8};
}

NotchHUDContent NotchHUDContent::pointerUnlocked() {
    //: Notch notice when the pointer lock is released
    return {"lock.open.fill", BrandEntry::systemGreen, localized(context, "Pointer unlocked").toStdString(),
            true, 1.2};
}

NotchHUDContent NotchHUDContent::arrival(const std::string& macName) {
    //: Notch notice when another Mac takes control of this one; %1 is that Mac's name
    return {"arrow.turn.down.right", BrandEntry::systemOrange,
            localized(context, "From %1", QString::fromStdString(macName)).toStdString(), true, 1.2};
}

}  // namespace ferrovel

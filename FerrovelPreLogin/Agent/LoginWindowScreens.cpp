/*
 * Turns the event system's list of active displays into peer-facing identities and a one-line log
 * text. The listing method passes each display's hardware facts through the identity builder, and
 * no state is kept between calls.
 */
#include "FerrovelPreLogin/Agent/LoginWindowScreens.h"

#include "FerrovelCore/Mesh/ScreenID.h"

namespace ferrovel {

WireScreenIdentity LoginWindowScreens::identity(uint32_t displayID, const std::string& uuid, uint32_t vendor,
                                                uint32_t model, uint32_t serial, bool isBuiltIn) {
    std::string fallback;
    // The built-in test comes first, so a panel that also reports vendor 5, model 6, serial 7
    // yields "builtin", not "5:6:7".
    if (isBuiltIn)
        fallback = "builtin";
    else if (vendor != 0 || model != 0 || serial != 0)
        fallback = std::to_string(vendor) + ":" + std::to_string(model) + ":" + std::to_string(serial);
    else
        fallback = ScreenID::ambiguousFallback;
    return WireScreenIdentity{displayID, uuid, fallback};
}

std::vector<WireScreenIdentity> LoginWindowScreens::current(const platform::EventSystem& events) {
    std::vector<WireScreenIdentity> identities;
    for (uint32_t display : events.activeDisplayList()) {
        // A display without hardware facts gets a default-constructed record instead of being
        // skipped, so the result has one entry per active display.
        const auto hardware = events.displayHardware(display).value_or(platform::EventSystem::DisplayHardware{});
        identities.push_back(identity(display, hardware.uuid, hardware.vendor, hardware.model, hardware.serial,
                                      hardware.isBuiltIn));
    }
    return identities;
}

std::string LoginWindowScreens::describe(const std::vector<WireScreenIdentity>& identities) {
    std::string text;
    for (const auto& screen : identities) {
        if (!text.empty())
            text += ' ';
        // Only the presence of a UUID is written, not its value.
        text += std::to_string(screen.displayID) + ":" + (screen.uuid.empty() ? "no-uuid" : "uuid") + "/" +
                screen.fallback;
    }
    return text;
}

}  // namespace ferrovel

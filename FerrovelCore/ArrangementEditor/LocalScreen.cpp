/*
 * Builds this Mac's list of screens from its displays and hardware facts, then finds the size of
 * the screen a seat names within such a list. The list pairs each display's frame size with an
 * identity, and the lookup tries ever looser matches on that identity until one holds.
 */
#include "FerrovelCore/ArrangementEditor/LocalScreen.h"

namespace ferrovel {

std::vector<LocalScreen> localScreens(const std::vector<ScreenHardwareFacts>& facts,
                                      const std::vector<Display>& displays, const MachineID& machine) {
    std::vector<LocalScreen> screens;
    screens.reserve(displays.size());
    for (const Display& display : displays) {
        LocalScreen screen{ScreenID(machine, "", ScreenID::ambiguousFallback), display.frame.width,
                           display.frame.height, false};
        for (const ScreenHardwareFacts& entry : facts) {
            if (entry.displayID == display.id.raw) {
                screen.screen = ScreenIdentityProvider::screenID(entry, machine);
                screen.isBuiltIn = entry.isBuiltIn;
                break;
            }
        }
        screens.push_back(std::move(screen));
    }
    return screens;
}

std::optional<ScreenSize> localScreenSize(const ScreenID& identity, const std::vector<LocalScreen>& screens) {
    auto sizeOf = [](const LocalScreen& s) { return ScreenSize{s.width, s.height}; };
    for (const auto& s : screens) {
        if (s.screen == identity)
            return sizeOf(s);
    }
    // A separate pass, so an exact match later in the list wins over a merely equivalent screen
    // earlier in it.
    for (const auto& s : screens) {
        if (identity.isSameScreen(s.screen))
            return sizeOf(s);
    }
    if (identity.fallback == ScreenIdentityProvider::builtInFallback) {
        for (const auto& s : screens) {
            if (s.isBuiltIn)
                return sizeOf(s);
        }
    }
    if (screens.size() == 1)
        return sizeOf(screens.front());
    return std::nullopt;
}

}  // namespace ferrovel

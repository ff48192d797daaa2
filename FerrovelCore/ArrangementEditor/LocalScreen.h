#pragma once
#include <optional>
#include <vector>

#include "FerrovelCore/Geometry/Display.h"
#include "FerrovelCore/Geometry/MachineID.h"
#include "FerrovelCore/Mesh/ScreenID.h"
#include "FerrovelCore/Mesh/ScreenIdentityProvider.h"

namespace ferrovel {

// One of this Mac's screens as the arrangement editor sizes its seats.
struct LocalScreen {
    ScreenID screen;  // machine = this Mac
    double width = 0;
    double height = 0;
    bool isBuiltIn = false;
    bool operator==(const LocalScreen&) const = default;
};

// One screen per display, in display order: the identity from the first facts entry of the display's
// ID, or an empty UUID with the ambiguous fallback (and not built in) when the facts lack it; the size
// of the display's frame.
std::vector<LocalScreen> localScreens(const std::vector<ScreenHardwareFacts>& facts,
                                      const std::vector<Display>& displays, const MachineID& machine);

// The size of this Mac's screen a seat names, seats written with older identity data included: the
// exact screen, else the same screen, else the built-in panel for a "builtin" seat, else a lone screen.
std::optional<ScreenSize> localScreenSize(const ScreenID& identity, const std::vector<LocalScreen>& screens);

}  // namespace ferrovel

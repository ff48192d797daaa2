#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/DragPayloadHost/DragDropLandingSite.h"

using namespace ferrovel;
using Window = DragDropLandingSite::Window;

TEST(DragDropLandingSite, SeesThroughOverlaysThatSpanADisplay) {
    const std::vector<Rect> displays = {Rect{0, 0, 1440, 900}, Rect{1440, 0, 1920, 1080}};
    const Window shield{"Dimmer", 25, Rect{0, 0, 1440, 900}};
    const Window wideShield{"Shade", 30, Rect{-10, -10, 1500, 1000}};
    const Window finder{"Finder", 0, Rect{100, 100, 600, 400}};
    const Window palette{"Preview", 3, Rect{150, 150, 100, 100}};
    const Window unknown{"Notes", std::nullopt, Rect{100, 100, 600, 400}};
    const Window overrideRedirect{"Tooltip", 1, Rect{120, 120, 50, 20}};
    struct Case {
        const char* name;
        std::vector<Window> windows;
        std::vector<Rect> displays;
        Point at;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"only an overlay", {shield}, displays, {200, 200}, "Dimmer layer=25 (spans the display; nothing else here)"},
        {"an overlay above a window", {shield, finder}, displays, {200, 200}, "Finder layer=0 (under Dimmer layer=25)"},
        {"two overlays above a window", {wideShield, shield, finder}, displays, {200, 200},
         "Finder layer=0 (under Shade layer=30, Dimmer layer=25)"},
        {"a raised window smaller than the display", {shield, palette, finder}, displays, {160, 160},
         "Preview layer=3 (under Dimmer layer=25)"},
        {"a small override-redirect window", {overrideRedirect, finder}, displays, {130, 130}, "Tooltip layer=1"},
        {"an unknown layer", {unknown}, displays, {200, 200}, "Notes layer=unknown"},
        {"no displays: the first containing window", {shield, finder}, {}, {200, 200}, "Dimmer layer=25"},
        {"an empty display is no display", {shield}, {Rect{50, 50, 0, 0}}, {200, 200}, "Dimmer layer=25"},
        {"a point outside every window", {shield, finder}, displays, {2000, 500}, std::nullopt},
        {"the far edge is outside", {finder}, displays, {700, 200}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DragDropLandingSite::describe(c.windows, c.displays, c.at), c.expected);
    }
}

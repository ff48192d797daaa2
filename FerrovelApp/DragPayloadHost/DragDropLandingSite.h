#pragma once
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Geometry/Point.h"
#include "FerrovelCore/Geometry/Rect.h"

namespace ferrovel {

// Names the window a drop from another Mac landed in, for the drag trace, seeing through full-display
// overlays (shields, dimmers) above ordinary windows.
struct DragDropLandingSite {
    struct Window {
        std::string owner;         // the owning application's name
        std::optional<int> layer;  // none when the window list gives none
        Rect frame;                // global coordinates, origin at the top left of the main display
        bool operator==(const Window&) const = default;
    };

    // windows front to back (without this process's own), every display's frame, the drop point: the
    // landing window's description, or none.
    static std::optional<std::string> describe(const std::vector<Window>& windows, const std::vector<Rect>& displays,
                                               Point at);
};

}  // namespace ferrovel

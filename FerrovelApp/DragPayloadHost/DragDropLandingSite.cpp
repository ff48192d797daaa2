/*
 * Picks the window under a drop point by walking the list front to back and stopping at the first
 * one that is not a display-sized overlay. Overlays passed on the way are kept, so the text can
 * name them too.
 */
#include "FerrovelApp/DragPayloadHost/DragDropLandingSite.h"

#include <algorithm>

namespace ferrovel {

namespace {

std::string description(const DragDropLandingSite::Window& window) {
    return window.owner + " layer=" + (window.layer ? std::to_string(*window.layer) : std::string("unknown"));
}

// Shared edges count as inside, so a window exactly the size of a display contains it.
bool containsWhole(const Rect& outer, const Rect& inner) {
    return outer.minX() <= inner.minX() && outer.minY() <= inner.minY() && inner.maxX() <= outer.maxX() &&
           inner.maxY() <= outer.maxY();
}

}  // namespace

std::optional<std::string> DragDropLandingSite::describe(const std::vector<Window>& windows,
                                                         const std::vector<Rect>& displays, Point at) {
    std::vector<const Window*> covering;
    const Window* landing = nullptr;
    for (const Window& window : windows) {
        if (!window.frame.contains(at))
            continue;
        // An unknown layer or one below 1 is never taken for an overlay, and with no displays to
        // compare against the frontmost hit wins.
        if (displays.empty() || !window.layer || *window.layer < 1) {
            landing = &window;
            break;
        }
        // An empty display frame is skipped, as a small window could contain it.
        const bool spansDisplay = std::any_of(displays.begin(), displays.end(), [&](const Rect& display) {
            return display.width > 0 && display.height > 0 && containsWhole(window.frame, display);
        });
        if (!spansDisplay) {
            landing = &window;
            break;
        }
        covering.push_back(&window);
    }
    if (landing) {
        std::string text = description(*landing);
        // A layer 25 Shield over a layer 0 Editor gives "Editor layer=0 (under Shield layer=25)".
        if (!covering.empty()) {
            text += " (under ";
            for (size_t i = 0; i < covering.size(); ++i)
                text += (i ? ", " : "") + description(*covering[i]);
            text += ")";
        }
        return text;
    }
    if (covering.empty())
        return std::nullopt;
    return description(*covering.front()) + " (spans the display; nothing else here)";
}

}  // namespace ferrovel

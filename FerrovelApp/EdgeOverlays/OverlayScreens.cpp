/*
 * Lists the screens as rectangles and finds the one that holds a point or is primary. Both lookups
 * depend on the order of screens(): the first match wins where rectangles overlap, and the front
 * entry counts as the primary.
 */
#include "FerrovelApp/EdgeOverlays/OverlayScreens.h"

#include <QGuiApplication>
#include <QScreen>

namespace ferrovel {

std::optional<Rect> OverlayScreens::screenContaining(Point point) const {
    for (const Rect& screen : screens()) {
        if (screen.contains(point))
            return screen;
    }
    return std::nullopt;
}

std::optional<Rect> OverlayScreens::primary() const {
    const auto all = screens();
    if (all.empty())
        return std::nullopt;
    return all.front();
}

std::vector<Rect> GuiOverlayScreens::screens() const {
    std::vector<Rect> list;
    QScreen* primary = QGuiApplication::primaryScreen();
    auto add = [&](const QScreen* screen) {
        const QRect g = screen->geometry();
        list.push_back(Rect(g.x(), g.y(), g.width(), g.height()));
    };
    // Goes in first for primary(), and the loop below skips it so that it is not listed twice.
    if (primary)
        add(primary);
    for (const QScreen* screen : QGuiApplication::screens()) {
        if (screen != primary)
            add(screen);
    }
    return list;
}

}  // namespace ferrovel

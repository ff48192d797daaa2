#pragma once
// The keyboard's walk through a window: Tab pressed until the focus comes back to where it started,
// each stop with whether it shows that it has the focus (a visible focus ring, or for a text field
// its border in the accent) and where it was on the window as it had it.
#include <QColor>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QString>
#include <QTest>

#include <algorithm>
#include <string>
#include <vector>

#include "FerrovelApp/tests/ViewTestSupport.h"

namespace ferrovel::viewtest {

struct FocusStop {
    QQuickItem* item = nullptr;
    std::string name;
    bool showsFocus = false;
    // The control's rectangle in window coordinates while it had the focus (a scrolling view may
    // have moved it to show it).
    QRectF place;
};

inline bool isTextField(const QQuickItem* item) {
    return item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit");
}

inline bool showsFocus(QQuickItem* item, const QColor& accent) {
    for (QQuickItem* part : descendants(item))
        if (part->objectName() == QStringLiteral("focusRing") && part->isVisible())
            return true;
    if (isTextField(item)) {
        const auto* background = item->property("background").value<QQuickItem*>();
        const QObject* border = background ? background->property("border").value<QObject*>() : nullptr;
        return border && border->property("color").value<QColor>() == accent;
    }
    return false;
}

// A stop's name: its object name, else its accessible name, else its class.
inline std::string stopName(QQuickItem* item) {
    if (!item->objectName().isEmpty())
        return item->objectName().toStdString();
    const QString text = item->property("text").toString();
    if (!text.isEmpty())
        return text.toStdString();
    return item->metaObject()->className();
}

// Presses Tab up to `limit` times; stops once a stop repeats the first.
inline std::vector<FocusStop> tabWalk(QQuickWindow& window, const QColor& accent, int limit = 80) {
    std::vector<FocusStop> stops;
    QQuickItem* first = nullptr;
    for (int i = 0; i < limit; ++i) {
        QTest::keyClick(&window, Qt::Key_Tab);
        QQuickItem* focused = window.activeFocusItem();
        if (!focused || focused == window.contentItem())
            break;
        if (focused == first)
            break;
        if (!first)
            first = focused;
        // An indicator may fade in: it has a moment to show.
        const bool shows = QTest::qWaitFor([&] { return showsFocus(focused, accent); }, 1000);
        const QRectF place = focused->mapRectToScene(QRectF(0, 0, focused->width(), focused->height()));
        stops.push_back({focused, stopName(focused), shows, place});
    }
    return stops;
}

inline bool shownAndEnabled(const QQuickItem* item) {
    return item->isVisible() && item->isEnabled() && item->width() > 0 && item->height() > 0;
}

// A button of a group that is one Tab stop, whose arrow keys move through its buttons (a sidebar): the
// group says so in its `movesByArrowKeys`.
inline bool inAGroupOfOneStop(const QQuickItem* button) {
    for (const QQuickItem* at = button->parentItem(); at; at = at->parentItem())
        if (at->property("movesByArrowKeys").toBool())
            return true;
    return false;
}

// The controls Tab should reach under `root`, shown and enabled: those taking the focus from Tab, and
// every button whether it takes that focus or not (one that does not cannot be pressed from the
// keyboard), but for the other buttons of a group that is one Tab stop.
inline std::vector<QQuickItem*> tabbable(QQuickItem* root) {
    std::vector<QQuickItem*> found;
    for (QQuickItem* item : descendants(root)) {
        if (!shownAndEnabled(item))
            continue;
        if (item->activeFocusOnTab() || (item->inherits("QQuickAbstractButton") && !inAGroupOfOneStop(item)))
            found.push_back(item);
    }
    return found;
}

// The stops that lay outside `shown` (window coordinates) while they had the focus, one a line.
inline std::string outside(const std::vector<FocusStop>& stops, const QRectF& shown) {
    std::string missing;
    for (const FocusStop& stop : stops)
        if (!shown.contains(stop.place))
            missing += "  " + stop.name + "\n";
    return missing;
}

// The controls of `wanted` the walk never stopped at, one a line.
inline std::string unreached(const std::vector<QQuickItem*>& wanted, const std::vector<FocusStop>& stops) {
    std::string missing;
    for (QQuickItem* item : wanted)
        if (std::none_of(stops.begin(), stops.end(),
                         [&](const FocusStop& stop) { return stop.item == item; }))
            missing += "  " + stopName(item) + "\n";
    return missing;
}

// The stops that show no focus, one a line; empty when every one does.
inline std::string withoutRing(const std::vector<FocusStop>& stops) {
    std::string missing;
    for (const FocusStop& stop : stops)
        if (!stop.showsFocus)
            missing += "  " + stop.name + "\n";
    return missing;
}

}  // namespace ferrovel::viewtest

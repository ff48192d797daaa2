#pragma once
// The keyboard's walk through a window: Tab pressed until the focus comes back to where it started,
// each stop with whether it shows that it has the focus (a visible focus ring, or for a text field
// its border in the accent).
#include <QColor>
#include <QQuickItem>
#include <QQuickWindow>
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
        stops.push_back({focused, stopName(focused), shows});
    }
    return stops;
}

// The controls Tab should reach under `root`: shown, enabled, and taking the focus from Tab.
inline std::vector<QQuickItem*> tabbable(QQuickItem* root) {
    std::vector<QQuickItem*> found;
    for (QQuickItem* item : descendants(root))
        if (item->activeFocusOnTab() && item->isVisible() && item->isEnabled() && item->width() > 0 &&
            item->height() > 0)
            found.push_back(item);
    return found;
}

// The controls of `wanted` the walk never stopped at, one a line.
inline std::string unreached(const std::vector<QQuickItem*>& wanted, const std::vector<FocusStop>& stops) {
    std::string missing;
    for (QQuickItem* item : wanted)
        if (std::none_of(stops.begin(), stops.end(), [&](const FocusStop& stop) { return stop.item == item; }))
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

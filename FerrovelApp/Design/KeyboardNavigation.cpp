/*
 * Gives QML views two keyboard helpers that keep no state: one presses the focused button by
 * sending it Space, the other scrolls a Flickable until an item is visible. Both take plain items
 * and read what they need from the window or from properties by name, and do nothing when the
 * items given don't fit.
 */
#include "FerrovelApp/Design/KeyboardNavigation.h"

#include <algorithm>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>

namespace ferrovel {

bool KeyboardNavigation::pressFocusedButton(QQuickItem* within) const {
    QQuickWindow* window = within ? within->window() : nullptr;
    QQuickItem* focused = window ? window->activeFocusItem() : nullptr;
    // The class is tested by name, which covers every control derived from the abstract button
    // without needing its C++ type here.
    if (!focused || !focused->inherits("QQuickAbstractButton") || !focused->isEnabled() ||
        !focused->isVisible())
        return false;
    // Both halves are needed, as a button clicks on the release. sendEvent() delivers at once, so
    // the click's handlers have run before this returns true.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QCoreApplication::sendEvent(focused, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QCoreApplication::sendEvent(focused, &release);
    return true;
}

void KeyboardNavigation::scrollToShow(QQuickItem* flickable, QQuickItem* item) const {
    if (!flickable || !item)
        return;
    auto* content = flickable->property("contentItem").value<QQuickItem*>();
    if (!content || !content->isAncestorOf(item))
        return;
    // Content coordinates don't change with scrolling, so they compare directly with contentY, the
    // content position at the top of the view.
    const QRectF shown = item->mapRectToItem(content, QRectF(0, 0, item->width(), item->height()));
    const qreal viewHeight = flickable->height();
    const qreal contentHeight = flickable->property("contentHeight").toReal();
    const qreal top = flickable->property("contentY").toReal();
    // A ring drawn just outside the control shows too.
    constexpr qreal margin = 4;
    qreal wanted = top;
    // With contentY 0, a view 200 high and an item from 250 to 290, the bottom edge asks for 290 +
    // 4 - 200 = 94, and the item's top at 246 is already below that.
    if (shown.bottom() + margin > top + viewHeight)
        wanted = shown.bottom() + margin - viewHeight;
    // Compared with the position just worked out and not with the current one, so the top wins for
    // tall items. An item from 100 to 400 in a 200 high view first asks for 204, then settles at
    // 96.
    if (shown.top() - margin < wanted)
        wanted = shown.top() - margin;
    // The inner max keeps the upper bound from going negative when the content is shorter than the
    // view; std::clamp requires its bounds in order.
    wanted = std::clamp(wanted, 0.0, std::max(0.0, contentHeight - viewHeight));
    if (wanted != top)
        flickable->setProperty("contentY", wanted);
}

}  // namespace ferrovel

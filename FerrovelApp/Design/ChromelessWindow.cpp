/*
 * Sets a window's flags and reports the window when the item enters its scene. itemChange drives
 * it: the treatment first, then attach(), so handlers of `attached` see a window already treated.
 * The property setters only store and notify; showsMinimizeZoom is read when the item enters a
 * window.
 */
#include "FerrovelApp/Design/ChromelessWindow.h"

#include <QMetaMethod>

namespace ferrovel {

ChromelessWindow::ChromelessWindow(QQuickItem* parent) : QQuickItem(parent) {
    setVisible(false);
}

ChromelessWindow::~ChromelessWindow() {
    disconnect(closing_);
}

void ChromelessWindow::setShowsMinimizeZoom(bool value) {
    if (value == showsMinimizeZoom_)
        return;
    showsMinimizeZoom_ = value;
    Q_EMIT treatmentChanged();
}

void ChromelessWindow::setTallTitlebar(bool value) {
    if (value == tallTitlebar_)
        return;
    tallTitlebar_ = value;
    Q_EMIT treatmentChanged();
}

// Flags outside the treatment are kept, and treating the result again changes nothing, so a second
// entry into the same window sets no flags.
Qt::WindowFlags ChromelessWindow::treatedFlags(Qt::WindowFlags flags, bool showsMinimizeZoom) {
    flags |= Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
    if (showsMinimizeZoom) {
        flags &= ~Qt::FramelessWindowHint;
        flags |= Qt::WindowMinMaxButtonsHint;
    } else {
        flags |= Qt::FramelessWindowHint;
        flags &= ~Qt::WindowMinMaxButtonsHint;
    }
    return flags;
}

void ChromelessWindow::itemChange(ItemChange change, const ItemChangeData& data) {
    QQuickItem::itemChange(change, data);
    // Moved into a window (never on leaving one): the treatment every time, then attach.
    if (change == ItemSceneChange && data.window) {
        auto* window = qobject_cast<QQuickWindow*>(data.window);
        if (window) {
            applyTreatment(window);
            attach(window);
        }
    }
}

void ChromelessWindow::applyTreatment(QQuickWindow* window) {
    const Qt::WindowFlags flags = treatedFlags(window->flags(), showsMinimizeZoom_);
    if (flags != window->flags())
        window->setFlags(flags);
}

void ChromelessWindow::attach(QQuickWindow* window) {
    if (window == window_)
        return;
    // Without this the window left behind would still raise willClose when it closes.
    disconnect(closing_);
    closing_ = {};
    window_ = window;
    Q_EMIT attached(window);
    // Tested after `attached` is emitted, so a willClose handler connected while that signal is
    // handled still counts.
    if (isSignalConnected(QMetaMethod::fromSignal(&ChromelessWindow::willClose)))
        // By name: the close event's type is not public, which a typed connection would need.
        closing_ = connect(window, SIGNAL(closing(QQuickCloseEvent*)), this, SIGNAL(willClose()));
}

}  // namespace ferrovel

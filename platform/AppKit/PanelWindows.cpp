#include "platform/AppKit/PanelWindows.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QWindow>

namespace ferrovel::platform {

bool isWindow(const QWindow* window, const QWindow* target) {
    constexpr int maximumCompared = 8;
    const QWindow* current = window;
    for (int compared = 0; current && compared < maximumCompared; ++compared) {
        if (current == target)
            return true;
        current = current->transientParent();
    }
    return false;
}

LocalClickMonitor::LocalClickMonitor(QCoreApplication& application, Handler handler)
    : application_(&application), handler_(std::move(handler)) {
    application_->installEventFilter(this);
}

LocalClickMonitor::~LocalClickMonitor() {
    application_->removeEventFilter(this);
}

bool LocalClickMonitor::eventFilter(QObject* watched, QEvent* event) {
    // A press reaches the window first and then, for widget windows, the widget under it: only the
    // window's copy is seen, so each press is reported once.
    if (event->type() != QEvent::MouseButtonPress || !watched->isWindowType())
        return false;
    auto* window = static_cast<QWindow*>(watched);
    const QPointF position = static_cast<QMouseEvent*>(event)->position();
    // The handler may end this monitor (closing the panel removes it): it runs from a copy, and
    // nothing of this object is touched after it.
    if (const Handler handler = handler_)
        handler(*window, position);
    return false;
}

}  // namespace ferrovel::platform

#include "FerrovelApp/SettingsWindow/KeyDownMonitor.h"

#include <utility>

#include "FerrovelApp/Settings/HotkeyKeyEvent.h"

namespace ferrovel {

KeyDownMonitor::KeyDownMonitor(QObject& application, Handler handler)
    : application_(&application), handler_(std::move(handler)) {
    application.installEventFilter(this);
}

KeyDownMonitor::~KeyDownMonitor() {
    if (application_)
        application_->removeEventFilter(this);
}

bool KeyDownMonitor::eventFilter(QObject*, QEvent* event) {
    switch (event->type()) {
        case QEvent::ShortcutOverride:
            // Accepted, the press is delivered as a plain key press (which the case below takes) instead
            // of triggering a shortcut.
            event->accept();
            return true;
        case QEvent::KeyPress: {
            const auto& press = static_cast<const QKeyEvent&>(*event);
            if (isModifierKey(press.key()))
                return true;
            // The handler may end the recording and with it this monitor: nothing of it is touched after.
            const Handler handler = handler_;
            if (handler)
                handler(press);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace ferrovel

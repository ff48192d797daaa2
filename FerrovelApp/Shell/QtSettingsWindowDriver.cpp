/*
 * Looks the Settings window up afresh among the application's top-level windows, and shows, raises
 * and activates the window it is given. Immediate and deferred focusing both end in the same
 * static routine, so they behave alike.
 */
#include "FerrovelApp/Shell/QtSettingsWindowDriver.h"

#include <QGuiApplication>
#include <QPointer>
#include <QWindow>

#include "FerrovelApp/SettingsWindow/SettingsTab.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {
namespace {

QString text(std::string_view value) {
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

}  // namespace

QtSettingsWindowDriver::QtSettingsWindowDriver(std::shared_ptr<platform::DispatchQueue> mainQueue)
    : mainQueue_(std::move(mainQueue)) {}

QWindow* QtSettingsWindowDriver::settingsWindow() const {
    const QWindowList windows = QGuiApplication::topLevelWindows();
    // The identifier is tried on every window before any title, so an identified window wins over
    // an earlier one that merely shares the title.
    for (QWindow* window : windows)
        if (window->objectName() == text(SettingsWindowID::id))
            return window;
    // A window whose identifier was lost is still known by its title.
    for (QWindow* window : windows)
        if (window->title() == text(SettingsWindowID::title))
            return window;
    return nullptr;
}

void QtSettingsWindowDriver::surface(QWindow& window) {
    if (window.windowStates() & Qt::WindowMinimized)
        window.showNormal();
    else
        window.show();
    // Raising changes only the stacking order; keyboard focus has to be requested separately.
    window.raise();
    window.requestActivate();
}

void QtSettingsWindowDriver::bringToFront(QWindow& window) {
    surface(window);
}

bool QtSettingsWindowDriver::isUserFacing(const QWindow& window) {
    const Qt::WindowType type = window.type();
    // A minimised window can still report itself visible in Qt, so its state is tested too.
    return window.isVisible() && !(window.windowStates() & Qt::WindowMinimized) &&
           (type == Qt::Window || type == Qt::Dialog) &&
           !window.flags().testFlag(Qt::WindowDoesNotAcceptFocus) && !window.title().isEmpty();
}

int QtSettingsWindowDriver::countOtherUserFacingWindows() const {
    int count = 0;
    for (const QWindow* window : QGuiApplication::topLevelWindows())
        if (window->objectName() != text(SettingsWindowID::id) && isUserFacing(*window))
            ++count;
    return count;
}

void QtSettingsWindowDriver::focusSettingsWindowAfterCurrentTurn() {
    if (!mainQueue_)
        return;
    // The driver keeps no state: the window is looked up when the turn comes.
    mainQueue_->async([] {
        // The lookup never uses the queue, so null will do; capturing nothing lets the task
        // outlive the driver that queued it.
        QtSettingsWindowDriver driver(nullptr);
        if (QWindow* window = driver.settingsWindow())
            surface(*window);
    });
}

}  // namespace ferrovel

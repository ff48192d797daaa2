/*
 * Brings the Settings window forward with the application made regular, and hands its closing to
 * the close rule. The driver must be set; the application may be null, and then only the window is
 * handled.
 */
#include "FerrovelApp/SettingsWindow/SettingsWindowPresenter.h"

#include <QWindow>

#include "FerrovelApp/SettingsWindow/SettingsTab.h"
#include "platform/AppKit/Application.h"

namespace ferrovel {

SettingsWindowPresenter::SettingsWindowPresenter(Dependencies dependencies, QObject* parent)
    : QObject(parent), deps_(std::move(dependencies)) {}

void SettingsWindowPresenter::attached(QWindow* window) {
    // Named before the driver is asked below, because its search tries this identifier first.
    if (window)
        window->setObjectName(QString::fromUtf8(SettingsWindowID::id.data(),
                                                static_cast<qsizetype>(SettingsWindowID::id.size())));
    if (deps_.application) {
        deps_.application->setActivationPolicy(platform::ActivationPolicy::regular);
        deps_.application->activate();
    }
    if (QWindow* settings = deps_.driver->settingsWindow())
        deps_.driver->bringToFront(*settings);
}

void SettingsWindowPresenter::willClose() {
    // Passed as a callable, so windows are counted only when the rule asks.
    deps_.closeRule.windowWillClose([this] { return deps_.driver->countOtherUserFacingWindows(); });
}

}  // namespace ferrovel

#pragma once
#include <QObject>
#include <QString>

#include <memory>

#include "FerrovelApp/Shell/WindowCloseRule.h"

class QWindow;

namespace ferrovel {

namespace platform {
class Application;
}

// The window operations the Settings window's presentation uses from the windowing system.
class SettingsWindowPresentationDriving {
public:
    virtual ~SettingsWindowPresentationDriving() = default;
    // The Settings window: the first window with the identifier "settings", else the first titled
    // "Settings"; null when there is none.
    virtual QWindow* settingsWindow() const = 0;
    // Restores the window when minimised, raises it and asks for it to be the active window.
    virtual void bringToFront(QWindow& window) = 0;
    // The application's windows, other than Settings, that a user sees and works in.
    virtual int countOtherUserFacingWindows() const = 0;
    // One main-queue turn later, brings the Settings window to the front, if there is one.
    virtual void focusSettingsWindowAfterCurrentTurn() = 0;
};

// The rules for surfacing the Settings window and the activation policy around it: a regular
// application while it is open, back to the menu bar when it closes and nothing else holds the
// application there. Lives on the GUI thread.
class SettingsWindowPresenter : public QObject {
    Q_OBJECT

public:
    struct Dependencies {
        std::shared_ptr<SettingsWindowPresentationDriving> driver;
        std::shared_ptr<platform::Application> application;
        WindowCloseRule closeRule;
    };

    explicit SettingsWindowPresenter(Dependencies dependencies, QObject* parent = nullptr);

    SettingsWindowPresentationDriving& driver() const { return *deps_.driver; }

    // The window's frame joined `window`: names it "settings", makes the application regular and
    // active, and brings the Settings window to the front.
    Q_INVOKABLE void attached(QWindow* window);
    // The Settings window is about to close: the window-close rule over the other user-facing windows.
    Q_INVOKABLE void willClose();

private:
    Dependencies deps_;
};

}  // namespace ferrovel

#pragma once
#include <memory>

#include "FerrovelApp/SettingsWindow/SettingsWindowPresenter.h"

namespace ferrovel {

namespace platform {
class DispatchQueue;
}

// The Settings window's operations over the application's top-level Qt windows. Keeps no window of
// its own; lives on the GUI thread, whose work `mainQueue` runs.
class QtSettingsWindowDriver final : public SettingsWindowPresentationDriving {
public:
    explicit QtSettingsWindowDriver(std::shared_ptr<platform::DispatchQueue> mainQueue);

    QWindow* settingsWindow() const override;
    void bringToFront(QWindow& window) override;
    int countOtherUserFacingWindows() const override;
    void focusSettingsWindowAfterCurrentTurn() override;

    // Shown normal when minimised (else shown), raised and asked to be the active window.
    static void surface(QWindow& window);
    // Shown, not minimised, a normal window (not a tool window or pop-up), able to take the focus,
    // with a title.
    static bool isUserFacing(const QWindow& window);

private:
    std::shared_ptr<platform::DispatchQueue> mainQueue_;
};

}  // namespace ferrovel

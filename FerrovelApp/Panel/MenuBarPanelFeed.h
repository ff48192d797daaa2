#pragma once
#include <QMetaObject>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "FerrovelApp/Panel/MenuBarPanelModel.h"

namespace ferrovel {

namespace platform {
class DispatchQueue;
class EventSystem;
class NotificationCenter;
class Workspace;
}  // namespace platform
class PairingViewModel;
class PreLoginModel;
class UpdateController;

// Feeds the menu-bar panel's model from the app model and the update controller: copies their state
// into its inputs at once and after every change, and turns its actions into their operations. Lives
// on the GUI thread; the operations it hands the panel model hold the app model weakly.
class MenuBarPanelFeed {
public:
    struct Dependencies {
        std::shared_ptr<PairingViewModel> pairing;
        std::shared_ptr<UpdateController> updateController;  // may be null
        // Read for the permission flags; may be null (the flags are left as they are).
        std::shared_ptr<platform::EventSystem> eventSystem;
        // The report-a-bug notification goes here; may be null.
        std::shared_ptr<platform::NotificationCenter> notifications;
        std::function<void()> terminate;
        // The Settings window, for a panel shown without panel actions.
        std::function<void()> showSettingsWindow;
        // The main screen's visible height; none without a screen.
        std::function<std::optional<int>()> visibleScreenHeight;
        // Opens System Settings for the permission banner; may be null (the banner has no button).
        std::shared_ptr<platform::Workspace> workspace;
        // Where the remote-login restart runs, after the click that asked has returned; null: the
        // row's restart does nothing.
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        // The login-screen model: its readiness shows the restart row, which restarts through it;
        // may be null (no row).
        std::shared_ptr<PreLoginModel> loginScreen;
    };

    MenuBarPanelFeed(MenuBarPanelModel& model, Dependencies dependencies);
    ~MenuBarPanelFeed();
    MenuBarPanelFeed(const MenuBarPanelFeed&) = delete;
    MenuBarPanelFeed& operator=(const MenuBarPanelFeed&) = delete;

    // Copies the current state into the panel model's inputs.
    void refresh();
    // What the feed was built with.
    const Dependencies& dependencies() const { return deps_; }

private:
    MenuBarPanelModel::Operations operations();
    // The banners' and the mesh sleep card's inputs.
    void refreshNotices(const PairingViewModel& pairing);

    MenuBarPanelModel& model_;
    Dependencies deps_;
    std::vector<QMetaObject::Connection> connections_;
};

}  // namespace ferrovel

#include "FerrovelApp/Panel/MenuBarPanelFeed.h"

#include "FerrovelApp/Model/BundleVersion.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Shell/UpdateController.h"
#include "FerrovelApp/Transfers/TransferProgressModel.h"
#include "FerrovelInput/Permissions.h"
#include "platform/Foundation/NotificationCenter.h"

namespace ferrovel {

MenuBarPanelFeed::MenuBarPanelFeed(MenuBarPanelModel& model, Dependencies dependencies)
    : model_(model), deps_(std::move(dependencies)) {
    model_.setAppVersion(QString::fromStdString(bundleShortVersion()));
    model_.setOperations(operations());
    if (deps_.pairing)
        connections_.push_back(QObject::connect(deps_.pairing.get(), &PairingViewModel::publishedStateChanged,
                                                &model_, [this] { refresh(); }));
    if (deps_.updateController)
        connections_.push_back(QObject::connect(deps_.updateController.get(),
                                                &UpdateController::menuBarPromptChanged, &model_,
                                                [this] { refresh(); }));
    refresh();
}

MenuBarPanelFeed::~MenuBarPanelFeed() {
    for (const auto& connection : connections_)
        QObject::disconnect(connection);
    // The operations reach back into this feed: none may run once it is gone.
    model_.setOperations({});
}

void MenuBarPanelFeed::refresh() {
    if (deps_.visibleScreenHeight) {
        const std::optional<int> height = deps_.visibleScreenHeight();
        model_.setVisibleScreenHeight(height && *height > 0 ? *height : 0);
    }
    if (const auto& updates = deps_.updateController) {
        model_.setUpdateVersion(updates->menuBarPromptVersion());
        model_.setUpdateAction(updates->menuBarPromptAction());
    }
    const PairingViewModel* pairing = deps_.pairing.get();
    if (!pairing)
        return;
    model_.setInputSharingPaused(pairing->inputSharingPaused());
    model_.setSharingState(pairing->sharingState());
    model_.setPointerLockedToScreen(pairing->pointerLockedToScreen());
    model_.setPointerHolderName(QString::fromStdString(pairing->pointerHolderName().value_or("")));
    model_.setHasPairedPeers(!pairing->pairedPeers().empty());
    model_.setPointerLockHotkeyDisplay(QString::fromStdString(pairing->pointerLockHotkeyDisplay()));
    model_.setClipboardPullProgress(pairing->clipboardPullProgress().get());
}

MenuBarPanelModel::Operations MenuBarPanelFeed::operations() {
    const std::weak_ptr<PairingViewModel> weak = deps_.pairing;
    MenuBarPanelModel::Operations ops;
    // The edge-crossing driver is not part of the app model yet: the lock button has nothing to call.
    ops.inputSharingPaused = [weak] {
        const auto pairing = weak.lock();
        return pairing && pairing->inputSharingPaused();
    };
    ops.setInputSharingPaused = [weak](bool paused) {
        if (const auto pairing = weak.lock())
            pairing->changeInputSharingPaused(paused);
    };
    ops.setSettingsTargetTab = [weak](SettingsTab tab) {
        if (const auto pairing = weak.lock())
            pairing->setSettingsTargetTab(tab);
    };
    ops.showSettingsWindow = deps_.showSettingsWindow;
    if (deps_.notifications)
        ops.reportBug = [notifications = deps_.notifications] { notifications->post(ferrovelReportABug); };
    if (deps_.updateController)
        ops.checkForUpdates = [updates = std::weak_ptr<UpdateController>(deps_.updateController)] {
            if (const auto controller = updates.lock())
                controller->checkForUpdates();
        };
    ops.terminate = deps_.terminate;
    ops.refreshPermissionFlags = [this, weak] {
        const auto pairing = weak.lock();
        if (pairing && deps_.eventSystem) {
            platform::EventSystem& events = *deps_.eventSystem;
            const bool inert = deps_.inputCaptureInert && deps_.inputCaptureInert();
            pairing->setAccessibilityGranted(Permissions::accessibilityGranted(events));
            pairing->setInputMonitoringGranted(Permissions::inputMonitoringGranted(events) && !inert);
        }
        // Each showing also reads the screen afresh.
        refresh();
    };
    return ops;
}

}  // namespace ferrovel

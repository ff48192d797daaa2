/*
 * Keeps the menu bar panel's model in step with the app's live objects and gives it the actions
 * its buttons run. State flows one way: a change signal from pairing, the login screen or the
 * updater leads to refresh(), which copies the whole state again instead of tracking what changed.
 * Clicks flow back through the operations, most of which reach the pairing model by a weak
 * pointer. The model is held by reference and must outlive the feed, whose destructor still writes
 * to it.
 */
#include "FerrovelApp/Panel/MenuBarPanelFeed.h"

#include "FerrovelApp/LoginScreen/PreLoginModel.h"
#include "FerrovelApp/Model/BundleVersion.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Onboarding/PermissionModel.h"
#include "FerrovelApp/Shell/UpdateController.h"
#include "FerrovelApp/Transfers/TransferCenter.h"
#include "FerrovelApp/Transfers/TransferProgressModel.h"
#include "FerrovelInput/Permissions.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelApp/PointerSharing/EdgeCrossingDriver.h"
#include "platform/AppKit/Workspace.h"
#include "platform/Foundation/NotificationCenter.h"

namespace ferrovel {

MenuBarPanelFeed::MenuBarPanelFeed(MenuBarPanelModel& model, Dependencies dependencies)
    : model_(model), deps_(std::move(dependencies)) {
    model_.setAppVersion(QString::fromStdString(bundleShortVersion()));
    model_.setOperations(operations());
    // The model is the context object of these connections, so Qt would drop them by itself when
    // the model or the sender dies, but not when the feed does. Their lambdas hold this, which is
    // why each handle is kept for the destructor.
    if (deps_.pairing)
        connections_.push_back(QObject::connect(deps_.pairing.get(), &PairingViewModel::publishedStateChanged,
                                                &model_, [this] { refresh(); }));
    if (deps_.loginScreen)
        connections_.push_back(QObject::connect(deps_.loginScreen.get(),
                                                &PreLoginModel::loginScreenStateChanged, &model_,
                                                [this] { refresh(); }));
    if (deps_.updateController)
        connections_.push_back(QObject::connect(deps_.updateController.get(),
                                                &UpdateController::menuBarPromptChanged, &model_,
                                                [this] { refresh(); }));
    // The signals report later changes only; this call fills the panel with the state that already
    // exists.
    refresh();
}

MenuBarPanelFeed::~MenuBarPanelFeed() {
    // Disconnecting comes first, so no signal can call refresh() on a feed that is being torn
    // down.
    for (const auto& connection : connections_)
        QObject::disconnect(connection);
    // The operations reach back into this feed: none may run once it is gone.
    model_.setOperations({});
}

// Safe to repeat, since each call overwrites the model with current values. Missing dependencies
// differ in effect: without a login screen model the state is set to off, while without an updater
// or a pairing model their fields keep what the model already held.
void MenuBarPanelFeed::refresh() {
    if (deps_.visibleScreenHeight) {
        const std::optional<int> height = deps_.visibleScreenHeight();
        // An unknown height and one that is zero or negative both become 0, so the model has a
        // single value for "no usable height": nullopt and -5 give 0, 900 stays 900.
        model_.setVisibleScreenHeight(height && *height > 0 ? *height : 0);
    }
    model_.setLoginScreenState(deps_.loginScreen ? deps_.loginScreen->loginScreenReadiness()
                                                 : LoginScreenState::off);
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
    // The model is handed bare pointers here and in the next call, so it gains no share in owning
    // either object.
    model_.setClipboardPullProgress(pairing->clipboardPullProgress().get());
    model_.setTransferCenter(pairing->transferCenter().get());
    refreshNotices(*pairing);
}

// Optional texts are written as empty strings when absent, not skipped. Skipping them would leave
// an old failure or hint standing in the panel after its cause has gone.
void MenuBarPanelFeed::refreshNotices(const PairingViewModel& pairing) {
    QStringList permissions;
    for (const std::string& name : pairing.degradedPermissions())
        permissions << QString::fromStdString(name);
    model_.setDegradedPermissions(permissions);
    model_.setJumpFailureMessage(QString::fromStdString(pairing.jumpFailureMessage().value_or("")));
    model_.setPairingRefusalMessage(QString::fromStdString(pairing.pairingFailureMessage().value_or("")));
    PeerSessionManager* manager = pairing.sessionManager().get();
    // Stays empty without a session manager, and the split message is then worked out from no
    // verdict. The machine IDs in that message are turned into names by the pairing model's
    // displayName.
    std::optional<MeshReachability::Connectivity> connectivity;
    if (manager)
        connectivity = manager->meshConnectivityVerdict();
    const auto split = panelMeshSplitMessage(
        connectivity, [&pairing](const std::string& machineID) { return pairing.displayName(machineID); });
    model_.setMeshSplitMessage(QString::fromStdString(split.value_or("")));
    model_.setMeshReachabilityHint(QString::fromStdString(pairing.meshReachabilityHint().value_or("")));
    // Without a manager there is no verdict to ask for, and the mesh counts as not stranded.
    model_.setMeshStranded(manager &&
                           manager->meshReachabilityVerdict() == MeshReachability::Verdict::stranded);
    model_.setMeshFixLayoutTrouble(pairing.meshFixLayoutTrouble());
    model_.setTrustTrouble(pairing.trustTrouble());

    model_.setConnectedPairedPeerCount(static_cast<int>(pairing.connectedPairedPeerCount()));
    model_.setMeshParticipants(pairing.meshParticipants());
    model_.setMeshForceAwake(pairing.meshForceAwake());
    model_.setPowerControlProblem(QString::fromStdString(pairing.powerControlProblem()));
}

// The returned operations are stored in the model, so they capture the pairing model weakly and
// add no owner to it. Each one locks the pointer when clicked, which also keeps the object alive
// until the call ends. Once the pairing model is gone, actions do nothing and questions answer
// false.
MenuBarPanelModel::Operations MenuBarPanelFeed::operations() {
    const std::weak_ptr<PairingViewModel> weak = deps_.pairing;
    MenuBarPanelModel::Operations ops;
    // The header's lock button and the lock banner's Unlock: the edge-crossing driver's lock, read at
    // the click (the driver comes with this Mac's identity, which may be made after the panel).
    ops.setPointerLockedToScreen = [weak](bool locked) {
        const auto pairing = weak.lock();
        // Two things can be missing at the click, the pairing model or its driver; either one
        // leaves the lock request without effect.
        if (const auto driver = pairing ? pairing->edgeDriver() : nullptr)
            driver->setPointerLockedToScreen(locked);
    };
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
    // An operation whose dependency is missing is left as the Operations struct starts it. The
    // same holds for the updater, workspace and login restart entries below.
    if (deps_.notifications)
        ops.reportBug = [notifications = deps_.notifications] { notifications->post(ferrovelReportABug); };
    if (deps_.updateController)
        ops.checkForUpdates = [updates = std::weak_ptr<UpdateController>(deps_.updateController)] {
            if (const auto controller = updates.lock())
                controller->checkForUpdates();
        };
    ops.terminate = deps_.terminate;
    if (deps_.workspace)
        ops.openPermissionSettings = [weak, workspace = deps_.workspace] {
            const auto pairing = weak.lock();
            if (!pairing)
                return;
            // The first grant missing; Local Network when the other two are there.
            const PermissionKind kind = !pairing->accessibilityGranted()     ? PermissionKind::accessibility
                                        : !pairing->inputMonitoringGranted() ? PermissionKind::inputMonitoring
                                                                             : PermissionKind::localNetwork;
            // Not every kind is assumed to have a settings address; without one the click opens
            // nothing.
            if (const auto url = PermissionDeepLink::url(kind, true))
                workspace->open(*url);
        };
    ops.fixMeshLayout = [weak] {
        if (const auto pairing = weak.lock())
            pairing->fixMeshLayoutForReachability();
    };
    // The trust banner's "Pair <name>…": dials the Mac where discovery sees it.
    ops.pair = [weak](const std::string& machineID) {
        const auto pairing = weak.lock();
        return pairing && pairing->pair(machineID);
    };
    // The keep-awake card goes through the mesh sleep runtime, and shows what it holds.
    ops.meshForceAwake = [weak] {
        const auto pairing = weak.lock();
        return pairing && pairing->meshForceAwake();
    };
    ops.setMeshForceAwake = [weak](bool value) {
        if (const auto pairing = weak.lock())
            pairing->setMeshForceAwake(value);
    };
    ops.allowMeshSleep = [weak] {
        if (const auto pairing = weak.lock())
            pairing->allowMeshSleep();
    };
    // The restart's prompt runs its own event loop: never inside the click.
    if (deps_.mainQueue && deps_.loginScreen)
        ops.scheduleRemoteLoginRestart = [loginScreen = std::weak_ptr<PreLoginModel>(deps_.loginScreen),
                                          queue = deps_.mainQueue] {
            // The model is locked inside the queued block, not at the click: it may go away before
            // the block runs, and the restart is then dropped.
            queue->async([loginScreen] {
                if (const auto model = loginScreen.lock())
                    model->restartForRemoteLogin();
            });
        };
    // The one operation that captures this, because it reads deps_ and calls refresh(). It relies
    // on the destructor clearing the model's operations.
    ops.refreshPermissionFlags = [this, weak] {
        const auto pairing = weak.lock();
        // Without a pairing model or an event system the grants keep their last values and only
        // the refresh takes place. Otherwise the flags are set before it. Input Monitoring counts
        // as granted only if the system grants it and capture is not inert, so a grant with inert
        // capture is stored as false.
        if (pairing && deps_.eventSystem) {
            platform::EventSystem& events = *deps_.eventSystem;
            pairing->setAccessibilityGranted(Permissions::accessibilityGranted(events));
            // Capture that could not start counts as Input Monitoring missing, as the model published it.
            pairing->setInputMonitoringGranted(Permissions::inputMonitoringGranted(events) &&
                                               !pairing->inputCaptureInert());
        }
        // Each showing also reads the screen afresh.
        refresh();
    };
    return ops;
}

}  // namespace ferrovel

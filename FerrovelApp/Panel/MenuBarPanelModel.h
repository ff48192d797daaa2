#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Design/StatusTone.h"
#include "FerrovelApp/LoginScreen/LoginScreenReadiness.h"
#include "FerrovelApp/Model/MacNames.h"
#include "FerrovelApp/Panel/PointerLockButtonState.h"
#include "FerrovelApp/SettingsWindow/SettingsTab.h"
#include "FerrovelApp/Shell/MenuBarPanelActions.h"
#include "FerrovelCore/Mesh/MeshReachability.h"
#include "FerrovelNet/Power/MeshActivityCoordinator.h"
#include "FerrovelNet/Reachability/MeshFixLayoutTrouble.h"
#include "FerrovelNet/Reachability/TrustTrouble.h"

namespace ferrovel {

// The header's sharing status: the first of paused, sharing and idle that holds.
struct PanelSharingStatus {
    QString text;
    StatusTone tone = StatusTone::offline;
    bool pulsing = false;
    bool operator==(const PanelSharingStatus&) const = default;
};
// `sharingState` as the app model answers it: 0 none ready, 1 one ready, 2 keyboard and mouse shared.
PanelSharingStatus panelSharingStatus(bool inputSharingPaused, int sharingState);

// What the header's pointer-lock button offers, first match: unlock while the pointer is locked here,
// held by the named Mac, no button without paired Macs, else lock.
std::optional<PointerLockButtonState> panelPointerLockButton(bool pointerLockedToScreen,
                                                             const std::optional<std::string>& holderName,
                                                             bool hasPairedPeers, const std::string& chord);

// How tall the panel's content may be before it scrolls: the visible height less 24, at least 240;
// 800 without a screen (none, or a height of 0 or less).
int panelScrollCap(std::optional<int> visibleHeight);
// Whether content of that height scrolls under the cap: only when strictly taller.
bool panelScrolls(double contentHeight, double cap);

// The banner naming the Macs the shared layout leaves apart, from the session manager's connectivity
// verdict; none without a session manager (no verdict) or when nothing is cut off.
std::optional<std::string> panelMeshSplitMessage(const std::optional<MeshReachability::Connectivity>& verdict,
                                                 const MacNames::DisplayNameLookup& displayName);

// The shortcuts of the Settings and Quit rows, and their texts as this desktop writes them.
inline constexpr const char* panelSettingsShortcut = "Ctrl+,";
inline constexpr const char* panelQuitShortcut = "Ctrl+Q";
QString panelShortcutText(const char* portable);

// What the menu-bar panel's content shows and does. Its inputs are written by a feed over the app
// model (MenuBarPanelFeed) or, in tests and pictures, set by a fixture; every control of the view
// ends in one of its actions, which call the operations it was given. Lives on the GUI thread.
class MenuBarPanelModel : public QObject {
    Q_OBJECT
    QML_ELEMENT

    // Inputs.
    Q_PROPERTY(bool inputSharingPaused READ inputSharingPaused WRITE setInputSharingPaused NOTIFY changed)
    Q_PROPERTY(int sharingState READ sharingState WRITE setSharingState NOTIFY changed)
    Q_PROPERTY(
        bool pointerLockedToScreen READ pointerLockedToScreen WRITE setPointerLockedToScreen NOTIFY changed)
    // Empty: no Mac holds the pointer here.
    Q_PROPERTY(QString pointerHolderName READ pointerHolderName WRITE setPointerHolderName NOTIFY changed)
    Q_PROPERTY(bool hasPairedPeers READ hasPairedPeers WRITE setHasPairedPeers NOTIFY changed)
    Q_PROPERTY(QString pointerLockHotkeyDisplay READ pointerLockHotkeyDisplay WRITE
                   setPointerLockHotkeyDisplay NOTIFY changed)
    // The update waiting, "" without one; its action "downloadNow" or "restartNow".
    Q_PROPERTY(QString updateVersion READ updateVersion WRITE setUpdateVersion NOTIFY changed)
    Q_PROPERTY(QString updateAction READ updateAction WRITE setUpdateAction NOTIFY changed)
    Q_PROPERTY(QString appVersion READ appVersion WRITE setAppVersion NOTIFY changed)
    // The main screen's visible height; 0: no screen.
    Q_PROPERTY(int visibleScreenHeight READ visibleScreenHeight WRITE setVisibleScreenHeight NOTIFY changed)
    // The banners' inputs; an empty text is no banner.
    Q_PROPERTY(
        QStringList degradedPermissions READ degradedPermissions WRITE setDegradedPermissions NOTIFY changed)
    Q_PROPERTY(QString jumpFailureMessage READ jumpFailureMessage WRITE setJumpFailureMessage NOTIFY changed)
    Q_PROPERTY(QString pairingRefusalMessage READ pairingRefusalMessage WRITE setPairingRefusalMessage NOTIFY
                   changed)
    Q_PROPERTY(QString meshSplitMessage READ meshSplitMessage WRITE setMeshSplitMessage NOTIFY changed)
    Q_PROPERTY(
        QString meshReachabilityHint READ meshReachabilityHint WRITE setMeshReachabilityHint NOTIFY changed)
    // The session manager finds this Mac's screens cut off from every other Mac's.
    Q_PROPERTY(bool meshStranded READ meshStranded WRITE setMeshStranded NOTIFY changed)
    // The last fix's trouble by its raw name ("stillStranded" ...); empty for none.
    Q_PROPERTY(
        QString meshFixLayoutTrouble READ meshFixLayoutTrouble WRITE setMeshFixLayoutTrouble NOTIFY changed)
    // {machineID, name, cause ("peerNotAnswering", "introductionIdentityChanged", "introductionOverLimit"), title, detail,
    // actionTitle}, or null for none. Written as {machineID, name, cause}; an unknown cause is none.
    Q_PROPERTY(QVariant trustTrouble READ trustTroubleVariant WRITE setTrustTroubleVariant NOTIFY changed)
    // The mesh sleep card's inputs.
    Q_PROPERTY(int connectedPairedPeerCount READ connectedPairedPeerCount WRITE setConnectedPairedPeerCount
                   NOTIFY changed)
    // The model's participants, or (from a fixture) a list of {peerID, state}.
    Q_PROPERTY(QVariant meshParticipants READ meshParticipants WRITE setMeshParticipants NOTIFY changed)
    Q_PROPERTY(bool meshForceAwake READ meshForceAwake WRITE setMeshForceAwake NOTIFY changed)
    // Why keeping this Mac awake fails now; "" while it works.
    Q_PROPERTY(QString powerControlProblem READ powerControlProblem WRITE setPowerControlProblem NOTIFY changed)
    // The transfer center and the clipboard pull progress the two transfer sections show; null: none.
    Q_PROPERTY(QObject* transferCenter READ transferCenter WRITE setTransferCenter NOTIFY changed)
    Q_PROPERTY(QObject* clipboardPullProgress READ clipboardPullProgress WRITE setClipboardPullProgress NOTIFY
                   changed)

    // The login-screen model's readiness (a LoginScreenState); off without a model.
    Q_PROPERTY(int loginScreenState READ loginScreenStateRaw WRITE setLoginScreenStateRaw NOTIFY changed)

    // What the view shows.
    // The remote-login restart row and its divider: while login-screen control is not off.
    Q_PROPERTY(bool showsRemoteLoginRestart READ showsRemoteLoginRestart NOTIFY changed)
    // {text, tone (StatusTone.Value), pulsing}.
    Q_PROPERTY(QVariantMap sharingStatus READ sharingStatusVariant NOTIFY changed)
    // A PointerLock state, or null for no button.
    Q_PROPERTY(QVariant pointerLockButton READ pointerLockButtonVariant NOTIFY changed)
    Q_PROPERTY(bool showsUpdateRow READ showsUpdateRow NOTIFY changed)
    Q_PROPERTY(int scrollCap READ scrollCap NOTIFY changed)
    Q_PROPERTY(bool hasPanelActions READ hasPanelActions NOTIFY changed)
    // Surface.Floating with panel actions (a prompt dismisses the panel first), else Surface.Sheet.
    Q_PROPERTY(int confirmationPresentation READ confirmationPresentation NOTIFY changed)
    Q_PROPERTY(QString settingsShortcut READ settingsShortcut CONSTANT)
    Q_PROPERTY(QString quitShortcut READ quitShortcut CONSTANT)
    Q_PROPERTY(QString settingsShortcutText READ settingsShortcutText CONSTANT)
    Q_PROPERTY(QString quitShortcutText READ quitShortcutText CONSTANT)
    // The notice rows shown under the header, in order, by name: "pointerLock", "remotePointerLock",
    // "permissions", "jumpFailure", "pairingRefusal", "splitDesk", "arrangementRefused", "strandedMac",
    // "trustTrouble".
    Q_PROPERTY(QStringList noticeRows READ noticeRows NOTIFY changed)
    // Whether the permission banner has its "Open System Settings" button.
    Q_PROPERTY(bool opensPermissionSettings READ opensPermissionSettings NOTIFY changed)

public:
    // What the actions call; an empty operation does nothing.
    struct Operations {
        // The edge-crossing driver's lock; empty without a driver.
        std::function<void(bool locked)> setPointerLockedToScreen;
        // The app model's pause flag as it stands, and its change.
        std::function<bool()> inputSharingPaused;
        std::function<void(bool paused)> setInputSharingPaused;
        // The pane the Settings window is to open at.
        std::function<void(SettingsTab)> setSettingsTargetTab;
        // Without panel actions: the application's Settings window, and closing the window this
        // content is shown in.
        std::function<void()> showSettingsWindow;
        std::function<void()> closeHostWindow;
        // Posts the report-a-bug notification.
        std::function<void()> reportBug;
        std::function<void()> checkForUpdates;
        // The application's termination request.
        std::function<void()> terminate;
        // Re-reads the permissions into the app model.
        std::function<void()> refreshPermissionFlags;
        // System Settings at the first missing permission; empty: the banner offers no button.
        std::function<void()> openPermissionSettings;
        // Starts pairing the discovered Mac of that machine ID; false when it is not discovered.
        std::function<bool(const std::string& machineID)> pair;
        // The reachability fix of the stranded notice.
        std::function<void()> fixMeshLayout;
        // The mesh sleep runtime's force-awake flag as it stands, its change, and its sleep-now; all
        // empty while there is no runtime.
        std::function<bool()> meshForceAwake;
        std::function<void(bool forceAwake)> setMeshForceAwake;
        std::function<void()> allowMeshSleep;
        // Starts the restart for remote login on a later main-queue turn than the click's.
        std::function<void()> scheduleRemoteLoginRestart;
    };

    explicit MenuBarPanelModel(QObject* parent = nullptr);

    void setOperations(Operations operations);
    const Operations& operations() const { return operations_; }
    void setPanelActions(std::optional<MenuBarPanelActions> actions);

    bool inputSharingPaused() const { return inputSharingPaused_; }
    void setInputSharingPaused(bool value);
    int sharingState() const { return sharingState_; }
    void setSharingState(int value);
    bool pointerLockedToScreen() const { return pointerLockedToScreen_; }
    void setPointerLockedToScreen(bool value);
    QString pointerHolderName() const { return pointerHolderName_; }
    void setPointerHolderName(const QString& value);
    bool hasPairedPeers() const { return hasPairedPeers_; }
    void setHasPairedPeers(bool value);
    QString pointerLockHotkeyDisplay() const { return pointerLockHotkeyDisplay_; }
    void setPointerLockHotkeyDisplay(const QString& value);
    QString updateVersion() const { return updateVersion_; }
    void setUpdateVersion(const QString& value);
    QString updateAction() const { return updateAction_; }
    void setUpdateAction(const QString& value);
    // The version given, "1.0" when none was.
    QString appVersion() const;
    void setAppVersion(const QString& value);
    int visibleScreenHeight() const { return visibleScreenHeight_; }
    void setVisibleScreenHeight(int value);
    QObject* transferCenter() const { return transferCenter_; }
    void setTransferCenter(QObject* value);
    QObject* clipboardPullProgress() const { return clipboardPullProgress_; }
    void setClipboardPullProgress(QObject* value);

    QStringList degradedPermissions() const { return degradedPermissions_; }
    void setDegradedPermissions(const QStringList& value);
    QString jumpFailureMessage() const { return jumpFailureMessage_; }
    void setJumpFailureMessage(const QString& value);
    QString pairingRefusalMessage() const { return pairingRefusalMessage_; }
    void setPairingRefusalMessage(const QString& value);
    QString meshSplitMessage() const { return meshSplitMessage_; }
    void setMeshSplitMessage(const QString& value);
    QString meshReachabilityHint() const { return meshReachabilityHint_; }
    void setMeshReachabilityHint(const QString& value);
    bool meshStranded() const { return meshStranded_; }
    void setMeshStranded(bool value);
    QString meshFixLayoutTrouble() const { return meshFixLayoutTrouble_; }
    void setMeshFixLayoutTrouble(const QString& value);
    void setMeshFixLayoutTrouble(std::optional<MeshFixLayoutTrouble> value);
    const std::optional<TrustTrouble::Notice>& trustTrouble() const { return trustTrouble_; }
    void setTrustTrouble(const std::optional<TrustTrouble::Notice>& value);
    QVariant trustTroubleVariant() const;
    void setTrustTroubleVariant(const QVariant& value);
    int connectedPairedPeerCount() const { return connectedPairedPeerCount_; }
    void setConnectedPairedPeerCount(int value);
    QVariant meshParticipants() const { return meshParticipants_; }
    void setMeshParticipants(const QVariant& value);
    void setMeshParticipants(const std::vector<MeshParticipantSummary>& value);
    bool meshForceAwake() const { return meshForceAwake_; }
    void setMeshForceAwake(bool value);
    QString powerControlProblem() const { return powerControlProblem_; }
    void setPowerControlProblem(const QString& value);
    LoginScreenState loginScreenState() const { return loginScreenState_; }
    void setLoginScreenState(LoginScreenState value);
    int loginScreenStateRaw() const { return static_cast<int>(loginScreenState_); }
    // An unknown value counts as off.
    void setLoginScreenStateRaw(int value);
    bool showsRemoteLoginRestart() const { return loginScreenState_ != LoginScreenState::off; }

    QStringList noticeRows() const;
    bool opensPermissionSettings() const { return static_cast<bool>(operations_.openPermissionSettings); }

    PanelSharingStatus sharingStatus() const;
    QVariantMap sharingStatusVariant() const;
    std::optional<PointerLockButtonState> pointerLockButton() const;
    QVariant pointerLockButtonVariant() const;
    bool showsUpdateRow() const { return !updateVersion_.isEmpty(); }
    int scrollCap() const;
    bool hasPanelActions() const { return panelActions_.has_value(); }
    int confirmationPresentation() const;
    static QString settingsShortcut() { return QString::fromLatin1(panelSettingsShortcut); }
    static QString quitShortcut() { return QString::fromLatin1(panelQuitShortcut); }
    static QString settingsShortcutText() { return panelShortcutText(panelSettingsShortcut); }
    static QString quitShortcutText() { return panelShortcutText(panelQuitShortcut); }

    Q_INVOKABLE bool scrolls(double contentHeight, double cap) const {
        return panelScrolls(contentHeight, cap);
    }

    // The actions.
    // Locks or unlocks as the button offers; nothing while another Mac holds it or without a button.
    Q_INVOKABLE void togglePointerLock();
    // Asks for the opposite of the pause flag as it reads at the click.
    Q_INVOKABLE void togglePause();
    // Panel actions: open Settings, then hide the panel. Without: the Settings window, then close.
    Q_INVOKABLE void openSettings();
    void showSettings(SettingsTab tab);
    // By the tab's name ("macs", "about" ...); an unknown name opens Settings as it stands.
    Q_INVOKABLE void showSettings(const QString& tab);
    Q_INVOKABLE void reportBug();
    Q_INVOKABLE void checkForUpdates();
    // Hides the panel (or closes the window), then asks the application to terminate.
    Q_INVOKABLE void quit();
    // The remote-login restart row: when ready, hides the panel and has the restart scheduled;
    // otherwise Settings at Lock & Login, where the missing piece shows.
    Q_INVOKABLE void remoteLoginRestartAction();
    Q_INVOKABLE void refreshPermissionFlags();
    // The panel actions' dismiss, when there are panel actions.
    Q_INVOKABLE void dismiss();

    // The banners' actions.
    // The lock banner's Unlock: the driver's lock set off; nothing without a driver.
    Q_INVOKABLE void unlockPointer();
    Q_INVOKABLE void openPermissionSettings();
    Q_INVOKABLE void fixMeshLayout();
    // The trust banner's button: Settings at Macs for a Mac that does not answer; for a changed
    // identity, pairing again and hiding the panel when the Mac is discovered, else Settings at Macs.
    Q_INVOKABLE void resolveTrustTrouble();

    // The mesh sleep card's actions: the opposite of the force-awake flag as it reads at the click, and
    // sleeping now; nothing while there is no mesh sleep runtime.
    Q_INVOKABLE void toggleMeshForceAwake();
    Q_INVOKABLE void allowMeshSleep();

Q_SIGNALS:
    void changed();

private:
    template <typename T>
    void assign(T& field, const T& value) {
        if (field == value)
            return;
        field = value;
        Q_EMIT changed();
    }
    void dismissHost();

    Operations operations_;
    std::optional<MenuBarPanelActions> panelActions_;
    bool inputSharingPaused_ = false;
    int sharingState_ = 0;
    bool pointerLockedToScreen_ = false;
    QString pointerHolderName_;
    bool hasPairedPeers_ = false;
    QString pointerLockHotkeyDisplay_;
    QString updateVersion_;
    QString updateAction_;
    QString appVersion_;
    int visibleScreenHeight_ = 0;
    QStringList degradedPermissions_;
    QString jumpFailureMessage_;
    QString pairingRefusalMessage_;
    QString meshSplitMessage_;
    QString meshReachabilityHint_;
    bool meshStranded_ = false;
    QString meshFixLayoutTrouble_;
    std::optional<TrustTrouble::Notice> trustTrouble_;
    int connectedPairedPeerCount_ = 0;
    QVariant meshParticipants_ = QVariantList();
    bool meshForceAwake_ = false;
    QString powerControlProblem_;
    LoginScreenState loginScreenState_ = LoginScreenState::off;
    QPointer<QObject> transferCenter_;
    QPointer<QObject> clipboardPullProgress_;
};

}  // namespace ferrovel

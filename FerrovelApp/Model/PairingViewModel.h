#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QObject>
#include <QString>

class QQmlEngine;

#include "FerrovelApp/Model/AnyThreadCalls.h"
#include "FerrovelApp/DragDetection/SharedDragObjects.h"
#include "FerrovelApp/Model/PairingPublishedState.h"
#include "FerrovelApp/PointerSharing/RemotePointerLockMirror.h"
#include "FerrovelApp/SettingsWindow/SettingsTabKind.h"
#include "FerrovelApp/Support/MainActorTurnCoalescer.h"
#include "FerrovelApp/Transfers/TransferRow.h"
#include "FerrovelApp/WakeCoordinator/WakeAttemptToken.h"
#include "FerrovelCore/Bulk/BulkRecord.h"
#include "FerrovelCore/Geometry/Point.h"
#include "FerrovelCore/Input/HotkeyCombo.h"
#include "FerrovelCore/Input/PointerAcceleration.h"
#include "FerrovelCore/Mesh/MeshSettingsSyncEngine.h"
#include "FerrovelCore/Mesh/ScreenID.h"
#include "FerrovelDrive/Serving/DriveHandleBudget.h"
#include "FerrovelNet/Manager/LockedBox.h"
#include "FerrovelNet/Power/WakePolicyEvent.h"
#include "FerrovelNet/Session/BulkSendOutcome.h"
#include "platform/AppKit/Workspace.h"
#include "platform/Environment/Environment.h"
#include "platform/IOKit/SystemPowerControl.h"

namespace ferrovel {

class CGDisplayTopology;
class EdgeCrossingDriver;
class JumpCoordinator;
class OverlayScreens;
struct EdgeSettings;
class DragGestureTapGate;
class IdentityFactory;
class KeychainPinStore;
class PreLoginModel;
class RemoteLoginRestartWatch;
class LastAdvertisedPeerNameStore;
class LastKnownPeerEndpointStore;
class MeshIntroductionLedger;
class PeerDiscovery;
class PeerSessionManager;
class PairingFailureNotice;
class ReachabilityUpkeep;
class ScreenHardwareReading;
class RemoteControlSink;
class RemoteEffectSink;
class SettingsSyncCoordinator;
class TransferProgressModel;
class UnpairTombstoneBook;
class WakePacketSender;
class UserDefaultsArrangementStore;
class WakeEndpointStore;
class SettingsSyncCoordinator;
class MeshActivityCoordinator;
class PowerAndLockCoordinator;
class WakeWiring;
class WiFiNetworkMonitor;
class OfflineWakeWiring;
struct SelfSignedIdentity;
class ClipboardBridge;
class ClipboardBridgeManager;
class TransferCenter;
class TransferNotifier;
class CrossedDropProgressCenter;
class NotchDropCoordinator;
class NotchHUDPresenting;
struct NotchPeerAvailability;
class DragStack;
struct DragStackOptions;
struct NotchDropDesktop;
class IncomingDropMount;
class QuickShareController;
class SelectToCopyCoordinator;
class QuickShareMountServicing;
class DropStagingSweepListeners;
namespace platform {
class Application;
class EventTargetProcessReading;
class FileViewer;
class NotificationCenter;
class PrivateFolder;
class SystemPasteboard;
class WirelessInfo;
}  // namespace platform

// The application's reply when it is asked to quit (the raw values are the system's).
enum class TerminateReply : uint8_t { terminateCancel = 0, terminateNow = 1, terminateLater = 2 };

// The application's central model: it builds the stores and engines of the application in a fixed
// order, owns them for its life, and publishes what the menu-bar panel, the settings panes and
// onboarding show. Lives on the GUI thread, whose work the main queue runs; the last reference is let
// go there too, and destruction stops, in reverse order, what construction started.
//
// Every published value is a property with a change signal, and aboutToChange() is emitted before any
// of them changes. Closures the model hands to engines hold it weakly and do nothing once it is gone.
class PairingViewModel final : public QObject, public std::enable_shared_from_this<PairingViewModel> {
    Q_OBJECT
    Q_PROPERTY(bool isBrowsing READ isBrowsing NOTIFY isBrowsingChanged)
    Q_PROPERTY(bool scanning READ scanning NOTIFY scanningChanged)
    Q_PROPERTY(std::vector<ferrovel::DiscoveredPeer> discoveredPeers READ discoveredPeers NOTIFY
                   discoveredPeersChanged)
    Q_PROPERTY(ferrovel::MachineIDSet unreachablePeers READ unreachablePeers NOTIFY unreachablePeersChanged)
    Q_PROPERTY(std::vector<ferrovel::PinnedPeer> pairedPeers READ pairedPeers NOTIFY pairedPeersChanged)
    Q_PROPERTY(bool localNetworkDenied READ localNetworkDenied NOTIFY localNetworkDeniedChanged)
    Q_PROPERTY(std::optional<std::string> discoveryUnavailable READ discoveryUnavailable NOTIFY
                   discoveryUnavailableChanged)
    Q_PROPERTY(bool accessibilityGranted READ accessibilityGranted NOTIFY accessibilityGrantedChanged)
    Q_PROPERTY(bool inputMonitoringGranted READ inputMonitoringGranted NOTIFY inputMonitoringGrantedChanged)
    Q_PROPERTY(std::optional<std::string> setupError READ setupError NOTIFY setupErrorChanged)
    Q_PROPERTY(ferrovel::PeerStatusMap peerStatuses READ peerStatuses NOTIFY peerStatusesChanged)
    Q_PROPERTY(std::optional<std::string> beingDrivenBy READ beingDrivenBy NOTIFY beingDrivenByChanged)
    Q_PROPERTY(std::optional<std::string> beingDrivenByMachineID READ beingDrivenByMachineID NOTIFY
                   beingDrivenByMachineIDChanged)
    Q_PROPERTY(std::vector<ferrovel::Display> localDisplays READ localDisplays NOTIFY localDisplaysChanged)
    Q_PROPERTY(std::optional<ferrovel::LayoutPlacement> arrangementPlacement READ arrangementPlacement NOTIFY
                   arrangementPlacementChanged)
    Q_PROPERTY(bool arrangementSeatRefused READ arrangementSeatRefused NOTIFY arrangementSeatRefusedChanged)
    Q_PROPERTY(std::optional<ferrovel::MeshFixLayoutTrouble> meshFixLayoutTrouble READ meshFixLayoutTrouble
                   NOTIFY meshFixLayoutTroubleChanged)
    Q_PROPERTY(std::optional<std::string> connectionTroublePeer READ connectionTroublePeer NOTIFY
                   connectionTroublePeerChanged)
    Q_PROPERTY(std::optional<std::string> connectionUnreachablePeer READ connectionUnreachablePeer NOTIFY
                   connectionUnreachablePeerChanged)
    Q_PROPERTY(std::optional<ferrovel::TrustTrouble::Notice> trustTrouble READ trustTrouble NOTIFY
                   trustTroubleChanged)
    Q_PROPERTY(ferrovel::NetworkLinkContext localNetworkContext READ localNetworkContext NOTIFY
                   localNetworkContextChanged)
    Q_PROPERTY(ferrovel::LocalLinkState localLinkState READ localLinkState NOTIFY localLinkStateChanged)
    Q_PROPERTY(std::optional<std::string> jumpFailureMessage READ jumpFailureMessage NOTIFY
                   jumpFailureMessageChanged)
    Q_PROPERTY(std::optional<std::string> pairingFailureMessage READ pairingFailureMessage NOTIFY
                   pairingFailureMessageChanged)
    Q_PROPERTY(
        ferrovel::MachineIDSet unresponsivePeers READ unresponsivePeers NOTIFY unresponsivePeersChanged)
    Q_PROPERTY(bool wakeOnLANEnabled READ wakeOnLANEnabled NOTIFY wakeOnLANEnabledChanged)
    Q_PROPERTY(bool autoWakeEnabled READ autoWakeEnabled NOTIFY autoWakeEnabledChanged)
    Q_PROPERTY(bool inputSharingPaused READ inputSharingPaused NOTIFY inputSharingPausedChanged)
    Q_PROPERTY(bool pointerLockedToScreen READ pointerLockedToScreen NOTIFY pointerLockedToScreenChanged)
    Q_PROPERTY(std::optional<std::string> pointerHeldByPeerID READ pointerHeldByPeerID NOTIFY
                   pointerHeldByPeerIDChanged)
    Q_PROPERTY(std::string pointerLockHotkeyDisplay READ pointerLockHotkeyDisplay NOTIFY
                   pointerLockHotkeyDisplayChanged)
    Q_PROPERTY(std::vector<ferrovel::MeshParticipantSummary> meshParticipants READ meshParticipants NOTIFY
                   meshParticipantsChanged)
    Q_PROPERTY(bool meshForceAwake READ meshForceAwake NOTIFY meshForceAwakeChanged)
    // Why keeping this Mac awake fails now, in this system's terms; "" while it works.
    Q_PROPERTY(QString powerControlProblem READ powerControlProblemText NOTIFY powerControlProblemChanged)
    Q_PROPERTY(std::optional<ferrovel::PendingPairing> pendingPairing READ pendingPairing NOTIFY
                   pendingPairingChanged)
    // The Settings window's target tab by its name ("privacy" ...), "" for none; the window sets "" to
    // consume it. Not a published value.
    Q_PROPERTY(QString settingsTargetTabName READ settingsTargetTabName WRITE setSettingsTargetTabName NOTIFY
                   settingsTargetTabChanged STORED false)
    // Counts published changes; a view binding that calls the queries below reads it, so the binding
    // runs again after every change. Not a published value itself.
    Q_PROPERTY(int revision READ revision NOTIFY publishedStateChanged STORED false)
    // The Quick Share controller, for the views that bind to it. Not a published value.
    Q_PROPERTY(QObject* quickShareController READ quickShareObject CONSTANT STORED false)

public:
    // The keychain names of this Mac's TLS identity and of its pin stores.
    static constexpr const char* identityLabel = "dev.torvek.ferrovel.identity";
    static constexpr const char* legacyIdentityLabel = "app.ferrovel.identity";
    static constexpr const char* pinService = "dev.torvek.ferrovel.pin";
    static constexpr const char* legacyPinService = "app.ferrovel.pin";
    static constexpr const char* loginWindowPinService = "dev.torvek.ferrovel.pin.login-window";
    static constexpr const char* unpairNoticePinService = "dev.torvek.ferrovel.pin.unpair-notice";
    // The DNS-SD service type of the mesh.
    static constexpr const char* serviceType = "_ferrovel._tcp";
    // Published, followed by the identity error's text, when this Mac's identity cannot be made.
    static constexpr const char* identityErrorPrefix = "Could not create local identity: ";
    // The identity error with what a person can do about it: the key file the keychain found damaged
    // (none: the error alone).
    static std::string identityErrorText(const std::string& error,
                                         const std::optional<std::filesystem::path>& damagedFile);

    struct Options {
        // The computer's name as the user gave it; none (or no reader): the device name is "Mac".
        std::function<std::optional<std::string>()> localizedHostName;
        // The application's default notification centre (the dual-path motion notice arrives there);
        // none: nothing is observed.
        std::shared_ptr<platform::NotificationCenter> notifications = nullptr;
        // Opens the privacy settings pages; none: nothing is opened.
        std::shared_ptr<platform::Workspace> workspace = nullptr;
        // The clipboard bridge's desktop pieces. Without a pasteboard no clipboard bridge is built.
        std::shared_ptr<platform::SystemPasteboard> pasteboard = nullptr;
        // Where files pulled from peers' clipboards land (held open); none: the manager's own folder.
        std::shared_ptr<const platform::PrivateFolder> clipboardPullStore = nullptr;
        // The private folder copied images are staged in, asked for on first use; none: not sent.
        std::function<std::shared_ptr<platform::PrivateFolder>()> clipboardSendStagingFolder = nullptr;
        // Shows received files in the desktop's file manager; none: nothing is shown.
        std::shared_ptr<platform::FileViewer> fileViewer = nullptr;
        // Tells the user of files that arrived; none: nobody is told.
        std::shared_ptr<TransferNotifier> transferNotifier = nullptr;
        // Pointer sharing's windows: the engine the edge peek, the arrival ripple and the jump switcher
        // are drawn in (none: nothing is drawn, their state still runs), the screens they go on (none:
        // no screen), whether motion is to be reduced now (none: never), and the maker of notch
        // notices, asked once for the pointer-lock notices and once for the arrival cue's own (none:
        // no notices).
        QQmlEngine* viewEngine = nullptr;
        std::shared_ptr<const OverlayScreens> overlayScreens = nullptr;
        std::function<bool()> reduceMotion = nullptr;
        std::function<std::shared_ptr<NotchHUDPresenting>()> makeNotchHUD = nullptr;
        // The drag objects there is one of per process (the ghost stamp, the seam capture interlock, the
        // drop readers' memory and the promise dump), shared by everything that reads the drag pasteboard
        // or captures at a seam; members left null: each part does without, or has one of its own.
        SharedDragObjects dragObjects{};
        // The notch drop zone's desktop pieces, asked for once when the session manager is built, given
        // the shared drag objects and the model's incoming-drop area (none: no notch drop zone).
        std::function<std::shared_ptr<NotchDropDesktop>(const SharedDragObjects&,
                                                        const std::shared_ptr<IncomingDropMount>&)>
            makeNotchDropDesktop = nullptr;
        // Copy on select: the process a typing key went to, when the key does not say (none: typing
        // has no target program).
        std::shared_ptr<platform::EventTargetProcessReading> selectionKeyTargets = nullptr;
        // A unit-test host: the arrival cue shows nothing, and the display dimmer posts no keys.
        bool isUnitTestHost = false;
        // The system's power control (keep-awake assertions and sleep); none: no mesh sleep runtime,
        // so nothing is held awake and no peer's sleep request puts this Mac to sleep.
        std::shared_ptr<platform::SystemPowerControlling> systemPower = nullptr;
        // Wakes a blanked display before user activity is declared; none: the declaration alone.
        std::function<void()> wakeDisplay = nullptr;
        // Resolves the system's screen-lock entry point (null where there is none), and its name in
        // log lines; none: no locker, so no peer may lock this screen.
        std::function<std::function<int32_t()>()> screenLockEntry = nullptr;
        std::string screenLockEntryName = "screen lock";
        // Sends the magic packets that wake a sleeping Mac; none: no packet leaves this Mac (every
        // burst reaches no interface).
        std::shared_ptr<WakePacketSender> wakePacketSender = nullptr;
        // This Mac's Wi-Fi interface as the local link monitor reads it; none: no Wi-Fi interface.
        std::shared_ptr<platform::WirelessInfo> wireless = nullptr;
        // The login-screen model, made by the application delegate; none: no login-screen control.
        std::shared_ptr<PreLoginModel> preLogin = nullptr;
        // The restart watch, started at start-up with whether a Mac drives this one; none: no watch.
        std::shared_ptr<RemoteLoginRestartWatch> restartWatch = nullptr;
        // Mounts the shared drive, serving the drop area it is given; none: the drive is never mounted.
        std::function<std::shared_ptr<QuickShareMountServicing>(const std::shared_ptr<IncomingDropMount>&)>
            makeQuickShareMountService = nullptr;
        // The open drive handles all peers may hold on this Mac's shared folders; none: each peer is
        // held to its own cap alone.
        std::shared_ptr<DriveHandleBudget> driveHandleBudget = nullptr;
        // The running application, given the late answer to a quit that waited for the drive to
        // unmount; none: that answer goes nowhere.
        std::shared_ptr<platform::Application> application = nullptr;
        // The cross-Mac drag stack's desktop pieces (its folders) or, in tests, the builder of its
        // parts; none: native drag handoff is never installed.
        std::shared_ptr<const DragStackOptions> dragStack = nullptr;
    };

    // Builds everything in order, on the GUI thread. Never fails: without an identity the model
    // publishes setupError and builds none of the networking engines.
    static std::shared_ptr<PairingViewModel> make(const platform::Environment& environment,
                                                  std::string machineID, Options options);
    ~PairingViewModel() override;
    PairingViewModel(const PairingViewModel&) = delete;
    PairingViewModel& operator=(const PairingViewModel&) = delete;

    // Published state.
    const PairingPublishedState& published() const { return published_; }
    bool isBrowsing() const { return published_.isBrowsing; }
    bool scanning() const { return published_.scanning; }
    const std::vector<DiscoveredPeer>& discoveredPeers() const { return published_.discoveredPeers; }
    const MachineIDSet& unreachablePeers() const { return published_.unreachablePeers; }
    const std::vector<PinnedPeer>& pairedPeers() const { return published_.pairedPeers; }
    bool localNetworkDenied() const { return published_.localNetworkDenied; }
    const std::optional<std::string>& discoveryUnavailable() const { return published_.discoveryUnavailable; }
    bool accessibilityGranted() const { return published_.accessibilityGranted; }
    bool inputMonitoringGranted() const { return published_.inputMonitoringGranted; }
    const std::optional<std::string>& setupError() const { return published_.setupError; }
    const PeerStatusMap& peerStatuses() const { return published_.peerStatuses; }
    const std::optional<std::string>& beingDrivenBy() const { return published_.beingDrivenBy; }
    const std::optional<std::string>& beingDrivenByMachineID() const {
        return published_.beingDrivenByMachineID;
    }
    const std::vector<Display>& localDisplays() const { return published_.localDisplays; }
    const std::optional<LayoutPlacement>& arrangementPlacement() const {
        return published_.arrangementPlacement;
    }
    bool arrangementSeatRefused() const { return published_.arrangementSeatRefused; }
    std::optional<MeshFixLayoutTrouble> meshFixLayoutTrouble() const {
        return published_.meshFixLayoutTrouble;
    }
    const std::optional<std::string>& connectionTroublePeer() const {
        return published_.connectionTroublePeer;
    }
    const std::optional<std::string>& connectionUnreachablePeer() const {
        return published_.connectionUnreachablePeer;
    }
    const std::optional<TrustTrouble::Notice>& trustTrouble() const { return published_.trustTrouble; }
    const NetworkLinkContext& localNetworkContext() const { return published_.localNetworkContext; }
    LocalLinkState localLinkState() const { return published_.localLinkState; }
    const std::optional<std::string>& jumpFailureMessage() const { return published_.jumpFailureMessage; }
    const std::optional<std::string>& pairingFailureMessage() const {
        return published_.pairingFailureMessage;
    }
    const MachineIDSet& unresponsivePeers() const { return published_.unresponsivePeers; }
    bool wakeOnLANEnabled() const { return published_.wakeOnLANEnabled; }
    bool autoWakeEnabled() const { return published_.autoWakeEnabled; }
    bool inputSharingPaused() const { return published_.inputSharingPaused; }
    bool pointerLockedToScreen() const { return published_.pointerLockedToScreen; }
    const std::optional<std::string>& pointerHeldByPeerID() const { return published_.pointerHeldByPeerID; }
    const std::string& pointerLockHotkeyDisplay() const { return published_.pointerLockHotkeyDisplay; }
    const std::vector<MeshParticipantSummary>& meshParticipants() const {
        return published_.meshParticipants;
    }
    bool meshForceAwake() const { return published_.meshForceAwake; }
    const std::string& powerControlProblem() const { return published_.powerControlProblem; }
    QString powerControlProblemText() const { return QString::fromStdString(published_.powerControlProblem); }
    const std::optional<PendingPairing>& pendingPairing() const { return published_.pendingPairing; }

    // Writers of the published state: each announces aboutToChange() and its own signal, only when the
    // value changes.
    void setIsBrowsing(bool value);
    void setScanning(bool value);
    void setDiscoveredPeers(std::vector<DiscoveredPeer> value);
    void setUnreachablePeers(MachineIDSet value);
    void setPairedPeers(std::vector<PinnedPeer> value);
    void setLocalNetworkDenied(bool value);
    void setDiscoveryUnavailable(std::optional<std::string> value);
    void setAccessibilityGranted(bool value);
    void setInputMonitoringGranted(bool value);
    void setSetupError(std::optional<std::string> value);
    void setPeerStatuses(PeerStatusMap value);
    void setBeingDrivenBy(std::optional<std::string> value);
    void setBeingDrivenByMachineID(std::optional<std::string> value);
    void setLocalDisplays(std::vector<Display> value);
    void setArrangementPlacement(std::optional<LayoutPlacement> value);
    void setArrangementSeatRefused(bool value);
    void setMeshFixLayoutTrouble(std::optional<MeshFixLayoutTrouble> value);
    void setConnectionTroublePeer(std::optional<std::string> value);
    void setConnectionUnreachablePeer(std::optional<std::string> value);
    void setTrustTrouble(std::optional<TrustTrouble::Notice> value);
    void setLocalNetworkContext(NetworkLinkContext value);
    void setLocalLinkState(LocalLinkState value);
    void setJumpFailureMessage(std::optional<std::string> value);
    void setPairingFailureMessage(std::optional<std::string> value);
    void setUnresponsivePeers(MachineIDSet value);
    void setWakeOnLANEnabled(bool value);
    void setAutoWakeEnabled(bool value);
    void setInputSharingPaused(bool value);
    void setPointerLockedToScreen(bool value);
    void setPointerHeldByPeerID(std::optional<std::string> value);
    void setPointerLockHotkeyDisplay(std::string value);
    void setMeshParticipants(std::vector<MeshParticipantSummary> value);
    void publishMeshForceAwake(bool value);
    void publishPowerControlProblem(std::string value);
    void setPendingPairing(std::optional<PendingPairing> value);

    int revision() const { return revision_; }

    // ---- what the interface asks (no side effects) ----
    // The keyboard and pointer act on this Mac: it is driven, or it drives no paired Mac.
    bool localControlActive() const;
    // Copy on select; none without a pasteboard.
    SelectToCopyCoordinator* selectToCopy() const { return selectToCopy_.get(); }
    // A Mac drives this one.
    Q_INVOKABLE bool isBeingControlled() const { return published_.beingDrivenByMachineID.has_value(); }
    // 0 no paired Mac ready, 1 one is connected and ready, 2 keyboard and mouse are shared.
    Q_INVOKABLE quint8 sharingState() const;
    // The Mac the status item names as the sharing partner: the one driving this Mac, else the first
    // paired Mac this one controls.
    std::optional<std::string> sharingPeerName() const;
    // The pointer is locked here, by this Mac or by the Mac driving it.
    Q_INVOKABLE bool isPointerLockActive() const {
        return published_.pointerLockedToScreen || published_.pointerHeldByPeerID.has_value();
    }
    // The name of the Mac holding the pointer locked here.
    std::optional<std::string> pointerHolderName() const;
    // The missing permissions' names, for the pairing section's warning (not localized).
    std::vector<std::string> degradedPermissions() const;
    // The connection banners, only while this Mac itself is on a network.
    std::optional<std::string> visibleConnectionTroublePeer() const;
    std::optional<std::string> visibleConnectionUnreachablePeer() const;
    // The warning that a paired Mac is on another Wi-Fi network.
    std::optional<std::string> wifiMismatchNotice() const;
    // Discovered Macs offered for pairing: neither paired nor already linked.
    std::vector<DiscoveredPeer> availablePeers() const;
    // The status text of a paired row.
    std::string statusLabel(const std::string& machineID) const;
    Q_INVOKABLE QString statusLabel(const QString& machineID) const;
    bool isInputReady(const std::string& machineID) const;
    Q_INVOKABLE bool isInputReady(const QString& machineID) const {
        return isInputReady(machineID.toStdString());
    }
    bool isControlling(const std::string& machineID) const;
    Q_INVOKABLE bool isControlling(const QString& machineID) const {
        return isControlling(machineID.toStdString());
    }
    // The words of the paired Mac's pinned fingerprint; none when it is not paired.
    std::vector<std::string> fingerprintWords(const std::string& machineID) const;
    // The Mac that introduced this one: its display name, or its machine ID when that name is empty.
    std::optional<std::string> introducedByName(const std::string& machineID) const;
    // The one name any view gives a Mac.
    std::string displayName(const std::string& machineID) const;
    // The name of a paired Mac, falling back to its pinned name.
    std::string macName(const std::string& machineID, const std::string& pinnedName) const;

    // ---- control-session activity ----
    // Reports, only when it changes, whether a control session is active (sharing and not paused).
    void reportControlSessionActivity();
    void setOnControlSessionActiveChanged(std::function<void(bool)> handler) {
        onControlSessionActiveChanged_ = std::move(handler);
    }

    // ---- pointer lock ----
    // The edge-crossing driver's lock flag changed.
    void syncLocalPointerLock();
    // A peer asked to hold (or release) the pointer lock on this Mac; `isController` whether that
    // peer controls this Mac.
    void applyRemotePointerLock(bool held, const std::string& by, bool isController);
    // Publishes the mirror's holder as pointerHeldByPeerID when they differ.
    void syncPointerHeldByPeer();
    const RemotePointerLockMirror& remotePointerLock() const { return remotePointerLock_; }

    // ---- the menu-bar panel's requests ----
    // Pauses or resumes input sharing: publishes and stores the flag, tells the session manager and
    // applies the input suspension; an equal value changes nothing.
    void changeInputSharingPaused(bool paused);
    // The pane the Settings window is to open at, written before Settings opens; none: as it stands.
    std::optional<SettingsTab> settingsTargetTab() const { return settingsTargetTab_; }
    void setSettingsTargetTab(std::optional<SettingsTab> tab);
    QString settingsTargetTabName() const;
    // An unknown name reads as none.
    void setSettingsTargetTabName(const QString& name);

    // ---- the reachability upkeep: links to paired Macs and the live mesh ----
    // Starts browsing once: the scanning indication, discovery's path and change handlers (the
    // upkeep's), browsing itself and the 15-second connection health timer.
    void startBrowsing();
    // One connection health pass, now.
    Q_INVOKABLE void connectionHealthTick();
    // This Mac woke at the instant (seconds since 2001): arms one recovery dial per paired Mac.
    void noteOwnWake(double at);
    void recordIntroductionRefusal(const std::string& peer, const std::string& via,
                                   TrustTrouble::Cause cause);
    Q_INVOKABLE void refreshTrustTrouble();
    // The panel's dismissal of the unreachable notice.
    Q_INVOKABLE void dismissUnreachablePeer();
    std::optional<DiscoveredPeer> discoveredPeer(const std::string& machineID) const;
    bool isConnected(const std::string& peerMachineID) const;
    std::vector<PinnedPeer> reachablePairedPeers() const;
    std::vector<PinnedPeer> liveMeshPeers() const;
    std::vector<PinnedPeer> geometryOnlyPeers() const;
    std::optional<LayoutPlacement> composeLiveMeshPlacement() const;
    std::optional<LayoutPlacement> composeDegradedMeshPlacement() const;
    std::optional<std::string> pairedPeerName(const std::string& machineID) const;
    // The "Fix layout" button.
    Q_INVOKABLE void fixMeshLayoutForReachability();
    // The arrangement editor's drop of a dragged screen at its new origin in the shared plane.
    void commitMeshSeat(const ScreenID& screenID, Point point);
    // The hint shown inside the compose-refused notice; none when there is nothing to say.
    std::optional<std::string> meshReachabilityHint() const;
    // The same for a view: empty when there is no hint.
    Q_INVOKABLE QString meshReachabilityHintText() const;
    // The upkeep itself; none only while the model is being built.
    const std::shared_ptr<ReachabilityUpkeep>& reachability() const { return reachability_; }

    // This Mac's machine ID and the name it gives the session manager.
    const std::string& machineID() const { return machineID_; }
    // The host name, or "Mac"; empty while no identity exists (it is set after the identity).
    const std::string& deviceName() const { return deviceName_; }
    // Whether the notch drop zone is offered.
    bool notchDropEnabled() const { return notchDropEnabled_; }

    // What the model owns. The stores built before the identity always exist; the identity, its
    // fingerprint and the wake endpoint store only when the identity could be made.
    const std::shared_ptr<LastKnownPeerEndpointStore>& lastKnownEndpoints() const {
        return lastKnownEndpoints_;
    }
    const std::shared_ptr<LastAdvertisedPeerNameStore>& lastAdvertisedNames() const {
        return lastAdvertisedNames_;
    }
    const std::shared_ptr<MeshIntroductionLedger>& introductionLedger() const { return introductionLedger_; }
    const std::shared_ptr<UserDefaultsArrangementStore>& arrangementStore() const {
        return arrangementStore_;
    }
    const std::shared_ptr<CGDisplayTopology>& arrangementTopology() const { return arrangementTopology_; }
    // The hardware facts of this Mac's displays, which the arrangement editor names its screens by.
    const std::shared_ptr<ScreenHardwareReading>& screenHardware() const { return screenHardware_; }
    const std::shared_ptr<KeychainPinStore>& pinStore() const { return pinStore_; }
    const std::shared_ptr<KeychainPinStore>& loginWindowPins() const { return loginWindowPins_; }
    const std::shared_ptr<UnpairTombstoneBook>& unpairTombstones() const { return unpairTombstones_; }
    const std::shared_ptr<PeerDiscovery>& discovery() const { return discovery_; }
    // The files being pulled from peers for pastes here.
    const std::shared_ptr<TransferProgressModel>& clipboardPullProgress() const {
        return clipboardPullProgress_;
    }
    const std::shared_ptr<const SelfSignedIdentity>& identity() const { return identity_; }
    const std::optional<TLSFingerprint>& fingerprint() const { return fingerprint_; }
    const std::shared_ptr<WakeEndpointStore>& wakeEndpointStore() const { return wakeEndpointStore_; }

    // Whether the application may quit at once; it may while no shared drive can be mounted.
    TerminateReply shouldTerminateApplication();

    // ---- the session manager ----
    // Every paired Mac is told this Mac is quitting (nothing without a session manager).
    void announceQuitToPeers();
    // The termination work: copy on select stops and lets its read finish, then each paired Mac with
    // a session (connected, input-ready or remote) is disconnected, in the paired list's order.
    void prepareForTermination();
    // The drive's will-terminate step: the bounded unmount, which nothing waits for.
    void quickShareApplicationWillTerminate();
    // Quick Share, made at launch and started with the session manager (never without an identity),
    // and the drive's drop area, which the crossed-drop side publishes into.
    const std::shared_ptr<QuickShareController>& quickShare() const { return quickShare_; }
    QObject* quickShareObject() const;
    const std::shared_ptr<IncomingDropMount>& incomingDrops() const { return incomingDrops_; }

    // ---- the remote control sink ----
    // Input capture could not start: nothing here can drive another Mac or be driven.
    bool inputCaptureInert() const { return inputCaptureInert_; }
    // Republishes which paired Mac drives this one, as the sink knows it.
    void refreshBeingDrivenBy();
    // None without an identity.
    const std::shared_ptr<RemoteControlSink>& remoteSink() const { return remoteSink_; }

    // ---- peer statuses and paired-peer upkeep ----
    // A peer's offline wake seams are stored under this prefix and its machine ID.
    static constexpr const char* offlineWakeSeamsKeyPrefix = "app.ferrovel.offlineWakeSeams.";
    using PeerStatusBatch = std::unordered_map<std::string, PeerStatus>;
    // The latest status of each peer the manager reported in one main-queue turn: published at once,
    // then the paired list and the connection health are brought up to date.
    void handlePeerStatusBatch(const PeerStatusBatch& batch);
    // Publishes the pinned Macs, this one left out, and forgets once what was kept about a Mac that was
    // unpaired or paired again under a new key.
    void refreshPairedPeers();
    // Dials each paired Mac that discovery sees and that has no session, when this Mac's machine ID
    // sorts first; nobody while this Mac's own sleep announcement holds.
    void autoDialPairedPeers();
    // Dials the Mac where discovery sees it; nothing when it does not.
    void connect(const std::string& machineID);

    // ---- pairing and connection actions ----
    // The session manager's short code of a pairing in progress (on the main queue): published as the
    // pending pairing, replacing that peer's earlier words; while another Mac's words are on screen the
    // newcomer is turned away and disconnected instead.
    void handleDisplaySAS(const std::string& peerMachineID, uint32_t sas, const std::string& deviceName,
                          const std::string& verifiedMachineID);
    // The manager forgot a Mac's session: a pairing of it leaves the screen.
    void peerStatusCleared(const std::string& peerMachineID);
    // Pair pressed: the pairing on screen now is confirmed on a later main-queue turn.
    Q_INVOKABLE void acceptPendingPairing();
    // From any thread: on the main queue, confirms `tapped` only when it is still the pairing on
    // screen, then clears it and dials the paired Macs; otherwise traces the refusal.
    void confirmPendingPairing(std::optional<PendingPairing> tapped);
    // Deny pressed, or the request closed while shown: this Mac declines (the other Mac is told, so it
    // takes back a pin it wrote) and the pairing is cleared. Nothing when none is pending.
    Q_INVOKABLE void abandonPendingPairing();
    // A discovered row: a paired Mac is dialled under its machine ID, any other under its service name.
    void connect(const DiscoveredPeer& peer);
    // Pairing by hand with a discovered Mac of that machine ID: a pairing dial under its service name,
    // whatever is pinned for it. True when such a Mac was found and dialled.
    bool pair(const std::string& machineID);
    // Forgets a paired Mac: tombstone, unpair notice, both pins, its status and what follows from them.
    void unpair(const PinnedPeer& peer);
    // Redials a discovered Mac, else reestablishes or drops its session and forgets its live state.
    void reconnect(const std::string& machineID);
    // Opens the privacy page of the first missing permission (Local Network when both are granted).
    Q_INVOKABLE void openPermissionSettings();
    // The page openPermissionSettings opens.
    std::string permissionSettingsURL() const;

    // ---- this Mac's network and the Network pane ----
    // The local link's network: published when it differs, handed to the manager every time.
    void applyLocalNetworkContext(const NetworkLinkContext& context);
    void applyLocalLinkState(LocalLinkState state);
    // Creates, hooks and starts the local link monitor once; later calls do nothing.
    void startWiFiNetworkMonitor();
    const std::shared_ptr<WiFiNetworkMonitor>& wifiNetworkMonitor() const { return wifiNetworkMonitor_; }
    // One row per paired Mac whose motion path is connected, in paired order; none without a manager.
    std::vector<NetworkPeerReading> networkPeerReadings() const;
    // The paired Macs with a session (connected, input-ready or remote).
    size_t connectedPairedPeerCount() const;
    // The "connect" trace of a coalesced status that arrived after the manager retired the session.
    static std::string droppedStatusTraceMessage(std::optional<PeerStatus> status, const std::string& peer);

    // None without an identity.
    const std::shared_ptr<PeerSessionManager>& sessionManager() const { return sessionManager_; }
    // The broadcast name as last given to discovery.
    const std::string& lastAdvertisedBroadcastName() const { return lastAdvertisedBroadcastName_; }

    // ---- system state, input suspension and settings wiring ----
    // Suspend reasons as the sessions carry them.
    static constexpr uint8_t reasonScreenLocked = 1;
    static constexpr uint8_t reasonWillSleep = 2;
    static constexpr uint8_t reasonSessionResigned = 3;
    static constexpr uint8_t reasonUserPaused = 4;
    // How long after a resume a Mac that links again is asked to wake its display.
    static constexpr uint64_t postResumeWakeDisplayNanos = 10'000'000'000ull;
    // How long a broadcast-name edit must rest before discovery hears it.
    static constexpr uint64_t broadcastNameDebounceNanos = 750'000'000ull;
    // The system suspends input (any thread): the manager at once, the model in a main-queue task.
    void systemWillSuspend(uint8_t reason);
    // Tells the sessions whether to stay suspended, from the user's pause and the system's suspend.
    void applyInputSuspension();
    // The system resumed (any thread).
    void systemDidResume();
    // After a resume, with wake-on-LAN and automatic wake on: peers wake their displays now, and a
    // Mac that links in the next 10 s is asked too.
    void wakePeerDisplaysAfterResume();
    bool postResumeWakeDisplayGateOpen() const { return postResumeWakeDisplayGate_.get(); }
    // The session's screen locked or unlocked (any thread).
    void screenLockChanged(bool locked);
    // A peer applied a pair arrangement (any thread): published in a main-queue task.
    void applyArrangement(const LayoutPlacement& placement);
    // This Mac's displays changed (any thread): the manager and the screen identities at once, the
    // published list in a main-queue task.
    void applyLocalDisplays(const std::vector<Display>& displays);
    // Local human input at the uptime instant (any thread, the sink's activity hook).
    void noteLocalHumanActivity(uint64_t atNanos);
    std::optional<uint64_t> lastWakePolicyActivityNanos() const {
        return lastWakePolicyActivityNanos_->get();
    }
    // A peer's shared settings (any thread): merged into the defaults; the relay is returned at once.
    MeshSettingsSyncEngine::Effect receiveMeshSettings(const MeshSettingsDocument& document,
                                                       const std::string& from);
    // The mesh sleep runtime's settings when they changed, then the lock and sleep consents from the
    // settings (lock consent only while a screen locker resolves).
    void applyPowerSyncSettings();
    // The system is about to sleep (any thread): the mesh sleep runtime lets go on the main queue.
    void systemWillSleep();
    // The system's sleep signal (any thread): the will-sleep sender decides, the lock sender notes it.
    void sleepSignalReceived();
    // A peer's admitted lock request: the screen locker locks; without one nothing happens.
    void lockScreenOnPeerRequest();
    // The user's keep-the-mesh-awake switch: through the mesh sleep runtime, whose value is then
    // published; nothing without a runtime, while its decisions are inactive, or at its own value.
    void setMeshForceAwake(bool value);
    void allowMeshSleep();
    // The application will terminate: dimming is restored and the keep-awake assertions go.
    void meshApplicationWillTerminate();
    // None without an identity.
    const std::shared_ptr<PowerAndLockCoordinator>& powerAndLock() const { return powerAndLock_; }
    // Gives discovery the broadcast name setting when it changed since it was last given.
    void applyBroadcastName();
    void applyNotchDropSetting();
    // Recomposes the live mesh; the session manager hears which Macs are live.
    void reconcileMeshEdges();
    // The manager adopted a Mac from the introducer's roster: the ledger keeps who introduced it, and
    // it is dialled when this Mac is the side that dials.
    void recordIntroduction(const std::string& peer, const std::string& via);

    // ---- wake ----
    // Feeds the wake policy one event (nothing without the wake wiring).
    void feedWakePolicy(const WakePolicyEvent& event);
    // The launch gate's timer: network-path and launch events reach the policy from now on.
    void openWakePolicyLaunchGate();
    // A crossing toward the peer: a wake when it stopped answering, and the policy after 8 s quiet.
    void noteEdgeCrossWakeIntent(const std::string& peerMachineID);
    // The user's wake of a paired Mac; none when no attempt runs after it.
    std::optional<WakeAttemptToken> wakePeer(const std::string& peerMachineID);
    // The wake coordinator's dial: only a Mac without a status or merely paired, seen by discovery.
    void dialForWake(const std::string& peerID, std::function<void(bool)> completion);
    // The wake settings observer: published mirrors, endpoints, attempts and the policy follow.
    void wakeSettingsChanged();
    // The upkeep counts the Mac's session as not answering a wake.
    bool isWakeUnresponsive(const std::string& peerMachineID) const;
    // None without an identity.
    const std::shared_ptr<WakeWiring>& wake() const { return wake_; }
    // Stores the seams toward the reachable Macs and offers the offline ones' to the preflight.
    void refreshOfflineWakeSeams();
    // A wake attempt's Mac is back: the mesh edges, then the preflight's crossing at the pointer.
    void handleWakeAttemptInputReady(const WakeAttemptToken& token);
    // The seam wake wiring: none without an identity.
    const std::shared_ptr<OfflineWakeWiring>& offlineWake() const { return offlineWake_; }

    // ---- pointer sharing: the edge-crossing driver, the overlays, the arrival cue and jumps ----
    // The edge settings as the defaults hold them now; any thread.
    EdgeSettings readEdgeSettings() const;
    // Pushes the edge settings into the driver when they differ from those pushed last (the settings
    // observer and the Control & Edges pane call it after each change); publishes the Lock hotkey's
    // text when it changed.
    void applyEdgeSettings();
    // Whether another program keeps this hotkey for itself (a desktop's own shortcut), as the
    // desktop answered the last reservation.
    bool hotkeyHeldElsewhere(const HotkeyCombo& combo) const;
    // The pointer curve of movements on a peer; any thread.
    PointerAcceleration::Curve readPointerCurve() const;
    // Whether a paired Mac counts as offline for a wake: it has no session, or it did not answer a
    // wake while its session still looks up.
    bool isOfflineForWake(const std::string& peerMachineID) const;
    // Gives the driver the Macs that take no control: those whose user paused sharing, and those that
    // only give geometry.
    void applyPeersNotAcceptingControl();
    // Runs the work now on the GUI thread, else in a main-queue task (nothing once the model is gone).
    void performOnMainActor(std::function<void()> work);
    // The Jump hotkey was pressed here (on the main queue).
    void jumpHotkeyPressed();
    // None without an identity.
    std::shared_ptr<EdgeCrossingDriver> edgeDriver() const;
    JumpCoordinator* jumpCoordinator() const;
    // The paired Macs that give geometry but take no control, as the last reconcile found them.
    const std::set<std::string>& geometryOnlyPeerMachineIDs() const;
    // The Lock hotkey's display text, its default's when its key does not bind.
    static std::string lockHotkeyDisplay(const platform::DefaultsStore& defaults);
    // A seam coordinate in the return glow's signed 32-bit wire field: rounded half away from zero,
    // saturated beyond the range, 0 when not finite.
    static int32_t wireCoordinate(double value);
    bool systemActivitySuspended() const { return systemActivitySuspended_; }
    bool effectiveInputSuspended() const { return effectiveInputSuspended_; }
    // None without an identity.
    const std::shared_ptr<SettingsSyncCoordinator>& settingsSync() const { return settingsSync_; }
    const std::shared_ptr<MeshActivityCoordinator>& meshActivity() const { return meshActivity_; }

    // ---- transfers, the clipboard bridge and the peers' session events ----
    // The transfer list the panel shows; always there.
    const std::shared_ptr<TransferCenter>& transferCenter() const { return transferCenter_; }
    // The progress and end of the drop now crossing from another Mac; always there.
    const std::shared_ptr<CrossedDropProgressCenter>& crossedDropProgress() const { return crossedDropProgress_; }
    // None without an identity or a pasteboard.
    const std::shared_ptr<ClipboardBridge>& clipboardBridge() const { return clipboardBridge_; }
    // The notch drop zone's owner; none without its desktop pieces.
    const std::shared_ptr<NotchDropCoordinator>& notchDrop() const { return notchDrop_; }

    // ---- the cross-Mac drag stack ----
    // Tears any installed stack down, then builds and wires a new one over the session manager and
    // the remote-control sink.
    void installDragStack();
    // Ends live drags and drops the stack; with nothing installed it only closes the drag tap gate.
    void teardownDragStack();
    // Installs or tears down as the setting "nativeDragHandoff" says (absent: on).
    void applyNativeDragHandoffSetting();
    // At quit: every gesture retired, then this Mac's ghost drag items off the drag pasteboard.
    void retireLocalGhostDragPasteboard();
    const std::shared_ptr<DragStack>& dragStack() const { return dragStack_; }
    // Who reclaims staging of their own after each idle sweep of the crossed-drop staging: the
    // clipboard bridge's pull clean-up. The drag machinery's sweep loop runs them.
    const std::shared_ptr<DropStagingSweepListeners>& dropStagingSweep() const { return dropStagingSweep_; }
    // A send's progress: its batch's row is listed (up, the peer's name) on first sight.
    void recordBulkSendProgress(const std::string& peer, uint64_t transferID, uint64_t batchID, uint64_t done,
                                uint64_t total);
    void finishBulkSend(const PeerOperationKey& key, const BulkSendTerminal& terminal);
    static TransferRow::State transferState(const BulkSendTerminal& terminal);
    // A receive's progress (down); a clipboard pull's (offer ID not 0) never gets a row.
    void recordBulkReceiveProgress(const std::string& peer, uint64_t transferID, uint64_t batchID,
                                   uint64_t done, uint64_t total, uint64_t pullOfferID,
                                   uint32_t pullFileIndex);
    // Whether a received file ends its batch's row: the last file of a counted batch that was neither
    // pulled for a clipboard offer nor dropped on the notch.
    static bool receivedFileFinishesBatch(BulkOrigin origin, uint64_t pullOfferID, uint32_t batchCount,
                                          uint32_t batchIndex);
    // A received batch's row ends as done.
    void finishReceivedBatch(const std::string& peer, uint64_t batchID);
    // Not for a pull (the bridge retires those): the batch's row fails with the reason.
    void bulkTransferFailed(const std::string& peer, const std::string& reason, uint64_t batchID);
    void bulkTransferCanceled(const std::string& peer, uint64_t batchID);
    // The user's cancel of a row: on the wire first (when there is a manager), then the row.
    void cancelTransfer(const PeerOperationKey& key);
    void markPeerUnreachable(const std::string& peer);
    // A peer's display state or network changed: views that read them from the manager redraw.
    void republishPeerState();
    void peerInputSharingChanged(const std::string& peer);
    // A paired Mac removed this one: its pins go, its status goes, and the paired list follows.
    void peerUnpairedUs(const std::string& peer);
    // Shows received files in the file manager while the setting allows it; nothing for none.
    void revealReceivedFiles(const std::vector<std::filesystem::path>& files) const;

    // An engine's callback that runs `handler` on this model in a main-queue block of its own, once
    // per call, with the call's arguments copied. The closure holds the model weakly: a call after
    // the model is gone, or a block that runs after it went, does nothing.
    template <typename... Args, typename Handler>
    std::function<void(Args...)> mainActorTask(Handler handler) {
        return [weak = weak_from_this(), queue = mainQueue_, handler = std::move(handler)](Args... args) {
            if (weak.expired())
                return;
            queue->async([weak, handler, ... args = std::move(args)]() mutable {
                if (const auto model = weak.lock())
                    handler(*model, args...);
            });
        };
    }

signals:
    // Before any published value changes.
    void aboutToChange();
    void isBrowsingChanged();
    void scanningChanged();
    void discoveredPeersChanged();
    void unreachablePeersChanged();
    void pairedPeersChanged();
    void localNetworkDeniedChanged();
    void discoveryUnavailableChanged();
    void accessibilityGrantedChanged();
    void inputMonitoringGrantedChanged();
    void setupErrorChanged();
    void peerStatusesChanged();
    void beingDrivenByChanged();
    void beingDrivenByMachineIDChanged();
    void localDisplaysChanged();
    void arrangementPlacementChanged();
    void arrangementSeatRefusedChanged();
    void meshFixLayoutTroubleChanged();
    void connectionTroublePeerChanged();
    void connectionUnreachablePeerChanged();
    void trustTroubleChanged();
    void localNetworkContextChanged();
    void localLinkStateChanged();
    void jumpFailureMessageChanged();
    void pairingFailureMessageChanged();
    void unresponsivePeersChanged();
    void wakeOnLANEnabledChanged();
    void autoWakeEnabledChanged();
    void inputSharingPausedChanged();
    void pointerLockedToScreenChanged();
    void pointerHeldByPeerIDChanged();
    void pointerLockHotkeyDisplayChanged();
    void meshParticipantsChanged();
    void meshForceAwakeChanged();
    void powerControlProblemChanged();
    void pendingPairingChanged();
    // Not part of the published state: announced on its own, after every write.
    void settingsTargetTabChanged();
    // After any published value changed (after its own signal).
    void publishedStateChanged();

private:
    // The discovered Mac's row leaves the unreachable ones (it is dialled again).
    void forgetUnreachable(const std::string& machineIDHash);
    // A dial under the Mac's service name: pairing, as no pin is kept under that name.
    void dialByServiceName(const DiscoveredPeer& peer);
    PairingViewModel(const platform::Environment& environment, std::string machineID, Options options);
    // Construction, in order, once the model is shared (closures it installs hold it weakly).
    void build(const platform::Environment& environment);
    void buildStores(const platform::Environment& environment);
    void buildKeychainStores(const platform::Environment& environment);
    void buildDiscovery(const platform::Environment& environment);
    void readSettings();
    // False, with setupError published, when the identity cannot be made.
    bool buildIdentity(const platform::Environment& environment);
    void buildIdentityDependents(const platform::Environment& environment);
    void buildReachability(const platform::Environment& environment);
    // The session manager and what it asks of the model (held by the caller until it is kept).
    std::shared_ptr<PeerSessionManager> makeSessionManager(const platform::Environment& environment,
                                                           std::shared_ptr<RemoteEffectSink> sink);
    // The sink, which starts input capture, with its inert handler; its callbacks once it is kept.
    std::shared_ptr<RemoteControlSink> makeRemoteSink(const platform::Environment& environment);
    void inputCaptureBecameInert();
    void installSinkCallbacks(RemoteControlSink& sink);
    void installManagerProviders(PeerSessionManager& manager,
                                 const std::shared_ptr<platform::EventSystem>& events);
    // The consents, the paired list, the broadcast name, advertising and the dual-path observer.
    void startAdvertising();
    void stopSessionManager();
    // The coalescer of the manager's status reports, and the callback that feeds it.
    void installStatusPipeline(PeerSessionManager& manager);
    // The short-code display of pairings in progress, and the end of a pairing whose session went.
    void installPairingCallbacks(PeerSessionManager& manager);
    // Drops what the model shows of a Mac's session: its status and what is derived from it.
    void forgetPeerLiveState(const std::string& machineID);
    // The upkeep's notices around each of its writes: the announcement, then its values copied into
    // the published state with a signal for each that changed.
    void reachabilityWillChange();
    void reachabilityDidChange();
    class ReachabilityBridge;
    // Stops what construction started, in reverse order, and waits for it.
    void shutDown();

    // Engines read under their own locks, released before anything is published. Each answers none
    // while its engine is not part of the model.
    std::optional<std::string> sinkActivePeer() const;
    std::optional<std::string> sinkBeingControlled() const;
    // The edge-crossing driver's lock flag, and the peer its engine drives (never this Mac).
    bool driverPointerLockedToScreen() const;
    std::optional<std::string> driverDrivenPeer() const;
    bool driverHasEngine() const;
    // The session manager's last reported network of a peer, and whether the peer shows pointer-lock
    // notices itself.
    std::optional<NetworkLinkContext> managerNetworkContext(const std::string& machineID) const;
    bool managerPeerShowsPointerLock(const std::string& machineID) const;
    std::optional<PeerStatus> statusOf(const std::string& machineID) const;

    template <typename T>
    void publish(T PairingPublishedState::*field, T value, void (PairingViewModel::*changed)());

    const std::string machineID_;
    const Options options_;
    const std::shared_ptr<platform::DispatchQueue> mainQueue_;
    const std::shared_ptr<platform::DefaultsStore> defaults_;
    PairingPublishedState published_;

    // Members go in construction order, so they are released in the reverse one.
    std::shared_ptr<LastKnownPeerEndpointStore> lastKnownEndpoints_;
    std::shared_ptr<LastAdvertisedPeerNameStore> lastAdvertisedNames_;
    std::shared_ptr<MeshIntroductionLedger> introductionLedger_;
    // Held here until the session manager takes it.
    std::shared_ptr<UserDefaultsArrangementStore> arrangementStore_;
    std::shared_ptr<CGDisplayTopology> arrangementTopology_;
    std::shared_ptr<ScreenHardwareReading> screenHardware_;
    // The pin stores sign with its key, so it outlives them.
    std::unique_ptr<IdentityFactory> identityFactory_;
    std::shared_ptr<KeychainPinStore> pinStore_;
    std::shared_ptr<KeychainPinStore> loginWindowPins_;
    std::shared_ptr<UnpairTombstoneBook> unpairTombstones_;
    std::shared_ptr<PeerDiscovery> discovery_;
    // Whether the environment has a network to browse.
    bool hasNetwork_ = false;
    // Makes the local link monitor over the environment's queues and path monitor.
    std::function<std::shared_ptr<WiFiNetworkMonitor>()> makeWiFiNetworkMonitor_;
    std::shared_ptr<WiFiNetworkMonitor> wifiNetworkMonitor_;
    bool notchDropEnabled_ = true;
    std::shared_ptr<TransferProgressModel> clipboardPullProgress_;
    // Quick Share and the drive's drop area.
    void buildQuickShare(const platform::Environment& environment);
    void startQuickShare();
    // After the bridge's own retirement step: the drive client forgets the peer and the view follows.
    void chainDrivePeerOffline(PeerSessionManager& manager);
    static void drivePeerOffline(PairingViewModel& model, const std::string& peer);
    std::shared_ptr<IncomingDropMount> incomingDrops_;
    std::shared_ptr<QuickShareController> quickShare_;
    std::shared_ptr<const SelfSignedIdentity> identity_;
    std::optional<TLSFingerprint> fingerprint_;
    std::shared_ptr<WakeEndpointStore> wakeEndpointStore_;
    std::string deviceName_;
    // Kept once every callback it needs is installed; none without an identity.
    std::shared_ptr<PeerSessionManager> sessionManager_;
    std::string lastAdvertisedBroadcastName_;
    uint64_t dualPathMotionObserver_ = 0;
    using PeerStatusCoalescer = MainActorTurnCoalescer<std::string, PeerStatus>;
    std::shared_ptr<PeerStatusCoalescer> peerStatusCoalescer_;
    // Says why a pairing failed; made with the pairing callbacks.
    std::shared_ptr<PairingFailureNotice> pairingFailures_;
    // The paired Macs' fingerprints as the last refresh found them.
    std::map<std::string, TLSFingerprint> lastPinnedFingerprints_;
    // Made once the session manager exists (or its step was skipped); the upkeep holds the bridge
    // weakly and the bridge reaches back into this model.
    std::shared_ptr<ReachabilityBridge> reachabilityHost_;
    std::shared_ptr<ReachabilityUpkeep> reachability_;
    // Kept once the manager holds it; none without an identity.
    std::shared_ptr<RemoteControlSink> remoteSink_;
    // Closed until a drag stack opens it.
    std::shared_ptr<DragGestureTapGate> dragTapGate_;
    // The cross-Mac drag stack's coordinator, made with the edge-crossing driver; installed while
    // native drag handoff is on.
    std::shared_ptr<DragStack> dragStack_;
    void buildDragStack(const platform::Environment& environment, RemoteControlSink& sink,
                        const std::shared_ptr<PeerSessionManager>& manager);
    bool inputCaptureInert_ = false;
    // The pointer-lock notch HUD; none until the notch HUD exists, so nothing is shown.
    std::shared_ptr<NotchHUDPresenting> pointerLockHUD_;
    RemotePointerLockMirror remotePointerLock_;
    bool lastReportedControlSessionActive_ = false;
    std::function<void(bool)> onControlSessionActiveChanged_;
    int revision_ = 0;
    std::optional<SettingsTab> settingsTargetTab_;

    // System state and settings wiring.
    // The settings sync and mesh activity coordinators, and the display and settings observers.
    void buildSystemWiring(const platform::Environment& environment);
    void buildSettingsSync(const std::shared_ptr<platform::Clock>& clock);
    void buildMeshActivity(platform::DispatchQueueFactory& queues);
    void buildPowerAndLock(const platform::Environment& environment);
    void buildWake(const platform::Environment& environment);
    void stopWake();
    void buildOfflineWake();
    void stopOfflineWake();
    void observeLocalDisplays();
    void observeSettings();
    void broadcastNameSettingChanged();
    void reapplySyncedSettings();
    // On the main queue.
    static void arrangementApplied(PairingViewModel& model, const LayoutPlacement& placement);
    void installIntroductionCallbacks(PeerSessionManager& manager);
    void stopSystemWiring();
    std::shared_ptr<platform::EventSystem> events_;
    bool systemActivitySuspended_ = false;
    uint8_t lastSystemSuspendReason_ = reasonScreenLocked;
    bool effectiveInputSuspended_ = false;
    LockedBox<bool> postResumeWakeDisplayGate_;
    std::shared_ptr<platform::DispatchTimer> postResumeWakeDisplayTimer_;
    // Shared with the sink's activity hook, which runs on the capture thread.
    std::shared_ptr<LockedBox<std::optional<uint64_t>>> lastWakePolicyActivityNanos_ =
        std::make_shared<LockedBox<std::optional<uint64_t>>>();
    std::shared_ptr<platform::DispatchTimer> broadcastNameDebounce_;
    std::shared_ptr<SettingsSyncCoordinator> settingsSync_;
    std::shared_ptr<MeshActivityCoordinator> meshActivity_;
    // The mesh sleep runtime, the lock and sleep senders, the locker, the sleeper and the activity guard.
    std::shared_ptr<PowerAndLockCoordinator> powerAndLock_;
    // What the activity guard's notices (on the thread that posts them) reach the model through;
    // shutdown closes it before anything they reach goes.
    const std::shared_ptr<AnyThreadCalls> otherThreadCalls_ = std::make_shared<AnyThreadCalls>();
    // The wake coordinator, the wake policy and its feed.
    std::shared_ptr<WakeWiring> wake_;
    // The seam store and the offline-wake preflight.
    std::shared_ptr<OfflineWakeWiring> offlineWake_;
    platform::DefaultsObservation settingsObservation_;
    // Copy on select; none without a pasteboard.
    void buildSelectToCopy(const platform::Environment& environment);
    std::unique_ptr<SelectToCopyCoordinator> selectToCopy_;

    // Transfers, the clipboard bridge and the peers' session events.
    void buildTransferCenter(const platform::Environment& environment);
    // The bridge over the manager, its hooks and start, then the retirement chained behind its own.
    // The notch drop coordinator over the desktop pieces, with the manager's sends and the model's peers.
    void buildNotchDrop(const std::shared_ptr<PeerSessionManager>& manager);
    std::vector<NotchPeerAvailability> notchPeerAvailability() const;
    void buildClipboardBridge(const platform::Environment& environment,
                              const std::shared_ptr<PeerSessionManager>& manager);
    // The received-file callback: the bridge's first, on the caller's thread, then the transfer list's.
    void chainBulkReceived(PeerSessionManager& manager);
    void installTransferCallbacks(PeerSessionManager& manager);
    void installPeerEventCallbacks(PeerSessionManager& manager);
    void ensureTransferRow(const PeerOperationKey& key, TransferRow::Direction direction);
    std::shared_ptr<TransferCenter> transferCenter_;
    std::shared_ptr<CrossedDropProgressCenter> crossedDropProgress_;
    // Kept beside the manager; the bridge holds it weakly.
    std::shared_ptr<ClipboardBridgeManager> clipboardBridgeManager_;
    std::shared_ptr<ClipboardBridge> clipboardBridge_;
    std::shared_ptr<NotchDropCoordinator> notchDrop_;
    const std::shared_ptr<DropStagingSweepListeners> dropStagingSweep_;
    // Pointer sharing, in construction order.
    struct PointerSharing;
    void buildPointerOverlays(const platform::Environment& environment);
    void buildEdgeDriver(const platform::Environment& environment, RemoteControlSink& sink,
                         const std::shared_ptr<PeerSessionManager>& manager);
    void installPointerSinkCallbacks(RemoteControlSink& sink);
    void keepEdgeDriver();
    void buildJumpCoordinator(const platform::Environment& environment,
                              const std::shared_ptr<RemoteControlSink>& sink,
                              const std::shared_ptr<PeerSessionManager>& manager);
    void observeEdgeSettings();
    void stopPointerSharing();
    // The user paused sharing: the driver forgets its plane and the jump coordinator stops.
    void stopSharingForPause();
    // The live and geometry-only Macs composed into the driver's plane (after the live machines were
    // reported and unless paused).
    void reconfigureEdgeDriver();
    // Shared with closures that outlive nothing but hold it weakly.
    std::shared_ptr<PointerSharing> pointer_;
};

}  // namespace ferrovel

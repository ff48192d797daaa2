// Building the app model: every store and engine in a fixed order, each handed what the steps before
// it made. Steps whose engine is not part of this model yet are named where they go.
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/SelectToCopy/SelectToCopyCoordinator.h"

#include "FerrovelApp/LoginScreen/PreLoginModel.h"
#include "FerrovelApp/LoginScreen/RemoteLoginRestartWatch.h"
#include "FerrovelApp/Network/WiFiNetworkMonitor.h"

#include <exception>

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/Model/MacNames.h"
#include "FerrovelApp/Model/PowerAndLockCoordinator.h"
#include "FerrovelApp/Model/WakeWiring.h"
#include "FerrovelApp/PointerSharing/CoreGraphicsScreenHardware.h"
#include "FerrovelApp/PointerSharing/RemoteControlSink.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelApp/Transfers/TransferNotifier.h"
#include "FerrovelApp/Transfers/DropStagingSweepListeners.h"
#include "FerrovelApp/Transfers/TransferProgressModel.h"
#include "FerrovelInput/Topology/DisplayTopology.h"
#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Mesh/MeshIntroductionLedger.h"
#include "FerrovelNet/Mesh/UnpairTombstoneBook.h"
#include "FerrovelNet/Mesh/UserDefaultsArrangementStore.h"
#include "FerrovelNet/Power/WakeEndpointStore.h"
#include "FerrovelNet/Reachability/LastAdvertisedPeerNameStore.h"
#include "FerrovelNet/Reachability/LastKnownPeerEndpointStore.h"
#include "FerrovelSecurityTransport/Identity/IdentityFactory.h"
#include "FerrovelSecurityTransport/Pins/KeychainPinStore.h"

namespace ferrovel {

std::shared_ptr<PairingViewModel> PairingViewModel::make(const platform::Environment& environment,
                                                         std::string machineID, Options options) {
    std::shared_ptr<PairingViewModel> model(
        new PairingViewModel(environment, std::move(machineID), std::move(options)));
    model->build(environment);
    return model;
}

PairingViewModel::PairingViewModel(const platform::Environment& environment, std::string machineID,
                                   Options options)
    : machineID_(std::move(machineID)),
      options_(std::move(options)),
      mainQueue_(environment.queues->mainQueue()),
      defaults_(environment.defaults),
      dropStagingSweep_(std::make_shared<DropStagingSweepListeners>()) {}

void PairingViewModel::build(const platform::Environment& environment) {
    buildStores(environment);
    buildKeychainStores(environment);
    buildDiscovery(environment);
    // The edge overlay controller, the pointer-lock notch HUD, the arrival cue with its own HUD, the
    // drag boxes, the drag tap gate and the ghost-drag activity publisher.
    buildPointerOverlays(environment);
    readSettings();
    buildSelectToCopy(environment);
    // The Quick Share controller (with the drive's drop area), the transfer center and the
    // crossed-drop progress center. Without an identity Quick Share is made but never started.
    buildQuickShare(environment);
    clipboardPullProgress_ = std::make_shared<TransferProgressModel>(environment.clock);
    buildTransferCenter(environment);
    // The transfer notifier (which the crossed-drop progress center is given).
    if (buildIdentity(environment))
        buildIdentityDependents(environment);
    // After the session manager's step, before browsing sets discovery's handlers to it.
    buildReachability(environment);
    // The offline wake seams are refreshed.
    refreshOfflineWakeSeams();
    // The wake-policy launch gate is armed for 10 seconds.
    if (wake_)
        wake_->armLaunchGate();
    if (powerAndLock_)
        powerAndLock_->applyRuntimeSettingsForced();
    startBrowsing();
    if (sessionManager_)
        sessionManager_->setLocalInputSharingPaused(published_.inputSharingPaused);
    if (published_.inputSharingPaused)
        applyInputSuspension();
    // Permission for transfer notifications is asked once at start, while the switch is on.
    if (options_.transferNotifier)
        mainQueue_->async([notifier = options_.transferNotifier] { notifier->requestAuthorizationIfEnabled(); });
}

void PairingViewModel::buildStores(const platform::Environment& environment) {
    lastKnownEndpoints_ = std::make_shared<LastKnownPeerEndpointStore>(defaults_);
    lastAdvertisedNames_ = std::make_shared<LastAdvertisedPeerNameStore>(defaults_);
    introductionLedger_ = std::make_shared<MeshIntroductionLedger>(defaults_);
    arrangementStore_ = std::make_shared<UserDefaultsArrangementStore>(defaults_, *environment.queues);
    arrangementTopology_ =
        CGDisplayTopology::make(MachineID(machineID_), *environment.queues, environment.events);
    screenHardware_ = std::make_shared<CoreGraphicsScreenHardware>(environment.events);
}

void PairingViewModel::buildKeychainStores(const platform::Environment& environment) {
    identityFactory_ = std::make_unique<IdentityFactory>(environment.keychain);
    const PinSigningIdentity signing{identityLabel, {legacyIdentityLabel}};
    pinStore_ = std::make_shared<KeychainPinStore>(pinService, legacyPinService, signing,
                                                   environment.keychain, *identityFactory_);
    loginWindowPins_ = std::make_shared<KeychainPinStore>(loginWindowPinService, std::nullopt, signing,
                                                          environment.keychain, *identityFactory_);
    // The tombstone book is the only holder of its pin store.
    auto unpairNotices = std::make_shared<KeychainPinStore>(unpairNoticePinService, std::nullopt, signing,
                                                            environment.keychain, *identityFactory_);
    unpairTombstones_ = std::make_shared<UnpairTombstoneBook>(
        std::move(unpairNotices), defaults_, UnpairTombstoneBook::defaultsKey, environment.clock);
}

void PairingViewModel::buildDiscovery(const platform::Environment& environment) {
    // Made here, started once every callback that an inbound connection meets is installed.
    discovery_ = PeerDiscovery::make(machineID_, serviceType, environment.network, environment.queues);
    hasNetwork_ = environment.network != nullptr;
    // The local link monitor is made when browsing starts; an environment without a network has no
    // link to follow.
    if (hasNetwork_)
        makeWiFiNetworkMonitor_ = [queues = environment.queues, network = environment.network,
                                   wireless = options_.wireless, notifications = options_.notifications] {
            return WiFiNetworkMonitor::make({queues, network->makePathMonitor(), wireless, notifications});
        };
}

void PairingViewModel::readSettings() {
    notchDropEnabled_ = FerrovelSettings::showNotchDropZone(*defaults_);
    // The offline wake seam store and the wake policy's timer scheduler.
    published_.wakeOnLANEnabled = FerrovelSettings::wakeOnLANEnabled(*defaults_);
    published_.autoWakeEnabled = FerrovelSettings::autoWakeEnabled(*defaults_);
    published_.inputSharingPaused = FerrovelSettings::inputSharingPaused(*defaults_);
    // The stored Lock hotkey when it decodes, else the default one; the default's text for a key that
    // does not bind.
    published_.pointerLockHotkeyDisplay = lockHotkeyDisplay(*defaults_);
}

bool PairingViewModel::buildIdentity(const platform::Environment& environment) {
    try {
        auto made = identityFactory_->loadOrCreateSelfSigned(identityLabel, {legacyIdentityLabel});
        fingerprint_ = TLSFingerprint::ofSPKI(made.spkiDER);
        identity_ = std::make_shared<const SelfSignedIdentity>(std::move(made));
        return true;
    } catch (const std::exception& error) {
        std::optional<std::filesystem::path> damaged;
        if (environment.keychain)
            if (const auto files = environment.keychain->damagedItemFiles(); !files.empty())
                damaged = files.front();
        setSetupError(identityErrorText(error.what(), damaged));
        return false;
    }
}

std::string PairingViewModel::identityErrorText(const std::string& error,
                                                const std::optional<std::filesystem::path>& damagedFile) {
    std::string text = std::string(identityErrorPrefix) + error;
    if (damagedFile)
        text +=
            localized("PairingViewModel",
                      ". The key file %1 is damaged and was kept as it is. To make a new identity, move that "
                      "file elsewhere and start Ferrovel again; the Macs paired with this one must then pair "
                      "with it again.",
                      QString::fromStdString(damagedFile->string()))
                .toStdString();
    return text;
}

void PairingViewModel::buildIdentityDependents(const platform::Environment& environment) {
    // The remote control sink, which starts input capture, and its input-inert handler.
    const std::shared_ptr<RemoteControlSink> sink = makeRemoteSink(environment);
    wakeEndpointStore_ = WakeEndpointStore::keychainBacked(environment.keychain, environment.clock);
    deviceName_ =
        MacNames::localDisplayName(options_.localizedHostName ? options_.localizedHostName() : std::nullopt);
    // The session manager, over the arrangement store held until now; the sink reaches it weakly with
    // the input this Mac forwards and the local user's reclaim.
    const std::shared_ptr<PeerSessionManager> manager = makeSessionManager(environment, sink);
    sink->setManager(std::weak_ptr<RemoteInputRouting>(manager));
    // The pre-login model's login-window key reaches the new manager.
    if (options_.preLogin) {
        std::weak_ptr<PeerSessionManager> weakManager = manager;
        options_.preLogin->setOnLoginWindowKeyChange(
            [weakManager](const std::optional<TLSFingerprint>& key, const std::set<std::string>& allowed) {
                if (const auto live = weakManager.lock())
                    live->setLoginWindowKey(key, allowed);
            });
        options_.preLogin->clearLastPublishedLoginWindowKey();
        options_.preLogin->publishLoginWindowKey();
    }
    // The remote login-restart watch starts.
    if (options_.restartWatch)
        options_.restartWatch->start([weak = weak_from_this()] {
            const auto model = weak.lock();
            return model && model->beingDrivenBy().has_value();
        });
    // The manager's bulk gates, dual-path motion, pointer curve, quit notice and wake queries.
    installManagerProviders(*manager, environment.events);
    // The wake packet sender, the wake coordinator and the wake policy; the wake settings are
    // observed with the others.
    buildWake(environment);
    // The remote control sink is kept.
    remoteSink_ = sink;
    // The edge overlay bridge and the edge settings snapshot.
    // The drag stack, when native drag handoff is on.
    // The edge-crossing driver, over a topology of its own.
    // The capture's pre-swallow hook into the driver.
    buildEdgeDriver(environment, *sink, manager);
    // The sink's callbacks.
    installSinkCallbacks(*sink);
    installPointerSinkCallbacks(*sink);
    // The edge-crossing driver is kept and boxed.
    keepEdgeDriver();
    // The drag stack, when native drag handoff is on.
    if (FerrovelSettings::nativeDragHandoff(*defaults_))
        installDragStack();
    // The jump switcher panel and the jump coordinator.
    buildJumpCoordinator(environment, sink, manager);
    // The offline-wake preflight and the driver's offline-wake observer.
    buildOfflineWake();
    // The edge settings observer.
    observeEdgeSettings();
    // The clipboard bridge.
    buildClipboardBridge(environment, manager);
    // The notch drop stack and its settings observer.
    buildNotchDrop(manager);
    // The manager's bulk-received handler, chained.
    chainBulkReceived(*manager);
    // Select-to-copy and its settings observer.
    // Transfer notification authorization.
    // The peer callbacks, the peer status coalescer and the transfer center's cancel handler.
    installPeerEventCallbacks(*manager);
    installTransferCallbacks(*manager);
    installStatusPipeline(*manager);
    installIntroductionCallbacks(*manager);
    installPairingCallbacks(*manager);
    // The session manager is kept.
    sessionManager_ = manager;
    // The settings sync coordinator, Quick Share, the mesh activity coordinator (with the power
    // controller, dimmer and sleep runtime as they join), the mesh settings observer and the local
    // displays observer.
    buildSystemWiring(environment);
    // The lock-sync and deliberate-sleep senders, the screen locker and the Mac sleeper, reached by
    // the sink's lock and sleep hooks; the activity guard starts as advertising does.
    powerAndLock_->installSenders(sink);
    // The consent reports, the paired list, the broadcast name, advertising, the broadcast name
    // observer and the dual-path motion observer.
    startAdvertising();
}

PairingViewModel::~PairingViewModel() {
    shutDown();
}

}  // namespace ferrovel

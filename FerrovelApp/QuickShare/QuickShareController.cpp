// Construction, start, serving, settings and the share operations of the Quick Share controller. The
// mount side is QuickShareControllerMount.cpp.
#include "FerrovelApp/QuickShare/QuickShareController.h"

#include <algorithm>

#include "FerrovelApp/Clipboard/LazyFileItem.h"
#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/Settings/BroadcastName.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/Transfers/ReceiveDestination.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelDriveMountKit/Store/DriveName.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "platform/Foundation/PrivateFolder.h"

namespace ferrovel {

namespace {

constexpr const char* textContext = "QuickShareController";

// Folder lookup may throw, and the answer is then an empty string. shortened() takes that as "home
// unknown" and leaves the path whole, so building an error text does not fail for want of a home
// folder.
std::string currentHome() {
    try {
        return platform::homeFolder().string();
    } catch (const std::exception&) {
        return {};
    }
}

// The first two cases name the folder from the settings, not the one the user picked: picking a
// folder inside the receive folder yields a text that names the receive folder, since that is what
// has to be avoided. The default case names the refused path itself.
std::string deniedRootText(const QuickShareError& error, const platform::DefaultsStore& defaults) {
    const std::string home = currentHome();
    switch (error.reason()) {
        case ShareRootPolicy::Reason::transferDestination:
            return localized(textContext,
                             "Ferrovel uses \u201c%1\u201d for incoming file transfers. Pick a folder "
                             "outside it to "
                             "share.",
                             QString::fromStdString(QuickShareError::shortened(
                                 FerrovelSettings::transferDestinationPath(defaults), home)))
                .toStdString();
        case ShareRootPolicy::Reason::mountPoint:
            return localized(textContext,
                             "Ferrovel mounts remote shares at \u201c%1\u201d. Pick a different folder.",
                             QString::fromStdString(QuickShareError::shortened(
                                 FerrovelSettings::quickShareMountPoint(defaults), home)))
                .toStdString();
        default:
            return localized(textContext,
                             "Ferrovel cannot share \u201c%1\u201d \u2014 this folder is not allowed.",
                             QString::fromStdString(QuickShareError::shortened(error.path(), home)))
                .toStdString();
    }
}

// The manager's drive channels, reached weakly.
class WeakManagerDrivePort final : public DriveChannelPort {
public:
    explicit WeakManagerDrivePort(std::weak_ptr<PeerSessionManager> manager) : manager_(std::move(manager)) {}
    bool sendDriveMessage(const std::string& peer, const DriveMessage& message) override {
        const auto manager = manager_.lock();
        // A manager that is gone gives false, the same answer as a message that could not be sent.
        return manager && manager->sendDriveMessage(peer, message);
    }
    void setDriveHandler(const std::string& peer, std::optional<Handler> handler) override {
        if (const auto manager = manager_.lock())
            manager->setDriveHandler(peer, std::move(handler));
    }

private:
    const std::weak_ptr<PeerSessionManager> manager_;
};

class ManagerLink final : public QuickShareManagerLink {
public:
    // The port is made once here, so repeated drivePort() calls hand out the same object. It holds
    // the manager weakly as well, so keeping the port does not keep the manager alive.
    explicit ManagerLink(std::weak_ptr<PeerSessionManager> manager)
        : manager_(manager), port_(std::make_shared<WeakManagerDrivePort>(manager)) {}
    std::shared_ptr<DriveChannelPort> drivePort() override { return port_; }
    // Empty hooks are passed through to the manager as they are; stop() uses that to clear them.
    void setDriveChannelHooks(PeerHook ready, PeerHook lost) override {
        if (const auto manager = manager_.lock()) {
            manager->callbacks().onDriveChannelReady.set(std::move(ready));
            manager->callbacks().onDriveChannelLost.set(std::move(lost));
        }
    }
    std::vector<std::string> peersWithReadyDriveChannel() override {
        const auto manager = manager_.lock();
        return manager ? manager->peersWithReadyDriveChannel() : std::vector<std::string>{};
    }
    void refreshAdvertisedCapabilities() override {
        if (const auto manager = manager_.lock())
            manager->refreshAdvertisedCapabilities();
    }

private:
    const std::weak_ptr<PeerSessionManager> manager_;
    const std::shared_ptr<DriveChannelPort> port_;
};

}  // namespace

// ---- settings and errors ----

QuickShareServingSettings QuickShareServingSettings::read(const platform::DefaultsStore& defaults) {
    // The values fill the struct in field order. The first two are both Booleans, so swapping them
    // would still compile and would exchange the meaning of sharing and auto-mount.
    return {FerrovelSettings::quickShareMasterEnabled(defaults),
            FerrovelSettings::quickShareAutoMount(defaults),
            FerrovelSettings::quickShareMountPoint(defaults)};
}

// Leaves text_ empty. The two factories below fill it in, which is why they are the way to make an
// error.
QuickShareError::QuickShareError(Kind kind, std::string path, ShareRootPolicy::Reason reason)
    : kind_(kind), path_(std::move(path)), reason_(reason) {}

QuickShareError QuickShareError::deniedRoot(std::string path, ShareRootPolicy::Reason reason) {
    QuickShareError error(Kind::deniedRoot, std::move(path), reason);
    // The parameter was moved into the error above, so the text has to be built from error.path_;
    // reading `path` here would give a moved-from string.
    error.text_ = "Ferrovel cannot share \u201c" + shortened(error.path_, currentHome()) + "\u201d (" +
                  std::string(ShareRootPolicy::traceLabel(reason)) + ")";
    return error;
}

QuickShareError QuickShareError::folderAccessDenied(std::string folderName) {
    // The reason is a placeholder, as the constructor needs one. For this kind reason() carries no
    // information, and description() checks the kind before it looks at the reason.
    QuickShareError error(Kind::folderAccessDenied, std::move(folderName),
                          ShareRootPolicy::Reason::systemPath);
    error.text_ = "Ferrovel can't read \u201c" + error.path_ + "\u201d";
    return error;
}

std::string QuickShareError::description(const platform::DefaultsStore& defaults) const {
    if (kind_ == Kind::deniedRoot)
        return deniedRootText(*this, defaults);
    return localized(
               textContext,
               "Ferrovel can't read \u201c%1\u201d. Turn on folder access for Ferrovel in System Settings "
               "\u2192 Privacy & Security \u2192 Files and Folders.",
               QString::fromStdString(path_))
        .toStdString();
}

std::string QuickShareError::shortened(const std::string& path, const std::string& home) {
    // Without this check an empty home would count as a prefix of everything: "/a" starts with ""
    // and its character 0 is a slash, so it would come out as "~/a".
    if (home.empty())
        return path;
    if (path == home)
        return "~";
    // The slash test keeps a sibling folder from passing for something below home. With home
    // "/Users/me", "/Users/me/Docs" becomes "~/Docs", but "/Users/media" has a "d" at index 9 and
    // stays whole. The size test keeps that index within the path.
    if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/')
        return "~" + path.substr(home.size());
    return path;
}

std::shared_ptr<QuickShareManagerLink> QuickShareManagerLink::over(
    const std::shared_ptr<PeerSessionManager>& manager) {
    return std::make_shared<ManagerLink>(manager);
}

// ---- construction ----

std::shared_ptr<QuickShareController> QuickShareController::make(Dependencies dependencies) {
    // Two steps, because weak_from_this() gives an empty pointer until a shared_ptr owns the
    // object. If construct() ran inside the constructor, the settings task would hold an empty
    // weak pointer and never do anything.
    std::shared_ptr<QuickShareController> controller(new QuickShareController(std::move(dependencies)));
    controller->construct();
    return controller;
}

// deps_ is declared before the queues in the class and so is initialised first. The queues must be
// taken from deps_, since the parameter has been moved from by then; reordering those fields would
// break this.
QuickShareController::QuickShareController(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      mainQueue_(deps_.queues->mainQueue()),
      probeQueue_(deps_.queues->makeQueue(probeQueueLabel)) {}

void QuickShareController::construct() {
    viewModel_ = std::make_unique<QuickShareViewModel>();
    registry_ = std::make_unique<QuickShareRegistry>(deps_.defaults, deps_.files, deps_.trash);
    autoMountEnabled_ = FerrovelSettings::quickShareAutoMount(*deps_.defaults);
    // The baseline for defaultsDidChange(): settings already stored at launch do not count as a
    // change.
    lastAppliedSettings_ = QuickShareServingSettings::read(*deps_.defaults);
    // Every change the view model announces is the controller's too.
    for (const auto signal :
         {&QuickShareViewModel::localSharesChanged, &QuickShareViewModel::sharingFromThisMacChanged,
          &QuickShareViewModel::remoteDevicesChanged, &QuickShareViewModel::mountStateChanged,
          &QuickShareViewModel::localSharesSuppressedChanged, &QuickShareViewModel::summaryChanged})
        connect(viewModel_.get(), signal, this, &QuickShareController::changed);
    // Notifications may arrive on any thread; each only starts its work on the main queue.
    settingsObservation_ = deps_.defaults->observeAll([task = mainTask([](QuickShareController& self) {
                                                           self.defaultsDidChange();
                                                       })](const std::string&) { task(); });
}

// Weak pointers to the controller have already expired here, so tasks still waiting on the main
// queue skip it. For the same reason stop() must not rely on mainTask() to get anything done.
QuickShareController::~QuickShareController() {
    stop();
}

std::function<void()> QuickShareController::mainTask(std::function<void(QuickShareController&)> handler) {
    // The returned function holds the queue strongly and the controller weakly, so it can be
    // called from any thread, even after the controller is gone.
    return [weak = weak_from_this(), queue = mainQueue_, handler = std::move(handler)] {
        if (weak.expired())
            return;
        queue->async([weak, handler] {
            // Checked a second time because the controller may go away between posting and
            // running. The locked pointer then keeps it alive until the handler returns.
            if (const auto self = weak.lock())
                handler(*self);
        });
    };
}

// Goes through the queue even when called on the main queue, so the handler is posted rather than
// run inside the call.
void QuickShareController::onMain(std::function<void(QuickShareController&)> handler) {
    mainTask(std::move(handler))();
}

// Tries the broadcast name from the settings, then the computer's name, then "Mac". An empty
// result from the conversion is what moves it on to the next, so the answer is never empty.
std::string QuickShareController::deviceDisplayName() const {
    // The manifest carries the name as an entry name, which a peer refuses (and with it the whole
    // drive channel) when it holds a "/" or is ".." : it is made one here, as the peer's volume names
    // this Mac's folder anyway.
    const auto asEntryName = [](std::string_view text) {
        return DriveName::component(normalizedBroadcastName(text), "");
    };
    std::string name = asEntryName(FerrovelSettings::broadcastDisplayName(*deps_.defaults));
    if (!name.empty())
        return name;
    const std::optional<std::string> host =
        deps_.localizedHostName ? deps_.localizedHostName() : std::nullopt;
    name = host ? asEntryName(*host) : std::string();
    return name.empty() ? "Mac" : name;
}

// ---- start ----

void QuickShareController::start(std::shared_ptr<QuickShareManagerLink> manager) {
    // A null manager returns before started_ is set, so a later call with a real one still works.
    // After stop() the controller cannot be started again.
    if (started_ || stopped_ || !manager)
        return;
    started_ = true;
    // Must be set before the drive client is made, which takes its port from it.
    manager_ = std::move(manager);
    const std::string name = deviceDisplayName();
    DebugTrace::log("drive", [&] { return "quick share start \u2014 device name " + name; });
    auto pool = deps_.makeServingPool ? deps_.makeServingPool() : nullptr;
    coordinator_ = DriveCoordinator::make(manager_->drivePort(),
                                          {deps_.selfMachineID, name, manifestRetryDelayNanos}, std::nullopt,
                                          {deps_.queues, deps_.clock, std::move(pool), deps_.handleBudget});
    // On whatever thread the drive client reports from.
    coordinator_->setPeersChangedHandler(mainTask([](QuickShareController& self) {
        // The retry comes before the refresh, so the view is built from the mount state the retry
        // leaves behind.
        self.retryMountIfFailed();
        self.refreshViewModel();
    }));
    // The hooks are stored in the manager, so they hold the drive client weakly; a strong pointer
    // would let the manager keep it alive after the controller is gone.
    const std::weak_ptr<DriveCoordinator> coordinator = coordinator_;
    manager_->setDriveChannelHooks(
        [coordinator, retry = mainTask([](QuickShareController& self) { self.retryMountIfFailed(); })](
            const std::string& peer) {
            if (const auto live = coordinator.lock())
                live->peerDriveChannelReady(peer);
            retry();
        },
        [coordinator, retry = mainTask([](QuickShareController& self) {
                          self.retryMountIfFailed();
                          self.refreshViewModel();
                      })](const std::string& peer) {
            if (const auto live = coordinator.lock())
                live->peerDriveChannelLost(peer);
            retry();
        });
    manager_->refreshAdvertisedCapabilities();
    // Shares are configured before the announcement, so the drive client has them when it is told
    // of the open channels; the second call hands them over again once those peers are known to
    // it.
    applyServingShares();
    // Covers channels that came up before the hooks were set. A channel that opens between the two
    // steps can be reported twice, once by its hook and once here.
    announceReadyDriveChannels();
    applyServingShares();
    refreshViewModel();
    // Cleanup is requested before the first mount, as it deals with what earlier runs left
    // mounted.
    if (deps_.mountService)
        deps_.mountService->performLaunchCleanup({});
    installMountSupervision();
    mount(false);
}

// Lets go of everything that could call back into the controller, but does not unmount the drive;
// prepareForTermination() and releaseMountForTermination() are there for that. The flag is set
// first, so the destructor's call after an explicit stop() returns at once.
void QuickShareController::stop() {
    if (stopped_)
        return;
    stopped_ = true;
    settingsObservation_.cancel();
    if (manager_)
        manager_->setDriveChannelHooks({}, {});
    if (deps_.drops)
        deps_.drops->setOnMountlessFallback({});
    if (deps_.mountService)
        deps_.mountService->setOnSupervisionOutcome({});
    if (coordinator_) {
        // Detached before the client stops, so that peers dropping away during the stop do not set
        // off a mount retry or a view refresh.
        coordinator_->setPeersChangedHandler(std::nullopt);
        coordinator_->stop();
    }
}

// ---- serving and the view ----

void QuickShareController::applyServingShares() {
    // Nothing to do before start(), which hands the shares over itself, so the settings and share
    // operations may call this at any time.
    if (coordinator_)
        coordinator_->configureServing(registry_->servingShares());
}

void QuickShareController::announceReadyDriveChannels() {
    if (!manager_ || !coordinator_)
        return;
    for (const auto& peer : manager_->peersWithReadyDriveChannel())
        coordinator_->peerDriveChannelReady(peer);
}

std::vector<QuickShareRemoteDevice> QuickShareController::remoteDevices() const {
    std::vector<QuickShareRemoteDevice> devices;
    if (!coordinator_)
        return devices;
    for (const auto& summary : coordinator_->peerSummaries()) {
        // The application's own name for the peer wins; when the function is missing or answers
        // empty, the manifest's name stands in.
        std::string name = deps_.peerDisplayName ? deps_.peerDisplayName(summary.peerID) : std::string();
        if (name.empty())
            name = summary.deviceName;
        // Carries both names: the manifest's device name unchanged, and the display name chosen
        // above as the last field. The empty braces are the share list, filled by the loop below.
        QuickShareRemoteDevice device{summary.peerID, summary.deviceName,
                                      static_cast<int64_t>(summary.shares.size()), {}, std::move(name)};
        for (const auto& share : summary.shares)
            device.shares.push_back({share.id, share.name});
        devices.push_back(std::move(device));
    }
    return devices;
}

void QuickShareController::refreshViewModel() {
    // Rebuilds the whole view from its three sources, so callers change the registry, peers or
    // mount first and call this last.
    viewModel_->apply(*registry_, remoteDevices(), currentMountState());
}

// ---- settings ----

void QuickShareController::defaultsDidChange() {
    const QuickShareServingSettings settings = QuickShareServingSettings::read(*deps_.defaults);
    // Stops notifications for unrelated keys, and also those caused by the controller's own
    // setters, which record the settings they have just written.
    if (settings == lastAppliedSettings_)
        return;
    lastAppliedSettings_ = settings;
    // The registry must reload first, because applyServingShares() takes the shares from it.
    registry_->reloadSharingFromThisMac();
    applyServingShares();
    autoMountEnabled_ = settings.autoMount;
    if (!autoMountEnabled_)
        unmount();
    else
        mount(false);
    refreshViewModel();
}

// Unlike defaultsDidChange(), this goes through all the steps even when the three settings are the
// same, so it can also serve to try a failed mount again.
void QuickShareController::reapplySettings() {
    registry_->reloadSharingFromThisMac();
    if (manager_)
        manager_->refreshAdvertisedCapabilities();
    applyServingShares();
    const QuickShareServingSettings settings = QuickShareServingSettings::read(*deps_.defaults);
    // Compared before lastAppliedSettings_ is overwritten below. Equal settings only retry a
    // failed mount; a changed one, such as a new mount point, asks for a mount outright.
    const bool unchanged = lastAppliedSettings_ == settings;
    autoMountEnabled_ = settings.autoMount;
    if (!autoMountEnabled_)
        unmount();
    else if (unchanged)
        retryMountIfFailed();
    else
        mount(false);
    lastAppliedSettings_ = QuickShareServingSettings::read(*deps_.defaults);
    refreshViewModel();
}

void QuickShareController::setSharingFromThisMac(bool on) {
    registry_->setSharingFromThisMac(on);
    registry_->save();
    applyServingShares();
    // Recorded after the save, so the notification this change causes finds nothing new when its
    // task reaches the main queue. The mount is left alone, as sharing from this Mac does not
    // decide it.
    lastAppliedSettings_ = QuickShareServingSettings::read(*deps_.defaults);
    refreshViewModel();
}

void QuickShareController::setAutoMount(bool on) {
    // Set before mount(), which unmounts instead while auto-mount is off.
    autoMountEnabled_ = on;
    deps_.defaults->set(SettingsKey::quickShareAutoMount, on);
    if (on)
        mount(false);
    else
        unmount();
    // Takes in the value just written. The write's own notification is handled later on the main
    // queue, finds equal settings and does not mount or unmount a second time.
    lastAppliedSettings_ = QuickShareServingSettings::read(*deps_.defaults);
    refreshViewModel();
}

// ---- shares ----

void QuickShareController::addShare(const std::filesystem::path& folder,
                                    std::function<void(std::exception_ptr)> completion) {
    // The policy check needs no folder listing and runs at once. A refusal leaves the generation
    // alone, so it does not overtake an earlier add whose folder is still being checked.
    if (const auto denial = ShareRootPolicy::denial(folder, *deps_.defaults)) {
        DebugTrace::log("drive", [&] {
            return "add share refused \u2014 " + std::string(ShareRootPolicy::traceLabel(denial->reason));
        });
        const auto error = std::make_exception_ptr(QuickShareError::deniedRoot(denial->path, denial->reason));
        // Posted rather than called directly, so a refusal reaches the caller in the same way as a
        // result that had to wait for the probe.
        mainQueue_->async([completion, error] {
            if (completion)
                completion(error);
        });
        return;
    }
    // Numbers the attempts so that the latest wins. Adding A takes 1, then adding B takes 2; when
    // A's probe comes back, 1 no longer equals 2 and A is dropped, even if its folder was
    // readable.
    const uint64_t generation = ++addShareProbeGeneration_;
    // Listing a folder on a slow volume may block: the probe runs on its own queue.
    probeQueue_->async([weak = weak_from_this(), queue = mainQueue_, files = deps_.files, folder, generation,
                        completion = std::move(completion)] {
        const bool readable = ReceiveDestination::probeReadable(folder, *files);
        queue->async([weak, folder, generation, readable, completion] {
            if (const auto self = weak.lock())
                self->finishAddShare(folder, generation, readable, completion);
        });
    });
}

void QuickShareController::finishAddShare(const std::filesystem::path& folder, uint64_t generation,
                                          bool readable,
                                          const std::function<void(std::exception_ptr)>& completion) {
    // The counter is read and raised on the main thread only, so it needs no lock.
    if (generation != addShareProbeGeneration_) {
        DebugTrace::log("drive", "add share dropped \u2014 a newer add started while the folder was checked");
        return;
    }
    std::exception_ptr failure;
    if (!readable) {
        // The name comes from the normalized path, because filename() is empty for a path that
        // ends in a slash.
        failure = std::make_exception_ptr(QuickShareError::folderAccessDenied(
            std::filesystem::path(ShareRootPolicy::normalized(folder)).filename().string()));
    } else {
        try {
            registry_->addShare(folder, std::nullopt);
        } catch (...) {
            // Whatever the registry throws is kept and handed to the completion, so it does not
            // escape into the main queue.
            failure = std::current_exception();
        }
    }
    if (!failure) {
        // One of the two branches runs: setSharingFromThisMac() already applies the shares and
        // refreshes the view, so doing both would repeat that work. Either way serving and view
        // are up to date before the completion runs.
        if (registry_->sharingFromThisMac()) {
            applyServingShares();
            refreshViewModel();
        } else {
            setSharingFromThisMac(true);
        }
    }
    if (completion)
        completion(failure);
}

void QuickShareController::toggleShareActive(const UUID& id) {
    const auto& shares = registry_->shares();
    const auto found =
        std::find_if(shares.begin(), shares.end(), [&](const auto& share) { return share.id == id; });
    if (found == shares.end())
        return;
    // The new state is worked out from the found entry before the registry is called, and the
    // iterator is not used afterwards, as it points into the registry's own list.
    registry_->setActive(id, !found->active);
    applyServingShares();
    refreshViewModel();
}

void QuickShareController::openOriginal(const UUID& id) {
    const auto& shares = registry_->shares();
    const auto found =
        std::find_if(shares.begin(), shares.end(), [&](const auto& share) { return share.id == id; });
    // The workspace is optional; without one the request is dropped quietly, just as for an
    // unknown ID.
    if (found == shares.end() || !deps_.workspace)
        return;
    deps_.workspace->open(fileURLString(found->folderPath));
}

}  // namespace ferrovel

#pragma once
// The application's one owner of Quick Share: the folders this Mac shares with its paired Macs and
// the "Ferrovel Drive" volume that shows theirs. It owns the share registry, the view model, the
// drive mount service and, once started, the drive client; it hooks the drive client into the
// session manager's drive channels and turns the user's actions and the stored settings into
// serving and mounting decisions.
//
// Lives on the GUI thread (the main queue runs there). Hooks that arrive on other threads make their
// drive-client call where they arrive and post the rest to the main queue, holding the controller
// weakly. The folder check of a new share runs on a queue of its own.

#include <QObject>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/QuickShare/QuickShareMountService.h"
#include "FerrovelApp/QuickShare/QuickShareRegistry.h"
#include "FerrovelApp/QuickShare/QuickShareViewModel.h"
#include "FerrovelApp/QuickShare/ShareRootPolicy.h"
#include "FerrovelDrive/Client/DriveCoordinator.h"
#include "FerrovelDrive/Volume/IncomingDropMount.h"
#include "platform/AppKit/Workspace.h"
#include "platform/Dispatch/DispatchSource.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Foundation/FileCalls.h"
#include "platform/Foundation/FileViewer.h"
#include "platform/Foundation/ProcessRunner.h"
#include "platform/Foundation/Trash.h"

namespace ferrovel {

class PeerSessionManager;
class FerrovelMountSweepAuthorizing;

// The three settings serving and mounting follow, compared as a whole.
struct QuickShareServingSettings {
    bool sharingFromThisMac = true;  // a stored Boolean, else on
    bool autoMount = true;
    std::string mountPoint;  // home + "/Ferrovel Drive" when unset or empty

    bool operator==(const QuickShareServingSettings&) const = default;
    static QuickShareServingSettings read(const platform::DefaultsStore& defaults);
};

// Why a folder could not be added as a share.
class QuickShareError final : public std::exception {
public:
    enum class Kind : uint8_t { deniedRoot, folderAccessDenied };

    static QuickShareError deniedRoot(std::string path, ShareRootPolicy::Reason reason);
    static QuickShareError folderAccessDenied(std::string folderName);

    Kind kind() const { return kind_; }
    // deniedRoot: the refused path; folderAccessDenied: the folder's last path component.
    const std::string& path() const { return path_; }
    ShareRootPolicy::Reason reason() const { return reason_; }

    // The text for the user; the receive folder and mount point are read from the settings now.
    std::string description(const platform::DefaultsStore& defaults) const;
    // The text with the settings as they were when the error was made.
    const char* what() const noexcept override { return text_.c_str(); }

    // The path with the home folder shown as "~" (the home itself, or what lies below it).
    static std::string shortened(const std::string& path, const std::string& home);

private:
    QuickShareError(Kind kind, std::string path, ShareRootPolicy::Reason reason);

    Kind kind_;
    std::string path_;
    ShareRootPolicy::Reason reason_;
    std::string text_;
};

// What Quick Share reaches of the peer session manager: its drive channels, which peers hold one,
// the two drive-channel hooks and the capability announcement.
class QuickShareManagerLink {
public:
    using PeerHook = std::function<void(const std::string& peerID)>;
    virtual ~QuickShareManagerLink() = default;
    virtual std::shared_ptr<DriveChannelPort> drivePort() = 0;
    // Replaces the manager's drive-channel-ready and drive-channel-lost callbacks; none clears them.
    virtual void setDriveChannelHooks(PeerHook ready, PeerHook lost) = 0;
    virtual std::vector<std::string> peersWithReadyDriveChannel() = 0;
    virtual void refreshAdvertisedCapabilities() = 0;

    // The link over the session manager, held weakly: once it is gone every call does nothing.
    static std::shared_ptr<QuickShareManagerLink> over(const std::shared_ptr<PeerSessionManager>& manager);
};

class QuickShareController final : public QObject, public std::enable_shared_from_this<QuickShareController> {
    Q_OBJECT
    Q_PROPERTY(QObject* viewModel READ viewModelObject CONSTANT)
    Q_PROPERTY(QObject* registry READ registryObject CONSTANT)

public:
    // How long quitting waits for the drive to come off, and the limit on one drive client's
    // manifest answer before it asks again.
    static constexpr uint64_t terminationUnmountTimeoutNanos = 5'000'000'000ull;
    static constexpr uint64_t manifestRetryDelayNanos = 2'000'000'000ull;
    static constexpr const char* probeQueueLabel = "app.ferrovel.quickshare.folder-probe";

    struct Dependencies {
        std::shared_ptr<platform::DefaultsStore> defaults;
        // The main queue and the drive client's timers; the folder probe's queue.
        std::shared_ptr<platform::DispatchQueueFactory> queues;
        std::shared_ptr<platform::Clock> clock;
        // Mounts the drive; none: nothing is ever mounted and the drive reads unavailable.
        std::shared_ptr<QuickShareMountServicing> mountService;
        // The volume's "Incoming" area, whose mountless drops the controller hears of.
        std::shared_ptr<IncomingDropMount> drops;
        // The registry's folder stores and the folder probe; the Trash removed items go to.
        std::shared_ptr<platform::FileCalls> files;
        std::shared_ptr<const platform::Trash> trash;
        // Opens a folder or the drive in the file manager, and selects an item in it; none: nothing.
        std::shared_ptr<platform::Workspace> workspace;
        std::shared_ptr<platform::FileViewer> fileViewer;
        // This Mac's machine ID, and the computer's name (none: "Mac") for the drive's device name.
        std::string selfMachineID;
        std::function<std::optional<std::string>()> localizedHostName;
        // A paired Mac's name as the rest of the application shows it (its broadcast name); none, or a
        // blank answer: the name its drive manifest gives.
        std::function<std::string(const std::string& machineID)> peerDisplayName;
        // Serves the peers' drive requests from this Mac's folders; stopped with the drive client.
        std::function<std::shared_ptr<DriveServingExecutor>()> makeServingPool;
        // The open handles the peers may hold on this Mac's folders; none: each peer's own cap alone.
        std::shared_ptr<DriveHandleBudget> handleBudget = nullptr;
    };

    // The system's mount service: the mount driver over the process runner, the system mount table
    // and the sweep lock, logging to the drive trace; the bridge with a fresh secret, the
    // application's 120 s dispatch timeout and the drop area; the system mount probe.
    struct SystemMountEnvironment {
        std::shared_ptr<platform::ProcessRunner> processes;
        std::shared_ptr<platform::DispatchQueueFactory> queues;
        std::shared_ptr<platform::DispatchSourceFactory> sources;
        std::function<uint64_t()> nowMs;
        std::shared_ptr<FerrovelMountSweepAuthorizing> sweepLock;
        std::shared_ptr<IncomingDropMount> drops;
    };
    static std::shared_ptr<QuickShareMountServicing> makeSystemMountService(
        SystemMountEnvironment environment);

    // Loads the share list and observes the settings; no drive client until start.
    static std::shared_ptr<QuickShareController> make(Dependencies dependencies);
    ~QuickShareController() override;
    QuickShareController(const QuickShareController&) = delete;
    QuickShareController& operator=(const QuickShareController&) = delete;

    QuickShareViewModel& viewModel() const { return *viewModel_; }
    QuickShareRegistry& registry() const { return *registry_; }
    QObject* viewModelObject() const { return viewModel_.get(); }
    QObject* registryObject() const { return registry_.get(); }
    // The drive client; none before start.
    const std::shared_ptr<DriveCoordinator>& coordinator() const { return coordinator_; }

    // Makes the drive client over the manager's drive channels, serves the shares, cleans up what
    // earlier runs left mounted and mounts the drive. Once.
    void start(std::shared_ptr<QuickShareManagerLink> manager);
    // Lets go of the hooks and the settings observation and stops the drive client. Safe to repeat.
    void stop();

    // Hands the served shares to the drive client (nothing before start).
    void applyServingShares();
    // Tells the drive client of every drive channel already up.
    void announceReadyDriveChannels();
    // Rebuilds the view model from the registry, the drive client's peers and the mount state.
    void refreshViewModel();
    // A settings change: acts only when one of the three serving settings changed.
    void defaultsDidChange();
    // Acts on the settings as they are now (after the mount point was chosen, or a mesh settings sync).
    Q_INVOKABLE void reapplySettings();
    Q_INVOKABLE void setSharingFromThisMac(bool on);
    Q_INVOKABLE void setAutoMount(bool on);

    // Adds the folder as a share. The completion runs on the main queue: null on success, a
    // QuickShareError or the registry's DriveStoreError otherwise; it does not run for an attempt that
    // a newer one overtook. Sharing from this Mac goes on when it was off.
    void addShare(const std::filesystem::path& folder, std::function<void(std::exception_ptr)> completion);
    // Pauses or resumes a share; an unknown ID does nothing.
    void toggleShareActive(const UUID& id);
    // Opens the share's folder in the file manager; an unknown ID does nothing.
    void openOriginal(const UUID& id);

    // ---- the drive mount ----
    // Mounts the drive (after sweeping orphaned exports when `retryRecovery`), or unmounts it while
    // auto-mount is off or before start.
    Q_INVOKABLE void mount(bool retryRecovery);
    Q_INVOKABLE void unmount();
    // Mounts again after a failed attempt, unless auto-mount is off or supervision reported it.
    void retryMountIfFailed();
    QuickShareMountState currentMountState() const;
    // Opens the drive when it is mounted, else mounts it.
    Q_INVOKABLE void openDrive();
    // Selects a paired Mac's share in the mounted volume, else mounts it.
    void revealRemoteShare(const std::string& deviceName, const std::string& shareName);
    // Whether a mount or unmount request is in flight.
    bool hasMountTask() const { return mountTask_.has_value(); }
    // Quitting while mounted or mounting: the unmount, bounded to 5 s. `done` runs once, on the main
    // queue, when the unmount ended or the 5 s passed, whichever is first.
    void prepareForTermination(std::function<void()> done);
    // The application will terminate: the same bounded unmount, which nothing waits for; it overtakes
    // the request in flight, which the service then ends as cancelled.
    void releaseMountForTermination();

Q_SIGNALS:
    // The view model changed.
    void changed();

private:
    explicit QuickShareController(Dependencies dependencies);
    void construct();

    std::vector<QuickShareRemoteDevice> remoteDevices() const;
    std::string deviceDisplayName() const;
    // Runs the handler on the main queue if the controller still exists.
    void onMain(std::function<void(QuickShareController&)> handler);
    std::function<void()> mainTask(std::function<void(QuickShareController&)> handler);

    void applyMountOutcome(const QuickShareMountOutcome& outcome, uint64_t slot);
    void reconcileMountPoint();
    void installMountSupervision();
    void handleSupervisionOutcome(const QuickShareMountOutcome& outcome);
    void noteMountlessFallback();
    void finishAddShare(const std::filesystem::path& folder, uint64_t generation, bool readable,
                        const std::function<void(std::exception_ptr)>& completion);
    std::filesystem::path settingsMountPoint() const;

    const Dependencies deps_;
    const std::shared_ptr<platform::DispatchQueue> mainQueue_;
    const std::shared_ptr<platform::DispatchQueue> probeQueue_;
    std::unique_ptr<QuickShareViewModel> viewModel_;
    std::unique_ptr<QuickShareRegistry> registry_;
    std::shared_ptr<DriveCoordinator> coordinator_;
    std::shared_ptr<QuickShareManagerLink> manager_;
    std::optional<std::filesystem::path> mountPoint_;
    // The number of the mount or unmount request in flight.
    std::optional<uint64_t> mountTask_;
    bool autoMountEnabled_ = true;
    uint64_t addShareProbeGeneration_ = 0;
    QuickShareServingSettings lastAppliedSettings_;
    platform::DefaultsObservation settingsObservation_;
    std::optional<std::string> lastMountFailure_;
    std::string lastMountFailureReason_;  // with lastMountFailure_: why it cannot mount here at all
    bool failureCameFromSupervision_ = false;
    uint64_t mountSlot_ = 0;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace ferrovel

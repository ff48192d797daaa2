#pragma once
// The ghost drag: on the Mac a drag crossed to, it continues that drag as a real drag of this desktop,
// so that any program can take the drop. It turns every manifest item into a dragged item backed by
// value providers or file promises, puts an invisible panel on the seam point, presses into it, and
// begins the drag from the panel's view when the press arrives; the pointer the other Mac drives then
// moves the drag. When the drag ends it reports the operation and the drop point and retires. Every
// byte it offers is pulled through the request handler it was given; it never talks to the network.
#include <QImage>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "FerrovelApp/CrossedDrop/DragRepresentationCache.h"
#include "FerrovelApp/CrossedDrop/DragRepresentationProviderRegistry.h"
#include "FerrovelApp/CrossedDrop/DragSourceOriginLedger.h"
#include "FerrovelApp/CrossedDrop/DragStagedFileStore.h"
#include "FerrovelApp/CrossedDrop/DropMaterializationCoordinator.h"
#include "FerrovelApp/DragDetection/LocalGhostDragPasteboardStamp.h"
#include "FerrovelApp/RemoteDragProxy/AppKitRemoteDragProxyError.h"
#include "FerrovelApp/RemoteDragProxy/DeferredDragValueLoader.h"
#include "FerrovelApp/RemoteDragProxy/DragNativeItemProjection.h"
#include "FerrovelApp/RemoteDragProxy/DragProxyCollaborators.h"
#include "FerrovelApp/RemoteDragProxy/DragValueProviders.h"
#include "FerrovelApp/RemoteDragProxy/FilePromiseLifetimeStore.h"
#include "FerrovelApp/RemoteDragProxy/GhostDragPanel.h"
#include "FerrovelApp/RemoteDragProxy/RemoteDragProxying.h"
#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureInputPoster.h"
#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "platform/CoreGraphics/DragSelection.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Dispatch/OperationQueue.h"
#include "platform/Foundation/FileCalls.h"
#include "platform/Foundation/ProcessRunner.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

// Why a step of the ghost came in the wrong phase; only traced, never thrown.
enum class DragProxyRefusal : uint8_t {
    notActivated,
    alreadyActivated,
    alreadyLaunching,
    alreadyDragging,
    unsolicitedPress,
    stalePressDeadline,
    retired,
};
// The reason's word in the trace ("notActivated").
const char* dragProxyRefusalTraceWord(DragProxyRefusal refusal);
// Why a seam entry is refused in a phase other than armed.
DragProxyRefusal seamEntryRefusal(DragProxyLaunchPhase phase);

// One item the ghost drags: what answers for it, its image and its place in the panel's view.
struct PreparedDragItem {
    // A pasteboard item: every representation one value.
    struct PasteboardItem {
        std::vector<GhostDragOffer::Value> values;
    };
    // One promised file.
    struct PromisedFile {
        std::shared_ptr<FilePromiseProvider> provider;
        std::shared_ptr<FilePromiseDelegate> delegate;
        // The watermark of the staged copy when the advertised URL is that copy, else none.
        std::shared_ptr<DropWatermark> stagedWatermark;
        std::string filename;
        // The bytes of its copy arriving on this Mac, when it is staged here; else none.
        std::shared_ptr<DropWatermark> progress;
    };

    std::variant<PasteboardItem, PromisedFile> writer;
    QImage image;
    Rect frame;  // in the panel's view
    DragProxyItemPresentation presentation;
};

class GhostDragProxy final : public RemoteDragProxying,
                             public GhostDragViewOwning,
                             public std::enable_shared_from_this<GhostDragProxy> {
public:
    static constexpr const char* traceCategory = "drag-proxy";
    static constexpr const char* logSubsystem = "app.ferrovel";
    static constexpr const char* logCategory = "native-drag-proxy";
    // The name of a promised file without a usable one of its own.
    static constexpr const char* fallbackFilename = "Ferrovel Item";
    static constexpr int aimAttempts = 6;
    static constexpr uint64_t aimRetryNanos = 16'000'000;
    static constexpr uint64_t pressDeadlineNanos = 500'000'000;
    static constexpr double imageSide = 64;
    // Where the first image sits in the panel's view: centred in it.
    static constexpr double itemOrigin = 35;

    struct Parts {
        std::shared_ptr<DragRepresentationCache> cache;
        std::shared_ptr<DragRepresentationProviderRegistry> providerRegistry;
        std::shared_ptr<DragHostAccessProbe> hostAccess;
        DragRepresentationRequestHandler requestHandler;  // sends a request toward the source Mac
        std::shared_ptr<DragProxyIconRendering> iconRenderer;
        std::shared_ptr<SeamCaptureInputPosting> inputPoster;  // the stranded press's release, Escape
        std::shared_ptr<DragProxyPressPosting> pressPoster;
        std::shared_ptr<DragProxyHitTesting> hitTester;
        std::shared_ptr<DragProxyLandingDescribing> landingSite;
        std::shared_ptr<GhostDragPanelMaking> panels;
        std::shared_ptr<DragStagedFileStore> stagedFiles;                  // may be none
        std::shared_ptr<DropMaterializationCoordinator> materializations;  // may be none
        std::shared_ptr<DragSourceOriginLedger> sourceOrigins;             // may be none
        // The ghost claims the drag pasteboard's state it wrote, so that no reader here takes it for a
        // local drag.
        std::shared_ptr<LocalGhostDragPasteboardStamp> stamp;
        std::shared_ptr<platform::DragSelection> dragPasteboard;
        std::shared_ptr<platform::DispatchQueueFactory> queues;  // the main queue and its clock
        std::function<double()> mainDisplayHeight;
        std::shared_ptr<DragDeferredValueWaiting> waiter;
        std::shared_ptr<platform::FileCalls> files;
        std::shared_ptr<platform::ProcessRunner> processRunner;       // unpacks dropped folders
        std::shared_ptr<platform::OperationQueue> valuePromiseQueue;  // shared by the value promises
        // Where a file promise without a URL is written when a drop target asks for its path.
        std::filesystem::path receiveFolder;
        // Whether a ghost drag is live; may be called with false more than once.
        std::function<void(bool active)> onProxyDragActiveChanged;
        // A file the drop target asked for that did not reach it, and the folder its copy was kept in.
        std::function<void(const std::string& filename, const std::optional<std::filesystem::path>& copyFolder)>
            onFileNotDelivered;
        // The drag window's Direct Save exchange, offered for a drag of one file; may be none.
        std::shared_ptr<platform::DirectSaveSource> directSave;
        // This computer's host name, as a Direct Save target may name it.
        std::string hostName;
        // A file the drop target asked for whose answer came later than the target may have waited, and
        // the folder of the copy the answer named.
        std::function<void(const std::string& filename, const std::filesystem::path& copyFolder)> onFileAnsweredLate;
    };

    // Throws std::invalid_argument when a collaborator is missing (the three "may be none" aside).
    static std::shared_ptr<GhostDragProxy> make(Parts parts);
    ~GhostDragProxy() override;
    GhostDragProxy(const GhostDragProxy&) = delete;
    GhostDragProxy& operator=(const GhostDragProxy&) = delete;

    // RemoteDragProxying
    const DragNativeLaunchAcknowledgement& launchAcknowledgement() const override { return acknowledgement_; }
    void setLaunchAcknowledgement(DragNativeLaunchAcknowledgement acknowledgement) override {
        acknowledgement_ = acknowledgement;
    }
    const SessionBegan& onSessionBegan() const override { return onSessionBegan_; }
    void setOnSessionBegan(SessionBegan callback) override { onSessionBegan_ = std::move(callback); }
    const SessionEnded& onSessionEnded() const override { return onSessionEnded_; }
    void setOnSessionEnded(SessionEnded callback) override { onSessionEnded_ = std::move(callback); }
    void prepare(const DragManifest& manifest) override;
    void activate(const DragManifest& manifest) override;
    void launch(Point at) override;
    void end(const DragSessionID& sessionID, uint64_t generation, bool animatesToStart) override;

    // GhostDragViewOwning
    void viewPressed(Point location) override;
    void draggingSessionBegan(uint64_t session) override;
    void draggingSessionMoved(uint64_t session) override;
    void draggingSessionEnded(uint64_t session, Point appKitPoint, bool accepted) override;

    // The dragged items of the manifest's projections, in order: value providers (cached ones for the
    // keys given) or file promises, each with its image and frame. Resets the providers kept, the
    // promises that have not begun writing and the loaders first.
    std::vector<PreparedDragItem> buildDraggingItems(
        const DragManifest& manifest, const std::vector<DragNativeItemProjection>& projections,
        const std::unordered_set<DragRepresentationKey>& cachedKeys);

    // What it holds now.
    DragProxyLaunchPhase launchPhase() const { return phase_; }
    const std::optional<DragManifest>& preparedManifest() const { return preparedManifest_; }
    const std::optional<std::vector<DragNativeItemProjection>>& preparedProjections() const {
        return preparedProjections_;
    }
    const std::vector<PreparedDragItem>& preparedItems() const { return preparedItems_; }
    const std::vector<std::shared_ptr<DeferredDragValueLoader>>& deferredValueLoaders() const {
        return loaders_;
    }
    const std::shared_ptr<DragValueProviderRetention>& valueProviderRetention() const { return retention_; }
    const std::shared_ptr<FilePromiseLifetimeStore>& promiseLifetimes() const { return lifetimes_; }
    const std::shared_ptr<GhostDragPanel>& panel() const { return panel_; }
    std::optional<uint64_t> activeSession() const { return activeSession_; }
    std::optional<Point> postedPressPoint() const { return postedPressPoint_; }
    bool didReleaseStuckPress() const { return didReleaseStuckPress_; }
    bool didRequestTermination() const { return didRequestTermination_; }
    int64_t trackedMotionSamples() const { return trackedMotionSamples_; }
    bool advertisesAFileURL() const { return advertisesAFileURL_; }
    bool stagedWithNothingToAdvertise() const { return stagedWithNothingToAdvertise_; }
    // Whether the last ended drag asked for its images to slide back (no such animation on X11).
    bool animatesToStart() const { return animatesToStart_; }

private:
    explicit GhostDragProxy(Parts parts);

    std::vector<DragNativeItemProjection> project(const DragManifest& manifest) const;
    double mainHeight() const;
    void refuse(const char* step, DragProxyRefusal refusal) const;
    void launchFailed();
    void aim(int attempt);
    void postPress(int attempt);
    void armPressDeadline();
    void pressDeadlinePassed();
    void releaseStrandedPress();
    void retire(bool notify);
    void finish(bool notify);
    void hidePanel();
    void activeChanged(bool active) const;
    void removeSessionLifetimes();
    std::shared_ptr<GhostDragOffer> makeOffer() const;
    std::string boardDescription(const GhostDragOffer& offer) const;

    const Parts parts_;
    const platform::Logger log_{logSubsystem, logCategory};

    DragNativeLaunchAcknowledgement acknowledgement_;
    SessionBegan onSessionBegan_;
    SessionEnded onSessionEnded_;
    std::optional<DragManifest> preparedManifest_;
    std::shared_ptr<GhostDragPanel> panel_;
    std::optional<uint64_t> activeSession_;
    uint64_t lastSession_ = 0;
    bool sessionBegun_ = false;
    std::optional<std::vector<DragNativeItemProjection>> preparedProjections_;
    std::vector<PreparedDragItem> preparedItems_;
    const std::shared_ptr<DragValueProviderRetention> retention_ = DragValueProviderRetention::make();
    std::vector<std::shared_ptr<DeferredDragValueLoader>> loaders_;
    bool didRequestTermination_ = false;
    const std::shared_ptr<FilePromiseLifetimeStore> lifetimes_ = FilePromiseLifetimeStore::make();
    DragProxyLaunchPhase phase_ = DragProxyLaunchPhase::inert;
    std::optional<Point> postedPressPoint_;
    Point launchPoint_;
    Point appKitLaunchPoint_;
    bool didReleaseStuckPress_ = false;
    std::shared_ptr<platform::DispatchTimer> pressDeadline_;
    std::shared_ptr<platform::DispatchTimer> aimTask_;
    int64_t trackedMotionSamples_ = 0;
    bool advertisesAFileURL_ = false;
    bool stagedWithNothingToAdvertise_ = false;
    bool animatesToStart_ = false;
};

}  // namespace ferrovel

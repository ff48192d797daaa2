#pragma once
// The seam capture: when a local drag crosses to another Mac it is probed (what it carries, as the
// manifest sent ahead), then captured: an invisible panel is put under the cursor, the seam-entry run
// brings the drag into it and ends it, the drop's content is rebuilt against the probe and handed to
// the payload vault, and the vault's manifest, with its digests, is the capture's answer.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/DragPayloadVault/DragPayloadVault.h"
#include "FerrovelApp/DropRouter/FilePromiseGuards.h"
#include "FerrovelApp/DropRouter/FilePromiseReceiver.h"
#include "FerrovelApp/SeamCaptureAdapter/AppKitSeamCaptureError.h"
#include "FerrovelApp/SeamCaptureRuntime/DirectFileProbe.h"
#include "FerrovelApp/SeamCaptureRuntime/DragInventory.h"
#include "FerrovelApp/SeamCaptureRuntime/DragInventoryCaptureBinder.h"
#include "FerrovelApp/SeamCaptureRuntime/NativeDragGate.h"
#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureView.h"
#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "FerrovelCore/Drag/DragManifest.h"
#include "FerrovelCore/Drag/DragSessionID.h"
#include "FerrovelCore/Geometry/MachineID.h"
#include "FerrovelCore/Support/OperationCancelled.h"
#include "platform/CoreGraphics/DragSelection.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// The answer of a capture: the manifest the vault stored, or the error (then the manifest is empty).
using SeamCaptureCompletion = std::function<void(DragManifest manifest, std::exception_ptr error)>;

// What the payload host asks of the seam capture. Main queue.
class SeamCaptureAdapting {
public:
    virtual ~SeamCaptureAdapting() = default;
    // Reads the drag pasteboard and answers the manifest that crosses; throws, keeping the previous
    // probe, when it cannot.
    virtual DragManifest probe(const DragSessionID& sessionID, uint64_t generation,
                               const MachineID& sourceMachineID) = 0;
    // Captures the probed drag. The completion runs once, on the main queue, after the drop was taken
    // and stored, or at the first failure; cancelling the token ends the capture with cancelled.
    virtual void capture(const DragSessionID& sessionID, uint64_t generation,
                         std::shared_ptr<CancellationToken> cancel, SeamCaptureCompletion completion) = 0;
    // Ends whatever stage a capture of the session (or any capture whose panel is up) has reached.
    // Throws only when the host access is refused.
    virtual void cancel(const DragSessionID& sessionID) = 0;
    // The entry wait of the next capture that needs no promised files; cleared by that capture.
    virtual void setEntryWaitOverride(std::optional<uint64_t> nanos) = 0;
};

// One promise of the drop, as the vault receives it: the promise's own receiver with a 60 s time-out.
class NativeDragFilePromiseReceiver final : public FilePromiseReceiving {
public:
    static constexpr uint64_t timeoutNanos = 60'000'000'000;
    static constexpr const char* logSubsystem = "app.ferrovel";
    static constexpr const char* logCategory = "native-drag-promise";

    NativeDragFilePromiseReceiver(std::shared_ptr<platform::PlatformFilePromise> promise,
                                  std::shared_ptr<DragHostAccessProbe> hostAccess,
                                  std::shared_ptr<platform::DispatchQueueFactory> queues,
                                  std::shared_ptr<platform::Clock> clock);
    void receive(const std::string& destination, const std::shared_ptr<CancellationToken>& cancel,
                 FilePromiseReceiveContinuation completion) override;
    const std::shared_ptr<platform::PlatformFilePromise>& promise() const { return promise_; }

private:
    const std::shared_ptr<platform::PlatformFilePromise> promise_;
    AppKitFilePromiseReceiver receiver_;
};

// What one probe of the drag pasteboard found and decided.
struct SeamCaptureProbe {
    DragSessionID sessionID;
    uint64_t generation = 0;
    MachineID sourceMachineID;
    DragInventorySnapshot snapshot;
    std::vector<ProbeItemBinding> bindings;
    std::vector<std::filesystem::path> fileURLs;
    std::vector<DragProbedDirectFile> directFiles;
    int64_t pasteboardItemCount = 0;
    std::vector<std::vector<int64_t>> retainedSourceIndices;
    DragManifest manifest;
    std::vector<std::string> advertisedTypes;
    // Some item can cross only through its promised files.
    bool requiresPromiseReadiness = false;
};

// The drop as the intake reads it: the board's items and promises, and the dragged files' URLs.
struct SeamCaptureDrop {
    FilePromiseBoard board;
    std::vector<std::filesystem::path> fileURLs;
};

// The drag pasteboard as the probe reads it. Main thread.
class SeamCaptureDragPasteboardReading {
public:
    virtual ~SeamCaptureDragPasteboardReading() = default;
    virtual int64_t changeCount() = 0;
    // What the drag carries now: its items and promises, and the dragged files.
    virtual SeamCaptureDrop read() = 0;
};

// The live drag pasteboard: the drag selection, all its forms read within 250 ms, so a source that
// does not answer holds the main thread no longer. A read that got nothing at all while the same source
// still holds the same drag is made again, up to readAttempts in all: a source busy with its own drag
// on a loaded machine can miss one read's time, and a drag read as carrying nothing is held at the
// seam until the hand backs away. A drag between programs here carries no file promises.
class SystemSeamCaptureDragPasteboard final : public SeamCaptureDragPasteboardReading {
public:
    static constexpr uint64_t readTimeoutNanos = 250'000'000;
    static constexpr int readAttempts = 3;
    explicit SystemSeamCaptureDragPasteboard(std::shared_ptr<platform::DragSelection> selection)
        : selection_(std::move(selection)) {}
    int64_t changeCount() override { return selection_->changeCount(); }
    SeamCaptureDrop read() override;

private:
    const std::shared_ptr<platform::DragSelection> selection_;
};

// Makes the wrapper of one of the drop's promises.
using SeamCapturePromiseWrapping =
    std::function<std::shared_ptr<FilePromiseReceiving>(std::shared_ptr<platform::PlatformFilePromise>)>;

// The types whose text stands in for a missing plain-text value, in the order they are asked.
const std::vector<std::string>& plainTextFallbackTypes(const std::string& uti);

// Rebuilds every probed representation from the drop: the bytes, the dragged file or the promise of
// each, one wrapper per promise shared by every item naming it. Throws AppKitSeamCaptureError
// capturedItemMismatch or missingCapturedRepresentation, or the binder's error.
DragInventorySnapshot takeSeamDrop(const SeamCaptureDrop& drop, const SeamCaptureProbe& probe,
                                   const SeamCapturePromiseWrapping& wrap);

// The seam capture of this Mac. Everything runs on the main queue; the tasks it starts hold it weakly.
class AppKitSeamCaptureAdapter final : public SeamCaptureAdapting,
                                       public SeamCaptureEntryRouting,
                                       public SeamCapturePanelPositioning,
                                       public std::enable_shared_from_this<AppKitSeamCaptureAdapter> {
public:
    // The panel's side where the pointer moves freely: twice the way of 66 ms at 6000 points a second.
    static constexpr double squarePanelSide = 792;
    static constexpr uint64_t defaultEntryWaitNanos = 750'000'000;
    static constexpr uint64_t promiseEntryWaitNanos = 1'500'000'000;
    static constexpr uint64_t dropDeadlineNanos = 1'500'000'000;
    static constexpr uint64_t inlineCaptureTimeoutNanos = 10'000'000'000;

    struct Parts {
        std::shared_ptr<DragHostAccessProbe> hostAccess;
        std::shared_ptr<SeamCaptureCursorLocating> cursorLocator;
        std::shared_ptr<SeamCaptureInputPosting> inputPoster;
        // The probe the routability check asks (the ghost drag's hit tester's).
        std::shared_ptr<DragHostAccessProbe> hitTestHostAccess;
        std::shared_ptr<DragPayloadCapturing> vault;
        std::shared_ptr<NativeDragGateDiagnosticReporting> diagnostics;
        std::shared_ptr<SeamCaptureDragPasteboardReading> dragPasteboard;
        std::shared_ptr<FilePromiseDump> promiseDump;
        std::shared_ptr<const GhostPasteboardStampReading> ghostStamp;
        // The file calls, the drive's mount and the main-thread wait (its queues and clock too).
        DirectFileProbeContext directFiles;
        std::shared_ptr<SeamCapturePanelMaking> panels;
        std::shared_ptr<NativeDragCaptureInterlock> interlock;
        std::shared_ptr<NativeDragWindowServer> windowServer;
        // The panel's width and height; 0 for the square of squarePanelSide.
        double panelWidth = 0;
        double panelHeight = 0;
    };

    static std::shared_ptr<AppKitSeamCaptureAdapter> make(Parts parts);
    ~AppKitSeamCaptureAdapter() override;
    AppKitSeamCaptureAdapter(const AppKitSeamCaptureAdapter&) = delete;
    AppKitSeamCaptureAdapter& operator=(const AppKitSeamCaptureAdapter&) = delete;

    // SeamCaptureAdapting
    DragManifest probe(const DragSessionID& sessionID, uint64_t generation,
                       const MachineID& sourceMachineID) override;
    void capture(const DragSessionID& sessionID, uint64_t generation, std::shared_ptr<CancellationToken> cancel,
                 SeamCaptureCompletion completion) override;
    void cancel(const DragSessionID& sessionID) override;
    void setEntryWaitOverride(std::optional<uint64_t> nanos) override { entryWaitOverride_ = nanos; }
    std::optional<uint64_t> entryWaitOverride() const { return entryWaitOverride_; }

    // SeamCaptureEntryRouting
    void dragDidEnter() override;
    // Before any entry the drop is rejected; after the release a drag that leaves (ended by Escape)
    // is dropped with the content held for it.
    void dragDidExit() override;
    bool acceptDrop(const DragPasteboardContent& content) override;
    // The drop as the intake reads it (acceptDrop reads the content this way).
    bool acceptDrop(const SeamCaptureDrop& drop);

    // SeamCapturePanelPositioning
    SeamCapturePanel* capturePanel() override { return panel_.get(); }
    SeamCapturePlacement seamPlacement() override;
    std::shared_ptr<SeamCaptureInputPosting> inputPoster() override { return parts_.inputPoster; }
    std::shared_ptr<DragHostAccessProbe> hitTestHostAccess() override { return parts_.hitTestHostAccess; }
    void checkSourceUnchanged() override;
    void holdDragContent() override;

    // Ends the capture: no drop came, or the drag left before it entered.
    void rejectDrop();

    // What the adapter holds now.
    const std::optional<SeamCaptureProbe>& probeState() const { return probe_; }
    const std::shared_ptr<SystemSeamCaptureEntrySignal>& entrySignal() const { return entrySignal_; }
    bool isCapturePending() const { return static_cast<bool>(continuation_); }
    bool isStoring() const { return postDropSessionID_.has_value(); }

private:
    explicit AppKitSeamCaptureAdapter(Parts parts) : parts_(std::move(parts)) {}

    void emit(NativeDragGateDiagnosticStage stage, NativeDragGateDiagnosticOutcome outcome,
              NativeDragGateDiagnosticCategory category = NativeDragGateDiagnosticCategory::none);
    SeamCaptureDrop dropOf(const DragPasteboardContent& content) const;
    void seamEntryEnded(std::exception_ptr error);
    // Cancel without the host-access check.
    void cancelNow(const DragSessionID& sessionID);
    void tearDown();
    // Takes the continuation, leaving none.
    SeamCaptureCompletion takeContinuation();
    void resume(SeamCaptureCompletion continuation, DragManifest manifest, std::exception_ptr error);
    void finishDeferredCapture(DragManifest manifest, std::exception_ptr error);
    void storeInline(const DragInventorySnapshot& captured);

    const Parts parts_;
    std::optional<SeamCaptureProbe> probe_;
    std::shared_ptr<SeamCaptureOwnedPanel> panel_;
    SeamCaptureCompletion continuation_;
    // The calling task's token and its handler, removed when the call is answered.
    std::shared_ptr<CancellationToken> callToken_;
    uint64_t callTokenHandler_ = 0;
    std::shared_ptr<CancellationToken> postDropCapture_;
    std::optional<DragSessionID> postDropSessionID_;
    std::shared_ptr<SystemSeamCaptureEntrySignal> entrySignal_;
    std::shared_ptr<SeamEntryRun> deliveryRun_;
    std::shared_ptr<platform::DispatchTimer> dropDeadline_;
    std::optional<DragPasteboardContent> heldContent_;
    std::optional<uint64_t> entryWaitOverride_;
};

}  // namespace ferrovel

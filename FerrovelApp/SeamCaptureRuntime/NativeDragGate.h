#pragma once
// The native drag gate: a local drag that reaches the seam toward another Mac is ended here by
// dropping it into an invisible capture panel. This file holds the gate's diagnostic vocabulary and
// reporter, the two geometry rules of the panel's placement, and the seam-entry run, which puts the
// panel under the cursor, makes sure it is the window under the pointer, keeps the drag moving with
// tagged synthetic drag events until it has entered, and ends it with the tagged release.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FerrovelApp/SeamCaptureRuntime/NativeDragCaptureInterlock.h"
#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureCursorLocator.h"
#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureEntrySignal.h"
#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureInputPoster.h"
#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureView.h"
#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "FerrovelCore/Geometry/Point.h"
#include "FerrovelCore/Geometry/Rect.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// ---- diagnostics ----

enum class NativeDragGateDiagnosticStage : uint8_t {
    arm = 0,
    probe = 1,
    seam = 2,
    enter = 3,
    syntheticUp = 4,
    drop = 5,
    vault = 6,
    cleanup = 7,
};

enum class NativeDragGateDiagnosticOutcome : uint8_t {
    started = 0,
    succeeded = 1,
    failed = 2,
};

enum class NativeDragGateDiagnosticCategory : uint8_t {
    none = 0,
    armRejected = 1,
    probeRejected = 2,
    seamNotCreated = 3,
    seamNotEntered = 4,
    seamNotRoutable = 5,
    promiseNotReady = 6,
    sourceChangedBeforeCapture = 7,
    syntheticUpNotPosted = 8,
    sourceDropNotAccepted = 9,
    vaultCaptureFailed = 10,
    cleanupFailed = 11,
    cancelled = 12,
};

// The text forms ("synthetic-up", "seam-not-routable") and their exact reverse; none for any other.
std::string_view rawValue(NativeDragGateDiagnosticStage stage);
std::string_view rawValue(NativeDragGateDiagnosticOutcome outcome);
std::string_view rawValue(NativeDragGateDiagnosticCategory category);
std::optional<NativeDragGateDiagnosticStage> NativeDragGateDiagnosticStageFromRaw(std::string_view raw);
std::optional<NativeDragGateDiagnosticOutcome> NativeDragGateDiagnosticOutcomeFromRaw(std::string_view raw);
std::optional<NativeDragGateDiagnosticCategory> NativeDragGateDiagnosticCategoryFromRaw(std::string_view raw);

// One step of the gate: which stage, how it went and, when it failed, why.
struct NativeDragGateDiagnosticEvent {
    NativeDragGateDiagnosticStage stage = NativeDragGateDiagnosticStage::arm;
    NativeDragGateDiagnosticOutcome outcome = NativeDragGateDiagnosticOutcome::started;
    NativeDragGateDiagnosticCategory category = NativeDragGateDiagnosticCategory::none;
    bool operator==(const NativeDragGateDiagnosticEvent&) const = default;
};

// "stage=enter outcome=failed category=seam-not-routable".
std::string gateDiagnosticLine(const NativeDragGateDiagnosticEvent& event);
// The event a line of gateDiagnosticLine's form names; none for anything else.
std::optional<NativeDragGateDiagnosticEvent> parseGateDiagnosticLine(std::string_view line);

// Where the gate's events go. Main thread.
class NativeDragGateDiagnosticReporting {
public:
    virtual ~NativeDragGateDiagnosticReporting() = default;
    virtual void report(const NativeDragGateDiagnosticEvent& event) = 0;
};

// Hands each event to its closure (none: the event goes nowhere).
class SystemNativeDragGateDiagnosticReporter final : public NativeDragGateDiagnosticReporting {
public:
    explicit SystemNativeDragGateDiagnosticReporter(
        std::function<void(const NativeDragGateDiagnosticEvent&)> onEvent)
        : onEvent_(std::move(onEvent)) {}
    void report(const NativeDragGateDiagnosticEvent& event) override {
        if (onEvent_)
            onEvent_(event);
    }

private:
    const std::function<void(const NativeDragGateDiagnosticEvent&)> onEvent_;
};

// The trace category of the gate.
inline constexpr const char* nativeDragGateTraceCategory = "native-drag-gate";
// Writes the event's line to the trace, then reports it.
void emitNativeDragGateEvent(NativeDragGateDiagnosticReporting& diagnostics,
                             const NativeDragGateDiagnosticEvent& event);

// ---- placement geometry ----

// The first frame that contains the point; else the first that contains it once grown by the margin
// on every side (the frame as given is returned); else none.
std::optional<Rect> frameContaining(Point point, const std::vector<Rect>& frames, double margin);
// A point one point away from `near` inside the display frame `in`: one to the right, or to the left
// at the right edge, else down, else up. A point in the 1-point ring just outside the frame is
// clamped into it instead; a point farther out comes back unchanged.
Point nudgePoint(Point near, const Rect& in);

// ---- the seam-entry run ----

// The window server's view of the stack: the number of the frontmost shown window at a point given
// in bottom-left screen coordinates, 0 for none. Main thread.
class NativeDragWindowServer {
public:
    virtual ~NativeDragWindowServer() = default;
    virtual uint64_t windowNumberAtPoint(Point appKitPoint) = 0;
};

// The live window server: the desktop's topmost mapped window there.
class SystemNativeDragWindowServer final : public NativeDragWindowServer {
public:
    uint64_t windowNumberAtPoint(Point appKitPoint) override;
};

// What the seam-entry run needs of the capture adapter. Main thread.
class SeamCapturePanelPositioning {
public:
    virtual ~SeamCapturePanelPositioning() = default;
    // The capture panel, null when there is none (no capture, or it was torn down).
    virtual SeamCapturePanel* capturePanel() = 0;
    // Where the cursor is (SeamCaptureCursorLocating); throws as it does.
    virtual SeamCapturePlacement seamPlacement() = 0;
    virtual std::shared_ptr<SeamCaptureInputPosting> inputPoster() = 0;
    // The host-access probe the routability check asks first (the hit tester's).
    virtual std::shared_ptr<DragHostAccessProbe> hitTestHostAccess() = 0;
    // Checks the dragged files once more before the release; throws when they changed.
    virtual void checkSourceUnchanged() = 0;
    // Called just before the release: keeps a copy of what the drag carries, for a drag that the
    // release (or Escape) ends without a drop. Never fails.
    virtual void holdDragContent() = 0;
};

// One seam-entry run. Everything it does happens on the main queue; its timers hold it weakly.
class SeamEntryRun : public std::enable_shared_from_this<SeamEntryRun> {
public:
    static constexpr int routabilityChecks = 6;
    static constexpr uint64_t stepNanos = 16'000'000;
    // Whole 16 ms steps in 1.5 s.
    static constexpr int nudgeTicks = 93;

    struct Inputs {
        std::weak_ptr<SeamCapturePanelPositioning> adapter;
        std::shared_ptr<SeamCaptureEntryAwaiting> entrySignal;
        std::shared_ptr<NativeDragGateDiagnosticReporting> diagnostics;
        std::shared_ptr<NativeDragCaptureInterlock> interlock;
        std::shared_ptr<NativeDragWindowServer> windowServer;
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        double panelWidth = 0;
        double panelHeight = 0;
    };
    // Null on success (the release was posted), else the error the step threw.
    using Completion = std::function<void(std::exception_ptr error)>;

    // Starts a run on the main queue; `done` is called once, on the main queue, after the run has
    // let go of its interlock token and stopped its nudging.
    static std::shared_ptr<SeamEntryRun> start(Inputs inputs, Completion done);
    ~SeamEntryRun();
    SeamEntryRun(const SeamEntryRun&) = delete;
    SeamEntryRun& operator=(const SeamEntryRun&) = delete;

    // Ends the run where it stands, quietly: nothing more is posted or reported, the token goes
    // and `done` is not called. Safe to call at any time, more than once. A run whose adapter has
    // gone ends the same way at its next step, and so does a run that is destroyed.
    void cancel();
    bool isFinished() const { return finished_; }

private:
    SeamEntryRun(Inputs inputs, Completion done) : inputs_(std::move(inputs)), done_(std::move(done)) {}
    void begin();
    void checkRoutable();
    void postFirstDrag();
    void nudgeTick();
    void entryAnswered(bool entered);
    void emit(NativeDragGateDiagnosticStage stage, NativeDragGateDiagnosticOutcome outcome,
              NativeDragGateDiagnosticCategory category = NativeDragGateDiagnosticCategory::none);
    // Stops the nudging and the timers and lets go of the token.
    void stop();
    void finish(std::exception_ptr error);

    const Inputs inputs_;
    Completion done_;
    bool finished_ = false;
    std::unique_ptr<NativeDragCaptureInterlock::Token> token_;
    SeamCapturePlacement placement_;
    std::shared_ptr<SeamCaptureInputPosting> poster_;
    int routabilityAttempts_ = 0;
    std::shared_ptr<platform::DispatchTimer> stepTimer_;
    std::shared_ptr<platform::DispatchTimer> nudgeTimer_;
    int nudgeTicksDone_ = 0;
};

// The seam-entry run as the capture adapter starts it.
inline std::shared_ptr<SeamEntryRun> runSeamEntry(SeamEntryRun::Inputs inputs,
                                                  SeamEntryRun::Completion done) {
    return SeamEntryRun::start(std::move(inputs), std::move(done));
}

}  // namespace ferrovel

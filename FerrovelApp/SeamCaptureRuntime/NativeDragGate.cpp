#include "FerrovelApp/SeamCaptureRuntime/NativeDragGate.h"

#include <algorithm>
#include <array>

#include "FerrovelApp/SeamCaptureAdapter/AppKitSeamCaptureError.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "platform/AppKit/WindowServer.h"

namespace ferrovel {

using Stage = NativeDragGateDiagnosticStage;
using Outcome = NativeDragGateDiagnosticOutcome;
using Category = NativeDragGateDiagnosticCategory;

namespace {

constexpr std::array<std::string_view, 8> stageNames{"arm",          "probe", "seam",  "enter",
                                                     "synthetic-up", "drop",  "vault", "cleanup"};
constexpr std::array<std::string_view, 3> outcomeNames{"started", "succeeded", "failed"};
constexpr std::array<std::string_view, 13> categoryNames{"none",
                                                         "arm-rejected",
                                                         "probe-rejected",
                                                         "seam-not-created",
                                                         "seam-not-entered",
                                                         "seam-not-routable",
                                                         "promise-not-ready",
                                                         "source-changed-before-capture",
                                                         "synthetic-up-not-posted",
                                                         "source-drop-not-accepted",
                                                         "vault-capture-failed",
                                                         "cleanup-failed",
                                                         "cancelled"};

template <typename T, size_t N>
std::optional<T> fromRaw(const std::array<std::string_view, N>& names, std::string_view raw) {
    for (size_t i = 0; i < N; ++i)
        if (names[i] == raw)
            return static_cast<T>(i);
    return std::nullopt;
}

// The value of "key=value" at the front of `line`, moving past it and one blank.
std::optional<std::string_view> takeField(std::string_view& line, std::string_view key, bool last) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=')
        return std::nullopt;
    line.remove_prefix(key.size() + 1);
    const size_t blank = line.find(' ');
    if (last) {
        if (blank != std::string_view::npos)
            return std::nullopt;
        const auto value = line;
        line = {};
        return value;
    }
    if (blank == std::string_view::npos)
        return std::nullopt;
    const auto value = line.substr(0, blank);
    line.remove_prefix(blank + 1);
    return value;
}

}  // namespace

std::string_view rawValue(Stage stage) {
    return stageNames.at(static_cast<size_t>(stage));
}
std::string_view rawValue(Outcome outcome) {
    return outcomeNames.at(static_cast<size_t>(outcome));
}
std::string_view rawValue(Category category) {
    return categoryNames.at(static_cast<size_t>(category));
}

std::optional<Stage> NativeDragGateDiagnosticStageFromRaw(std::string_view raw) {
    return fromRaw<Stage>(stageNames, raw);
}
std::optional<Outcome> NativeDragGateDiagnosticOutcomeFromRaw(std::string_view raw) {
    return fromRaw<Outcome>(outcomeNames, raw);
}
std::optional<Category> NativeDragGateDiagnosticCategoryFromRaw(std::string_view raw) {
    return fromRaw<Category>(categoryNames, raw);
}

std::string gateDiagnosticLine(const NativeDragGateDiagnosticEvent& event) {
    std::string line = "stage=";
    line += rawValue(event.stage);
    line += " outcome=";
    line += rawValue(event.outcome);
    line += " category=";
    line += rawValue(event.category);
    return line;
}

std::optional<NativeDragGateDiagnosticEvent> parseGateDiagnosticLine(std::string_view line) {
    const auto stage = takeField(line, "stage", false);
    const auto outcome = stage ? takeField(line, "outcome", false) : std::nullopt;
    const auto category = outcome ? takeField(line, "category", true) : std::nullopt;
    if (!category)
        return std::nullopt;
    const auto s = NativeDragGateDiagnosticStageFromRaw(*stage);
    const auto o = NativeDragGateDiagnosticOutcomeFromRaw(*outcome);
    const auto c = NativeDragGateDiagnosticCategoryFromRaw(*category);
    if (!s || !o || !c)
        return std::nullopt;
    return NativeDragGateDiagnosticEvent{*s, *o, *c};
}

void emitNativeDragGateEvent(NativeDragGateDiagnosticReporting& diagnostics,
                             const NativeDragGateDiagnosticEvent& event) {
    DebugTrace::log(nativeDragGateTraceCategory, [&] { return gateDiagnosticLine(event); });
    diagnostics.report(event);
}

// ---- geometry ----

std::optional<Rect> frameContaining(Point point, const std::vector<Rect>& frames, double margin) {
    for (const auto& frame : frames)
        if (frame.contains(point))
            return frame;
    for (const auto& frame : frames) {
        const Rect grown(frame.minX() - margin, frame.minY() - margin, frame.width + 2 * margin,
                         frame.height + 2 * margin);
        if (grown.contains(point))
            return frame;
    }
    return std::nullopt;
}

Point nudgePoint(Point p, const Rect& f) {
    const Rect ring(f.minX() - 1, f.minY() - 1, f.width + 2, f.height + 2);
    if (!ring.contains(p))
        return p;
    if (!f.contains(p)) {
        const Point clamped{std::min(std::max(p.x, f.minX()), f.maxX() - 1),
                            std::min(std::max(p.y, f.minY()), f.maxY() - 1)};
        if (clamped != p)
            return clamped;
    }
    if (f.maxX() > p.x + 1)
        return {p.x + 1, p.y};
    if (p.x - 1 >= f.minX())
        return {p.x - 1, p.y};
    if (f.maxY() > p.y + 1)
        return {p.x, p.y + 1};
    if (p.y - 1 >= f.minY())
        return {p.x, p.y - 1};
    return p;
}

// ---- window server ----

uint64_t SystemNativeDragWindowServer::windowNumberAtPoint(Point appKitPoint) {
    return platform::windowNumberAtPoint(appKitPoint.x, appKitPoint.y);
}

// ---- the run ----

std::shared_ptr<SeamEntryRun> SeamEntryRun::start(Inputs inputs, Completion done) {
    auto run = std::shared_ptr<SeamEntryRun>(new SeamEntryRun(std::move(inputs), std::move(done)));
    std::weak_ptr<SeamEntryRun> weak = run;
    run->inputs_.mainQueue->async([weak] {
        if (auto self = weak.lock())
            self->begin();
    });
    return run;
}

SeamEntryRun::~SeamEntryRun() {
    stop();
}

void SeamEntryRun::emit(Stage stage, Outcome outcome, Category category) {
    if (inputs_.diagnostics)
        emitNativeDragGateEvent(*inputs_.diagnostics, {stage, outcome, category});
    else
        DebugTrace::log(nativeDragGateTraceCategory, [&] {
            return gateDiagnosticLine({stage, outcome, category});
        });
}

void SeamEntryRun::stop() {
    if (stepTimer_)
        stepTimer_->cancel();
    stepTimer_.reset();
    if (nudgeTimer_)
        nudgeTimer_->cancel();
    nudgeTimer_.reset();
    if (token_)
        token_->release();
    token_.reset();
}

void SeamEntryRun::cancel() {
    if (finished_)
        return;
    finished_ = true;
    stop();
    done_ = nullptr;
}

void SeamEntryRun::finish(std::exception_ptr error) {
    if (finished_)
        return;
    finished_ = true;
    stop();
    auto done = std::move(done_);
    done_ = nullptr;
    if (done)
        done(error);
}

void SeamEntryRun::begin() {
    if (finished_)
        return;
    token_ = inputs_.interlock->acquire();
    emit(Stage::seam, Outcome::started);
    auto adapter = inputs_.adapter.lock();
    if (!adapter)
        return cancel();
    std::exception_ptr failure;
    try {
        placement_ = adapter->seamPlacement();
        if (!adapter->capturePanel())
            throw AppKitSeamCaptureError(AppKitSeamCaptureError::Kind::notProbed);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        emit(Stage::seam, Outcome::failed, Category::seamNotCreated);
        return finish(failure);
    }
    // Centred on the cursor.
    auto* panel = adapter->capturePanel();
    panel->setFrameOrigin({placement_.appKitPoint.x - 0.5 * inputs_.panelWidth,
                           placement_.appKitPoint.y - 0.5 * inputs_.panelHeight});
    panel->orderFrontRegardless();
    emit(Stage::seam, Outcome::succeeded);
    emit(Stage::enter, Outcome::started);
    poster_ = adapter->inputPoster();
    checkRoutable();
}

void SeamEntryRun::checkRoutable() {
    if (finished_)
        return;
    auto adapter = inputs_.adapter.lock();
    if (!adapter)
        return cancel();
    ++routabilityAttempts_;
    bool routable = false;
    try {
        if (auto access = adapter->hitTestHostAccess())
            access->authorize(DragHostAccessProbe::Boundary::appKitUI);
        // The nudge point in bottom-left coordinates, flipped about the cursor.
        const Point at{placement_.nudgePoint.x,
                       placement_.appKitPoint.y - (placement_.nudgePoint.y - placement_.globalPoint.y)};
        const uint64_t front = inputs_.windowServer ? inputs_.windowServer->windowNumberAtPoint(at) : 0;
        auto* panel = adapter->capturePanel();
        routable = front != 0 && panel && front == panel->windowNumber();
    } catch (...) {
        routable = false;  // a refused check counts as not routable
    }
    if (routable)
        return postFirstDrag();
    if (routabilityAttempts_ >= routabilityChecks) {
        emit(Stage::enter, Outcome::failed, Category::seamNotRoutable);
        return finish(
            std::make_exception_ptr(AppKitSeamCaptureError(AppKitSeamCaptureError::Kind::seamNotRoutable)));
    }
    std::weak_ptr<SeamEntryRun> weak = weak_from_this();
    stepTimer_ = inputs_.mainQueue->makeTimer(stepNanos, 0, 0, [weak] {
        if (auto self = weak.lock())
            self->checkRoutable();
    });
}

void SeamEntryRun::postFirstDrag() {
    std::exception_ptr failure;
    try {
        if (!poster_)
            throw AppKitSeamCaptureError(AppKitSeamCaptureError::Kind::unavailableMouseEvent);
        poster_->postMouseEvent(platform::InputEventType::leftMouseDragged, placement_.nudgePoint);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        emit(Stage::enter, Outcome::failed, Category::seamNotEntered);
        return finish(failure);
    }
    std::weak_ptr<SeamEntryRun> weak = weak_from_this();
    nudgeTimer_ = inputs_.mainQueue->makeTimer(stepNanos, stepNanos, 0, [weak] {
        if (auto self = weak.lock())
            self->nudgeTick();
    });
    inputs_.entrySignal->awaitEntry([weak](bool entered) {
        if (auto self = weak.lock())
            self->entryAnswered(entered);
    });
}

void SeamEntryRun::nudgeTick() {
    if (finished_ || !nudgeTimer_)
        return;
    ++nudgeTicksDone_;
    if (nudgeTicksDone_ >= nudgeTicks) {
        nudgeTimer_->cancel();
        nudgeTimer_.reset();
    }
    // Back and forth by one point: odd ticks at the cursor, even ticks at the nudge point.
    const Point at = nudgeTicksDone_ % 2 == 1 ? placement_.globalPoint : placement_.nudgePoint;
    try {
        poster_->postMouseEvent(platform::InputEventType::leftMouseDragged, at);
    } catch (...) {
        // A nudge that cannot be posted is skipped; the next one may go.
    }
}

void SeamEntryRun::entryAnswered(bool entered) {
    if (finished_)
        return;
    if (!entered) {
        auto* system = dynamic_cast<SystemSeamCaptureEntrySignal*>(inputs_.entrySignal.get());
        const bool notReady = system && system->enteredButNotReady();
        emit(Stage::enter, Outcome::failed, notReady ? Category::promiseNotReady : Category::seamNotEntered);
        return finish(std::make_exception_ptr(
            AppKitSeamCaptureError(notReady ? AppKitSeamCaptureError::Kind::promiseNotReady
                                            : AppKitSeamCaptureError::Kind::seamNotEntered)));
    }
    emit(Stage::enter, Outcome::succeeded);
    auto adapter = inputs_.adapter.lock();
    if (!adapter)
        return cancel();
    std::exception_ptr failure;
    try {
        adapter->checkSourceUnchanged();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        emit(Stage::syntheticUp, Outcome::failed, Category::sourceChangedBeforeCapture);
        return finish(failure);
    }
    adapter->holdDragContent();
    emit(Stage::syntheticUp, Outcome::started);
    try {
        // At the cursor, not at the nudge point.
        poster_->postMouseEvent(platform::InputEventType::leftMouseUp, placement_.globalPoint);
        // On X11 a synthetic release cannot end a drag whose button the user still holds: the
        // source keeps its drag and its pointer grab until the real release. The tagged Escape
        // ends it at once; the capture already holds a copy of what the drag carried.
        poster_->postEscape();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        emit(Stage::syntheticUp, Outcome::failed, Category::syntheticUpNotPosted);
        return finish(failure);
    }
    emit(Stage::syntheticUp, Outcome::succeeded);
    finish(nullptr);
}

}  // namespace ferrovel

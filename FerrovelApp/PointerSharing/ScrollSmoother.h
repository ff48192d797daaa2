#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "FerrovelApp/PointerSharing/ScrollDisplayClock.h"
#include "FerrovelApp/PointerSharing/ScrollSmoothing.h"
#include "FerrovelCore/Input/ScrollVelocityModel.h"
#include "platform/CoreGraphics/DisplayLinks.h"
#include "platform/CoreGraphics/EventSystem.h"
#include "platform/CoreGraphics/InputEvent.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Defaults.h"
#include "platform/IOKit/PowerManager.h"

namespace ferrovel {

// What paces the smoother's frames: a display link, or an interval timer of 8 ms.
enum class ScrollClockKind : uint8_t { displayLink, intervalTimer };

// Re-emits the trackpad scrolling a controlling Mac sends as a steady stream paced by this Mac's
// frames. Incoming changed and momentum events only feed a per-axis velocity model; each frame emits
// the whole pixels the models release, built from copies of the last real events. When the finger
// lifts and no momentum follows within 6 frames, the smoother coasts on its own, opened by a
// synthesised momentum begin and closed by a synthesised momentum end. Wheel clicks and the begins
// and ends of gestures pass straight through.
//
// ingest may run on any thread; every emission and every clock action happens on the serial queue
// "com.ferrovel.scroll-smoother". The clock runs only while there is something to emit, and the
// latency-critical activity "Ferrovel scroll smoother" is held only while it runs.
class ScrollSmoother : public ScrollSmoothing, public std::enable_shared_from_this<ScrollSmoother> {
public:
    struct Dependencies {
        // Posts a finished event; called on the smoother's queue.
        std::function<void(platform::InputEvent)> emit;
        // The cursor's location now; emitted events are placed there.
        std::function<platform::InputEventLocation()> liveLocation;
        // The remote scroll sensitivity now (multiplies point deltas).
        std::function<double()> sensitivity;
        std::shared_ptr<platform::DispatchQueueFactory> queues;  // the smoother's queue and its clock
        std::shared_ptr<platform::PowerManager> power;
        // Screens for the display clock, and the links it runs on; without links the interval timer
        // paces the frames.
        std::shared_ptr<platform::EventSystem> events;
        std::shared_ptr<platform::DisplayLinks> displayLinks;
    };

    static constexpr const char* queueLabel = "com.ferrovel.scroll-smoother";
    static constexpr const char* activityReason = "Ferrovel scroll smoother";
    // One frame at 120 Hz, wherever elapsed time turns into frames.
    static constexpr double frameNanos = 1e9 / 120;
    static constexpr uint64_t timerIntervalNanos = 8'000'000;
    static constexpr uint64_t timerLeewayNanos = 1'000'000;
    // Frames after a finger lift without real momentum before the smoother coasts on its own.
    static constexpr double inertiaFallbackFrames = 6;
    static const ScrollVelocityModel::Config modelConfig;

    // The settings key of the sensitivity, and a reader of it: clamped to 0.5...1.5, 1.1 when
    // absent, zero or not finite.
    static constexpr const char* sensitivityKey = "app.ferrovel.settings.scrollRemoteSensitivity";
    static std::function<double()> sensitivityReader(std::shared_ptr<platform::DefaultsStore> defaults);

    static std::shared_ptr<ScrollSmoother> make(Dependencies dependencies);
    // What the remote control sink builds its smoother with: these dependencies, with the sink's emit
    // and cursor location filled in.
    static ScrollSmoothing::Factory factory(Dependencies dependencies);
    ~ScrollSmoother() override;
    ScrollSmoother(const ScrollSmoother&) = delete;
    ScrollSmoother& operator=(const ScrollSmoother&) = delete;

    // Takes one scroll-wheel event to be injected on this Mac.
    void ingest(const platform::InputEvent& event) override;
    // Clears all state and stops the clock; nothing is emitted for what was pending.
    void reset() override;

    ScrollClockKind clockKind() const { return clockKind_; }

    // The event built from whole-pixel deltas and the last real events of each axis: a copy of the
    // fitting template with its delta fields scaled to the deltas, marked as momentum phase
    // momentumPhase when momentum is set. None when nothing fits (no template, or a zero point
    // delta on the needed axis); with both deltas zero, only a momentum begin is built.
    static std::optional<platform::InputEvent> buildEvent(
        int64_t dx, int64_t dy, const std::optional<platform::InputEvent>& templateX,
        const std::optional<platform::InputEvent>& templateY, int64_t momentumPhase, bool momentum);

private:
    enum class Kind : uint8_t { discrete, began, changed, momentum, end };
    struct State {
        ScrollVelocityModel modelX{modelConfig};  // horizontal, event axis 2
        ScrollVelocityModel modelY{modelConfig};  // vertical, event axis 1
        std::optional<platform::InputEvent> templateX, templateY;
        bool phaseOpen = false;
        bool regimeIsMomentum = false;
        bool momentumBeginPending = false;
        bool awaitingMomentumAfterFingerEnd = false;
        double framesSinceFingerEnd = 0;
        bool inertiaFallbackActive = false;
        bool synthMomentumOpen = false;
        uint64_t lastEventNanos = 0;
        uint64_t lastTickNanos = 0;
    };

    explicit ScrollSmoother(Dependencies dependencies);
    static Kind classify(const platform::InputEvent& event);
    static bool isIdle(const State& state);
    uint64_t now() const;
    // Runs work on the queue: inline when already there, else synchronously.
    void onQueue(const std::function<void()>& work);
    // Places the event at the cursor, stamps it now and emits it. Queue only.
    void emitNow(platform::InputEvent event);
    void ingestChange(const platform::InputEvent& event, bool isMomentum);
    void ingestEnd(const platform::InputEvent& event);
    void tick();
    void lateTickCheck();
    // The start and stop hooks: asynchronous on the queue.
    void requestStart();
    void requestStopIfIdle();
    // Queue only.
    void startIntervalTimer();
    void stopClock();
    void beginActivity();

    const Dependencies deps_;
    const ScrollClockKind clockKind_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    const std::shared_ptr<platform::Clock> clock_;

    mutable std::mutex lock_;
    State state_;

    // Confined to the queue (and the destructor). The display clock, once made, lives as long as the
    // smoother: a link thread that never started is joined only when the clock goes.
    std::unique_ptr<ScrollDisplayClock> displayClock_;
    bool displayClockRunning_ = false;
    std::shared_ptr<platform::DispatchTimer> timer_;
    uint64_t lastTickWallNanos_ = 0;
    uint64_t activityToken_ = 0;
};

}  // namespace ferrovel

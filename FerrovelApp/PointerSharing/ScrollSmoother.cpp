/*
 * Turns incoming scroll events into frame-paced ones. Wheel clicks and begins are emitted at once,
 * changes and momentum feed two axis models and leave templates behind, and an end first flushes
 * the whole pixels still pending. tick, driven by the display clock or the timer, steps both
 * models and builds events from the templates. lock_ guards state_, while the clock fields and all
 * emission belong to the serial queue. The lock is released before work goes to the queue
 * synchronously, because a tick there may be waiting for it.
 */
#include "FerrovelApp/PointerSharing/ScrollSmoother.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "FerrovelCore/Input/ScrollPacer.h"

namespace ferrovel {

using platform::InputEvent;
using platform::InputEventField;

const ScrollVelocityModel::Config ScrollSmoother::modelConfig{
    .alpha = 0.35,
    .maxStep = 600,
    .minStep = 1,
    .coastCapFrames = 24,
    .userDecay = 0.85,
    .momentumDecay = 0.95,
    .vMin = 0.05,
    .epsilon = 0.01,
    .accelStrength = 0.25,
    .accelFloor = 2,
    .accelReference = 14,
    .accelMaxGain = 1.68,
};

namespace {

constexpr int64_t scrollBegan = 1, scrollChanged = 2, scrollEnded = 4, scrollCancelled = 8;
constexpr int64_t momentumBegin = 1, momentumContinue = 2, momentumEnd = 3;

// Whole pixels of what a model still holds.
int64_t wholePixels(double pending) {
    return scrollWheelDelta(pending);
}

// True once an axis has nothing left to emit and can no longer coast. tick waits for both axes
// before it closes a synthesised coast.
bool axisSettled(const ScrollVelocityModel& model) {
    const auto& c = model.config;
    return std::fabs(model.pending) < c.epsilon &&
           (model.framesSinceReal > c.coastCapFrames || std::fabs(model.velocity) <= c.vMin);
}

// Fills one axis's three delta fields of the copy from the template of that axis.
bool scaleAxis(InputEvent& copy, int64_t delta, const std::optional<InputEvent>& axisTemplate,
               InputEventField line, InputEventField fixed, InputEventField point) {
    const double p = axisTemplate ? axisTemplate->doubleField(point) : 0;
    // Scaling by the point delta keeps the template's proportions: with point 10 and fixed 1.0, a
    // delta of 5 gives ratio 0.5, point 5 and fixed 0.5.
    if (delta != 0 && p != 0) {
        const double ratio = double(delta) / p;
        copy.setIntegerField(line, scrollWheelDelta(ratio * axisTemplate->doubleField(line)));
        copy.setDoubleField(fixed, ratio * axisTemplate->doubleField(fixed));
        copy.setIntegerField(point, delta);
        return true;
    }
    // The copy still holds the deltas of its template, so an axis that does not fit is zeroed, or
    // old movement would be emitted again.
    copy.setIntegerField(line, 0);
    copy.setDoubleField(fixed, 0);
    copy.setIntegerField(point, 0);
    return false;
}

// A template taken while the finger was down still carries a scroll phase, which is cleared so the
// event does not claim both phases.
void markMomentum(InputEvent& event, int64_t momentumPhase) {
    event.setIntegerField(InputEventField::scrollWheelMomentumPhase, momentumPhase);
    event.setIntegerField(InputEventField::scrollWheelScrollPhase, 0);
    event.setIntegerField(InputEventField::scrollWheelIsContinuous, 1);
}

// A zero-delta momentum event of the given phase from the vertical template, else the horizontal.
std::optional<InputEvent> bareMomentumEvent(const std::optional<InputEvent>& templateX,
                                            const std::optional<InputEvent>& templateY,
                                            int64_t momentumPhase) {
    const auto& chosen = templateY ? templateY : templateX;
    if (!chosen)
        return std::nullopt;
    InputEvent copy = *chosen;
    scaleAxis(copy, 0, std::nullopt, InputEventField::scrollWheelDeltaAxis1,
              InputEventField::scrollWheelFixedPtDeltaAxis1, InputEventField::scrollWheelPointDeltaAxis1);
    scaleAxis(copy, 0, std::nullopt, InputEventField::scrollWheelDeltaAxis2,
              InputEventField::scrollWheelFixedPtDeltaAxis2, InputEventField::scrollWheelPointDeltaAxis2);
    markMomentum(copy, momentumPhase);
    return copy;
}

}  // namespace

std::function<double()> ScrollSmoother::sensitivityReader(std::shared_ptr<platform::DefaultsStore> defaults) {
    // The key is read on each call, so a changed setting needs no new smoother. Finiteness is
    // tested first because std::clamp would hand a NaN back. A stored 3 gives 1.5 and -1 gives
    // 0.5.
    return [defaults = std::move(defaults)] {
        const double value = defaults->doubleForKey(sensitivityKey);
        if (!std::isfinite(value) || value == 0)
            return 1.1;
        return std::clamp(value, 0.5, 1.5);
    };
}

std::shared_ptr<ScrollSmoother> ScrollSmoother::make(Dependencies dependencies) {
    return std::shared_ptr<ScrollSmoother>(new ScrollSmoother(std::move(dependencies)));
}

// Members initialise in declaration order, which puts deps_ before the ones that read it. The
// choice of clock kind is final, and the queue factory must not be null.
ScrollSmoother::ScrollSmoother(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      clockKind_(deps_.displayLinks && deps_.events ? ScrollClockKind::displayLink
                                                    : ScrollClockKind::intervalTimer),
      queue_(deps_.queues->makeQueue(queueLabel)),
      clock_(deps_.queues->clock()) {}

// Runs on whichever thread drops the last reference. Queued blocks hold only weak pointers, so
// none can start a tick by now.
ScrollSmoother::~ScrollSmoother() {
    if (timer_)
        timer_->cancel();
    displayClock_.reset();
    if (activityToken_ != 0)
        deps_.power->endActivity(activityToken_);
}

uint64_t ScrollSmoother::now() const {
    return clock_->uptimeNanos();
}

// A sync from the queue onto itself would deadlock, hence the inline path. Nothing runs after the
// return, so callers may capture locals by reference. They must not hold lock_.
void ScrollSmoother::onQueue(const std::function<void()>& work) {
    if (queue_->isCurrent()) {
        work();
        return;
    }
    try {
        queue_->sync(work);
    } catch (const platform::DispatchError&) {
        // The queues have been shut down (the application is ending): nothing can be emitted any
        // more, so what was asked of the smoother has nothing left to act on.
    }
}

// The order matters: a momentum end wins over any scroll phase, and a scroll phase over momentum
// begin or continue. A continuous event with no phase counts as a change, so it is smoothed though
// no gesture is open.
ScrollSmoother::Kind ScrollSmoother::classify(const InputEvent& event) {
    const int64_t momentum = event.integerField(InputEventField::scrollWheelMomentumPhase);
    const int64_t phase = event.integerField(InputEventField::scrollWheelScrollPhase);
    if (momentum == momentumEnd)
        return Kind::end;
    if (phase == scrollBegan)
        return Kind::began;
    if (phase == scrollChanged)
        return Kind::changed;
    if (phase == scrollEnded || phase == scrollCancelled)
        return Kind::end;
    if (momentum == momentumBegin || momentum == momentumContinue)
        return Kind::momentum;
    if (event.integerField(InputEventField::scrollWheelIsContinuous) != 0)
        return Kind::changed;
    return Kind::discrete;
}

bool ScrollSmoother::isIdle(const State& s) {
    // A synthesised begin still lacks its end, which a tick has to emit, so the clock must run on.
    if (s.synthMomentumOpen)
        return false;
    // Velocity keeps the clock running only in these regimes, while pending pixels of epsilon or
    // more do so in all of them.
    const bool mayCoast =
        s.phaseOpen || s.regimeIsMomentum || s.awaitingMomentumAfterFingerEnd || s.inertiaFallbackActive;
    for (const auto* model : {&s.modelX, &s.modelY}) {
        const auto& c = model->config;
        const bool canCoast =
            mayCoast && model->framesSinceReal <= c.coastCapFrames && std::fabs(model->velocity) > c.vMin;
        if (std::fabs(model->pending) >= c.epsilon || canCoast)
            return false;
    }
    return true;
}

void ScrollSmoother::emitNow(InputEvent event) {
    // A template copy carries the place and time of an earlier event, so both are replaced just
    // before posting.
    event.setLocation(deps_.liveLocation());
    // Host ticks are uptime nanoseconds here.
    event.setTimestamp(now());
    deps_.emit(std::move(event));
}

ScrollSmoothing::Factory ScrollSmoother::factory(Dependencies dependencies) {
    return [dependencies](ScrollSmoothing::Emit emit, ScrollSmoothing::LiveLocation liveLocation) {
        Dependencies filled = dependencies;
        filled.emit = std::move(emit);
        filled.liveLocation = [liveLocation = std::move(liveLocation)] {
            const Point point = liveLocation();
            return platform::InputEventLocation{point.x, point.y};
        };
        return std::static_pointer_cast<ScrollSmoothing>(make(std::move(filled)));
    };
}

void ScrollSmoother::ingest(const InputEvent& event) {
    switch (classify(event)) {
        case Kind::discrete:
            onQueue([&] { emitNow(event); });
            return;
        case Kind::began: {
            bool idle;
            {
                std::lock_guard guard(lock_);
                // The old gesture's pending pixels and velocities are dropped before the begin is
                // emitted. A tick that already took its share emits it first, since the queue is
                // serial.
                state_ = State{};
                state_.phaseOpen = true;
                idle = isIdle(state_);
            }
            onQueue([&] { emitNow(event); });
            if (idle)
                requestStopIfIdle();
            return;
        }
        case Kind::changed:
            ingestChange(event, false);
            return;
        case Kind::momentum:
            ingestChange(event, true);
            return;
        case Kind::end:
            ingestEnd(event);
            return;
    }
}

void ScrollSmoother::ingestChange(const InputEvent& event, bool isMomentum) {
    const double sensitivity = deps_.sensitivity();
    const double dy = event.doubleField(InputEventField::scrollWheelPointDeltaAxis1) * sensitivity;
    const double dx = event.doubleField(InputEventField::scrollWheelPointDeltaAxis2) * sensitivity;
    {
        std::lock_guard guard(lock_);
        auto& s = state_;
        const uint64_t at = event.timestamp();
        double dtFrames = 1;
        // Events 25 ms apart count as 3 frames, and 4 ms apart as 1. The first event, or one whose
        // timestamp does not advance, also counts as 1.
        if (s.lastEventNanos != 0 && at > s.lastEventNanos)
            dtFrames = std::max(1.0, double(at - s.lastEventNanos) / frameNanos);
        s.lastEventNanos = at;
        s.regimeIsMomentum = isMomentum;
        if (isMomentum) {
            s.inertiaFallbackActive = false;
            s.awaitingMomentumAfterFingerEnd = false;
            s.framesSinceFingerEnd = 0;
            // No second begin after a synthesised one.
            if (event.integerField(InputEventField::scrollWheelMomentumPhase) == momentumBegin)
                s.momentumBeginPending = !s.synthMomentumOpen;
            // Cleared only after the test above has used it. A real begin during a synthesised
            // coast is thus emitted as a continue, and the real end closes the scroll.
            s.synthMomentumOpen = false;
        }
        // Both axes receive the speed of the combined movement: dx 30 and dy 40 over 2 frames give
        // 25 pixels a frame.
        const double speed = std::sqrt(dx * dx + dy * dy) / dtFrames;
        s.modelY.ingest(dy, dtFrames, speed, !isMomentum);
        s.modelX.ingest(dx, dtFrames, speed, !isMomentum);
        // A template needs a nonzero point delta, because scaleAxis divides by it. Purely sideways
        // movement leaves the vertical template as it was.
        if (dy != 0)
            s.templateY = event;
        if (dx != 0)
            s.templateX = event;
    }
    requestStart();
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->lateTickCheck();
    });
}

void ScrollSmoother::ingestEnd(const InputEvent& event) {
    int64_t rx = 0, ry = 0;
    std::optional<InputEvent> templateX, templateY;
    {
        std::lock_guard guard(lock_);
        auto& s = state_;
        // The pixels are taken under the same lock that clears the models, so a tick cannot
        // release them a second time.
        rx = wholePixels(s.modelX.pending);
        ry = wholePixels(s.modelY.pending);
        if (event.integerField(InputEventField::scrollWheelMomentumPhase) == momentumEnd) {
            // The scroll is over: nothing coasts on.
            s.modelX.reset();
            s.modelY.reset();
            s.framesSinceFingerEnd = 0;
            s.inertiaFallbackActive = false;
            s.synthMomentumOpen = false;
            s.lastEventNanos = 0;
            templateX = std::exchange(s.templateX, std::nullopt);
            templateY = std::exchange(s.templateY, std::nullopt);
            s.phaseOpen = false;
            s.regimeIsMomentum = false;
            s.momentumBeginPending = false;
            s.awaitingMomentumAfterFingerEnd = false;
        } else {
            // The finger lifted: velocities stay so the models can coast into momentum.
            s.modelX.clearPending();
            s.modelY.clearPending();
            // The templates are copied, not moved out, because a synthesised coast still has to
            // build its events from them.
            templateX = s.templateX;
            templateY = s.templateY;
            s.phaseOpen = false;
            s.awaitingMomentumAfterFingerEnd = true;
            s.framesSinceFingerEnd = 0;
            s.inertiaFallbackActive = false;
        }
    }
    const auto final = buildEvent(rx, ry, templateX, templateY, 0, false);
    // One block sends the leftover and then the end, so no tick can emit between them and the end
    // does not overtake its last movement.
    onQueue([&] {
        if (final)
            emitNow(*final);
        emitNow(event);
    });
    requestStopIfIdle();
}

std::optional<InputEvent> ScrollSmoother::buildEvent(int64_t dx, int64_t dy,
                                                     const std::optional<InputEvent>& templateX,
                                                     const std::optional<InputEvent>& templateY,
                                                     int64_t momentumPhase, bool momentum) {
    if (dx == 0 && dy == 0 && !(momentum && momentumPhase == momentumBegin))
        return std::nullopt;
    // Vertical wins when both axes move: dy 4 and dx 3 copy templateY, and the horizontal fields
    // are then scaled from templateX. With dy 0 and dx 3, templateX is copied.
    const std::optional<InputEvent>* chosen = &templateY;
    if (!(dy != 0 && templateY) && ((dx != 0 && templateX) || !templateY))
        chosen = &templateX;
    if (!*chosen)
        return std::nullopt;
    InputEvent copy = **chosen;
    const bool vertical =
        scaleAxis(copy, dy, templateY, InputEventField::scrollWheelDeltaAxis1,
                  InputEventField::scrollWheelFixedPtDeltaAxis1, InputEventField::scrollWheelPointDeltaAxis1);
    const bool horizontal =
        scaleAxis(copy, dx, templateX, InputEventField::scrollWheelDeltaAxis2,
                  InputEventField::scrollWheelFixedPtDeltaAxis2, InputEventField::scrollWheelPointDeltaAxis2);
    if ((dx != 0 || dy != 0) && !vertical && !horizontal)
        return std::nullopt;
    if (momentum)
        markMomentum(copy, momentumPhase);
    return copy;
}

void ScrollSmoother::tick() {
    // Kept apart from state_, so the fresh State of a begin does not make lateTickCheck think no
    // tick has run.
    lastTickWallNanos_ = now();
    int64_t rx = 0, ry = 0, momentumPhase = 0;
    bool momentum = false, synthEndDue = false, idle = false;
    std::optional<InputEvent> templateX, templateY;
    {
        std::lock_guard guard(lock_);
        auto& s = state_;
        const uint64_t at = now();
        double dtFrames = 1;
        // Steps follow elapsed time, so an extra or late tick does not distort the pace: 16.7 ms
        // count as 2 frames. The cap of 4 keeps a long gap from becoming one huge step, and a
        // reading that has not advanced steps by 0.
        if (s.lastTickNanos != 0)
            dtFrames = at > s.lastTickNanos ? std::min(4.0, double(at - s.lastTickNanos) / frameNanos) : 0;
        s.lastTickNanos = at;

        if (s.awaitingMomentumAfterFingerEnd && !s.regimeIsMomentum &&
            s.framesSinceFingerEnd < inertiaFallbackFrames) {
            // Counting stops at 6, so each lift starts the fallback at most once. At 60 Hz a tick
            // adds 2 and the third reaches 6; at 8 ms it adds 0.96 and seven are needed.
            s.framesSinceFingerEnd += dtFrames;
            if (s.framesSinceFingerEnd >= inertiaFallbackFrames) {
                s.inertiaFallbackActive = true;
                s.synthMomentumOpen = true;
                s.momentumBeginPending = true;
            }
        }
        // A synthesised coast counts as momentum: it decays as momentum does and is emitted as it.
        momentum = s.regimeIsMomentum || s.inertiaFallbackActive;
        const bool inertiaFallback = s.inertiaFallbackActive && !momentum;
        ry = s.modelY.step(s.phaseOpen, momentum, inertiaFallback, dtFrames);
        rx = s.modelX.step(s.phaseOpen, momentum, inertiaFallback, dtFrames);
        if (momentum) {
            momentumPhase = s.momentumBeginPending ? momentumBegin : momentumContinue;
            s.momentumBeginPending = false;
        }
        // Tested after the steps, so the last released pixels are sent before the end.
        if (s.synthMomentumOpen && !s.regimeIsMomentum && axisSettled(s.modelX) && axisSettled(s.modelY)) {
            s.synthMomentumOpen = false;
            synthEndDue = true;
        }
        templateX = s.templateX;
        templateY = s.templateY;
    }
    // The lock is released by now: an emit callback that called ingest would otherwise deadlock on
    // it.
    if (rx != 0 || ry != 0) {
        if (auto event = buildEvent(rx, ry, templateX, templateY, momentumPhase, momentum))
            emitNow(std::move(*event));
    } else if (momentum && momentumPhase == momentumBegin) {
        // The begin is sent even when this frame releases no pixels, or the flag just used up
        // would leave later continue events without one.
        if (auto event = bareMomentumEvent(templateX, templateY, momentumBegin))
            emitNow(std::move(*event));
    }
    if (synthEndDue)
        if (auto event = bareMomentumEvent(templateX, templateY, momentumEnd))
            emitNow(std::move(*event));
    {
        std::lock_guard guard(lock_);
        idle = isIdle(state_);
    }
    if (idle)
        requestStopIfIdle();
}

// Runs the first frame at once after a start, and any frame that is overdue: at 60 Hz a period is
// 16.7 ms, so a gap of 25 ms or more ticks now.
void ScrollSmoother::lateTickCheck() {
    if (!timer_ && !displayClockRunning_)
        return;
    {
        std::lock_guard guard(lock_);
        if (isIdle(state_))
            return;
    }
    const double hz =
        displayClockRunning_ ? displayClock_->activeFrameHz() : ScrollDisplayClock::defaultFrameHz;
    const double periodNanos = 1e9 / (hz > 0 ? hz : ScrollDisplayClock::defaultFrameHz);
    const uint64_t at = now();
    if (lastTickWallNanos_ == 0 || double(at - std::min(at, lastTickWallNanos_)) >= 1.5 * periodNanos)
        tick();
}

void ScrollSmoother::requestStart() {
    if (clockKind_ == ScrollClockKind::intervalTimer) {
        queue_->async([weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->startIntervalTimer();
        });
        return;
    }
    // Read on the caller's thread, whereas emitNow asks on the queue, so liveLocation must bear
    // calls from both.
    const auto location = deps_.liveLocation();
    queue_->async([weak = weak_from_this(), location] {
        auto self = weak.lock();
        if (!self)
            return;
        // Once fallen back to the timer, the timer paces the frames until the clock stops.
        if (self->timer_)
            return;
        if (!self->displayClock_) {
            self->displayClock_ = std::make_unique<ScrollDisplayClock>(
                self->deps_.events, self->deps_.displayLinks, [weak, queue = self->queue_] {
                    // tick belongs to the queue, so the callback only hops there. If it locked
                    // weak itself, it could become the last owner and destroy the display clock
                    // from inside that clock's own callback.
                    queue->async([weak] {
                        if (auto smoother = weak.lock())
                            smoother->tick();
                    });
                });
        }
        self->beginActivity();
        self->displayClockRunning_ = self->displayClock_->ensureRunning(location);
        if (!self->displayClockRunning_) {
            self->displayClock_->stop();
            self->startIntervalTimer();
        }
    });
}

void ScrollSmoother::beginActivity() {
    if (activityToken_ == 0)
        activityToken_ =
            deps_.power->beginActivity(platform::ProcessActivityOptions::latencyCritical, activityReason);
}

void ScrollSmoother::startIntervalTimer() {
    if (timer_)
        return;
    beginActivity();
    timer_ = queue_->makeTimer(0, timerIntervalNanos, timerLeewayNanos, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->tick();
    });
}

// The check runs behind any start already queued and looks at the state afresh, so input that
// arrived meanwhile keeps the clock running.
void ScrollSmoother::requestStopIfIdle() {
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        {
            std::lock_guard guard(self->lock_);
            if (!isIdle(self->state_))
                return;
        }
        self->stopClock();
    });
}

void ScrollSmoother::stopClock() {
    if (displayClock_)
        displayClock_->stop();
    displayClockRunning_ = false;
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    // Zero makes lateTickCheck run the first frame of the next start at once.
    lastTickWallNanos_ = 0;
    if (activityToken_ != 0) {
        deps_.power->endActivity(std::exchange(activityToken_, 0));
    }
}

void ScrollSmoother::reset() {
    onQueue([&] {
        {
            std::lock_guard guard(lock_);
            state_ = State{};
        }
        stopClock();
    });
    // An ingest on another thread can queue its start behind the block above; this later check can
    // stop that clock again if nothing is left to emit.
    requestStopIfIdle();
}

}  // namespace ferrovel

// The controller's lifecycle, its gate and the episodes gestures open.
#include "FerrovelApp/SelectToCopy/SelectToCopyController.h"

#include <utility>

namespace ferrovel {

namespace {

void cancelAndClear(std::shared_ptr<SelectToCopyCancellable>& task) {
    if (auto cancelled = std::exchange(task, nullptr))
        cancelled->cancel();
}

}  // namespace

std::shared_ptr<SelectToCopyController> SelectToCopyController::make(Parts parts) {
    return std::shared_ptr<SelectToCopyController>(new SelectToCopyController(std::move(parts)));
}

SelectToCopyController::SelectToCopyController(Parts parts) : parts_(std::move(parts)) {}

SelectToCopyController::~SelectToCopyController() {
    stop();
}

std::function<void()> SelectToCopyController::weakly(void (SelectToCopyController::*method)()) {
    return [weak = weak_from_this(), method] {
        if (auto self = weak.lock())
            ((*self).*method)();
    };
}

void SelectToCopyController::start() {
    if (started_ || !parts_.enabled())
        return;
    started_ = true;
    parts_.gestureMonitor->setOnGestureEvent([weak = weak_from_this()](SelectionGestureEvent event) {
        if (auto self = weak.lock())
            self->handleGesture(event);
    });
    parts_.axReader->start(weakly(&SelectToCopyController::handleSelectionChange));
    parts_.gestureMonitor->start();
}

void SelectToCopyController::stop() {
    started_ = false;
    resetEpisode();
    cancelAndClear(screenshotResetTask_);
    screenshotArmed_ = false;
    lastPathACopy_.reset();
    parts_.gestureMonitor->stop();
    parts_.axReader->stop();
    parts_.gestureMonitor->setOnGestureEvent(nullptr);
}

bool SelectToCopyController::gateAllows() const {
    return parts_.enabled() && parts_.axTrusted() && parts_.localControlActive() && !parts_.secureInputActive();
}

void SelectToCopyController::resetEpisode() {
    cancelAndClear(settleTask_);
    cancelAndClear(verifyTask_);
    cancelAndClear(backstopTask_);
    if (auto episode = std::exchange(pendingEpisode_, nullptr))
        episode->readTicket->cancel();
    ++settleReadGeneration_;
    if (auto ticket = std::exchange(settleReadTicket_, nullptr))
        ticket->cancel();
}

void SelectToCopyController::beginEpisode(SelectionGestureKind kind) {
    const int64_t baseline = parts_.probeFactory().pb->changeCount();
    auto episode = std::make_shared<SelectionEpisode>(nextEpisodeID_++, kind, baseline);
    if (auto replaced = std::exchange(pendingEpisode_, std::move(episode)))
        replaced->readTicket->cancel();
    ++settleReadGeneration_;
    if (auto ticket = std::exchange(settleReadTicket_, nullptr))
        ticket->cancel();
    cancelAndClear(settleTask_);
    cancelAndClear(verifyTask_);
}

void SelectToCopyController::endEpisode(const std::shared_ptr<SelectionEpisode>& episode) {
    episode->handled = true;
    if (pendingEpisode_ == episode)
        pendingEpisode_ = nullptr;
    episode->readTicket->cancel();
}

bool SelectToCopyController::releaseTooOld(const SelectionEpisode& episode) const {
    return episode.releasedAtMs && parts_.scheduler->nowMs() - *episode.releasedAtMs > episodeDeadlineMs;
}

bool SelectToCopyController::qualifies(const SelectionEpisode& episode) {
    switch (episode.gesture) {
    case SelectionGestureKind::mouse:
        return episode.didDrag || episode.didMultiClick || episode.didShiftClick;
    case SelectionGestureKind::shiftKeyboard:
        return episode.didKeyboardSelect;
    case SelectionGestureKind::cmdA:
    case SelectionGestureKind::axOnly:
        return false;
    }
    return false;
}

void SelectToCopyController::handleGesture(SelectionGestureEvent event) {
    if (!parts_.enabled())
        return;
    if (event == SelectionGestureEvent::screenshotHotkey) {
        screenshotArmed_ = true;
        resetEpisode();
        cancelAndClear(screenshotResetTask_);
        screenshotResetTask_ = parts_.scheduler->schedule(screenshotSuppressMs, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->screenshotArmed_ = false;
                self->screenshotResetTask_ = nullptr;
            }
        });
        return;
    }
    if (screenshotArmed_)
        return;
    using Event = SelectionGestureEvent;
    using Kind = SelectionGestureKind;
    const auto pendingOf = [this](Kind kind) -> SelectionEpisode* {
        return pendingEpisode_ && pendingEpisode_->gesture == kind ? pendingEpisode_.get() : nullptr;
    };
    switch (event) {
    case Event::mouseDown:
        beginEpisode(Kind::mouse);
        pendingEpisode_->physicalGestureActive = true;
        pendingEpisode_->mouseDownLocation = parts_.gestureMonitor->lastMouseDownLocation();
        pendingEpisode_->didShiftClick = parts_.gestureMonitor->shiftHeldAtLastMouseDown();
        break;
    case Event::mouseDragged:
        if (auto* episode = pendingOf(Kind::mouse))
            episode->didDrag = true;
        break;
    case Event::mouseMultiClick:
        if (auto* episode = pendingOf(Kind::mouse))
            episode->didMultiClick = true;
        break;
    case Event::mouseUp:
        if (auto* episode = pendingOf(Kind::mouse)) {
            episode->physicalGestureActive = false;
            scheduleSettle();
        }
        break;
    case Event::shiftDown:
        if (auto* episode = pendingOf(Kind::shiftKeyboard)) {
            episode->physicalGestureActive = true;
        } else {
            beginEpisode(Kind::shiftKeyboard);
            pendingEpisode_->physicalGestureActive = true;
        }
        break;
    case Event::keyboardSelect:
        if (auto* episode = pendingOf(Kind::shiftKeyboard)) {
            episode->didKeyboardSelect = true;
        } else {
            beginEpisode(Kind::shiftKeyboard);
            pendingEpisode_->physicalGestureActive = true;
            pendingEpisode_->didKeyboardSelect = true;
        }
        break;
    case Event::shiftUp:
        if (auto* episode = pendingOf(Kind::shiftKeyboard)) {
            episode->physicalGestureActive = false;
            scheduleSettle();
        }
        break;
    case Event::cmdADown:
        if (auto* episode = pendingOf(Kind::cmdA)) {
            episode->physicalGestureActive = true;
        } else {
            beginEpisode(Kind::cmdA);
            pendingEpisode_->physicalGestureActive = true;
        }
        break;
    case Event::cmdAUp:
        if (auto* episode = pendingOf(Kind::cmdA)) {
            episode->physicalGestureActive = false;
            scheduleSettle();
        }
        break;
    case Event::screenshotHotkey:
        break;
    }
}

}  // namespace ferrovel

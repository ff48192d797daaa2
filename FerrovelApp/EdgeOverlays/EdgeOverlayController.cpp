/*
 * Shows and hides a thin glow panel along one screen edge. The controller keeps the wanted state
 * in peek_, sends it to the panel as view properties and uses main-queue timers for the automatic
 * dismissal and for the end of each fade. Hiding has two steps: hidePeek starts the fade, and
 * fadeEnded takes the panel off screen unless it was shown again. The bridge posts requests to the
 * main queue and holds the controller weakly.
 */
#include "FerrovelApp/EdgeOverlays/EdgeOverlayController.h"

#include <cmath>

namespace ferrovel {

namespace {

// Rounds instead of truncating, so a decimal fraction that is stored slightly low does not lose a
// unit: 0.25 seconds is 250,000,000.
uint64_t nanos(double seconds) {
    return static_cast<uint64_t>(std::llround(seconds * 1e9));
}

int millis(double seconds) {
    return static_cast<int>(std::lround(seconds * 1000));
}

}  // namespace

std::shared_ptr<EdgeOverlayController> EdgeOverlayController::make(Parts parts) {
    return std::shared_ptr<EdgeOverlayController>(new EdgeOverlayController(std::move(parts)));
}

EdgeOverlayController::EdgeOverlayController(Parts parts)
    : parts_(std::move(parts)), panel_(parts_.makePanel) {}

EdgeOverlayController::~EdgeOverlayController() {
    cancelPeekDismiss();
    // The timers are cancelled here, and their callbacks hold the controller weakly as well, so
    // none acts on it after this.
    for (auto& [id, timer] : fades_)
        timer->cancel();
}

const char* EdgeOverlayController::edgeName(OverlayEdge edge) {
    switch (edge) {
        case OverlayEdge::left:
            return "left";
        case OverlayEdge::right:
            return "right";
        case OverlayEdge::top:
            return "top";
        case OverlayEdge::bottom:
            return "bottom";
    }
    return "left";
}

// Here y grows downward: top starts at minY and bottom at maxY minus depth. On a screen 1,000 wide
// starting at 0, the right strip starts at 1,000 minus depth.
Rect EdgeOverlayController::peekFrame(const Rect& screen, OverlayEdge edge) {
    switch (edge) {
        case OverlayEdge::left:
            return Rect(screen.minX(), screen.minY(), depth, screen.height);
        case OverlayEdge::right:
            return Rect(screen.maxX() - depth, screen.minY(), depth, screen.height);
        case OverlayEdge::top:
            return Rect(screen.minX(), screen.minY(), screen.width, depth);
        case OverlayEdge::bottom:
            return Rect(screen.minX(), screen.maxY() - depth, screen.width, depth);
    }
    return {};
}

std::shared_ptr<platform::DispatchTimer> EdgeOverlayController::after(double seconds,
                                                                      std::function<void()> action) {
    return parts_.mainQueue->makeTimer(nanos(seconds), 0, 0, std::move(action));
}

void EdgeOverlayController::showPeek(OverlayEdge edge, bool persistent, Point at) {
    std::optional<Rect> screen = parts_.screens->screenContaining(at);
    // A point outside the known screens falls back to the primary one. With no screen at all, the
    // call changes nothing.
    if (!screen)
        screen = parts_.screens->primary();
    if (!screen)
        return;
    OverlayPanel* panel = panel_.get();
    if (!panel)
        return;
    peek_.edge = edge;
    panel->setViewProperties({{"edge", edgeName(edge)}, {"hairline", hairline}});
    peek_.frame = peekFrame(*screen, edge);
    panel->setFrame(peek_.frame);
    // A hidden panel is set to level 0 without a fade before it comes to the front, so the fade in
    // starts from nothing. A visible panel skips this and does not blink.
    if (!panel->isVisible()) {
        panel->setViewProperties({{"fadeMillis", 0}, {"level", 0.0}});
        panel->orderFront();
    }
    peek_.visible = true;
    // This is the level the fade is heading for, not the one drawn at the moment; fadeEnded relies
    // on it.
    peek_.opacity = 1;
    peek_.fadeSeconds = fadeInSeconds;
    panel->setViewProperties({{"fadeMillis", millis(fadeInSeconds)}, {"level", 1.0}});
    // A persistent peek must also drop a dismissal left by an earlier brief one, or that timer
    // would hide it.
    if (persistent)
        cancelPeekDismiss();
    else
        schedulePeekDismiss();
}

void EdgeOverlayController::schedulePeekDismiss() {
    // At most one dismissal is pending, so showing the peek again restarts the hold time.
    cancelPeekDismiss();
    std::weak_ptr<EdgeOverlayController> weak = weak_from_this();
    peekDismiss_ = after(peekHoldSeconds, [weak] {
        if (auto self = weak.lock()) {
            // The timer has fired, so it is forgotten before hiding, and the pending flag stays in
            // step with it.
            self->peekDismiss_.reset();
            self->peek_.dismissPending = false;
            self->hidePeek(dismissFadeSeconds);
        }
    });
    peek_.dismissPending = true;
}

void EdgeOverlayController::cancelPeekDismiss() {
    if (peekDismiss_)
        peekDismiss_->cancel();
    peekDismiss_.reset();
    peek_.dismissPending = false;
}

void EdgeOverlayController::hidePeek(double fadeDuration) {
    // made returns the panel only if it exists already, so hiding does not create one.
    OverlayPanel* panel = panel_.made();
    if (!panel || !panel->isVisible())
        return;
    peek_.opacity = 0;
    peek_.fadeSeconds = fadeDuration;
    panel->setViewProperties({{"fadeMillis", millis(fadeDuration)}, {"level", 0.0}});
    // Each fade has its own key, so its callback erases its own timer and leaves those of other
    // fades in place.
    const uint64_t fade = nextFade_++;
    std::weak_ptr<EdgeOverlayController> weak = weak_from_this();
    fades_[fade] = after(fadeDuration, [weak, fade] {
        if (auto self = weak.lock())
            self->fadeEnded(fade);
    });
}

void EdgeOverlayController::fadeEnded(uint64_t fade) {
    fades_.erase(fade);
    // Shown again during the fade: it stays.
    OverlayPanel* panel = panel_.made();
    // If showPeek ran during the fade, the opacity is back at 1, above 0.01, and the panel stays
    // on screen.
    if (!panel || !panel->isVisible() || peek_.opacity >= 0.01)
        return;
    panel->orderOut();
    peek_.visible = false;
}

EdgeOverlayController::Peek EdgeOverlayController::peek() const {
    Peek p = peek_;
    // Visibility is read from the panel itself, in place of the stored flag.
    p.visible = panel_.made() && panel_.made()->isVisible();
    return p;
}

void EdgeOverlayBridge::showPeek(OverlayEdge edge, Point at) {
    mainQueue_->async([controller = controller_, edge, at] {
        // The peek is not persistent, so it dismisses itself after the hold time. If the
        // controller is gone by the time the block runs, nothing happens.
        if (auto c = controller.lock())
            c->showPeek(edge, false, at);
    });
}

void EdgeOverlayBridge::hidePeek() {
    mainQueue_->async([controller = controller_] {
        if (auto c = controller.lock()) {
            // Dropped first, so the pending dismissal does not start another fade after this one.
            c->cancelPeekDismiss();
            c->hidePeek(hideFadeSeconds);
        }
    });
}

}  // namespace ferrovel

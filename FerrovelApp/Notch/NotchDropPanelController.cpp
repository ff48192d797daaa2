/*
 * Puts the drop state on screen: each render computes a layout, picks how the panel becomes
 * visible, and updates a surface made on first need. An animated reveal orders the panel front
 * folded and unfolds it in a later main queue turn, while an animated hide folds it first and
 * orders it out after a delay. The flags revealed_, revealPending_ and isHiding_ record where the
 * panel stands between those steps. The deferred blocks recheck them, since another render or hide
 * may have come in between.
 */
#include "FerrovelApp/Notch/NotchDropPanelController.h"

#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "FerrovelApp/Support/MainActorTeardown.h"
#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

namespace {

// Positions this close count as equal: a top edge at 900.4 against 900 leaves the frame alone, one
// at 900.6 sets it again.
constexpr double frameTolerance = 0.5;

// What a render does to the panel's visibility.
enum class RevealAction : uint8_t { stop, animatedReveal, showUnfolded, keepPending };

// The panel's first layout, before any state: the narrowest floating stub of a zero screen.
NotchLayout placeholderLayout() {
    NotchScreenSnapshot zero;
    zero.scale = 2;
    return NotchLayout::make(zero, 260, 64,
                             NotchSessionBounds{std::numeric_limits<double>::infinity(), 284});
}

std::string formText(const NotchFormFactor& form) {
    if (form.isFloating())
        return "floating";
    return fmt::format("physical(neckWidth: {:.1f}, hardwareHeight: {:.1f})", form.neckWidth,
                       form.hardwareHeight);
}

// Drops the fraction, so 259.9 gives 259. Infinity and NaN become 0 because converting them to an
// integer is undefined.
long long whole(double value) {
    return std::isfinite(value) ? static_cast<long long>(std::trunc(value)) : 0;
}

}  // namespace

bool notchPanelIgnoresMouse(const NotchDropViewState& state, NotchApproach approach) {
    switch (state.phase) {
    case NotchDropPhase::hidden:
    case NotchDropPhase::inviting:
    case NotchDropPhase::choosing:
        // Before a drop is taken the pointer's approach decides: only when it is away do mouse
        // events pass through the panel.
        return approach == NotchApproach::away;
    case NotchDropPhase::preparing:
    case NotchDropPhase::sending:
    case NotchDropPhase::receiving:
        return false;
    case NotchDropPhase::delivered:
    case NotchDropPhase::partiallyDelivered:
    case NotchDropPhase::failed:
    case NotchDropPhase::canceled:
    case NotchDropPhase::unconfirmed:
    case NotchDropPhase::received:
        // A finished phase can still have children under way. One child that is not terminal keeps
        // the panel taking the mouse; with none left, or no children at all, events pass through.
        for (const auto& [key, child] : state.children) {
            if (!child.isTerminal())
                return false;
        }
        return true;
    case NotchDropPhase::notice:
        return true;
    }
    return true;
}

// An envelope 400 wide around a body 260 wide and 64 tall gives x 70, y 0 and a size of 260 by 64.
Rect notchShapeHitRect(const NotchLayout& layout) {
    // Both frames hang from the screen's top edge: in the window's y-down space the body starts at its
    // top, centred.
    return Rect{(layout.envelopeFrame.width - layout.panelFrame.width) / 2, 0, layout.panelFrame.width,
                layout.panelFrame.height};
}

// The frame is set when the envelope differs from the last one applied, or when the window has
// drifted from it. Drift is judged by the top edge (maxY, as y points up here) and the horizontal
// centre, not by size.
bool notchPanelFrameNeedsSetting(const std::optional<Rect>& lastRendered, const Rect& envelope,
                                 const Rect& current) {
    if (!lastRendered || !(*lastRendered == envelope))
        return true;
    const double midX = [](const Rect& r) { return r.minX() + r.width / 2; }(current);
    const double envelopeMidX = envelope.minX() + envelope.width / 2;
    return !(std::abs(current.maxY() - envelope.maxY()) <= frameTolerance &&
             std::abs(midX - envelopeMidX) <= frameTolerance);
}

std::string notchRevealTraceMessage(const NotchLayout& layout) {
    return fmt::format("reveal envelope={}x{} shape={}x{} form={}", whole(layout.envelopeFrame.width),
                       whole(layout.envelopeFrame.height), whole(layout.panelFrame.width),
                       whole(layout.panelFrame.height), formText(layout.formFactor));
}

std::shared_ptr<NotchDropPanelController> NotchDropPanelController::make(Parts parts) {
    return std::shared_ptr<NotchDropPanelController>(new NotchDropPanelController(std::move(parts)));
}

NotchDropPanelController::NotchDropPanelController(Parts parts)
    : parts_(std::move(parts)), widths_(parts_.measure) {}

NotchDropPanelController::~NotchDropPanelController() {
    if (!panel_ || !parts_.queues)
        return;
    // The block takes over the surface, so it needs nothing from the controller, whose members are
    // destroyed after this body.
    runMainActorTeardown(*parts_.queues, [panel = std::move(panel_)] { panel->orderOut(); });
}

void NotchDropPanelController::setDestinationDelegate(std::weak_ptr<NotchDropDestinationDelegate> delegate) {
    // Kept as well as forwarded, since the panel may not exist yet; render hands it over again.
    destinationDelegate_ = std::move(delegate);
    if (panel_)
        panel_->setDestinationDelegate(destinationDelegate_);
}

void NotchDropPanelController::setOnCancel(std::function<void()> onCancel) {
    onCancel_ = std::move(onCancel);
}

NotchLayout NotchDropPanelController::layout(const NotchDropViewState& state,
                                             const NotchScreenSnapshot& screen) {
    return notchPanelLayout(state, screen, latchedSessionBounds_, layoutCache_, widths_);
}

void NotchDropPanelController::ensurePanel() {
    if (panel_ || !parts_.makeSurface)
        return;
    // The controller owns the surface and the surface is given these callbacks, so strong
    // references here could keep both alive forever.
    std::weak_ptr<NotchDropPanelController> weak = weak_from_this();
    NotchDropPanelSurfaceCallbacks callbacks;
    callbacks.onHitFrames = [weak](NotchTargetHitMap map) {
        if (auto self = weak.lock())
            self->hitMap_ = std::move(map);
    };
    callbacks.onCancel = [weak] {
        auto self = weak.lock();
        if (!self || !self->onCancel_)
            return;
        // Calls a copy, so the running function survives if it replaces the stored one through
        // setOnCancel.
        auto onCancel = self->onCancel_;
        onCancel();
    };
    panel_ = parts_.makeSurface(std::move(callbacks));
    if (!panel_)
        return;
    panel_->updateRootView(NotchDropViewInput{NotchDropViewState{}, placeholderLayout(), false, true});
}

void NotchDropPanelController::render(const NotchDropViewState& state,
                                      const std::optional<NotchPanelScreen>& screen, NotchApproach approach) {
    if (!screen || !parts_.makeSurface)
        return;
    const bool screenChanged = renderedScreen_ && *renderedScreen_ != screen->id;
    const NotchLayout next = layout(state, screen->snapshot);
    ensurePanel();
    if (!panel_)
        return;
    panel_->setDestinationDelegate(destinationDelegate_);
    // Set before the early return below, because the approach can change while the state stays the
    // same.
    panel_->setIgnoresMouse(notchPanelIgnoresMouse(state, approach));

    const bool stateChanged = !lastRenderedState_ || !(*lastRenderedState_ == state);
    const bool reduceMotion = parts_.reduceMotion && parts_.reduceMotion();

    RevealAction action;
    // On another screen the reveal starts over: the panel is ordered out and its flags cleared, so
    // nothing carries over from the old place.
    if (screenChanged) {
        panel_->orderOut();
        revealed_ = false;
        revealPending_ = false;
        action = reduceMotion ? RevealAction::showUnfolded : RevealAction::animatedReveal;
    } else if (panel_->isVisible()) {
        if (!isHiding_ && !stateChanged && revealed_)
            return;
        // A queued tick will unfold the panel, so this render only leaves newer state for it. A
        // visible panel that is neither revealed nor pending, such as one caught while folding
        // back, is revealed again.
        if (revealPending_)
            action = RevealAction::keepPending;
        else if (revealed_ || reduceMotion)
            action = RevealAction::showUnfolded;
        else
            action = RevealAction::animatedReveal;
    } else if (revealPending_) {
        action = RevealAction::keepPending;
    } else {
        action = reduceMotion ? RevealAction::showUnfolded : RevealAction::animatedReveal;
    }

    renderedScreen_ = screen->id;
    // Also disarms a fold-back in progress: its delayed block finds this false and does not order
    // the panel out.
    isHiding_ = false;

    const Rect envelope = next.envelopeFrame;
    if (notchPanelFrameNeedsSetting(lastRenderedFrame_, envelope, panel_->frame())) {
        panel_->setFrame(envelope);
        lastRenderedFrame_ = envelope;
    }
    panel_->setShapeHitRect(notchShapeHitRect(next));
    // Stored before the action runs, as revealTick draws from these two. With keepPending this is
    // the only way the new state reaches the view.
    renderedLayout_ = next;
    lastRenderedState_ = state;

    switch (action) {
    case RevealAction::animatedReveal: {
        revealed_ = false;
        revealPending_ = true;
        updateRootView(state, next);
        panel_->orderFrontWithoutActivating();
        DebugTrace::log("notch", notchRevealTraceMessage(next));
        std::weak_ptr<NotchDropPanelController> weak = weak_from_this();
        // Unfolding waits for a later turn so that the view has first been given its folded form,
        // from which it can animate.
        parts_.queues->mainQueue()->async([weak] {
            if (auto self = weak.lock())
                self->revealTick();
        });
        break;
    }
    case RevealAction::showUnfolded:
        revealed_ = true;
        updateRootView(state, next);
        panel_->orderFrontWithoutActivating();
        break;
    case RevealAction::keepPending:
    case RevealAction::stop:
        break;
    }
}

void NotchDropPanelController::revealTick() {
    if (!revealPending_)
        return;
    // Cleared before the checks below; otherwise a tick that stops there would leave later renders
    // waiting for a reveal that never comes.
    revealPending_ = false;
    if (!panel_ || !panel_->isVisible() || isHiding_ || !lastRenderedState_ || !renderedLayout_)
        return;
    revealed_ = true;
    updateRootView(*lastRenderedState_, *renderedLayout_);
}

void NotchDropPanelController::updateRootView(const NotchDropViewState& state, const NotchLayout& layout) {
    if (!panel_)
        return;
    const bool reduceMotion = parts_.reduceMotion && parts_.reduceMotion();
    panel_->updateRootView(NotchDropViewInput{state, layout, reduceMotion, revealed_});
}

void NotchDropPanelController::hide() {
    revealPending_ = false;
    // The bounds last across the renders of one showing and are dropped here, even if a fold-back
    // is already running.
    latchedSessionBounds_.reset();
    if (isHiding_)
        return;
    const bool reduceMotion = parts_.reduceMotion && parts_.reduceMotion();
    if (panel_ && panel_->isVisible() && !reduceMotion && lastRenderedState_ && renderedLayout_) {
        panel_->setIgnoresMouse(true);
        isHiding_ = true;
        revealed_ = false;
        // The folded view needs the last state, so it is drawn before that state is reset. The
        // reset makes the next render count as a change.
        updateRootView(*lastRenderedState_, *renderedLayout_);
        lastRenderedState_.reset();
        // If fold 1 is interrupted by a render and a second hide starts fold 2, the first timer
        // finds isHiding_ true again but 1 is not 2, so it leaves the panel to the second timer.
        const uint64_t fold = ++foldGeneration_;
        std::weak_ptr<NotchDropPanelController> weak = weak_from_this();
        parts_.queues->mainQueue()->asyncAfter(hideSettleDelayNanos, [weak, fold] {
            auto self = weak.lock();
            // A later fold-back settles on its own time.
            if (!self || !self->isHiding_ || self->foldGeneration_ != fold)
                return;
            self->isHiding_ = false;
            if (self->panel_)
                self->panel_->orderOut();
        });
        return;
    }
    // With no visible panel, nothing rendered or reduced motion there is no fold to wait for, so
    // the panel goes at once.
    revealed_ = false;
    lastRenderedState_.reset();
    if (panel_) {
        panel_->setIgnoresMouse(true);
        panel_->orderOut();
    }
}

}  // namespace ferrovel

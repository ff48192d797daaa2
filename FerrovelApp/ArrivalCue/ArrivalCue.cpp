/*
 * Raises two independent cues when control of the pointer arrives. show() starts the ripple first,
 * then tests the notice's own setting and position, so a refused notice never stops the ripple.
 * Each ripple moves one kept panel to the pointer, takes a new serial and replaces the timer that
 * ends in hide(). The Ripple record is updated beside each panel change, so ripple() tells what is
 * on screen.
 */
#include "FerrovelApp/ArrivalCue/ArrivalCue.h"

#include <cmath>

#include "FerrovelApp/ArrivalCue/RippleRings.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"

namespace ferrovel {

// Shared ownership is needed from the start: showRipple() uses weak_from_this(), which would be
// empty for a cue that no shared_ptr owns.
std::shared_ptr<ArrivalCue> ArrivalCue::make(Parts parts) {
    return std::shared_ptr<ArrivalCue>(new ArrivalCue(std::move(parts)));
}

ArrivalCue::ArrivalCue(Parts parts) : parts_(std::move(parts)), panel_(parts_.makePanel) {}

ArrivalCue::~ArrivalCue() {
    if (hideTimer_)
        hideTimer_->cancel();
}

// All comparisons are strict. With the inset of 24 and a display spanning x from 0 to 1000, x = 24
// fails and x = 25 passes; a display 48 wide fails for any point.
bool ArrivalCue::noticeFits(const Rect& display, Point at) {
    return display.width > 2 * noticeInset && display.height > 2 * noticeInset &&
           at.x - display.minX() > noticeInset && display.maxX() - at.x > noticeInset &&
           at.y - display.minY() > noticeInset && display.maxY() - at.y > noticeInset;
}

void ArrivalCue::show(const std::string& fromMacName, Point at) {
    if (parts_.isUnitTestHost)
        return;
    if (FerrovelSettings::arrivalRippleEnabled(*parts_.defaults))
        showRipple();
    if (!FerrovelSettings::arrivalNoticeEnabled(*parts_.defaults))
        return;
    const auto display = parts_.screens->screenContaining(at);
    if (!display || !noticeFits(*display, at) || !parts_.hud)
        return;
    parts_.hud->show(NotchHUDContent::arrival(fromMacName));
}

void ArrivalCue::showRipple() {
    OverlayPanel* panel = panel_.get();
    if (!panel)
        return;
    // The panel is centred on the pointer: for a cursor at (500, 300), half is 76 and the frame
    // starts at (424, 224).
    const Point cursor = parts_.cursor();
    const double half = RippleRings::panelSide / 2;
    ripple_.frame = Rect(cursor.x - half, cursor.y - half, RippleRings::panelSide, RippleRings::panelSide);
    panel->setFrame(ripple_.frame);
    ripple_.still = parts_.reduceMotion();
    ripple_.serial = nextSerial_++;
    // A new serial rebuilds the rings from their first frame.
    panel->setViewProperties(
        {{"reduceMotion", ripple_.still}, {"ripple", static_cast<int>(ripple_.serial & 0x7fffffff)}});
    panel->orderFront();
    ripple_.visible = true;

    // The previous ripple's timer must go, or it would cut this one short: a ripple started 0.5 s
    // after another would vanish after 0.15 s.
    if (hideTimer_)
        hideTimer_->cancel();
    const double after = ripple_.still ? hideAfterStillSeconds : hideAfterSeconds;
    std::weak_ptr<ArrivalCue> weak = weak_from_this();
    // The timer takes nanoseconds, so 0.65 s becomes 650,000,000. It holds the cue weakly because
    // the cue owns the timer.
    hideTimer_ = parts_.mainQueue->makeTimer(static_cast<uint64_t>(std::llround(after * 1e9)), 0, 0, [weak] {
        if (auto self = weak.lock())
            self->hide();
    });
    ripple_.hidePending = true;
}

void ArrivalCue::hide() {
    hideTimer_.reset();
    ripple_.hidePending = false;
    OverlayPanel* panel = panel_.made();
    if (!panel)
        return;
    panel->orderOut();
    panel->setViewProperties({{"ripple", 0}});
    ripple_.visible = false;
    ripple_.serial = 0;
}

}  // namespace ferrovel

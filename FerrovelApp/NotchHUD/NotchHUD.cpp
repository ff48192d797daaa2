/*
 * Shows one short notice at a time and takes it away by timer. Showing picks the screen, lays out
 * the pill in notch or capsule form, chooses the motion and pushes it all to the QML panel as
 * properties, then starts a hold timer. That timer leads to the hiding step, which tells the view
 * to play its exit and starts a second timer that orders the window out. Both timers hold weak
 * references, and a new notice can cut in at either stage because it cancels them first.
 */
#include "FerrovelApp/NotchHUD/NotchHUD.h"

#include <QCursor>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QScreen>
#include <QVariantMap>

#include <algorithm>
#include <cmath>

#include "FerrovelApp/Design/BrandPalette.h"
#include "FerrovelApp/Design/Type.h"

namespace ferrovel {

namespace {

// The length is passed along because a string_view need not end in a null byte.
QString qtext(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

const char* enterName(NotchHUDMotion::Enter enter) {
    switch (enter) {
        case NotchHUDMotion::Enter::slideDown:
            return "slideDown";
        case NotchHUDMotion::Enter::pop:
            return "pop";
        case NotchHUDMotion::Enter::fade:
            return "fade";
        case NotchHUDMotion::Enter::none:
            return "none";
    }
    return "none";
}

const char* exitName(NotchHUDMotion::Exit exit) {
    switch (exit) {
        case NotchHUDMotion::Exit::slideUp:
            return "slideUp";
        case NotchHUDMotion::Exit::shrink:
            return "shrink";
        case NotchHUDMotion::Exit::fade:
            return "fade";
    }
    return "fade";
}

}  // namespace

NotchHUDMotion NotchHUDMotion::of(bool notchMode, bool reduceMotion) {
    NotchHUDMotion motion;
    motion.exitFadeSeconds = reduceMotion ? 0.12 : 0.2;
    if (notchMode) {
        // Out of the notch while fading in; shown at once without motion.
        motion.enter = reduceMotion ? Enter::none : Enter::slideDown;
        if (!reduceMotion) {
            motion.enterFadeSeconds = 0.12;
            // With unit mass, critical damping would be twice the root of 200, about 28.3. A
            // damping of 15 is roughly 0.53 of that, so the pill overshoots by about 14 percent of
            // its 36-point slide, some 5 points. The overshoot has to stay within
            // notchOvershootPad, or the window's edge would cut the pill off.
            motion.springStiffness = 200;
            motion.springDamping = 15;
            motion.springFrom = NotchHUDGeometry::notchDrop;
            motion.exit = Exit::slideUp;
            motion.exitMoveSeconds = 0.18;
        }
        return motion;
    }
    motion.enter = reduceMotion ? Enter::fade : Enter::pop;
    motion.enterFadeSeconds = 0.16;
    if (!reduceMotion) {
        motion.springStiffness = 340;
        motion.springDamping = 22;
        // A scale here, not a distance: the pill grows from 92 percent to full size.
        motion.springFrom = 0.92;
        motion.exit = Exit::shrink;
        motion.exitMoveSeconds = 0.18;
    }
    return motion;
}

// The object must be owned by a shared_ptr, because the timers reach it through weak_from_this().
// The constructor is private, so make_shared can't be used.
std::shared_ptr<NotchHUD> NotchHUD::make(Parts parts) {
    return std::shared_ptr<NotchHUD>(new NotchHUD(std::move(parts)));
}

// The panel's maker is read from `parts_`, as the parameter has been moved from by then. This
// needs `parts_` to stay declared before `panel_`.
NotchHUD::NotchHUD(Parts parts) : parts_(std::move(parts)), panel_(parts_.makePanel) {}

NotchHUD::~NotchHUD() {
    cancelTimers();
}

std::function<std::shared_ptr<NotchHUDPresenting>()> NotchHUD::maker(
    QQmlEngine& engine, std::shared_ptr<platform::DispatchQueue> mainQueue,
    std::function<bool()> reduceMotion) {
    // The captures are copied into each HUD, not moved out, so the function can be called
    // repeatedly.
    return [&engine, mainQueue = std::move(mainQueue), reduceMotion = std::move(reduceMotion)] {
        return std::shared_ptr<NotchHUDPresenting>(
            make({mainQueue, &NotchHUD::screenUnderPointer, &NotchHUD::fittingRowWidth, reduceMotion,
                  QuickOverlayPanel::maker(engine, QStringLiteral("NotchHUD"))}));
    };
}

std::optional<NotchHUD::Screen> NotchHUD::screenUnderPointer() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary)
        return std::nullopt;
    const QPoint pointer = QCursor::pos();
    // Stays the primary screen when the pointer lies on none of them.
    const QScreen* chosen = primary;
    for (const QScreen* screen : QGuiApplication::screens())
        if (screen->geometry().contains(pointer)) {
            chosen = screen;
            break;
        }
    // The primary geometry goes along even when another screen is chosen, because the conversion
    // to window geometry is based on it.
    return Screen{NotchScreenSnapshot::of(*chosen), primary->geometry()};
}

double NotchHUD::fittingRowWidth(const NotchHUDContent& content) {
    const QFontMetricsF label(Type().font(labelPointSize, QFont::DemiBold));
    // The text's inked extent may pass its advance by a fraction: the label takes whichever is wider.
    const QString text = qtext(content.text);
    return symbolPointSize + rowSpacing +
           std::max(label.horizontalAdvance(text), label.boundingRect(text).right());
}

void NotchHUD::show(const NotchHUDContent& content) {
    const std::optional<Screen> screen = parts_.targetScreen ? parts_.targetScreen() : std::nullopt;
    if (!screen)
        return;
    // Both checks come before any change of state, so with no screen or no panel a notice already
    // showing keeps its timers and runs out normally.
    OverlayPanel* panel = panel_.get();
    if (!panel)
        return;
    // A new notice replaces the one on screen at once: its hide and its motions go.
    cancelTimers();
    // Without a measuring function the row counts as 0, which leaves a capsule of padding alone.
    // The notch form ignores this width.
    const double width = NotchHUDGeometry::capsuleWidth(parts_.measureRow ? parts_.measureRow(content) : 0);
    const std::optional<NotchHardware> hardware = screen->snapshot.hardwareNotch();
    const NotchHUDPlacement placement = !content.prefersCapsule && hardware
                                            ? NotchHUDGeometry::notch(screen->snapshot, *hardware)
                                            : NotchHUDGeometry::capsule(screen->snapshot, width);
    // Asked again for each notice, so a changed setting applies from the next one. A missing
    // function means full motion.
    const bool reduce = parts_.reduceMotion && parts_.reduceMotion();
    // The old serial is read before the assignment replaces it, so the count carries on and a
    // repeated notice with equal content still gets a new number.
    presentation_ = {Phase::shown, content, placement, NotchHUDMotion::of(placement.notchMode, reduce),
                     presentation_.serial + 1};

    const QRect window = notchQtWindowGeometry(placement.panelFrame, screen->primaryGeometry);
    panel->setFrame(
        Rect{double(window.x()), double(window.y()), double(window.width()), double(window.height())});
    // The pill in the window's own space, y down.
    const Rect& pill = placement.pillFrame;
    // With a 32-point housing the panel is 90 high and the pill spans 22 to 90 from the bottom, so
    // its top is 90 - 90 = 0, flush with the window's top edge.
    const double pillTop = placement.panelFrame.height - pill.maxY();
    const NotchHUDMotion& motion = presentation_.motion;
    // The panel is reused, so each notice sets the full list, or values of the previous one would
    // linger. `hiding` in particular must go back to false after an earlier exit.
    panel->setViewProperties({
        {"symbol", qtext(content.symbol)},
        {"tintName", qtext(BrandPalette::name(content.tint))},
        {"text", qtext(content.text)},
        {"notchMode", placement.notchMode},
        {"pillX", pill.minX()},
        {"pillY", pillTop},
        {"pillWidth", pill.width},
        {"pillHeight", pill.height},
        {"contentOffsetY", placement.contentOffsetY},
        {"cornerRadius", placement.cornerRadius},
        {"roundsTopCorners", placement.roundsTopCorners},
        {"shadowOpacity", placement.shadowOpacity},
        {"enterMotion", enterName(motion.enter)},
        {"enterFadeSeconds", motion.enterFadeSeconds},
        {"springStiffness", motion.springStiffness},
        {"springDamping", motion.springDamping},
        {"springFrom", motion.springFrom},
        {"exitMotion", exitName(motion.exit)},
        {"exitFadeSeconds", motion.exitFadeSeconds},
        {"exitMoveSeconds", motion.exitMoveSeconds},
        {"hiding", false},
    });
    // After everything else: a new serial starts the view's entrance.
    panel->setViewProperties({{"serial", QVariant::fromValue<qulonglong>(presentation_.serial)}});
    panel->orderFront();
    const std::weak_ptr<NotchHUD> weak = weak_from_this();
    hideTimer_ = after(*parts_.mainQueue, content.hold, [weak] {
        if (const auto self = weak.lock())
            self->hide();
    });
}

// Called by the hold timer. Acts only in the shown phase, so an exit under way isn't started
// twice.
void NotchHUD::hide() {
    hideTimer_.reset();
    OverlayPanel* panel = panel_.made();
    if (!panel || presentation_.phase != Phase::shown)
        return;
    presentation_.phase = Phase::hiding;
    panel->setViewProperties({{"hiding", true}});
    // Ordered out once the fade has run; a notice shown before then cancels it.
    const std::weak_ptr<NotchHUD> weak = weak_from_this();
    // Waiting for the fade covers the move as well: 0.18 seconds of movement against 0.2 of
    // fading, and no movement under reduced motion.
    orderOutTimer_ = after(*parts_.mainQueue, presentation_.motion.exitFadeSeconds, [weak] {
        const auto self = weak.lock();
        if (!self)
            return;
        self->orderOutTimer_.reset();
        self->presentation_.phase = Phase::hidden;
        if (OverlayPanel* made = self->panel_.made())
            made->orderOut();
    });
}

// Either timer may be pending, the hold timer while shown and the other while hiding. A leftover
// one would hide the next notice early.
void NotchHUD::cancelTimers() {
    for (auto* timer : {&hideTimer_, &orderOutTimer_}) {
        if (*timer)
            (*timer)->cancel();
        timer->reset();
    }
}

std::shared_ptr<platform::DispatchTimer> NotchHUD::after(platform::DispatchQueue& queue, double seconds,
                                                         std::function<void()> work) {
    // A hold of 1.6 seconds becomes 1,600,000,000 nanoseconds. Negative, NaN and infinite values
    // become 0, since a negative number would wrap to a huge unsigned delay and the others can't
    // be rounded to an integer.
    const double nanos = std::isfinite(seconds) && seconds > 0 ? seconds * 1e9 : 0;
    return queue.makeTimer(static_cast<uint64_t>(std::llround(nanos)), 0, 0, std::move(work));
}

}  // namespace ferrovel

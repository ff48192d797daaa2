#pragma once
#include <QRect>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelApp/EdgeOverlays/OverlayPanel.h"
#include "FerrovelApp/Notch/NotchScreenSnapshot.h"
#include "FerrovelApp/NotchHUD/NotchHUDPlacement.h"
#include "FerrovelApp/NotchHUD/NotchHUDPresenting.h"
#include "platform/Dispatch/DispatchQueue.h"

class QQmlEngine;

namespace ferrovel {

// How a notice comes in and goes out; the view carries it out.
struct NotchHUDMotion {
    enum class Enter : uint8_t {
        slideDown,  // out of the notch on a spring, fading in
        pop,        // fading in while it grows on a spring
        fade,       // fading in alone
        none,       // there at once
    };
    enum class Exit : uint8_t {
        slideUp,  // back up into the notch while it fades
        shrink,   // shrinking a little while it fades
        fade,     // fading alone
    };
    Enter enter = Enter::none;
    double enterFadeSeconds = 0;
    // The spring's stiffness and damping (unit mass, starting at rest), and where it starts from: the
    // slide's distance in points, or the scale.
    double springStiffness = 0;
    double springDamping = 0;
    double springFrom = 0;
    Exit exit = Exit::fade;
    double exitFadeSeconds = 0;
    double exitMoveSeconds = 0;
    bool operator==(const NotchHUDMotion&) const = default;

    // The motion of the notch form or the capsule, with or without reduced motion.
    static NotchHUDMotion of(bool notchMode, bool reduceMotion);
};

// The live notch notices of one owner: one notice at a time at the top of the screen under the pointer,
// a new one replacing the one on screen at once and holding for its own time. The window is made on
// the first notice and kept, ordered out between notices. Main queue only.
class NotchHUD final : public NotchHUDPresenting, public std::enable_shared_from_this<NotchHUD> {
public:
    // A screen to show on, with the primary screen's geometry that places notch space on the desktop.
    struct Screen {
        NotchScreenSnapshot snapshot;
        QRect primaryGeometry;
    };
    struct Parts {
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        // The screen that holds the pointer, else the main screen; none without screens.
        std::function<std::optional<Screen>()> targetScreen;
        // The fitting width of a notice's symbol-and-text row, in the view's fonts.
        std::function<double(const NotchHUDContent&)> measureRow;
        std::function<bool()> reduceMotion;
        OverlayPanelMaker makePanel;  // the panel of the view NotchHUD
    };

    enum class Phase : uint8_t { hidden, shown, hiding };
    // What is on screen now.
    struct Presentation {
        Phase phase = Phase::hidden;
        NotchHUDContent content;
        NotchHUDPlacement placement;
        NotchHUDMotion motion;
        uint64_t serial = 0;  // of the notice last shown
        bool operator==(const Presentation&) const = default;
    };

    static std::shared_ptr<NotchHUD> make(Parts parts);
    // Makes live HUDs drawn on the engine (which must outlive them), each with a window of its own.
    static std::function<std::shared_ptr<NotchHUDPresenting>()> maker(
        QQmlEngine& engine, std::shared_ptr<platform::DispatchQueue> mainQueue,
        std::function<bool()> reduceMotion);
    // The desktop's screen under the pointer, else its primary screen.
    static std::optional<Screen> screenUnderPointer();
    // The row's fitting width in the view's fonts: the symbol, the spacing, the text at 13 points,
    // semibold.
    static double fittingRowWidth(const NotchHUDContent& content);
    ~NotchHUD() override;

    void show(const NotchHUDContent& content) override;
    const Presentation& presentation() const { return presentation_; }
    const Parts& parts() const { return parts_; }

    // The view's spacing between symbol and text, and their sizes.
    static constexpr double rowSpacing = 5;
    static constexpr double symbolPointSize = 12;
    static constexpr double labelPointSize = 13;

private:
    explicit NotchHUD(Parts parts);
    void hide();
    void cancelTimers();
    static std::shared_ptr<platform::DispatchTimer> after(platform::DispatchQueue& queue, double seconds,
                                                          std::function<void()> work);

    const Parts parts_;
    LazyOverlayPanel panel_;
    Presentation presentation_;
    std::shared_ptr<platform::DispatchTimer> hideTimer_;
    std::shared_ptr<platform::DispatchTimer> orderOutTimer_;
};

}  // namespace ferrovel

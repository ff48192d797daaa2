#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "FerrovelApp/EdgeOverlays/OverlayPanel.h"
#include "FerrovelApp/EdgeOverlays/OverlayScreens.h"
#include "FerrovelApp/NotchHUD/NotchHUDPresenting.h"
#include "FerrovelCore/Geometry/Point.h"
#include "FerrovelCore/Geometry/Rect.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {

// The cues that control of this Mac's pointer has arrived: a ripple of rings around the pointer and
// a notice at the notch naming the Mac it came from.
class ArrivalCuePresenting {
public:
    virtual ~ArrivalCuePresenting() = default;
    // Another Mac took control and placed the pointer at `at` (global coordinates, top-left origin):
    // the ripple and, when the point lies well inside a display, the notice.
    virtual void show(const std::string& fromMacName, Point at) = 0;
    // The ripple alone, at the pointer.
    virtual void showRipple() = 0;
};

// Draws both cues, each switched by its setting (read on every call). Main queue only; the ripple's
// panel is made on first use and kept, ordered out between ripples.
class ArrivalCue final : public ArrivalCuePresenting, public std::enable_shared_from_this<ArrivalCue> {
public:
    static constexpr double hideAfterSeconds = 0.65;
    static constexpr double hideAfterStillSeconds = 0.16;  // with reduced motion
    // The notice shows only for a point more than this far inside a display larger than twice it.
    static constexpr double noticeInset = 24;

    struct Parts {
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        std::shared_ptr<NotchHUDPresenting> hud;  // the cue's own
        std::shared_ptr<const platform::DefaultsStore> defaults;
        std::shared_ptr<const OverlayScreens> screens;
        std::function<Point()> cursor;       // the pointer now, global coordinates
        std::function<bool()> reduceMotion;  // whether motion is to be reduced now
        OverlayPanelMaker makePanel;         // the panel of the view ArrivalRippleView
        bool isUnitTestHost = false;         // then show() draws and shows nothing
    };

    // What the ripple panel shows.
    struct Ripple {
        bool visible = false;
        Rect frame;
        uint64_t serial = 0;  // of the ripple on screen; 0 once hidden
        bool still = false;   // drawn without motion
        bool hidePending = false;
        bool operator==(const Ripple&) const = default;
    };

    static std::shared_ptr<ArrivalCue> make(Parts parts);
    ~ArrivalCue() override;

    void show(const std::string& fromMacName, Point at) override;
    void showRipple() override;

    Ripple ripple() const { return ripple_; }
    // Whether the notice goes with an arrival at `at` on `display`.
    static bool noticeFits(const Rect& display, Point at);

private:
    explicit ArrivalCue(Parts parts);
    void hide();

    const Parts parts_;
    LazyOverlayPanel panel_;
    std::shared_ptr<platform::DispatchTimer> hideTimer_;
    Ripple ripple_;
    uint64_t nextSerial_ = 1;
};

}  // namespace ferrovel

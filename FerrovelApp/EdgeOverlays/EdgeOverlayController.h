#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "FerrovelApp/EdgeOverlays/DragSeamGlowing.h"
#include "FerrovelApp/EdgeOverlays/EdgeOverlaySignaling.h"
#include "FerrovelApp/EdgeOverlays/OverlayPanel.h"
#include "FerrovelApp/EdgeOverlays/OverlayScreens.h"
#include "FerrovelCore/Geometry/Rect.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// The edge peek: a soft glow along one edge of one screen, in a click-through panel over everything
// else. Shown for the edge-crossing driver's approaches and crossings (through EdgeOverlayBridge),
// the return glow and the drag owner's seam glow. Lives on the main queue, whose timers dismiss the
// peek; the panel is made on first use and kept.
class EdgeOverlayController final : public DragSeamGlowing,
                                    public std::enable_shared_from_this<EdgeOverlayController> {
public:
    static constexpr double depth = 44;    // points from the screen edge inwards
    static constexpr double hairline = 2;  // the line on the edge itself
    static constexpr double fadeInSeconds = 0.16;
    static constexpr double peekHoldSeconds = 0.55;  // a peek not shown again hides this long after
    static constexpr double dismissFadeSeconds = 0.4;

    struct Parts {
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        std::shared_ptr<const OverlayScreens> screens;
        OverlayPanelMaker makePanel;  // the panel of the view EdgePeekGlowView
    };

    // What the peek is doing, as the panel was told.
    struct Peek {
        bool visible = false;  // ordered front
        OverlayEdge edge = OverlayEdge::left;
        Rect frame;
        double opacity = 0;      // the opacity it is fading (or faded) to
        double fadeSeconds = 0;  // over this long
        bool dismissPending = false;
        bool operator==(const Peek&) const = default;
    };

    static std::shared_ptr<EdgeOverlayController> make(Parts parts);
    ~EdgeOverlayController() override;

    // Shows the peek on `edge` of the first screen that contains `at`, else of the primary screen
    // (none: nothing), fading it in. Unless persistent it hides itself peekHoldSeconds after the last
    // showing.
    void showPeek(OverlayEdge edge, bool persistent, Point at) override;
    // Fades a visible peek out; the panel is ordered out when the fade ends unless it was shown again.
    void hidePeek(double fadeDuration) override;
    // (Re)starts the automatic dismissal.
    void schedulePeekDismiss();
    void cancelPeekDismiss() override;

    Peek peek() const;
    // The peek's frame on a screen (top-left origin): `depth` deep along the edge.
    static Rect peekFrame(const Rect& screen, OverlayEdge edge);
    // The view's name of an edge ("left" ...).
    static const char* edgeName(OverlayEdge edge);

private:
    explicit EdgeOverlayController(Parts parts);
    std::shared_ptr<platform::DispatchTimer> after(double seconds, std::function<void()> action);
    void fadeEnded(uint64_t fade);

    const Parts parts_;
    LazyOverlayPanel panel_;
    Peek peek_;
    std::shared_ptr<platform::DispatchTimer> peekDismiss_;
    // Fades under way, each ordering the panel out at its end if it is still transparent.
    std::map<uint64_t, std::shared_ptr<platform::DispatchTimer>> fades_;
    uint64_t nextFade_ = 1;
};

// The edge-crossing driver's way to the peek: each signal may come from any thread and returns at
// once; the controller handles it on the main queue, in the order given.
class EdgeOverlayBridge final : public EdgeOverlaySignaling {
public:
    static constexpr double hideFadeSeconds = 0.22;

    EdgeOverlayBridge(std::weak_ptr<EdgeOverlayController> controller,
                      std::shared_ptr<platform::DispatchQueue> mainQueue)
        : controller_(std::move(controller)), mainQueue_(std::move(mainQueue)) {}
    // A peek that hides itself.
    void showPeek(OverlayEdge edge, Point at) override;
    // Stops the automatic dismissal and fades the peek out.
    void hidePeek() override;

private:
    std::weak_ptr<EdgeOverlayController> controller_;
    std::shared_ptr<platform::DispatchQueue> mainQueue_;
};

}  // namespace ferrovel

#pragma once
#include <optional>
#include <vector>

#include "FerrovelCore/Geometry/Point.h"
#include "FerrovelCore/Geometry/Rect.h"

namespace ferrovel {

// The screens an overlay can go on, in global coordinates whose origin is the top-left corner of the
// primary screen, the primary one first.
class OverlayScreens {
public:
    virtual ~OverlayScreens() = default;
    virtual std::vector<Rect> screens() const = 0;

    // The first screen that contains the point.
    std::optional<Rect> screenContaining(Point point) const;
    std::optional<Rect> primary() const;
};

// The application's screens, as the window system reports them now.
class GuiOverlayScreens final : public OverlayScreens {
public:
    std::vector<Rect> screens() const override;
};

// Screens a test sets.
class FixedOverlayScreens final : public OverlayScreens {
public:
    std::vector<Rect> screens() const override { return list; }
    std::vector<Rect> list;
};

}  // namespace ferrovel

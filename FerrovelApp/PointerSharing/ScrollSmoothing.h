#pragma once
#include <functional>
#include <memory>

#include "FerrovelCore/Geometry/Point.h"
#include "platform/CoreGraphics/InputEvent.h"

namespace ferrovel {

// What the remote control sink asks of the scroll smoother: take each injected scroll event and
// re-emit the scrolling paced by this Mac's display; forget everything (and stop) on reset.
class ScrollSmoothing {
public:
    // Posts one finished scroll event.
    using Emit = std::function<void(platform::InputEvent)>;
    // The cursor location now.
    using LiveLocation = std::function<Point()>;
    // Builds the smoother over the sink's emit and cursor location.
    using Factory = std::function<std::shared_ptr<ScrollSmoothing>(Emit emit, LiveLocation liveLocation)>;

    virtual ~ScrollSmoothing() = default;
    virtual void ingest(const platform::InputEvent& event) = 0;
    virtual void reset() = 0;
};

}  // namespace ferrovel

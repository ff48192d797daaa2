#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelApp/Notch/NotchDropViewState.h"
#include "FerrovelApp/Notch/NotchLabelWidthCache.h"
#include "FerrovelApp/Notch/NotchLayout.h"
#include "FerrovelApp/Notch/NotchLayoutCache.h"
#include "FerrovelApp/Notch/NotchScreenSnapshot.h"
#include "FerrovelApp/Notch/NotchTargetHitMap.h"
#include "FerrovelCore/Geometry/Rect.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

class NotchDropDestinationDelegate;

// A screen the panel is shown on: its identity (the window system's name for it) and what the layout
// reads of it. Two renders are on the same screen when the ids are equal.
struct NotchPanelScreen {
    std::string id;
    NotchScreenSnapshot snapshot;
    bool operator==(const NotchPanelScreen&) const = default;
};

// What the panel's root view is built from on each update.
struct NotchDropViewInput {
    NotchDropViewState state;
    NotchLayout layout;
    bool reduceMotion = false;
    bool revealed = false;
    bool operator==(const NotchDropViewInput&) const = default;
};

// The panel window the controller drives: transparent, frameless, never focused, over the top edge of
// a screen. The live one is a Qt Quick window; tests record the calls. Main queue.
class NotchDropPanelSurface {
public:
    virtual ~NotchDropPanelSurface() = default;
    virtual bool isVisible() const = 0;
    // The window's frame in the notch's screen space (y up).
    virtual Rect frame() const = 0;
    // Sets the window's frame and sizes the view to it.
    virtual void setFrame(const Rect& frame) = 0;
    virtual void setIgnoresMouse(bool ignores) = 0;
    // The part of the window that takes clicks, in the window's own space (origin top left, y down);
    // the rest lets them through to what lies beneath.
    virtual void setShapeHitRect(const Rect& rect) = 0;
    virtual void setDestinationDelegate(std::weak_ptr<NotchDropDestinationDelegate> delegate) = 0;
    // Replaces the root view's input.
    virtual void updateRootView(const NotchDropViewInput& input) = 0;
    virtual void orderFrontWithoutActivating() = 0;
    virtual void orderOut() = 0;
};

// What the view reports back to the controller that made the surface.
struct NotchDropPanelSurfaceCallbacks {
    std::function<void(NotchTargetHitMap)> onHitFrames;
    std::function<void()> onCancel;
};

// How the coordinator holds the panel controller.
class NotchDropPanelControlling {
public:
    virtual ~NotchDropPanelControlling() = default;
    virtual void setDestinationDelegate(std::weak_ptr<NotchDropDestinationDelegate> delegate) = 0;
    virtual void setOnCancel(std::function<void()> onCancel) = 0;
    virtual const NotchTargetHitMap& hitMap() const = 0;
    // Shows the state on the screen (none: nothing happens) for a pointer at that approach.
    virtual void render(const NotchDropViewState& state, const std::optional<NotchPanelScreen>& screen,
                        NotchApproach approach) = 0;
    // Folds the panel back and orders it out; safe to repeat.
    virtual void hide() = 0;
    virtual NotchLayout layout(const NotchDropViewState& state, const NotchScreenSnapshot& screen) = 0;
};

// Whether the panel lets clicks through for that phase and approach: before a drop it takes them only
// while the pointer approaches, during work always, after it once every send has ended, never for a
// notice.
bool notchPanelIgnoresMouse(const NotchDropViewState& state, NotchApproach approach);

// The body of the panel inside its window (origin top left, y down): centred, at the window's top.
Rect notchShapeHitRect(const NotchLayout& layout);

// Whether the window's frame must be set again: not when it was last set to the same frame and the
// window still lies within half a point of it at its top and its horizontal middle.
bool notchPanelFrameNeedsSetting(const std::optional<Rect>& lastRendered, const Rect& envelope,
                                 const Rect& current);

// The trace line of an animated reveal.
std::string notchRevealTraceMessage(const NotchLayout& layout);

// Turns each published view state into the panel's frame, visibility, mouse handling and root view,
// unfolding on reveal and folding back before it hides. Main queue only.
class NotchDropPanelController final : public NotchDropPanelControlling,
                                       public std::enable_shared_from_this<NotchDropPanelController> {
public:
    // Makes the panel's window; none where no window may be made (a host without a display).
    using SurfaceFactory =
        std::function<std::shared_ptr<NotchDropPanelSurface>(NotchDropPanelSurfaceCallbacks callbacks)>;

    struct Parts {
        std::shared_ptr<platform::DispatchQueueFactory> queues;
        SurfaceFactory makeSurface;
        std::function<bool()> reduceMotion;  // the user's reduced-motion preference, read on each use
        NotchLabelWidthCache::Measure measure;
    };

    static constexpr uint64_t defaultHideSettleDelayNanos = 500'000'000;

    static std::shared_ptr<NotchDropPanelController> make(Parts parts);
    // Orders the panel out on the main queue, at once when released there.
    ~NotchDropPanelController() override;

    void setDestinationDelegate(std::weak_ptr<NotchDropDestinationDelegate> delegate) override;
    void setOnCancel(std::function<void()> onCancel) override;
    const NotchTargetHitMap& hitMap() const override { return hitMap_; }
    void render(const NotchDropViewState& state, const std::optional<NotchPanelScreen>& screen,
                NotchApproach approach) override;
    void hide() override;
    NotchLayout layout(const NotchDropViewState& state, const NotchScreenSnapshot& screen) override;

    // What tests read.
    const Parts& parts() const { return parts_; }
    bool revealed() const { return revealed_; }
    bool revealPending() const { return revealPending_; }
    bool isHiding() const { return isHiding_; }
    const std::optional<Rect>& lastRenderedFrame() const { return lastRenderedFrame_; }
    const std::optional<NotchSessionBounds>& latchedSessionBounds() const { return latchedSessionBounds_; }
    uint64_t hideSettleDelayNanos = defaultHideSettleDelayNanos;

private:
    explicit NotchDropPanelController(Parts parts);
    void ensurePanel();
    void updateRootView(const NotchDropViewState& state, const NotchLayout& layout);
    void revealTick();

    Parts parts_;
    std::shared_ptr<NotchDropPanelSurface> panel_;
    NotchTargetHitMap hitMap_;
    std::optional<std::string> renderedScreen_;
    std::optional<NotchDropViewState> lastRenderedState_;
    std::optional<Rect> lastRenderedFrame_;
    std::optional<NotchLayout> renderedLayout_;
    bool revealed_ = false;
    bool revealPending_ = false;
    bool isHiding_ = false;
    uint64_t foldGeneration_ = 0;  // counts fold-backs, so only the latest one settles
    NotchLayoutCache layoutCache_;
    NotchLabelWidthCache widths_;
    std::optional<NotchSessionBounds> latchedSessionBounds_;
    std::weak_ptr<NotchDropDestinationDelegate> destinationDelegate_;
    std::function<void()> onCancel_;
};

}  // namespace ferrovel

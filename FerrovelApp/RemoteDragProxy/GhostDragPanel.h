#pragma once
// The ghost drag's invisible panel: a small window at the seam that takes the synthetic press and is
// the source of the drag that continues a crossed drag on this Mac.
#include <QImage>
#include <QRasterWindow>

#include <cstdint>
#include <memory>
#include <vector>

#include "FerrovelApp/RemoteDragProxy/GhostMimeData.h"
#include "FerrovelCore/Geometry/Point.h"
#include "FerrovelCore/Geometry/Rect.h"

namespace ferrovel {

// What the panel's view tells the ghost that owns it; the view holds its owner weakly. Main thread.
class GhostDragViewOwning {
public:
    virtual ~GhostDragViewOwning() = default;
    // A press reached the view, at this place in it (the view's coordinates, origin top left).
    virtual void viewPressed(Point location) = 0;
    // The drag session `session` has taken the drag pasteboard.
    virtual void draggingSessionBegan(uint64_t session) = 0;
    // The pointer moved during the session.
    virtual void draggingSessionMoved(uint64_t session) = 0;
    // The session ended at the point (bottom-left screen coordinates); `accepted` when a target took
    // the drop as a copy.
    virtual void draggingSessionEnded(uint64_t session, Point appKitPoint, bool accepted) = 0;
};

// One image of the dragged stack and where it sits in the view.
struct GhostDragImage {
    QImage image;
    Rect frame;  // in the view's coordinates
};

// What a drag session carries: the one offer every item is answered from, and the images.
struct GhostDragSessionRequest {
    std::shared_ptr<GhostDragOffer> offer;
    std::vector<GhostDragImage> images;
    Point pressLocation;  // where the press was, in the view
};

// The panel as the ghost drives it. Main thread.
class GhostDragPanel {
public:
    static constexpr double side = 134;
    virtual ~GhostDragPanel() = default;
    // Moves the panel so that its bottom-left corner is at the point (bottom-left screen coordinates).
    virtual void setFrameOrigin(Point appKitOrigin) = 0;
    // While it ignores them, presses and drags pass through it to what lies beneath.
    virtual void setIgnoresMouseEvents(bool ignores) = 0;
    // Shows it above every other window without activating the application.
    virtual void orderFrontRegardless() = 0;
    virtual void orderOut() = 0;
    // The window server's number of the panel; 0 while it has none.
    virtual uint64_t windowNumber() const = 0;
    // Begins the drag session numbered `session` from the press being handled and tells the owner
    // its beginning, moves and end. May return only once the session ended (the toolkit's drag loop).
    virtual void beginDraggingSession(uint64_t session, GhostDragSessionRequest request) = 0;
};

// Makes the ghost's panel, its view owned by `owner`. Main thread.
class GhostDragPanelMaking {
public:
    virtual ~GhostDragPanelMaking() = default;
    virtual std::shared_ptr<GhostDragPanel> makePanel(std::weak_ptr<GhostDragViewOwning> owner) = 0;
};

// The live panel and its view: a frameless tool window, 134 by 134, above the others, left alone by
// the window manager, on every workspace, that never takes the focus; opacity 0.01, so that it shows
// nothing and still takes the pointer. Its drag is a QDrag of one GhostMimeData; the toolkit's drag
// loop runs inside the press handler, with the keyboard held by the panel so that Escape ends it. Moves are the drag's target changes and, every 16 ms, a cursor
// that moved; the end is the cursor when the loop returns. Released while its drag runs, it goes once
// the loop has returned. GUI thread.
class GhostDragView final : public QRasterWindow, public GhostDragPanel {
public:
    static constexpr double opacity = 0.01;
    static constexpr int motionPollMillis = 16;

    explicit GhostDragView(std::weak_ptr<GhostDragViewOwning> owner);
    ~GhostDragView() override;

    void setFrameOrigin(Point appKitOrigin) override;
    void setIgnoresMouseEvents(bool ignores) override;
    void orderFrontRegardless() override;
    void orderOut() override;
    uint64_t windowNumber() const override;
    void beginDraggingSession(uint64_t session, GhostDragSessionRequest request) override;

    // Hides it and lets go of its owner; it is deleted now, or after its drag loop.
    void release();
    bool isInDraggingSession() const { return inSession_; }

    // The dragged stack as one picture and the point of it under the pointer.
    static QImage stackImage(const std::vector<GhostDragImage>& images, Point pressLocation, QPoint* hotSpot);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::weak_ptr<GhostDragViewOwning> owner_;
    bool ignoresMouseEvents_ = true;
    bool inSession_ = false;
    bool released_ = false;
};

// Makes GhostDragView panels.
class SystemGhostDragPanelMaker final : public GhostDragPanelMaking {
public:
    std::shared_ptr<GhostDragPanel> makePanel(std::weak_ptr<GhostDragViewOwning> owner) override;
};

}  // namespace ferrovel

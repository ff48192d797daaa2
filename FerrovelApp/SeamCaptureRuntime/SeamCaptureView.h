#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMimeData>
#include <QPointer>
#include <QRasterWindow>

#include "FerrovelApp/SeamCaptureRuntime/DragPasteboardContent.h"
#include "FerrovelCore/Geometry/Point.h"

namespace ferrovel {

// The capture panel as the seam-entry run moves it. Main thread.
class SeamCapturePanel {
public:
    virtual ~SeamCapturePanel() = default;
    // Moves the panel so that its bottom-left corner is at the point (bottom-left screen coordinates).
    virtual void setFrameOrigin(Point appKitOrigin) = 0;
    // Shows the panel above every other window, without activating the application.
    virtual void orderFrontRegardless() = 0;
    // The window server's number of the panel; 0 while it has none.
    virtual uint64_t windowNumber() const = 0;
};

// What the capture view tells the seam capture adapter. Main thread.
class SeamCaptureEntryRouting {
public:
    virtual ~SeamCaptureEntryRouting() = default;
    // The drag entered the panel, or moved over it.
    virtual void dragDidEnter() = 0;
    // The drag left the panel.
    virtual void dragDidExit() = 0;
    // The drag was dropped on the panel, carrying this content; whether the drop was taken.
    virtual bool acceptDrop(const DragPasteboardContent& content) = 0;
};

// The capture panel as the capture adapter owns it: it also sets and clears the panel's owner, takes
// the panel off the screen and copies what the drag over it carries. Main thread.
class SeamCaptureOwnedPanel : public SeamCapturePanel {
public:
    virtual void setOwner(std::weak_ptr<SeamCaptureEntryRouting> owner) = 0;
    virtual void clearOwner() = 0;
    // Hides the panel; it stays made until it is released.
    virtual void orderOut() = 0;
    // What the drag over the panel carries, copied now while one of its events is being handled;
    // else the copy made in the last of them; none when no drag has entered.
    virtual std::optional<DragPasteboardContent> copyDragContent() = 0;
};

// Makes the capture panel of one capture. Main thread.
class SeamCapturePanelMaking {
public:
    virtual ~SeamCapturePanelMaking() = default;
    // A panel of that size, not shown yet, taking drags of the given pasteboard types; released
    // by dropping the pointer.
    virtual std::shared_ptr<SeamCaptureOwnedPanel> makePanel(double width, double height,
                                                             const std::vector<std::string>& draggedTypes) = 0;
};

// The invisible capture panel and its content, the drag's destination: a frameless tool window that
// stays on top, never takes the focus, is left alone by the window manager and shows on every
// workspace; nearly transparent, but it takes drags. It answers copy to every drag over it, reports
// entry, moves and exit to its owner and hands it the drop with what the drag carried, copied at
// once. Without an owner it still answers copy, but refuses the drop. The owner never deletes the view
// from inside these calls (deleteLater does). What a drag carries is copied when it enters, and again
// on request while the view handles one of its events. GUI thread.
class AppKitSeamCaptureView final : public QRasterWindow, public SeamCaptureOwnedPanel {
public:
    static constexpr double opacity = 0.01;

    // A panel of that size, not shown yet.
    AppKitSeamCaptureView(double width, double height);
    ~AppKitSeamCaptureView() override;

    void setOwner(std::weak_ptr<SeamCaptureEntryRouting> owner) override { owner_ = std::move(owner); }
    void clearOwner() override { owner_.reset(); }
    void orderOut() override { hide(); }
    std::optional<DragPasteboardContent> copyDragContent() override;

    void setFrameOrigin(Point appKitOrigin) override;
    void orderFrontRegardless() override;
    uint64_t windowNumber() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Marks the time the view handles a drag event (nested ones included).
    struct InDragEvent {
        explicit InDragEvent(int& depth) : depth_(depth) { ++depth_; }
        ~InDragEvent() { --depth_; }
        InDragEvent(const InDragEvent&) = delete;
        InDragEvent& operator=(const InDragEvent&) = delete;

    private:
        int& depth_;
    };

    std::weak_ptr<SeamCaptureEntryRouting> owner_;
    // The data of the drag over the panel (the toolkit's, gone with it) and the copy made at entry.
    QPointer<const QMimeData> liveData_;
    std::optional<DragPasteboardContent> enteredContent_;
    // Above 0 while a drag event is being handled: only then can the drag's data be read.
    int inDragEvent_ = 0;
};

// Makes AppKitSeamCaptureView panels; each is deleted with deleteLater once released.
class SystemSeamCapturePanelMaker final : public SeamCapturePanelMaking {
public:
    std::shared_ptr<SeamCaptureOwnedPanel> makePanel(double width, double height,
                                                     const std::vector<std::string>& draggedTypes) override;
};

}  // namespace ferrovel

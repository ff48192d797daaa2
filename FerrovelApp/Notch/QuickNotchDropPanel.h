#pragma once
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRect>
#include <QRegion>
#include <QString>
#include <QVariantMap>

#include <memory>

#include "FerrovelApp/Notch/NotchDropDestination.h"
#include "FerrovelApp/Notch/NotchDropPanelController.h"
#include "FerrovelApp/Notch/NotchLabelWidthCache.h"

namespace ferrovel {

// The notch drop panel as a Qt Quick window: frameless, a tool window above the others that never
// takes the focus, translucent, on every workspace, at the top edge of the primary screen. Only the
// body takes clicks (the input region is the shape hit rectangle); drags over the envelope go to a
// drop target item and on to the destination delegate. GUI thread.
class QuickNotchDropPanel final : public QObject, public NotchDropPanelSurface {
    Q_OBJECT
public:
    // `primaryGeometry` turns the notch's screen space into window geometry; `mainQueue` runs the
    // drag's exit revert.
    QuickNotchDropPanel(QQmlEngine& engine, std::shared_ptr<platform::DispatchQueue> mainQueue,
                        NotchDropPanelSurfaceCallbacks callbacks, NotchLabelWidthCache::Measure measure,
                        std::function<QRect()> primaryGeometry);
    ~QuickNotchDropPanel() override;

    // Why the view could not be made; empty when it was.
    QString errors() const { return errors_; }
    QQuickWindow* window() const { return window_.get(); }
    QQuickItem* view() const { return view_; }
    // Where the window takes clicks and drags, in its own coordinates; empty while it ignores the mouse.
    QRegion inputRegion() const { return inputRegion_; }

    bool isVisible() const override;
    Rect frame() const override;
    void setFrame(const Rect& frame) override;
    void setIgnoresMouse(bool ignores) override;
    void setShapeHitRect(const Rect& rect) override;
    void setDestinationDelegate(std::weak_ptr<NotchDropDestinationDelegate> delegate) override;
    void updateRootView(const NotchDropViewInput& input) override;
    void orderFrontWithoutActivating() override;
    void orderOut() override;

private Q_SLOTS:
    void hitFramesReported(const QVariant& frames);
    void cancelRequested();

private:
    void applyMask();

    std::unique_ptr<QQuickWindow> window_;
    QPointer<QQuickItem> view_;
    NotchDropTargetItem* target_ = nullptr;
    std::shared_ptr<NotchDropDestination> destination_;
    NotchDropPanelSurfaceCallbacks callbacks_;
    NotchLabelWidthCache widths_;
    std::function<QRect()> primaryGeometry_;
    Rect frame_;
    Rect shapeHitRect_;
    bool ignoresMouse_ = true;
    QRegion inputRegion_;
    QString errors_;
};

}  // namespace ferrovel

/*
 * Builds the window and its QML view in the constructor, then passes state down and events up:
 * setters change the geometry, the input region and the view's properties, while the view's
 * signals come back through slots to the callbacks. Drawing area and input area are kept apart,
 * the window spanning the whole frame and a region deciding where input lands. If the view can't
 * be loaded, the window remains without a view or a drag target, so the methods that touch those
 * check for them first.
 */
#include "FerrovelApp/Notch/QuickNotchDropPanel.h"

#include <QQmlComponent>
#include <QRegion>
#include <QSurfaceFormat>

#include <cmath>

#include "FerrovelApp/Notch/NotchDropViewProperties.h"
#include "FerrovelApp/Notch/NotchScreenSnapshot.h"
#include "platform/AppKit/Panels.h"

namespace ferrovel {

QuickNotchDropPanel::QuickNotchDropPanel(QQmlEngine& engine, std::shared_ptr<platform::DispatchQueue> mainQueue,
                                         NotchDropPanelSurfaceCallbacks callbacks,
                                         NotchLabelWidthCache::Measure measure,
                                         std::function<QRect()> primaryGeometry)
    : window_(std::make_unique<QQuickWindow>()),
      destination_(NotchDropDestination::make(std::move(mainQueue))),
      callbacks_(std::move(callbacks)),
      widths_(std::move(measure)),
      primaryGeometry_(std::move(primaryGeometry)) {
    window_->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                      Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint);
    // Translucent: around the body only its shadow shows, over whatever lies beneath.
    QSurfaceFormat format = window_->format();
    // The format is applied when the platform window is created, so it has to be set before the
    // window is first shown.
    format.setAlphaBufferSize(8);
    window_->setFormat(format);
    window_->setColor(Qt::transparent);
    window_->setTitle(QStringLiteral("Notch drop"));

    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Ferrovel.App\nNotchDropView {}\n",
                      QUrl(QStringLiteral("qrc:/notch/Panel.qml")));
    QObject* object = component.create();
    auto* item = qobject_cast<QQuickItem*>(object);
    // Covers a failed load, where the object is null, and a root object that isn't a QQuickItem.
    // Deleting null does nothing.
    if (!item) {
        errors_ = component.errorString();
        delete object;
        return;
    }
    view_ = item;
    // This sets the visual parent only, not the owner, which is why the destructor deletes the
    // view.
    item->setParentItem(window_->contentItem());
    // The view is known here only as a QQuickItem, so its own signals are connected by name.
    connect(item, SIGNAL(hitFramesReported(QVariant)), this, SLOT(hitFramesReported(QVariant)));
    connect(item, SIGNAL(cancelRequested()), this, SLOT(cancelRequested()));
    // The drag destination lies over the whole envelope, above the view, taking drags only.
    target_ = new NotchDropTargetItem(window_->contentItem());
    target_->setDestination(destination_);
    target_->setZ(1);
}

QuickNotchDropPanel::~QuickNotchDropPanel() {
    // Runs before the members are destroyed, so the view goes while its window still exists. The
    // QPointer reads null if the view is already gone.
    if (view_)
        delete view_.data();
}

bool QuickNotchDropPanel::isVisible() const {
    return window_->isVisible();
}

Rect QuickNotchDropPanel::frame() const {
    return frame_;
}

// Keeps the frame in the notch's space for frame() to return, and gives the window, drag target
// and view the converted geometry.
void QuickNotchDropPanel::setFrame(const Rect& frame) {
    frame_ = frame;
    const QRect geometry = notchQtWindowGeometry(frame, primaryGeometry_ ? primaryGeometry_() : QRect());
    window_->setGeometry(geometry);
    if (target_)
        target_->setSize(QSizeF(geometry.width(), geometry.height()));
    if (view_)
        view_->setSize(QSizeF(geometry.width(), geometry.height()));
}

void QuickNotchDropPanel::setIgnoresMouse(bool ignores) {
    ignoresMouse_ = ignores;
    applyMask();
}

void QuickNotchDropPanel::setShapeHitRect(const Rect& rect) {
    shapeHitRect_ = rect;
    applyMask();
}

// Runs after either setter, since the region depends on both. A rectangle set while the mouse is
// ignored is kept and takes effect once input is wanted again.
void QuickNotchDropPanel::applyMask() {
    // Only the input is shaped: the window still draws its shadow around the body.
    inputRegion_ = ignoresMouse_ ? QRegion()
                                 : QRegion(QRect(static_cast<int>(std::floor(shapeHitRect_.minX())),
                                                 static_cast<int>(std::floor(shapeHitRect_.minY())),
                                                 static_cast<int>(std::ceil(shapeHitRect_.width)),
                                                 static_cast<int>(std::ceil(shapeHitRect_.height))));
    platform::setInputRegion(*window_, inputRegion_);
}

void QuickNotchDropPanel::setDestinationDelegate(std::weak_ptr<NotchDropDestinationDelegate> delegate) {
    destination_->setDelegate(std::move(delegate));
}

// Without a view the input is dropped, not kept for later.
void QuickNotchDropPanel::updateRootView(const NotchDropViewInput& input) {
    if (!view_)
        return;
    view_->setProperty("view", notchDropViewProperties(input, widths_));
}

void QuickNotchDropPanel::orderFrontWithoutActivating() {
    if (window_->isVisible())
        return;
    window_->setFlag(Qt::WindowDoesNotAcceptFocus, true);
    window_->show();
    platform::showOnAllWorkspaces(*window_);
}

void QuickNotchDropPanel::orderOut() {
    window_->hide();
}

void QuickNotchDropPanel::hitFramesReported(const QVariant& frames) {
    if (callbacks_.onHitFrames)
        callbacks_.onHitFrames(notchHitMapFromView(frames.toMap()));
}

void QuickNotchDropPanel::cancelRequested() {
    if (callbacks_.onCancel)
        callbacks_.onCancel();
}

}  // namespace ferrovel

#include "FerrovelApp/RemoteDragProxy/GhostDragPanel.h"

#include <QCursor>
#include <QCoreApplication>
#include <QDrag>
#include <QPointer>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QRegion>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "platform/AppKit/Panels.h"
#include "platform/AppKit/WindowServer.h"

namespace ferrovel {

namespace {

// The cursor in bottom-left screen coordinates, flipped with the main screen as the window server
// helpers flip.
Point appKitCursor() {
    const QPoint cursor = QCursor::pos();
    auto* screen = QGuiApplication::primaryScreen();
    const QRect main = screen ? screen->geometry() : QRect();
    if (main.height() <= 0)
        return {static_cast<double>(cursor.x()), static_cast<double>(cursor.y())};
    return {static_cast<double>(cursor.x() - main.left()),
            static_cast<double>(main.top() + main.height() - cursor.y())};
}

}  // namespace

GhostDragView::GhostDragView(std::weak_ptr<GhostDragViewOwning> owner) : owner_(std::move(owner)) {
    setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint | Qt::WindowStaysOnTopHint |
             Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint);
    resize(static_cast<int>(side), static_cast<int>(side));
    setOpacity(opacity);
}

// A synthetic press that reached the server while the panel was shown, but that the toolkit reads only
// after the panel was hidden (a ghost cancelled just after its press was posted), would otherwise
// outlive the panel, its release having gone elsewhere.
GhostDragView::~GhostDragView() { platform::destroySurfaceForgettingPress(*this); }

void GhostDragView::setFrameOrigin(Point appKitOrigin) {
    platform::setWindowFrameOrigin(*this, appKitOrigin.x, appKitOrigin.y);
}

void GhostDragView::setIgnoresMouseEvents(bool ignores) {
    ignoresMouseEvents_ = ignores;
    platform::setInputRegion(*this, ignores ? QRegion() : QRegion(0, 0, width(), height()));
}

void GhostDragView::orderFrontRegardless() {
    if (!handle())
        create();
    platform::showOnAllWorkspaces(*this);
    // The input region is the window's own state: set it again on the native window just made.
    setIgnoresMouseEvents(ignoresMouseEvents_);
    show();
    raise();
}

void GhostDragView::orderOut() {
    hide();
}

uint64_t GhostDragView::windowNumber() const {
    return platform::windowNumber(*this);
}

void GhostDragView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || released_)
        return;
    if (auto owner = owner_.lock())
        owner->viewPressed({event->position().x(), event->position().y()});
}

QImage GhostDragView::stackImage(const std::vector<GhostDragImage>& images, Point pressLocation,
                                 QPoint* hotSpot) {
    QRectF bounds;
    for (const auto& image : images)
        bounds = bounds.united(
            QRectF(image.frame.origin.x, image.frame.origin.y, image.frame.width, image.frame.height));
    if (bounds.isEmpty()) {
        if (hotSpot)
            *hotSpot = QPoint();
        return {};
    }
    const QRect pixels = bounds.toAlignedRect();
    QImage stack(pixels.size(), QImage::Format_ARGB32_Premultiplied);
    stack.fill(Qt::transparent);
    QPainter painter(&stack);
    // The first item on top: the later ones are drawn first.
    for (auto it = images.rbegin(); it != images.rend(); ++it)
        painter.drawImage(QRectF(it->frame.origin.x - pixels.left(), it->frame.origin.y - pixels.top(),
                                 it->frame.width, it->frame.height),
                          it->image);
    painter.end();
    if (hotSpot)
        *hotSpot = QPoint(static_cast<int>(std::lround(pressLocation.x - pixels.left())),
                          static_cast<int>(std::lround(pressLocation.y - pixels.top())));
    return stack;
}

void GhostDragView::beginDraggingSession(uint64_t session, GhostDragSessionRequest request) {
    if (inSession_ || released_)
        return;
    inSession_ = true;
    auto* drag = new QDrag(this);
    drag->setMimeData(new GhostMimeData(request.offer));
    QPoint hotSpot;
    const QImage stack = stackImage(request.images, request.pressLocation, &hotSpot);
    if (!stack.isNull()) {
        drag->setPixmap(QPixmap::fromImage(stack));
        drag->setHotSpot(hotSpot);
    }
    const std::weak_ptr<GhostDragViewOwning> owner = owner_;
    QObject::connect(drag, &QDrag::targetChanged, this, [owner, session](QObject*) {
        if (auto alive = owner.lock())
            alive->draggingSessionMoved(session);
    });
    QTimer motion;
    QPoint last = QCursor::pos();
    motion.setInterval(motionPollMillis);
    QObject::connect(&motion, &QTimer::timeout, this, [owner, session, &last] {
        const QPoint now = QCursor::pos();
        if (now == last)
            return;
        last = now;
        if (auto alive = owner.lock())
            alive->draggingSessionMoved(session);
    });
    motion.start();
    // Escape ends the drag, as a desktop's drags do, wherever the pointer is: the panel holds the
    // keyboard while the drag loop runs.
    setKeyboardGrabEnabled(true);
    // The first turn of the drag loop: the toolkit has asked for the drag pasteboard by then, and the
    // round trip makes it so before another client counts it.
    QTimer::singleShot(0, this, [owner, session] {
        platform::syncWithWindowServer();
        if (auto alive = owner.lock())
            alive->draggingSessionBegan(session);
    });
    const QPointer<QDrag> guard(drag);
    const Qt::DropAction action = drag->exec(Qt::CopyAction);
    // The drop target asks for the dropped formats after the drop, until it reports the drop finished;
    // the toolkit keeps the drag until then, so it must not go with this view.
    if (guard)
        guard->setParent(QCoreApplication::instance());
    motion.stop();
    setKeyboardGrabEnabled(false);
    inSession_ = false;
    const Point end = appKitCursor();
    if (auto alive = owner_.lock())
        alive->draggingSessionEnded(session, end, action == Qt::CopyAction);
    if (released_)
        deleteLater();
}

void GhostDragView::release() {
    released_ = true;
    owner_.reset();
    hide();
    if (!inSession_)
        deleteLater();
}

void GhostDragView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(QRect(0, 0, width(), height()), Qt::white);
}

std::shared_ptr<GhostDragPanel> SystemGhostDragPanelMaker::makePanel(
    std::weak_ptr<GhostDragViewOwning> owner) {
    return std::shared_ptr<GhostDragView>(new GhostDragView(std::move(owner)),
                                          [](GhostDragView* view) { view->release(); });
}

}  // namespace ferrovel

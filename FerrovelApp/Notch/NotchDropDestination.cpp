/*
 * Turns the drag events of the panel's window into target, hover and drop calls on the delegate,
 * and the replies back into accepted or ignored Qt events. The item filters its window's events
 * and maps each position into its own coordinates. The destination then classifies the drag afresh
 * and asks its weakly held delegate what lies under the point. Leaving is deferred, and a later
 * move, leave or drop cancels the pending exit through a shared generation counter.
 */
#include "FerrovelApp/Notch/NotchDropDestination.h"

#include <QDropEvent>
#include <QMimeData>

namespace ferrovel {

namespace {

std::optional<DropRoute> routeOf(NotchDropDestinationDelegate& delegate, const QMimeData* data) {
    auto reader = delegate.pasteboardReader(data);
    if (!reader)
        return std::nullopt;
    return DropRoute::from(reader->inventory());
}

}  // namespace

std::shared_ptr<NotchDropDestination> NotchDropDestination::make(
    std::shared_ptr<platform::DispatchQueue> mainQueue) {
    return std::shared_ptr<NotchDropDestination>(new NotchDropDestination(std::move(mainQueue)));
}

bool NotchDropDestination::dragMoved(const QMimeData* data, Point at) {
    // Comes before the checks because even a move that is then refused shows that the drag is
    // back.
    cancelExitRevert();
    auto delegate = delegate_.lock();
    if (!delegate)
        return false;
    if (!routeOf(*delegate, data))
        return false;
    const auto target = delegate->target(at);
    // An empty target is reported too, so moving off a tile clears the earlier hover.
    delegate->hover(target);
    return target.has_value();
}

void NotchDropDestination::dragLeft() {
    cancelExitRevert();
    // Read after the increment. If a leave makes the counter 5, a move within the delay makes it
    // 6, and the timer holding 5 does nothing.
    const uint64_t generation = exitGeneration_;
    std::weak_ptr<NotchDropDestination> weak = weak_from_this();
    mainQueue_->asyncAfter(exitRevertDelayNanos, [weak, generation] {
        auto self = weak.lock();
        if (!self || self->exitGeneration_ != generation)
            return;
        if (auto delegate = self->delegate_.lock())
            delegate->leaveChooser();
    });
}

bool NotchDropDestination::dropped(const QMimeData* data, Point at) {
    cancelExitRevert();
    auto delegate = delegate_.lock();
    if (!delegate)
        return false;
    const auto route = routeOf(*delegate, data);
    if (!route)
        return false;
    const auto target = delegate->target(at);
    if (!target)
        return false;
    // The drop gets a reader of its own, as the one used for classification was local to routeOf.
    return delegate->drop(*route, *target, delegate->pasteboardReader(data));
}

NotchDropTargetItem::NotchDropTargetItem(QQuickItem* parent) : QQuickItem(parent) {
    watch(window());
}

NotchDropTargetItem::~NotchDropTargetItem() {
    watch(nullptr);
}

void NotchDropTargetItem::itemChange(ItemChange change, const ItemChangeData& value) {
    // The window is null when the item leaves its scene, which removes the filter from the old
    // one.
    if (change == ItemSceneChange)
        watch(value.window);
    QQuickItem::itemChange(change, value);
}

void NotchDropTargetItem::watch(QQuickWindow* window) {
    if (watched_ == window)
        return;
    if (watched_)
        watched_->removeEventFilter(this);
    watched_ = window;
    if (watched_)
        watched_->installEventFilter(this);
}

bool NotchDropTargetItem::eventFilter(QObject* watched, QEvent* event) {
    if (watched != watched_.data())
        return QQuickItem::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* move = static_cast<QDragMoveEvent*>(event);
            const QPointF at = mapFromScene(move->position());
            answer(move, destination_ && destination_->dragMoved(move->mimeData(), {at.x(), at.y()}));
            return true;
        }
        case QEvent::DragLeave:
            if (destination_)
                destination_->dragLeft();
            return true;
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            const QPointF at = mapFromScene(drop->position());
            answer(drop, destination_ && destination_->dropped(drop->mimeData(), {at.x(), at.y()}));
            return true;
        }
        default:
            return QQuickItem::eventFilter(watched, event);
    }
}

void NotchDropTargetItem::answer(QDropEvent* event, bool copy) {
    if (copy) {
        // Copy is set whatever action the source proposed, so a source offering a move is not told
        // to remove its original.
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->setDropAction(Qt::IgnoreAction);
        event->ignore();
    }
}

}  // namespace ferrovel

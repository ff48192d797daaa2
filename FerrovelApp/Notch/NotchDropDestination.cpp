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
    cancelExitRevert();
    auto delegate = delegate_.lock();
    if (!delegate)
        return false;
    if (!routeOf(*delegate, data))
        return false;
    const auto target = delegate->target(at);
    delegate->hover(target);
    return target.has_value();
}

void NotchDropDestination::dragLeft() {
    cancelExitRevert();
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
    return delegate->drop(*route, *target, delegate->pasteboardReader(data));
}

NotchDropTargetItem::NotchDropTargetItem(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(QQuickItem::ItemAcceptsDrops, true);
}

void NotchDropTargetItem::answer(QDropEvent* event, bool copy) {
    if (copy) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->setDropAction(Qt::IgnoreAction);
        event->ignore();
    }
}

void NotchDropTargetItem::dragEnterEvent(QDragEnterEvent* event) {
    dragMoveEvent(event);
}

void NotchDropTargetItem::dragMoveEvent(QDragMoveEvent* event) {
    const bool copy =
        destination_ && destination_->dragMoved(event->mimeData(), {event->position().x(), event->position().y()});
    answer(event, copy);
}

void NotchDropTargetItem::dragLeaveEvent(QDragLeaveEvent*) {
    if (destination_)
        destination_->dragLeft();
}

void NotchDropTargetItem::dropEvent(QDropEvent* event) {
    const bool taken =
        destination_ && destination_->dropped(event->mimeData(), {event->position().x(), event->position().y()});
    answer(event, taken);
}

}  // namespace ferrovel

#include "FerrovelApp/SelectToCopy/SelectionGestureMonitor.h"

namespace ferrovel {

std::shared_ptr<SelectionGestureMonitor> SelectionGestureMonitor::make(
    std::shared_ptr<SelectionEventObserving> observer,
    std::shared_ptr<platform::DispatchQueueFactory> queues) {
    std::shared_ptr<SelectionGestureMonitor> monitor(
        new SelectionGestureMonitor(std::move(observer), std::move(queues)));
    std::weak_ptr<SelectionGestureMonitor> weak = monitor;
    monitor->observer_->setOnEvent([weak](SelectionGestureEvent event) {
        std::shared_ptr<SelectionGestureMonitor> strong = weak.lock();
        if (!strong)
            return;
        if (strong->queues_->isMainThread()) {
            strong->deliver(event);
            return;
        }
        // The task owns the reference, so the monitor is let go on the main thread.
        const std::shared_ptr<platform::DispatchQueue> main = strong->main_;
        main->async([monitor = std::move(strong), event] { monitor->deliver(event); });
    });
    return monitor;
}

SelectionGestureMonitor::SelectionGestureMonitor(std::shared_ptr<SelectionEventObserving> observer,
                                                 std::shared_ptr<platform::DispatchQueueFactory> queues)
    : observer_(std::move(observer)), queues_(std::move(queues)), main_(queues_->mainQueue()) {}

SelectionGestureMonitor::~SelectionGestureMonitor() {
    observer_->setOnEvent(nullptr);
}

void SelectionGestureMonitor::deliver(SelectionGestureEvent event) {
    if (onGestureEvent_)
        onGestureEvent_(event);
}

}  // namespace ferrovel

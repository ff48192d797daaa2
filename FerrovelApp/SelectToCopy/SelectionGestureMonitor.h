#pragma once
#include <functional>
#include <memory>
#include <optional>

#include "FerrovelApp/SelectToCopy/SelectionEventObserver.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// The gesture side as the controller sees it: the observer's answers, with events on the main thread.
class SelectionGestureMonitoring {
public:
    using OnGestureEvent = std::function<void(SelectionGestureEvent)>;
    virtual ~SelectionGestureMonitoring() = default;
    // Runs on the main thread; set before start(), cleared after stop().
    virtual void setOnGestureEvent(OnGestureEvent onGestureEvent) = 0;
    virtual std::optional<Point> lastMouseDownLocation() const = 0;
    virtual bool shiftHeldAtLastMouseDown() const = 0;
    virtual bool isTyping(int32_t pid) const = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
};

// Wraps one observer and brings its events to the main thread: at once when the observer calls from
// the main thread, otherwise one main-queue task per event, in the order they were tapped. A task
// already posted keeps the monitor alive until it has delivered; once the monitor is gone later
// events are dropped. Main thread, but for the forwarding.
class SelectionGestureMonitor final : public SelectionGestureMonitoring,
                                      public std::enable_shared_from_this<SelectionGestureMonitor> {
public:
    static std::shared_ptr<SelectionGestureMonitor> make(
        std::shared_ptr<SelectionEventObserving> observer,
        std::shared_ptr<platform::DispatchQueueFactory> queues);
    ~SelectionGestureMonitor() override;

    void setOnGestureEvent(OnGestureEvent onGestureEvent) override {
        onGestureEvent_ = std::move(onGestureEvent);
    }
    std::optional<Point> lastMouseDownLocation() const override { return observer_->lastMouseDownLocation(); }
    bool shiftHeldAtLastMouseDown() const override { return observer_->shiftHeldAtLastMouseDown(); }
    bool isTyping(int32_t pid) const override { return observer_->isTyping(pid); }
    void start() override { observer_->start(); }
    void stop() override { observer_->stop(); }

    const std::shared_ptr<SelectionEventObserving>& observer() const { return observer_; }

private:
    SelectionGestureMonitor(std::shared_ptr<SelectionEventObserving> observer,
                            std::shared_ptr<platform::DispatchQueueFactory> queues);
    void deliver(SelectionGestureEvent event);

    const std::shared_ptr<SelectionEventObserving> observer_;
    const std::shared_ptr<platform::DispatchQueueFactory> queues_;
    const std::shared_ptr<platform::DispatchQueue> main_;
    OnGestureEvent onGestureEvent_;
};

}  // namespace ferrovel

#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FerrovelApp/DragDetection/DragActivityEvent.h"
#include "FerrovelApp/DragDetection/LocalGhostDragPasteboardStamp.h"
#include "FerrovelApp/DragDetection/NotchDragActivityReducer.h"
#include "FerrovelApp/SeamCaptureRuntime/NativeDragCaptureInterlock.h"
#include "platform/CoreGraphics/DragSelection.h"
#include "platform/CoreGraphics/EventSystem.h"
#include "platform/CoreGraphics/RunLoop.h"
#include "platform/CoreGraphics/Thread.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Clock.h"

namespace ferrovel {

// Reports when a real drag of items is under way on this Mac. Main queue only.
class DragActivityMonitoring {
public:
    using OnEvent = std::function<void(const DragActivityReport&)>;
    virtual ~DragActivityMonitoring() = default;
    virtual OnEvent onEvent() const = 0;
    virtual void setOnEvent(OnEvent onEvent) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
};

// The live monitor: one listen-only tap on left mouse down, up and dragged, on a thread of its own
// ("app.ferrovel.drag-activity.tap"), whose events are handled on the main queue in arrival order.
// A gesture is judged through the drag pasteboard (the reducer); once a drag is live, each dragged
// sample costs one clock read and one callback, and nothing else is asked until the gesture ends.
// This Mac's own ghost drag never counts (the stamp), and nothing starts while a seam capture runs
// (the interlock). Under a unit-test host start() installs nothing.
class SystemDragActivityMonitor final : public DragActivityMonitoring,
                                        public std::enable_shared_from_this<SystemDragActivityMonitor> {
public:
    static constexpr platform::EventMask eventMask = 0x46;  // left mouse down, up and dragged
    static constexpr const char* threadName = "app.ferrovel.drag-activity.tap";
    static constexpr const char* traceCategory = "notch";
    // How long the trace waits for the drag source's list of types.
    static constexpr uint64_t typesTimeoutNanos = 250'000'000;
    static constexpr size_t tracedTypes = 6;

    struct Parts {
        std::shared_ptr<platform::EventSystem> events;
        std::shared_ptr<platform::DragSelection> dragPasteboard;
        std::shared_ptr<LocalGhostDragPasteboardStamp> stamp;
        std::shared_ptr<NativeDragCaptureInterlock> captureInterlock;
        std::shared_ptr<platform::DispatchQueueFactory> queues;  // the main queue
        std::shared_ptr<platform::Clock> clock;                  // uptime, still while asleep
        bool isUnitTestHost = false;
    };

    static std::shared_ptr<SystemDragActivityMonitor> make(Parts parts);
    // Removes the tap on the main queue: at once on the main thread, else posted there.
    ~SystemDragActivityMonitor() override;
    SystemDragActivityMonitor(const SystemDragActivityMonitor&) = delete;
    SystemDragActivityMonitor& operator=(const SystemDragActivityMonitor&) = delete;

    OnEvent onEvent() const override { return onEvent_ ? *onEvent_ : OnEvent(); }
    void setOnEvent(OnEvent onEvent) override {
        onEvent_ = onEvent ? std::make_shared<const OnEvent>(std::move(onEvent)) : nullptr;
    }
    // Reads the pasteboard's change count as the new baseline, numbers drags from 1 again and puts
    // the tap in place; returns once the tap is in place or could not be made. Does nothing while
    // started.
    void start() override;
    // Removes the tap and forgets the gesture under way; the baseline and the generation stay.
    void stop() override;
    bool isStarted() const { return static_cast<bool>(tap_.port); }

    // One left mouse event (down, up or dragged) at a global location.
    void handle(platform::InputEventType type, platform::InputEventLocation location);

    const NotchDragActivityReducer& reducer() const { return reducer_; }
    bool inGesture() const { return inGesture_; }

private:
    struct Tap {
        std::shared_ptr<platform::EventTapPort> port;
        std::shared_ptr<platform::RunLoop> loop;
        std::shared_ptr<platform::Thread> thread;
    };

    explicit SystemDragActivityMonitor(Parts parts);
    static void remove(Tap tap);
    void report(const DragActivityReport& event);

    const Parts parts_;
    // Shared, so that a report holds the callback it runs without copying it, even when the callback
    // replaces itself.
    std::shared_ptr<const OnEvent> onEvent_;
    NotchDragActivityReducer reducer_;
    bool inGesture_ = false;
    Tap tap_;
    // Tells the events of one start from those of an earlier one still on the main queue.
    uint64_t epoch_ = 0;
};

// In memory: start() and stop() only flip `started`; a test calls onEvent itself.
class FakeDragActivityMonitor final : public DragActivityMonitoring {
public:
    OnEvent onEvent() const override { return onEvent_; }
    void setOnEvent(OnEvent onEvent) override { onEvent_ = std::move(onEvent); }
    void start() override { started = true; }
    void stop() override { started = false; }
    bool started = false;

private:
    OnEvent onEvent_;
};

// Owns the monitor whose reports the drag stack relays to peers, for as long as native drag handoff
// is installed.
class NativeDragActivityRelay {
public:
    explicit NativeDragActivityRelay(std::shared_ptr<DragActivityMonitoring> monitor)
        : monitor_(std::move(monitor)) {}
    DragActivityMonitoring& monitor() const { return *monitor_; }

private:
    const std::shared_ptr<DragActivityMonitoring> monitor_;
};

}  // namespace ferrovel

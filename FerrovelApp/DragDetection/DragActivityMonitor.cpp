#include "FerrovelApp/DragDetection/DragActivityMonitor.h"

#include <algorithm>
#include <future>

#include "FerrovelApp/Support/MainActorTeardown.h"
#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

using platform::InputEvent;
using platform::InputEventLocation;
using platform::InputEventType;

namespace {

// ["public.file-url", "text/uri-list"]
std::string typeList(const std::vector<std::string>& types, size_t count) {
    std::string text = "[";
    for (size_t i = 0; i < std::min(count, types.size()); ++i) {
        if (i > 0)
            text += ", ";
        text += "\"" + types[i] + "\"";
    }
    return text + "]";
}

}  // namespace

std::shared_ptr<SystemDragActivityMonitor> SystemDragActivityMonitor::make(Parts parts) {
    return std::shared_ptr<SystemDragActivityMonitor>(new SystemDragActivityMonitor(std::move(parts)));
}

SystemDragActivityMonitor::SystemDragActivityMonitor(Parts parts) : parts_(std::move(parts)) {
    reducer_.captureInterlock = parts_.captureInterlock;
}

SystemDragActivityMonitor::~SystemDragActivityMonitor() {
    if (!tap_.port)
        return;
    runMainActorTeardown(*parts_.queues, [tap = std::move(tap_)]() mutable { remove(std::move(tap)); });
}

void SystemDragActivityMonitor::remove(Tap tap) {
    if (tap.port) {
        tap.port->setEnabled(false);
        tap.port->invalidate();
        tap.port->removeFromRunLoop();
    }
    if (tap.loop)
        tap.loop->stop();
    if (tap.thread)
        tap.thread->join();
}

void SystemDragActivityMonitor::start() {
    if (parts_.isUnitTestHost || tap_.port)
        return;
    reducer_ = NotchDragActivityReducer{};
    reducer_.gate.baselineChangeCount = parts_.dragPasteboard->changeCount();
    reducer_.captureInterlock = parts_.captureInterlock;
    const uint64_t epoch = ++epoch_;

    // The tap thread only hands each event to the main queue.
    std::weak_ptr<SystemDragActivityMonitor> weak = weak_from_this();
    std::shared_ptr<platform::DispatchQueue> main = parts_.queues->mainQueue();
    auto callback = [weak, main, epoch](uint32_t type, InputEvent& event) -> InputEvent* {
        main->async([weak, epoch, type = static_cast<InputEventType>(type), location = event.location()] {
            auto self = weak.lock();
            if (self && self->epoch_ == epoch && self->tap_.port)
                self->handle(type, location);
        });
        return &event;
    };
    auto attempted = std::make_shared<std::promise<Tap>>();
    std::future<Tap> made = attempted->get_future();
    auto thread = platform::Thread::make(threadName, 0, [events = parts_.events, callback, attempted] {
        Tap tap;
        tap.loop = platform::RunLoop::current();
        tap.port = events->createTap(platform::EventTapLocation::hid, platform::EventTapPlacement::tailAppend,
                                     platform::EventTapOptions::listenOnly, eventMask, callback);
        if (tap.port) {
            tap.port->addToRunLoop(tap.loop);
            tap.port->setEnabled(true);
        }
        const bool installed = static_cast<bool>(tap.port);
        attempted->set_value(std::move(tap));
        if (installed)
            platform::RunLoop::current()->run();
    });
    if (!thread->start())
        return;
    Tap tap = made.get();
    tap.thread = thread;
    if (!tap.port) {
        // Without listen-event access no tap is made; the next start() tries again.
        thread->join();
        return;
    }
    tap_ = std::move(tap);
}

void SystemDragActivityMonitor::stop() {
    remove(std::exchange(tap_, Tap{}));
    reducer_.gate.active = false;
    reducer_.gate.isRealDrag = false;
    reducer_.gate.beganChangeCount.reset();
}

void SystemDragActivityMonitor::handle(InputEventType type, InputEventLocation location) {
    const uint64_t now = parts_.clock->uptimeNanos();
    DragActivityReports reports;
    if (type == InputEventType::leftMouseDown) {
        reports = reducer_.pressed(now, location);
        if (!reports.empty())
            DebugTrace::log(traceCategory, [this] {
                return "gesture ended by a new press (its up never arrived) baseline=" +
                       std::to_string(reducer_.gate.baselineChangeCount);
            });
    } else if (type == InputEventType::leftMouseDragged && inGesture_) {
        reducer_.gate.lastEventNanos = now;
        reports.push(DragActivityReport::dragging(reducer_.generation, location));
    } else {
        const int64_t changeCount = parts_.dragPasteboard->changeCount();
        // This Mac's own ghost drag wrote the pasteboard: it is never taken for a local drag.
        if (parts_.stamp && parts_.stamp->owns(changeCount))
            reducer_.gate.baselineChangeCount = std::max(reducer_.gate.baselineChangeCount, changeCount);
        // A selection its source gave up (a drag that ended while the button stays held, as when the
        // seam's capture drops it) or that was cleared moved the count without any drag: not a new one.
        if (type == InputEventType::leftMouseDragged && !reducer_.gate.isRealDrag &&
            changeCount > reducer_.gate.baselineChangeCount && !parts_.dragPasteboard->owned())
            reducer_.gate.baselineChangeCount = changeCount;
        reports = type == InputEventType::leftMouseDragged ? reducer_.dragged(changeCount, now, location)
                                                           : reducer_.released(changeCount, now, location);
    }
    for (const DragActivityReport& event : reports)
        report(event);
    if (type == InputEventType::leftMouseUp)
        inGesture_ = false;
}

void SystemDragActivityMonitor::report(const DragActivityReport& event) {
    if (event.kind == DragActivityEvent::ended) {
        if (inGesture_)
            DebugTrace::log(traceCategory, [this] {
                return "gesture end cc=" + std::to_string(parts_.dragPasteboard->changeCount());
            });
        inGesture_ = false;
    } else {
        if (!inGesture_) {
            DebugTrace::log(traceCategory, [this] {
                return "gesture start cc=" + std::to_string(parts_.dragPasteboard->changeCount()) +
                       " baseline=" + std::to_string(reducer_.gate.baselineChangeCount) +
                       " types=" + typeList(parts_.dragPasteboard->types(typesTimeoutNanos), tracedTypes);
            });
            DebugTrace::log(traceCategory, [this, &event] {
                return "reveal BEGIN gen=" + std::to_string(event.generation) +
                       " cc=" + std::to_string(parts_.dragPasteboard->changeCount());
            });
        }
        inGesture_ = true;
    }
    if (const std::shared_ptr<const OnEvent> callback = onEvent_)
        (*callback)(event);
}

}  // namespace ferrovel

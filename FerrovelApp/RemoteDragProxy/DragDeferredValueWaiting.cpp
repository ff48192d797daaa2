#include "FerrovelApp/RemoteDragProxy/DragDeferredValueWaiting.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace ferrovel {

RunLoopDragDeferredValueWaiter::RunLoopDragDeferredValueWaiter(Parts parts) : parts_(std::move(parts)) {
    if (!parts_.clock || !parts_.isMainThread || !parts_.turnRunLoop || !parts_.sleep)
        throw std::invalid_argument("a run-loop waiter needs its clock, thread test and slices");
}

void RunLoopDragDeferredValueWaiter::wait(const Wait& wait) {
    for (;;) {
        if (parts_.clock->uptimeNanos() >= wait.deadlineNanos)
            return;
        if (wait.abandoned && wait.abandoned())
            return;
        if (parts_.isMainThread())
            parts_.turnRunLoop(sliceNanos);
        else
            parts_.sleep(sliceNanos);
        if (wait.abandoned && wait.abandoned())
            return;
        if (wait.condition && wait.condition())
            return;
    }
}

RunLoopDragDeferredValueWaiter::Parts RunLoopDragDeferredValueWaiter::live(
    std::shared_ptr<platform::Clock> clock) {
    Parts parts;
    parts.clock = std::move(clock);
    parts.isMainThread = [] {
        const auto* app = QCoreApplication::instance();
        return app != nullptr && QThread::currentThread() == app->thread();
    };
    parts.turnRunLoop = [](uint64_t nanos) {
        // The timer bounds the slice: processing with WaitForMoreEvents returns once it has fired.
        const int ms = static_cast<int>(nanos / 1'000'000);
        QTimer wake;
        wake.setSingleShot(true);
        wake.start(ms);
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, ms);
    };
    parts.sleep = [](uint64_t nanos) { std::this_thread::sleep_for(std::chrono::nanoseconds(nanos)); };
    return parts;
}

}  // namespace ferrovel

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
        if (ending_.load())
            return;
        if (parts_.clock->uptimeNanos() >= wait.deadlineNanos)
            return;
        if (wait.abandoned && wait.abandoned())
            return;
        if (parts_.isMainThread()) {
            if (!parts_.turnRunLoop(sliceNanos)) {
                ending_.store(true);
                return;
            }
        } else {
            parts_.sleep(sliceNanos);
        }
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
        // A loop of its own, not processEvents: it sleeps until an event or the slice's timer is due
        // rather than spinning, and the application's quit ends it (a loop started once the quit was
        // asked returns at once) where processEvents would go on.
        QEventLoop loop;
        bool sliceEnded = false;
        QTimer slice;
        slice.setSingleShot(true);
        slice.setTimerType(Qt::PreciseTimer);
        QObject::connect(&slice, &QTimer::timeout, &loop, [&] {
            sliceEnded = true;
            loop.quit();
        });
        slice.start(std::chrono::milliseconds(nanos / 1'000'000));
        loop.exec();
        if (sliceEnded)
            return true;
        // The loop ended before its slice: a quit, unless something else ended it. A loop started now
        // tells which: it returns at once, before its first event, only while the quit stands.
        QEventLoop probe;
        bool turned = false;
        QTimer::singleShot(0, &probe, [&] {
            turned = true;
            probe.quit();
        });
        probe.exec();
        return turned;
    };
    parts.sleep = [](uint64_t nanos) { std::this_thread::sleep_for(std::chrono::nanoseconds(nanos)); };
    return parts;
}

}  // namespace ferrovel

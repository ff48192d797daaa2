#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Clock.h"

namespace ferrovel {

// What a main-thread wait for work done elsewhere needs: where the work runs (a queue of its own per
// wait, so that a wait that timed out never holds up the next), the clock of the deadline, and one
// turn of the main thread's loop, which runs the events and main-queue work pending now (in the
// application Qt's processEvents, never a nested exec()).
struct SeamCaptureAwaitContext {
    std::shared_ptr<platform::DispatchQueueFactory> queues;
    std::shared_ptr<platform::Clock> clock;
    std::function<void()> runPendingMainWork;
};

// One turn of the application's main loop through Qt: the events and posted work pending now. GUI
// thread.
void qtMainLoopTurn();

// The label of each wait's work queue.
inline constexpr const char* seamCaptureAwaitQueueLabel = "app.ferrovel.seam-capture.await";
// How long one slice of a wait lasts at most, after the main thread's pending work ran.
inline constexpr uint64_t seamCaptureAwaitSliceNanos = 1'000'000;

// The outcome of awaited work, shared by the waiting caller and the work: empty until the work ends,
// then its value or its error, stored once. Any thread.
template <typename T>
class SeamCaptureAwaitBox {
public:
    using Outcome = std::variant<T, std::exception_ptr>;

    // Stores the outcome and marks the box finished; a second outcome is dropped.
    void finish(Outcome outcome) {
        {
            std::lock_guard lock(lock_);
            if (finished_)
                return;
            outcome_ = std::move(outcome);
            finished_ = true;
        }
        changed_.notify_all();
    }
    bool finished() const {
        std::lock_guard lock(lock_);
        return finished_;
    }
    // Waits up to the given real time for the box to finish; true once it has.
    bool waitFinished(uint64_t nanos) const {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, std::chrono::nanoseconds(nanos), [&] { return finished_; });
    }
    // The stored outcome; only once finished() is true.
    Outcome takeOutcome() {
        std::lock_guard lock(lock_);
        return std::move(*outcome_);
    }

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::optional<Outcome> outcome_;
    bool finished_ = false;
};

namespace seamcaptureawait {
// Turns the main loop in slices until `finished` holds (true) or the deadline, on the context's
// clock, has been reached (false).
bool spin(const SeamCaptureAwaitContext& context, uint64_t timeoutNanos,
          const std::function<bool(uint64_t sliceNanos)>& waitFinished);
// The time-out as trace lines print it, in seconds with at least one decimal ("2.0", "0.25").
std::string secondsText(uint64_t nanos);
// Traces the main-actor wait's time-out and throws AppKitSeamCaptureError captureTimedOut.
[[noreturn]] void timedOut(uint64_t timeoutNanos);
}  // namespace seamcaptureawait

// Starts the operation on a queue of its own; its outcome goes into the box.
template <typename T>
void startAwaited(const SeamCaptureAwaitContext& context, const std::shared_ptr<SeamCaptureAwaitBox<T>>& box,
                  std::function<T()> operation) {
    context.queues->makeQueue(seamCaptureAwaitQueueLabel)->async([box, operation = std::move(operation)] {
        try {
            box->finish(operation());
        } catch (...) {
            box->finish(std::current_exception());
        }
    });
}

// Runs the operation on a queue of its own and waits for it on the main thread, turning the main loop
// in slices of at most 1 ms so that its queued work goes on. Gives the operation's value or rethrows
// its error; when the time-out passes first, traces it and throws AppKitSeamCaptureError
// captureTimedOut, and whatever the operation gives later is dropped. Main thread.
template <typename T>
T awaitMainActor(const SeamCaptureAwaitContext& context, uint64_t timeoutNanos,
                 std::function<T()> operation) {
    auto box = std::make_shared<SeamCaptureAwaitBox<T>>();
    startAwaited(context, box, std::move(operation));
    if (!seamcaptureawait::spin(context, timeoutNanos,
                                [&](uint64_t slice) { return box->waitFinished(slice); }))
        seamcaptureawait::timedOut(timeoutNanos);
    auto outcome = box->takeOutcome();
    if (auto* error = std::get_if<std::exception_ptr>(&outcome))
        std::rethrow_exception(*error);
    return std::get<T>(std::move(outcome));
}

}  // namespace ferrovel

/*
 * Runs one platform file promise on a fresh serial queue and turns its callbacks for single files
 * into one result. receive checks host access, wraps the completion in tracing and picks a path.
 * Without a timeout, the callbacks fill a locked accumulator, which a queue barrier reads once the
 * writes have ended. With one, a shared completion state takes in records, cancellation, timeout
 * and barrier, and hands back a delivery when one of them ends the receive. There the order
 * matters: cancellation handler, install, platform call, then finishReceiverScheduling, whose
 * answer decides whether the timeout and the barrier start.
 */
#include "FerrovelApp/DropRouter/FilePromiseReceiver.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "FerrovelApp/DropRouter/FilePromiseGuards.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/ExceptionBridge.h"
#include "platform/Dispatch/ContinuousDelay.h"

namespace ferrovel {

namespace {

// Rethrows the stored exception to find its type, so the pointer must not be null: rethrowing a
// null one is undefined.
std::string describeError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ObjCExceptionError& raised) {
        return raised.description();
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
        return "an unknown error";
    }
}

// Works on the text alone: "/tmp/a.txt" gives "a.txt", a path without a slash comes back whole,
// and "/tmp/" gives an empty name.
std::string lastPathComponent(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The receive's timeout, counted on the clock that keeps running while the machine sleeps.
class ContinuousTimeoutTask final : public DragPromiseTimeoutTask {
public:
    explicit ContinuousTimeoutTask(std::shared_ptr<platform::ContinuousDelay> delay)
        : delay_(std::move(delay)) {}
    void cancel() override { delay_->cancel(); }

private:
    const std::shared_ptr<platform::ContinuousDelay> delay_;
};

// An empty optional means that the event did not end the receive, so late or losing events pass
// through here without effect.
void deliverIfAny(std::optional<DragPromiseReceiveCompletion::Delivery> delivery) {
    if (delivery)
        delivery->deliver();
}

// Starts the timeout, counted from now, and the barrier that ends the receive once every write the
// source scheduled has ended.
void startQuiescenceWaiter(const std::shared_ptr<platform::FilePromiseOperationQueue>& queue,
                           const std::shared_ptr<platform::Clock>& clock,
                           const std::shared_ptr<DragPromiseReceiveCompletion>& completion,
                           uint64_t timeoutNanos) {
    // Both callbacks hold the completion state by shared pointer, so it outlives the call that
    // started the receive.
    auto timeout = std::make_shared<ContinuousTimeoutTask>(platform::ContinuousDelay::start(
        queue->serial(), clock, timeoutNanos, AppKitFilePromiseReceiver::timeoutSliceNanos,
        [completion] { deliverIfAny(completion->timedOut()); }));
    // The timer already runs when it is offered to the state. If the state does not take it,
    // nobody else would cancel it, so that happens here.
    if (!completion->storeTimeout(timeout))
        timeout->cancel();
    queue->addBarrier([completion] { deliverIfAny(completion->queueQuiesced()); });
}

}  // namespace

AppKitFilePromiseReceiver::AppKitFilePromiseReceiver(std::shared_ptr<platform::PlatformFilePromise> receiver,
                                                     std::optional<uint64_t> timeoutNanos,
                                                     std::shared_ptr<DragHostAccessProbe> hostAccess,
                                                     std::shared_ptr<const platform::Logger> log,
                                                     std::shared_ptr<platform::DispatchQueueFactory> queues,
                                                     std::shared_ptr<platform::Clock> clock)
    : receiver_(std::move(receiver)),
      timeoutNanos_(timeoutNanos),
      hostAccess_(std::move(hostAccess)),
      log_(std::move(log)),
      queues_(std::move(queues)),
      clock_(std::move(clock)) {}

// Sorts a failure by rethrowing it, so the pointer must not be null. The specific types are caught
// before std::exception, which would otherwise swallow those derived from it and lose their domain
// and code.
AppKitFilePromiseReceiver::FailureDescription AppKitFilePromiseReceiver::describeFailure(
    const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::FilePromiseError& failure) {
        return {failure.domain(), failure.code(), failure.underlying().value_or("none")};
    } catch (const DragPromiseReceiveError& timeout) {
        // The code is the number of the enum value, so reordering that enum changes what the
        // traces show.
        return {"DragPromiseReceiveError", static_cast<int64_t>(timeout.which()), "none"};
    } catch (const OperationCancelled&) {
        return {"OperationCancelled", 0, "none"};
    } catch (const ObjCExceptionError& raised) {
        return {"ObjCExceptionError", 0, raised.description()};
    } catch (const std::exception& other) {
        return {"ferrovel.error", 0, other.what()};
    } catch (...) {
        return {"ferrovel.error", 0, "none"};
    }
}

void AppKitFilePromiseReceiver::receive(const std::string& destination,
                                        const std::shared_ptr<CancellationToken>& cancel,
                                        FilePromiseReceiveContinuation completion) {
    // Without a probe the check is skipped. With one it comes before the promise is touched, even
    // before its names are read for the trace.
    if (hostAccess_) {
        try {
            hostAccess_->authorize(DragHostAccessProbe::Boundary::appKitUI);
        } catch (const DragHostAccessProbe::Denied&) {
            // A refusal completes on the calling thread before receive returns, and before the
            // tracing wrapper exists, so it leaves no trace of its own here.
            completion(FilePromiseReceiveResult{{}, std::current_exception()});
            return;
        }
    }
    DebugTrace::log("drag-proxy", [&] {
        return "promise receive dest=" + destination +
               " fileNames=" + filePromiseListForm(receiver_->fileNames()) +
               " fileTypes=" + filePromiseListForm(receiver_->fileTypes());
    });
    // The wrapper owns a copy of the destination and captures no this, because the result may
    // arrive after receive has returned and the caller's string is gone.
    auto traced = [destination, completion = std::move(completion)](FilePromiseReceiveResult result) {
        if (result.ok()) {
            DebugTrace::log("drag-proxy", [&] {
                // A success is traced with the last path components only, while a failure names
                // the whole destination.
                std::vector<std::string> names;
                for (const auto& path : result.paths)
                    names.push_back(lastPathComponent(path));
                return "promise receive OK urls=" + filePromiseListForm(names);
            });
        } else {
            DebugTrace::log("drag-proxy", [&] {
                const auto failure = describeFailure(result.error);
                return "promise receive FAILED domain=" + failure.domain +
                       " code=" + std::to_string(failure.code) + " path=" + destination +
                       " underlying=" + failure.underlying;
            });
        }
        completion(std::move(result));
    };
    // The test is for a value, not for its size: a timeout of 0 still takes the timed path. The
    // token goes no further than here when there is no timeout.
    if (timeoutNanos_)
        receiveWithTimeout(destination, *timeoutNanos_, cancel, std::move(traced));
    else
        receiveWithoutTimeout(destination, std::move(traced));
}

void AppKitFilePromiseReceiver::receiveWithoutTimeout(const std::string& destination,
                                                      FilePromiseReceiveContinuation completion) {
    // Shared by the callbacks and the barrier, which both run after this method may have returned,
    // hence the shared pointer and the lock.
    struct Accumulator {
        std::mutex lock;
        std::vector<std::string> paths;
        std::exception_ptr error;
    };
    auto queue = platform::FilePromiseOperationQueue::make(queues_->makeQueue(queueLabel));
    auto accumulator = std::make_shared<Accumulator>();
    std::exception_ptr raised;
    try {
        catchingObjCException([&] {
            receiver_->receive(destination, queue,
                               [accumulator](const std::string& path, std::exception_ptr error) {
                                   std::lock_guard guard(accumulator->lock);
                                   // A later error replaces an earlier one, so the last one
                                   // reported is the one delivered.
                                   if (error)
                                       accumulator->error = std::move(error);
                                   else
                                       accumulator->paths.push_back(path);
                               });
        });
    } catch (...) {
        raised = std::current_exception();
    }
    // After a raise no barrier is added, so this is the only call of the completion. Callbacks
    // that came before the raise have only filled the accumulator, which is dropped.
    if (raised) {
        DebugTrace::log("notch", [&] { return "promise receive raised — " + describeError(raised); });
        completion(FilePromiseReceiveResult{{}, raised});
        return;
    }
    // Added after the platform call returned, so that it comes behind the writes scheduled during
    // that call.
    queue->addBarrier([accumulator, completion = std::move(completion)] {
        FilePromiseReceiveResult result;
        {
            std::lock_guard guard(accumulator->lock);
            // One error outweighs all received paths: with two files written and a third failed,
            // the result carries the error and no paths.
            if (accumulator->error)
                result.error = accumulator->error;
            else
                result.paths = accumulator->paths;
        }
        // Called after the lock is released, so the completion never runs while the accumulator is
        // held.
        completion(std::move(result));
    });
}

void AppKitFilePromiseReceiver::receiveWithTimeout(const std::string& destination, uint64_t timeoutNanos,
                                                   const std::shared_ptr<CancellationToken>& cancel,
                                                   FilePromiseReceiveContinuation completion) {
    auto queue = platform::FilePromiseOperationQueue::make(queues_->makeQueue(queueLabel));
    auto state = DragPromiseReceiveCompletion::make();
    auto clock = clock_;

    // The cancellation handler: registered first, so that a token cancelled already runs it now.
    auto handlerID = std::make_shared<std::atomic<uint64_t>>(0);
    // The id is shared because the continuation needs it, yet it is known only once onCancel
    // returns. Until then it is 0, which the continuation reads as nothing to remove.
    if (cancel) {
        handlerID->store(cancel->onCancel([queue, clock, state, timeoutNanos] {
            // Operations are cancelled before the waiter can add its barrier, which then has less
            // to wait for.
            queue->cancelAllOperations();
            if (state->cancel() == DragPromiseReceiveLifecycle::Action::startQuiescenceWaiter)
                startQuiescenceWaiter(queue, clock, state, timeoutNanos);
        }));
    }
    // Weak, because the token's handler holds the state and the state holds the continuation: a
    // strong token in it would close a ring that keeps all three alive.
    std::weak_ptr<CancellationToken> weakCancel = cancel;
    auto continuation = [weakCancel, handlerID,
                         completion = std::move(completion)](FilePromiseReceiveResult result) {
        if (auto token = weakCancel.lock(); token && handlerID->load() != 0)
            token->removeHandler(handlerID->load());
        completion(std::move(result));
    };

    auto installation = state->install(std::move(continuation));
    // The state may have ended before it had a continuation, as with a token cancelled beforehand.
    // The result it then hands back is delivered here.
    if (installation.delivery)
        installation.delivery->deliver();
    // Any other action means that the promise must not be asked for its files.
    if (installation.action != DragPromiseReceiveLifecycle::Action::startReceiver)
        return;
    // Catches a cancellation that came after install: the platform is not called at all, but
    // control still reaches finishReceiverScheduling below.
    if (cancel && cancel->isCancelled()) {
        queue->cancelAllOperations();
        (void)state->cancel();
    } else {
        try {
            catchingObjCException([&] {
                receiver_->receive(destination, queue,
                                   [state](const std::string& path, std::exception_ptr error) {
                                       state->record(path, std::move(error));
                                   });
            });
        } catch (...) {
            if (log_)
                log_->error("native drag promise failed category=appkit-exception");
            // The exception is recorded like a failed file, with an empty path, instead of being
            // delivered here, so the state remains the one place that ends the receive.
            state->record({}, std::current_exception());
        }
        // Writes the source scheduled after a cancellation that came during the call are cancelled
        // too, so that the barrier does not wait for them.
        if (cancel && cancel->isCancelled())
            queue->cancelAllOperations();
    }
    // Reached on each path that got past install, whether the platform call was skipped, raised or
    // succeeded.
    if (state->finishReceiverScheduling() == DragPromiseReceiveLifecycle::Action::startQuiescenceWaiter)
        startQuiescenceWaiter(queue, clock, state, timeoutNanos);
}

}  // namespace ferrovel

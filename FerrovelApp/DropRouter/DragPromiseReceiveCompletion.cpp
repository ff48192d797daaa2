/*
 * A receive ends once two things have met, in either order: a continuation from install and a
 * terminal action from queueQuiesced or timedOut. The call that completes the pair gets the
 * Delivery from takeDeliveryLocked, and its caller has to run deliver. Paths and errors gather
 * through record until the terminal action is stored. cancel and finishReceiverScheduling decide
 * no outcome; they tell the driving code when to start the quiescence waiter, whose barrier
 * reports through queueQuiesced.
 */
#include "FerrovelApp/DropRouter/DragPromiseReceiveCompletion.h"

#include <utility>

#include "FerrovelCore/Support/OperationCancelled.h"

namespace ferrovel {

void DragPromiseReceiveCompletion::Delivery::deliver() {
    if (timeout)
        timeout->cancel();
    FilePromiseReceiveResult result;
    switch (outcome.kind) {
        case DragPromiseReceiveOutcome::Kind::success:
            result.paths = std::move(outcome.paths);
            break;
        case DragPromiseReceiveOutcome::Kind::failure:
            result.error = outcome.error;
            break;
        case DragPromiseReceiveOutcome::Kind::cancelled:
            result.error = std::make_exception_ptr(OperationCancelled());
            break;
        case DragPromiseReceiveOutcome::Kind::timedOut:
            result.error = std::make_exception_ptr(DragPromiseReceiveError::timedOut());
            break;
    }
    // Emptied before the call, so a second deliver, even one made from inside the continuation,
    // resumes nobody. A moved-from std::function has unspecified content, hence the explicit null.
    auto resume = std::move(continuation);
    continuation = nullptr;
    if (resume)
        resume(std::move(result));
}

DragPromiseReceiveCompletion::Installation DragPromiseReceiveCompletion::install(
    FilePromiseReceiveContinuation continuation) {
    std::lock_guard guard(lock_);
    continuation_ = std::move(continuation);
    Installation installation;
    installation.action = Action::skipReceiver;
    // Only the first install can return startReceiver. After an earlier cancel it returns
    // skipReceiver, since that cancel has already asked for the waiter.
    if (!lifecycle_.began && !lifecycle_.completionEmitted) {
        lifecycle_.began = true;
        installation.action = lifecycle_.cancelled ? Action::skipReceiver : Action::startReceiver;
    }
    // Hands over an outcome decided before the continuation came; no later call would be bound to
    // deliver it.
    installation.delivery = takeDeliveryLocked();
    return installation;
}

std::optional<DragPromiseReceiveCompletion::Delivery> DragPromiseReceiveCompletion::takeDeliveryLocked() {
    if (delivered_ || !continuation_ || !terminalAction_)
        return std::nullopt;
    delivered_ = true;
    Delivery delivery;
    delivery.continuation = std::move(continuation_);
    continuation_ = nullptr;
    delivery.timeout = std::move(timeout_);
    timeout_.reset();
    switch (*terminalAction_) {
        case Action::completeCancelled:
            delivery.outcome.kind = DragPromiseReceiveOutcome::Kind::cancelled;
            break;
        case Action::completeTimedOut:
            delivery.outcome.kind = DragPromiseReceiveOutcome::Kind::timedOut;
            break;
        // completeReceiverResult lands here. One error outweighs the paths: a path, an error and
        // another path give a failure without paths. No record at all gives a success with an
        // empty list.
        default:
            if (error_) {
                delivery.outcome.kind = DragPromiseReceiveOutcome::Kind::failure;
                delivery.outcome.error = error_;
            } else {
                delivery.outcome.kind = DragPromiseReceiveOutcome::Kind::success;
                delivery.outcome.paths = paths_;
            }
            break;
    }
    return delivery;
}

void DragPromiseReceiveCompletion::record(const std::string& path, std::exception_ptr error) {
    std::lock_guard guard(lock_);
    if (terminalAction_)
        return;
    if (error)
        error_ = std::move(error);
    else
        paths_.push_back(path);
}

DragPromiseReceiveCompletion::Action DragPromiseReceiveCompletion::cancel() {
    std::lock_guard guard(lock_);
    if (lifecycle_.completionEmitted)
        return Action::none;
    lifecycle_.cancelled = true;
    // While the source call is under way (began set, receiverSchedulingFinished not), only the
    // cancelled flag is set; finishReceiverScheduling then starts the waiter, so the barrier does
    // not go ahead of the scheduling.
    if ((!lifecycle_.began || lifecycle_.receiverSchedulingFinished) && !lifecycle_.waiterStarted) {
        lifecycle_.waiterStarted = true;
        return Action::startQuiescenceWaiter;
    }
    return Action::none;
}

DragPromiseReceiveCompletion::Action DragPromiseReceiveCompletion::finishReceiverScheduling() {
    std::lock_guard guard(lock_);
    lifecycle_.receiverSchedulingFinished = true;
    if (lifecycle_.waiterStarted)
        return Action::none;
    lifecycle_.waiterStarted = true;
    return Action::startQuiescenceWaiter;
}

std::optional<DragPromiseReceiveCompletion::Delivery> DragPromiseReceiveCompletion::queueQuiesced() {
    std::lock_guard guard(lock_);
    if (!lifecycle_.completionEmitted) {
        lifecycle_.queueQuiesced = true;
        lifecycle_.completionEmitted = true;
        // Cancellation wins over the receiver's result, even if paths were recorded before the
        // barrier ran.
        terminalAction_ = lifecycle_.cancelled ? Action::completeCancelled : Action::completeReceiverResult;
    }
    return takeDeliveryLocked();
}

std::optional<DragPromiseReceiveCompletion::Delivery> DragPromiseReceiveCompletion::timedOut() {
    std::lock_guard guard(lock_);
    // A cancelled receive whose barrier has not run yet still ends as timed out here, because
    // cancel leaves completionEmitted unset.
    if (!lifecycle_.completionEmitted) {
        lifecycle_.completionEmitted = true;
        terminalAction_ = Action::completeTimedOut;
    }
    return takeDeliveryLocked();
}

bool DragPromiseReceiveCompletion::storeTimeout(std::shared_ptr<DragPromiseTimeoutTask> timeout) {
    std::shared_ptr<DragPromiseTimeoutTask> earlier;
    {
        std::lock_guard guard(lock_);
        // Tests delivered_ rather than completionEmitted: an outcome still waiting for its
        // continuation keeps the task, and the later Delivery cancels it.
        if (delivered_)
            return false;
        earlier = std::move(timeout_);
        timeout_ = std::move(timeout);
    }
    // Released outside the lock: the task may hold what calls back into this state.
    earlier.reset();
    return true;
}

DragPromiseReceiveLifecycle DragPromiseReceiveCompletion::lifecycle() const {
    std::lock_guard guard(lock_);
    return lifecycle_;
}

std::optional<DragPromiseReceiveCompletion::Action> DragPromiseReceiveCompletion::terminalAction() const {
    std::lock_guard guard(lock_);
    return terminalAction_;
}

}  // namespace ferrovel

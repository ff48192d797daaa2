#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ferrovel {

// What one receive of promised files ends with: the received paths, or the error that ended it.
struct FilePromiseReceiveResult {
    std::vector<std::string> paths;
    std::exception_ptr error;
    bool ok() const { return error == nullptr; }
};

// Where the result of a receive goes; called exactly once, on any thread.
using FilePromiseReceiveContinuation = std::function<void(FilePromiseReceiveResult)>;

// A receive under a timeout that ran out before the promised files were all written.
class DragPromiseReceiveError : public std::exception {
public:
    enum class Case : uint8_t { timedOut };
    explicit DragPromiseReceiveError(Case which = Case::timedOut) : case_(which) {}
    static DragPromiseReceiveError timedOut() { return DragPromiseReceiveError(Case::timedOut); }
    Case which() const { return case_; }
    const char* what() const noexcept override { return "the promised files did not arrive in time"; }
    bool operator==(const DragPromiseReceiveError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

// Where one receive under a timeout stands.
struct DragPromiseReceiveLifecycle {
    // The first installation of the waiting caller decided whether to start the promise source.
    bool began = false;
    bool cancelled = false;
    // The call into the promise source returned, or was skipped because of cancellation.
    bool receiverSchedulingFinished = false;
    // The quiescence waiter (barrier plus timeout) was started; it starts at most once.
    bool waiterStarted = false;
    // The barrier ran before any outcome had been decided.
    bool queueQuiesced = false;
    // The outcome was decided; it is decided once.
    bool completionEmitted = false;

    // Instructions for the driving code (the first four) and the terminal actions (the last three).
    enum class Action : uint8_t {
        none,
        startReceiver,
        skipReceiver,
        startQuiescenceWaiter,
        completeCancelled,
        completeReceiverResult,
        completeTimedOut,
    };

    bool operator==(const DragPromiseReceiveLifecycle&) const = default;
};

// How a receive under a timeout ended.
struct DragPromiseReceiveOutcome {
    enum class Kind : uint8_t { success, failure, cancelled, timedOut };
    Kind kind = Kind::success;
    std::vector<std::string> paths;  // success
    std::exception_ptr error;        // failure
};

// The running timeout of a receive; cancelling it keeps it from ever reporting.
class DragPromiseTimeoutTask {
public:
    virtual ~DragPromiseTimeoutTask() = default;
    virtual void cancel() = 0;
};

// The state of one receive under a timeout, shared by the installation of the waiting caller, the
// reader calls of the promise source, the barrier, the timeout and the cancellation: the first
// terminal action wins and the caller is resumed exactly once. Every operation runs under the one
// lock; a Delivery is carried out by its taker, outside it. Any thread.
class DragPromiseReceiveCompletion {
public:
    using Action = DragPromiseReceiveLifecycle::Action;

    // The resumption of the caller, taken out of the state at most once.
    struct Delivery {
        FilePromiseReceiveContinuation continuation;
        DragPromiseReceiveOutcome outcome;
        std::shared_ptr<DragPromiseTimeoutTask> timeout;
        // Cancels the timeout, then resumes the caller with the outcome: the paths, the error,
        // DragPromiseReceiveError::timedOut or OperationCancelled.
        void deliver();
    };

    struct Installation {
        Action action = Action::none;
        std::optional<Delivery> delivery;
    };

    static std::shared_ptr<DragPromiseReceiveCompletion> make() {
        return std::make_shared<DragPromiseReceiveCompletion>();
    }

    // Stores the waiting caller; says whether to start the promise source, and hands over the
    // outcome when one was decided before the caller arrived.
    Installation install(FilePromiseReceiveContinuation continuation);
    // One reader call: the path, or (error set) the failure that replaces any earlier one. Ignored
    // once a terminal action is stored.
    void record(const std::string& path, std::exception_ptr error);
    // The waiting caller gave up: startQuiescenceWaiter when the waiter must start now.
    Action cancel();
    // The call into the promise source returned: startQuiescenceWaiter when the waiter must start now.
    Action finishReceiverScheduling();
    // The barrier ran: decides the outcome unless one was decided already.
    std::optional<Delivery> queueQuiesced();
    // The timeout ran out: decides timedOut unless an outcome was decided already.
    std::optional<Delivery> timedOut();
    // Keeps the running timeout; false (the caller then cancels it) when the caller was resumed already.
    bool storeTimeout(std::shared_ptr<DragPromiseTimeoutTask> timeout);

    DragPromiseReceiveLifecycle lifecycle() const;
    std::optional<Action> terminalAction() const;

private:
    std::optional<Delivery> takeDeliveryLocked();

    mutable std::mutex lock_;
    DragPromiseReceiveLifecycle lifecycle_;
    std::vector<std::string> paths_;
    std::exception_ptr error_;
    FilePromiseReceiveContinuation continuation_;
    std::optional<Action> terminalAction_;
    bool delivered_ = false;
    std::shared_ptr<DragPromiseTimeoutTask> timeout_;
};

}  // namespace ferrovel

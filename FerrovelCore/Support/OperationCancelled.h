#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ferrovel {

// The one error a cancellable wait ends with when its caller gave up on it.
class OperationCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "the operation was cancelled"; }
    bool operator==(const OperationCancelled&) const { return true; }
};

// The caller's side of a cancellable wait: the caller cancels it once, and every handler the wait
// registered runs once, on the cancelling thread, with no lock held. Any thread.
class CancellationToken {
public:
    using Handler = std::function<void()>;

    static std::shared_ptr<CancellationToken> make() { return std::make_shared<CancellationToken>(); }

    // Runs every registered handler once, in registration order; later calls do nothing.
    void cancel();
    bool isCancelled() const;
    // Registers a handler and returns its id for removeHandler. On a token already cancelled the
    // handler runs at once, before this returns, and the id is 0.
    uint64_t onCancel(Handler handler);
    // Forgets a handler that has not run; a cancel already under way may still run it.
    void removeHandler(uint64_t id);

private:
    mutable std::mutex lock_;
    bool cancelled_ = false;
    uint64_t nextID_ = 1;
    std::vector<std::pair<uint64_t, Handler>> handlers_;
};

}  // namespace ferrovel

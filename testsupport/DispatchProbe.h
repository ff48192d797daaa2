#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel::testsupport {

// True once the pool behind `queue` has stopped: a task handed to it is dropped at once, neither
// queued nor run. A test polls it (with a bounded wait) to act only after a shutdown is under way.
inline bool poolDropsWork(platform::DispatchQueue& queue) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    queue.async([ran, token] { *ran = true; });
    token.reset();
    return watch.expired() && !*ran;
}

// Runs callbacks as work of one serial queue and remembers whether any ran off that queue or beside
// other such work; `spinSoon` slips a short busy spell of the queue's own in, so what comes next finds
// the queue now idle, now busy.
class QueueWorkProbe {
public:
    explicit QueueWorkProbe(std::shared_ptr<platform::DispatchQueue> queue) : queue_(std::move(queue)) {}

    void run(const std::function<void()>& body) {
        if (inFlight_.fetch_add(1) != 0)
            overlapped_ = true;
        if (!queue_->isCurrent())
            offQueue_ = true;
        body();
        inFlight_.fetch_sub(1);
    }
    void spinSoon(std::chrono::microseconds length) {
        queue_->async([this, length] {
            run([length] {
                const auto until = std::chrono::steady_clock::now() + length;
                while (std::chrono::steady_clock::now() < until) {
                }
            });
        });
    }
    bool ranOffQueue() const { return offQueue_; }
    bool overlapped() const { return overlapped_; }

private:
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::atomic<int> inFlight_{0};
    std::atomic<bool> offQueue_{false}, overlapped_{false};
};

}  // namespace ferrovel::testsupport

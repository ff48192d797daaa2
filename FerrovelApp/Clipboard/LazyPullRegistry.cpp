#include "FerrovelApp/Clipboard/LazyPullRegistry.h"

#include <algorithm>
#include <cstdint>

namespace ferrovel {

void PullSemaphore::signal() {
    {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    condition_.notify_one();
}

bool PullSemaphore::tryAcquire() {
    std::lock_guard lock(mutex_);
    if (count_ == 0)
        return false;
    --count_;
    return true;
}

bool PullSemaphore::waitFor(uint64_t boundNanos) {
    std::unique_lock lock(mutex_);
    // condition_variable waits on the steady clock: a wall-clock step neither stretches nor cuts it.
    // Bounded so that the deadline cannot overflow the clock's signed count.
    constexpr uint64_t longest = static_cast<uint64_t>(INT64_MAX / 4);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::nanoseconds(static_cast<int64_t>(std::min(boundNanos, longest)));
    if (!condition_.wait_until(lock, deadline, [this] { return count_ > 0; }))
        return false;
    --count_;
    return true;
}

bool LazyPullRegistry::markRequestedLocked(const PullKey2& key) {
    if (results_.count(key) || requested_.count(key))
        return false;
    requested_.insert(key);
    return true;
}

LazyPullRegistry::Registration LazyPullRegistry::registerWaiter(const PullKey2& key) {
    std::lock_guard lock(mutex_);
    if (auto it = results_.find(key); it != results_.end())
        return Cached{it->second};
    const bool shouldRequest = markRequestedLocked(key);
    auto semaphore = std::make_shared<PullSemaphore>();
    sems_[key].push_back(semaphore);
    return Waiting{std::move(semaphore), shouldRequest};
}

LazyPullRegistry::RequestProbe LazyPullRegistry::probe(const PullKey2& key) {
    std::lock_guard lock(mutex_);
    if (auto it = results_.find(key); it != results_.end())
        return Cached{it->second};
    if (markRequestedLocked(key))
        return RequestNow{};
    return AlreadyRequested{};
}

std::optional<std::filesystem::path> LazyPullRegistry::cachedResult(const PullKey2& key) {
    std::lock_guard lock(mutex_);
    if (auto it = results_.find(key); it != results_.end())
        return it->second;
    return std::nullopt;
}

void LazyPullRegistry::resolve(const PullKey2& key, std::optional<std::filesystem::path> url) {
    std::vector<std::shared_ptr<PullSemaphore>> waiters;
    {
        std::lock_guard lock(mutex_);
        if (auto it = sems_.find(key); it != sems_.end()) {
            waiters = std::move(it->second);
            sems_.erase(it);
        }
        requested_.erase(key);
        if (url)
            results_.insert_or_assign(key, std::move(*url));
    }
    for (const auto& waiter : waiters)
        waiter->signal();
}

void LazyPullRegistry::clearResult(const PullKey2& key) {
    std::lock_guard lock(mutex_);
    results_.erase(key);
}

std::vector<PullKey2> LazyPullRegistry::markRequested(const std::vector<PullKey2>& keys) {
    std::vector<PullKey2> marked;
    std::lock_guard lock(mutex_);
    for (const auto& key : keys)
        if (markRequestedLocked(key))
            marked.push_back(key);
    return marked;
}

}  // namespace ferrovel

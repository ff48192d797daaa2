/*
 * Keeps, for each key, whether a file was requested, where it landed, and who is waiting for it. A
 * paste enters through registerWaiter, listen or probe, which look for a result and mark the
 * request in one locked step; resolve later ends the request and wakes semaphores and wakers. A
 * key is never both requested and landed, as marking refuses a landed key and resolve clears the
 * mark.
 */
#include "FerrovelApp/Clipboard/LazyPullRegistry.h"

#include <algorithm>
#include <cstdint>

namespace ferrovel {

void PullSemaphore::signal() {
    {
        std::lock_guard lock(mutex_);
        // The count keeps a signal that comes before the wait, so the waiter that arrives later
        // returns at once.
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
    // Without the cap a bound of UINT64_MAX would become -1 in the cast and end the wait at once;
    // with it the wait can last about 73 years.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::nanoseconds(static_cast<int64_t>(std::min(boundNanos, longest)));
    // The predicate sends spurious wakeups back to waiting, and is checked once more at the
    // deadline, so a signal that arrives just then still counts.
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
    // Added under the same lock as the lookup above, so resolve cannot slip in between and leave
    // this waiter unsignalled. Each waiter has its own semaphore, and one signal wakes exactly
    // that one.
    sems_[key].push_back(semaphore);
    return Waiting{std::move(semaphore), shouldRequest};
}

LazyPullRegistry::Subscription LazyPullRegistry::listen(const PullKey2& key, Waker waker) {
    std::lock_guard lock(mutex_);
    if (auto it = results_.find(key); it != results_.end())
        return Cached{it->second};
    const bool shouldRequest = markRequestedLocked(key);
    // Numbers start at 1 and are shared by all keys.
    const uint64_t id = ++lastWaker_;
    wakers_[key].emplace_back(id, std::move(waker));
    return Listening{id, shouldRequest};
}

bool LazyPullRegistry::stopListening(const PullKey2& key, uint64_t id) {
    Waker taken;  // let go of after the lock
    std::lock_guard lock(mutex_);
    auto it = wakers_.find(key);
    if (it == wakers_.end())
        return false;
    auto& list = it->second;
    auto found =
        std::find_if(list.begin(), list.end(), [id](const auto& entry) { return entry.first == id; });
    if (found == list.end())
        return false;
    taken = std::move(found->second);
    list.erase(found);
    // Drops the empty list, so that keys nobody listens to do not pile up.
    if (list.empty())
        wakers_.erase(it);
    return true;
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
    std::vector<std::pair<uint64_t, Waker>> wakers;
    {
        std::lock_guard lock(mutex_);
        if (auto it = sems_.find(key); it != sems_.end()) {
            waiters = std::move(it->second);
            sems_.erase(it);
        }
        if (auto it = wakers_.find(key); it != wakers_.end()) {
            wakers = std::move(it->second);
            wakers_.erase(it);
        }
        // Cleared with or without a file. With none, an earlier result for the key is left alone;
        // only clearResult removes it.
        requested_.erase(key);
        if (url)
            results_.insert_or_assign(key, *url);
    }
    // The result is already stored, so a woken waiter finds it in cachedResult. Wakers run
    // unlocked because they may call back into the registry, whose mutex is not recursive.
    for (const auto& waiter : waiters)
        waiter->signal();
    for (const auto& [id, waker] : wakers)
        waker(url);
}

void LazyPullRegistry::clearResult(const PullKey2& key) {
    std::lock_guard lock(mutex_);
    results_.erase(key);
}

std::vector<PullKey2> LazyPullRegistry::markRequested(const std::vector<PullKey2>& keys) {
    std::vector<PullKey2> marked;
    std::lock_guard lock(mutex_);
    // A key given twice is returned once: for A, B, A with B already landed, the result is just A.
    for (const auto& key : keys)
        if (markRequestedLocked(key))
            marked.push_back(key);
    return marked;
}

void LazyPullRegistry::setOnEarlyPaste(EarlyPaste observer) {
    std::lock_guard lock(mutex_);
    onEarlyPaste_ = std::move(observer);
}

void LazyPullRegistry::noteEarlyPaste(const PullKey2& key) {
    EarlyPaste observer;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the observer runs without the lock and may itself use or replace what the
        // registry holds.
        observer = onEarlyPaste_;
    }
    if (observer)
        observer(key);
}

}  // namespace ferrovel

#include "FerrovelApp/DragGestureOwner/DragDeadlineScheduler.h"

#include <algorithm>
#include <cstdint>

namespace ferrovel {

DispatchDragDeadlineScheduler::DispatchDragDeadlineScheduler(platform::DispatchQueueFactory& queues)
    : queue_(queues.makeQueue(queueLabel)) {}

DispatchDragDeadlineScheduler::~DispatchDragDeadlineScheduler() {
    cancelAll();
}

void DispatchDragDeadlineScheduler::schedule(uint64_t token, uint64_t afterNanos,
                                             std::function<void()> fire) {
    // Delays past the signed 64-bit range are outside what callers pass; they are held at its end.
    const uint64_t delay = std::min<uint64_t>(afterNanos, uint64_t(INT64_MAX));
    std::weak_ptr<State> weakState = state_;
    std::shared_ptr<platform::DispatchTimer> replaced;
    std::lock_guard guard(state_->lock);
    if (auto it = state_->table.find(token); it != state_->table.end()) {
        replaced = std::move(it->second.source);
        if (replaced)
            replaced->cancel();
        state_->table.erase(it);
    }
    const uint64_t serial = ++state_->lastSerial;
    // Made and stored under the lock, so the handler, which takes the lock first, always finds its entry.
    auto timer = queue_->makeTimer(delay, 0, 0, [weakState, token, serial, fire = std::move(fire)] {
        std::shared_ptr<platform::DispatchTimer> finished;
        if (const auto state = weakState.lock()) {
            std::lock_guard handlerGuard(state->lock);
            // Only this very arming's entry: a later schedule of the token keeps its own.
            if (auto it = state->table.find(token); it != state->table.end() && it->second.serial == serial) {
                finished = std::move(it->second.source);
                state->table.erase(it);
            }
        }
        if (fire)
            fire();
        // The fired timer is let go here, after its callback, with no lock held.
    });
    state_->table[token] = Entry{std::move(timer), serial};
}

void DispatchDragDeadlineScheduler::cancel(uint64_t token) {
    std::shared_ptr<platform::DispatchTimer> cancelled;
    {
        std::lock_guard guard(state_->lock);
        const auto it = state_->table.find(token);
        if (it == state_->table.end())
            return;
        cancelled = std::move(it->second.source);
        if (cancelled)
            cancelled->cancel();
        state_->table.erase(it);
    }
}

uint64_t DispatchDragDeadlineScheduler::nextToken() {
    std::lock_guard guard(state_->lock);
    return ++state_->lastToken;
}

void DispatchDragDeadlineScheduler::cancelAll() {
    std::map<uint64_t, Entry> cancelled;
    {
        std::lock_guard guard(state_->lock);
        for (auto& [token, entry] : state_->table) {
            if (entry.source)
                entry.source->cancel();
        }
        cancelled.swap(state_->table);
    }
}

size_t DispatchDragDeadlineScheduler::armedCount() const {
    std::lock_guard guard(state_->lock);
    return state_->table.size();
}

}  // namespace ferrovel

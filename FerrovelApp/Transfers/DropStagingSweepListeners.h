#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ferrovel {

// Who wants to hear that the drop staging was swept: one callback per owner, held only while its
// owner lives. Adding again for the same owner replaces the earlier callback. The sweep calls
// notifySwept() after each sweep; callbacks run outside the lock, on the sweep's thread.
class DropStagingSweepListeners {
public:
    void add(const std::shared_ptr<const void>& owner, std::function<void()> callback) {
        std::lock_guard lock(mutex_);
        std::erase_if(listeners_, [&](const Listener& listener) {
            auto held = listener.owner.lock();
            return !held || held == owner;
        });
        listeners_.push_back({owner, std::move(callback)});
    }

    void notifySwept() {
        std::vector<std::function<void()>> live;
        {
            std::lock_guard lock(mutex_);
            std::erase_if(listeners_, [](const Listener& listener) { return listener.owner.expired(); });
            for (const auto& listener : listeners_)
                live.push_back(listener.callback);
        }
        for (const auto& callback : live)
            callback();
    }

    size_t count() {
        std::lock_guard lock(mutex_);
        return listeners_.size();
    }

private:
    struct Listener {
        std::weak_ptr<const void> owner;
        std::function<void()> callback;
    };
    std::mutex mutex_;
    std::vector<Listener> listeners_;
};

}  // namespace ferrovel

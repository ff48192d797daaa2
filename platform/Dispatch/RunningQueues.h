#pragma once
#include <vector>

namespace ferrovel::platform::detail {

// Which queues the calling thread is running tasks of, innermost last. A task reached through sync
// also counts as running on the queues its caller was running on, so a sync back onto any of them is
// detected instead of deadlocking.
class RunningQueues {
public:
    static bool contains(const void* queue);
    static std::vector<const void*> snapshot();

    // Marks queue as running on this thread until destroyed; with inherited, the thread's list is
    // replaced by inherited plus queue for the scope (used when another thread waits in sync).
    class Scope {
    public:
        explicit Scope(const void* queue);
        Scope(const std::vector<const void*>& inherited, const void* queue);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::vector<const void*> saved_;
    };
};

}  // namespace ferrovel::platform::detail

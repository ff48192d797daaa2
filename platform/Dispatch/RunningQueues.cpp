/*
 * Keeps one list per thread of the queues it is inside; each Scope saves the whole list and puts
 * it back when destroyed, so scopes must end in reverse order on the thread that made them.
 */
#include "platform/Dispatch/RunningQueues.h"

#include <algorithm>

namespace ferrovel::platform::detail {

namespace {
thread_local std::vector<const void*> running;
}

bool RunningQueues::contains(const void* queue) {
    return std::find(running.begin(), running.end(), queue) != running.end();
}

std::vector<const void*> RunningQueues::snapshot() { return running; }

RunningQueues::Scope::Scope(const void* queue) : saved_(running) { running.push_back(queue); }

RunningQueues::Scope::Scope(const std::vector<const void*>& inherited, const void* queue) : saved_(running) {
    running = inherited;
    running.push_back(queue);
}

RunningQueues::Scope::~Scope() { running.swap(saved_); }

}  // namespace ferrovel::platform::detail

#include "platform/CoreGraphics/X11/EchoMatcher.h"

#include <algorithm>

namespace ferrovel::platform {

void EchoMatcher::dropExpired(uint64_t now) {
    while (!entries_.empty() && entries_.front().deadlineNanos <= now)
        entries_.pop_front();
}

void EchoMatcher::record(const Echo& echo, const Marks& marks) {
    const uint64_t now = now_();
    std::lock_guard lock(mutex_);
    dropExpired(now);
    if (entries_.size() == capacity)
        entries_.pop_front();
    entries_.push_back({echo, marks, now + lifetimeNanos});
}

std::optional<EchoMatcher::Marks> EchoMatcher::match(const Echo& echo) {
    const uint64_t now = now_();
    std::lock_guard lock(mutex_);
    dropExpired(now);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.echo == echo; });
    if (it == entries_.end())
        return std::nullopt;
    const Marks marks = it->marks;
    entries_.erase(it);
    return marks;
}

size_t EchoMatcher::pendingCount() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace ferrovel::platform

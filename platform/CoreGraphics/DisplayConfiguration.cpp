#include "platform/CoreGraphics/DisplayConfiguration.h"

#include <algorithm>

namespace ferrovel::platform {

std::vector<DisplayChange> displayChanges(const std::vector<EventSystem::DisplayInfo>& before,
                                          const std::vector<EventSystem::DisplayInfo>& after) {
    std::vector<DisplayChange> changes;
    for (const auto& d : after) {
        auto old = std::find_if(before.begin(), before.end(), [&](const auto& o) { return o.id == d.id; });
        if (old == before.end()) {
            changes.push_back({d.id, DisplayChangeFlags::added});
        } else if (!(*old == d)) {
            uint32_t flags = 0;
            if (old->x != d.x || old->y != d.y)
                flags |= DisplayChangeFlags::moved;
            if (old->width != d.width || old->height != d.height || old->mode != d.mode)
                flags |= DisplayChangeFlags::setMode;
            changes.push_back({d.id, flags});
        }
    }
    for (const auto& o : before)
        if (std::none_of(after.begin(), after.end(), [&](const auto& d) { return d.id == o.id; }))
            changes.push_back({o.id, DisplayChangeFlags::removed});
    return changes;
}

uint64_t ReconfigurationCallbacks::add(EventSystem::ReconfigurationCallback callback) {
    std::lock_guard lock(mutex_);
    const uint64_t token = nextToken_++;
    callbacks_.emplace(token, std::make_shared<EventSystem::ReconfigurationCallback>(std::move(callback)));
    return token;
}

void ReconfigurationCallbacks::remove(uint64_t token) {
    std::lock_guard lock(mutex_);
    callbacks_.erase(token);
}

std::vector<std::shared_ptr<EventSystem::ReconfigurationCallback>> ReconfigurationCallbacks::snapshot()
    const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<EventSystem::ReconfigurationCallback>> result;
    for (const auto& [token, callback] : callbacks_)
        result.push_back(callback);
    return result;
}

void ReconfigurationCallbacks::announce(const std::vector<DisplayChange>& changes) const {
    if (changes.empty())
        return;
    // A callback removed during the begin round gets no end: the second snapshot drops it.
    const auto beginners = snapshot();
    for (const auto& change : changes)
        for (const auto& callback : beginners)
            (*callback)(change.display, DisplayChangeFlags::beginConfiguration);
    const auto enders = snapshot();
    for (const auto& change : changes)
        for (const auto& callback : enders)
            (*callback)(change.display, change.flags);
}

}  // namespace ferrovel::platform

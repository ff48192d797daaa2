#include "platform/CoreGraphics/DisplayLinks.h"

#include <chrono>
#include <vector>

namespace ferrovel::platform {

class ManualDisplayLinks::Link final : public DisplayLink {
public:
    Link(std::weak_ptr<ManualDisplayLinks> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
    ~Link() override { invalidate(); }
    void invalidate() override {
        if (auto owner = owner_.lock())
            owner->drop(id_);
    }

private:
    std::weak_ptr<ManualDisplayLinks> owner_;
    uint64_t id_;
};

std::shared_ptr<ManualDisplayLinks> ManualDisplayLinks::make() {
    return std::shared_ptr<ManualDisplayLinks>(new ManualDisplayLinks());
}

std::shared_ptr<DisplayLink> ManualDisplayLinks::makeLink(uint32_t display, std::shared_ptr<RunLoop> loop,
                                                          std::function<void()> onFrame) {
    std::unique_lock lock(mutex_);
    ++creations_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    if (refusing_ || !loop)
        return nullptr;
    const uint64_t id = nextID_++;
    links_[id] = {display, loop, std::move(onFrame)};
    changed_.notify_all();
    return std::make_shared<Link>(weak_from_this(), id);
}

double ManualDisplayLinks::maximumFramesPerSecond(uint32_t display) const {
    std::lock_guard lock(mutex_);
    const auto it = framesPerSecond_.find(display);
    return it == framesPerSecond_.end() ? 0 : it->second;
}

void ManualDisplayLinks::refresh(uint32_t display) {
    std::vector<std::pair<std::shared_ptr<RunLoop>, std::function<void()>>> due;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, entry] : links_)
            if (entry.display == display)
                if (auto loop = entry.loop.lock())
                    due.emplace_back(std::move(loop), entry.onFrame);
    }
    for (auto& [loop, onFrame] : due)
        loop->perform(onFrame);
}

void ManualDisplayLinks::setFramesPerSecond(uint32_t display, double framesPerSecond) {
    std::lock_guard lock(mutex_);
    framesPerSecond_[display] = framesPerSecond;
}

void ManualDisplayLinks::holdCreation(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    changed_.notify_all();
}

void ManualDisplayLinks::setRefusing(bool refusing) {
    std::lock_guard lock(mutex_);
    refusing_ = refusing;
}

size_t ManualDisplayLinks::creationCount() const {
    std::lock_guard lock(mutex_);
    return creations_;
}

size_t ManualDisplayLinks::liveLinkCount() const {
    std::lock_guard lock(mutex_);
    return links_.size();
}

bool ManualDisplayLinks::waitForLiveLinks(size_t count, uint64_t timeoutNanos) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::nanoseconds(timeoutNanos),
                             [&] { return links_.size() == count; });
}

void ManualDisplayLinks::drop(uint64_t id) {
    std::function<void()> released;
    {
        std::lock_guard lock(mutex_);
        const auto it = links_.find(id);
        if (it == links_.end())
            return;
        released = std::move(it->second.onFrame);
        links_.erase(it);
        changed_.notify_all();
    }
}

}  // namespace ferrovel::platform

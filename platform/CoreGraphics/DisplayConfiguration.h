#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/CoreGraphics/EventSystem.h"

namespace ferrovel::platform {

// One display touched by a configuration change, with the flags of its end callback.
struct DisplayChange {
    uint32_t display = 0;
    uint32_t flags = 0;
    bool operator==(const DisplayChange&) const = default;
};

// What changed from one display configuration to the next: displays of the new list in its order
// (added, or moved and/or set-mode when their record changed), then the displays that went.
// Displays whose record is the same are left out.
std::vector<DisplayChange> displayChanges(const std::vector<EventSystem::DisplayInfo>& before,
                                          const std::vector<EventSystem::DisplayInfo>& after);

// The reconfiguration callbacks of one event system. announce calls every callback with a begin for
// each change, then every callback with each change's end flags; callbacks run with no lock held,
// on the caller's thread.
class ReconfigurationCallbacks {
public:
    uint64_t add(EventSystem::ReconfigurationCallback callback);
    // Unknown or already removed tokens are ignored.
    void remove(uint64_t token);
    void announce(const std::vector<DisplayChange>& changes) const;

private:
    std::vector<std::shared_ptr<EventSystem::ReconfigurationCallback>> snapshot() const;

    mutable std::mutex mutex_;
    uint64_t nextToken_ = 1;
    std::map<uint64_t, std::shared_ptr<EventSystem::ReconfigurationCallback>> callbacks_;
};

}  // namespace ferrovel::platform

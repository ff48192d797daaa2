#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace ferrovel::platform {

// Observers of named notices; each observer runs on the thread that posts.
class NotificationCenter {
public:
    using Observer = std::function<void(const std::string& name)>;
    uint64_t addObserver(const std::string& name, Observer observer);
    // Unknown or already removed tokens are ignored.
    void removeObserver(uint64_t token);
    void post(const std::string& name);
    size_t observerCount() const;

private:
    mutable std::mutex mutex_;
    uint64_t nextToken_ = 1;
    std::map<uint64_t, std::pair<std::string, std::shared_ptr<Observer>>> observers_;
};

}  // namespace ferrovel::platform

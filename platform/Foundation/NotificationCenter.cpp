/*
 * Keeps observers in a map by rising token, so a notice reaches them in the order they were added.
 */
#include "platform/Foundation/NotificationCenter.h"

#include <vector>

namespace ferrovel::platform {

uint64_t NotificationCenter::addObserver(const std::string& name, Observer observer) {
    std::lock_guard lock(mutex_);
    const uint64_t token = nextToken_++;
    observers_.emplace(token, std::make_pair(name, std::make_shared<Observer>(std::move(observer))));
    return token;
}

void NotificationCenter::removeObserver(uint64_t token) {
    std::lock_guard lock(mutex_);
    observers_.erase(token);
}

void NotificationCenter::post(const std::string& name) {
    std::vector<std::shared_ptr<Observer>> matching;
    {
        // Only the matching pointers are copied under the lock; the calls come after it, so an
        // observer may add, remove or post. One removed meanwhile may still run, kept alive by its
        // shared pointer.
        std::lock_guard lock(mutex_);
        for (const auto& [token, entry] : observers_)
            if (entry.first == name)
                matching.push_back(entry.second);
    }
    for (const auto& observer : matching)
        (*observer)(name);
}

size_t NotificationCenter::observerCount() const {
    std::lock_guard lock(mutex_);
    return observers_.size();
}

}  // namespace ferrovel::platform

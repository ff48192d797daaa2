#include "platform/IOKit/PowerManager.h"

namespace ferrovel::platform {

std::shared_ptr<PowerManager> PowerManager::make() {
    return std::shared_ptr<PowerManager>(new PowerManager());
}

bool PowerManager::declareUserActivity(const std::string& assertionName, UserActivityType type,
                                       uint32_t& assertionID) {
    std::lock_guard lock(mutex_);
    if (refuse_)
        return false;
    if (assertionID == 0)
        assertionID = nextAssertion_++;
    declarations_.push_back(Declaration{assertionName, type, assertionID});
    return true;
}

uint64_t PowerManager::beginActivity(uint64_t options, const std::string& reason) {
    std::lock_guard lock(mutex_);
    const uint64_t token = nextToken_++;
    activities_.emplace(token, std::make_pair(options, reason));
    return token;
}

void PowerManager::endActivity(uint64_t token) {
    std::lock_guard lock(mutex_);
    activities_.erase(token);
}

std::vector<PowerManager::Declaration> PowerManager::declarations() const {
    std::lock_guard lock(mutex_);
    return declarations_;
}

std::vector<std::string> PowerManager::activeActivities() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> reasons;
    for (const auto& [token, activity] : activities_)
        reasons.push_back(activity.second);
    return reasons;
}

uint64_t PowerManager::activityOptions(uint64_t token) const {
    std::lock_guard lock(mutex_);
    auto it = activities_.find(token);
    return it == activities_.end() ? 0 : it->second.first;
}

void PowerManager::setRefuseDeclarations(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
}

}  // namespace ferrovel::platform

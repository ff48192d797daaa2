#include "FerrovelApp/Onboarding/WifiNameCheck.h"

namespace ferrovel {

struct WifiNameCheck::State {
    std::shared_ptr<platform::WirelessInfo> wireless;
    std::shared_ptr<platform::DispatchQueue> readQueue;
    std::shared_ptr<platform::DispatchQueue> mainQueue;
    // Main queue only.
    LocationPermissionStatus status = LocationPermissionStatus::notDetermined;
    bool reading = false;
};

LocationPermissionStatus WifiNameCheck::statusOf(const std::optional<platform::WirelessReading>& reading) {
    if (!reading || !reading->powerOn || !reading->associated)
        return LocationPermissionStatus::notApplicable;
    return reading->ssid && !reading->ssid->empty() ? LocationPermissionStatus::granted
                                                    : LocationPermissionStatus::denied;
}

WifiNameCheck::WifiNameCheck(std::shared_ptr<platform::WirelessInfo> wireless,
                             std::shared_ptr<platform::DispatchQueue> readQueue,
                             std::shared_ptr<platform::DispatchQueue> mainQueue)
    : state_(std::make_shared<State>()) {
    state_->wireless = std::move(wireless);
    state_->readQueue = std::move(readQueue);
    state_->mainQueue = std::move(mainQueue);
}

LocationPermissionStatus WifiNameCheck::status() const {
    return state_->status;
}

void WifiNameCheck::read(std::function<void()> changed) {
    if (state_->reading)
        return;
    state_->reading = true;
    std::weak_ptr<State> weak = state_;
    state_->readQueue->async([weak, wireless = state_->wireless, main = state_->mainQueue,
                              changed = std::move(changed)]() mutable {
        const LocationPermissionStatus status = statusOf(wireless->current());
        main->async([weak, status, changed = std::move(changed)] {
            const auto state = weak.lock();
            if (!state)
                return;
            state->reading = false;
            const bool differs = state->status != status;
            state->status = status;
            if (differs && changed)
                changed();
        });
    });
}

}  // namespace ferrovel

#pragma once
#include <functional>
#include <memory>

#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// Puts this Mac to sleep on the main queue when a paired Mac's sleep request is honoured.
class LocalMacSleeping {
public:
    virtual ~LocalMacSleeping() = default;
    // Returns at once; the sleep is asked for on the main queue.
    virtual void sleepMac() = 0;
};

class MainActorMacSleeper final : public LocalMacSleeping {
public:
    MainActorMacSleeper(std::shared_ptr<platform::DispatchQueue> main, std::function<void()> action)
        : main_(std::move(main)), action_(std::move(action)) {}
    void sleepMac() override;

private:
    const std::shared_ptr<platform::DispatchQueue> main_;
    const std::function<void()> action_;
};

}  // namespace ferrovel

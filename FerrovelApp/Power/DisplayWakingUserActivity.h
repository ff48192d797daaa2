#pragma once
#include <functional>
#include <memory>

#include "FerrovelInput/Injection/EventPoster.h"

namespace ferrovel {

// User activity that also wakes a blanked desktop display: the screen saver service is told first
// (through wakeDisplay), then the power manager's declarer.
class DisplayWakingUserActivity final : public UserActivityDeclaring {
public:
    DisplayWakingUserActivity(std::function<void()> wakeDisplay,
                              std::shared_ptr<UserActivityDeclaring> declarer)
        : wakeDisplay_(std::move(wakeDisplay)), declarer_(std::move(declarer)) {}
    void declareUserActivity() override {
        if (wakeDisplay_)
            wakeDisplay_();
        if (declarer_)
            declarer_->declareUserActivity();
    }

private:
    const std::function<void()> wakeDisplay_;
    const std::shared_ptr<UserActivityDeclaring> declarer_;
};

}  // namespace ferrovel

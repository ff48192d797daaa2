#pragma once
#include <functional>
#include <memory>

namespace ferrovel {

namespace platform {
class Application;
}

// What an ordinary window's closing does to the activation policy: while a restart waits for a
// password, or while another user-facing window stays open, nothing; otherwise the application goes
// back to the menu bar and the status item is made sure to show.
struct WindowCloseRule {
    std::shared_ptr<platform::Application> application;
    // Empty: a restart is never held.
    std::function<bool()> isHoldingRestartForPassword;
    std::function<void()> scheduleStatusItemReassert;

    // `countOtherUserFacingWindows` is asked only once no restart is held.
    void windowWillClose(const std::function<int()>& countOtherUserFacingWindows) const;
};

}  // namespace ferrovel

#include "FerrovelApp/Shell/WindowCloseRule.h"

#include "platform/AppKit/Application.h"

namespace ferrovel {

void WindowCloseRule::windowWillClose(const std::function<int()>& countOtherUserFacingWindows) const {
    if (isHoldingRestartForPassword && isHoldingRestartForPassword())
        return;
    if (countOtherUserFacingWindows && countOtherUserFacingWindows() != 0)
        return;
    if (application)
        application->setActivationPolicy(platform::ActivationPolicy::accessory);
    if (scheduleStatusItemReassert)
        scheduleStatusItemReassert();
}

}  // namespace ferrovel

#include "platform/IOKit/PowerFailureText.h"

#include "platform/IOKit/SystemPowerControl.h"

namespace ferrovel::platform {

std::string powerFailureText(PowerCall call, int32_t status) {
    const bool unreachable = status == PowerStatus::noDevice;
    switch (call) {
        case PowerCall::systemAssertion:
            return unreachable
                       ? "logind is not reachable on the system bus, so this computer cannot be kept awake"
                       : "logind refused the inhibitor, so this computer cannot be kept awake";
        case PowerCall::displayAssertion:
            return unreachable
                       ? "no screen saver service answers on the session bus, so this computer's display "
                         "cannot be kept awake"
                       : "the screen saver service refused the inhibition, so this computer's display "
                         "cannot be kept awake";
        case PowerCall::sleepRequest:
            return unreachable
                       ? "logind is not reachable on the system bus, so this computer cannot be suspended"
                       : "logind refused to suspend this computer";
    }
    return "power control failed";
}

}  // namespace ferrovel::platform

#pragma once
#include <cstdint>
#include <string>

namespace ferrovel::platform {

// The power control calls whose failure a user is told of.
enum class PowerCall : uint8_t { systemAssertion, displayAssertion, sleepRequest };

// Why that call failed, in this system's terms: the system assertion is a logind inhibitor, the
// display assertion an inhibition of the desktop's screen saver service, the sleep request logind's
// Suspend. A status of PowerStatus::noDevice means nobody answered; any other, a refusal.
std::string powerFailureText(PowerCall call, int32_t status);

}  // namespace ferrovel::platform

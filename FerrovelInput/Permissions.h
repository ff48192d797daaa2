#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/CoreGraphics/EventSystem.h"

namespace ferrovel {

// The system permissions input sharing depends on.
namespace Permissions {
// Whether this process may see local input through a tap (Input Monitoring).
bool inputMonitoringGranted(platform::EventSystem& system);
// Asks the system for that access; the answer shows later through the check.
void requestInputMonitoring(platform::EventSystem& system);
// Whether this process is trusted for Accessibility, asked without a prompt.
bool accessibilityGranted(platform::EventSystem& system);
// Asks for Accessibility trust with the system's prompt; the answer is not used.
void requestAccessibility(platform::EventSystem& system);
// Whether secure keyboard entry is on: keystrokes must not be shared then.
bool secureInputActive(platform::EventSystem& system);
// "Input Monitoring" and then "Accessibility", for each that is not granted.
std::vector<std::string> missing(platform::EventSystem& system);
}  // namespace Permissions

// Whether a local event on a Mac controlled from elsewhere shows that someone here wants it back:
// a click, a key, a real push of the pointer or a finger-driven scroll; not a tremor or momentum.
namespace ReclaimTrigger {
inline constexpr int64_t defaultMoveThreshold = 4;
bool isLocalIntent(uint32_t type, int64_t absDX, int64_t absDY, int64_t moveThreshold, bool scrollIsMomentum);
bool isLocalIntent(const platform::InputEvent& event, int64_t moveThreshold = defaultMoveThreshold);
}  // namespace ReclaimTrigger

}  // namespace ferrovel

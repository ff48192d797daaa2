#include "FerrovelInput/Permissions.h"

#include <limits>

#include "FerrovelInput/SystemDefinedKeyClassifier.h"

namespace ferrovel {

namespace Permissions {

bool inputMonitoringGranted(platform::EventSystem& system) {
    return system.listenEventAccessGranted();
}

void requestInputMonitoring(platform::EventSystem& system) {
    system.requestListenEventAccess();
}

bool accessibilityGranted(platform::EventSystem& system) {
    return system.accessibilityTrusted(false);
}

void requestAccessibility(platform::EventSystem& system) {
    (void)system.accessibilityTrusted(true);
}

bool secureInputActive(platform::EventSystem& system) {
    return system.secureEventInputEnabled();
}

std::vector<std::string> missing(platform::EventSystem& system) {
    std::vector<std::string> names;
    if (!inputMonitoringGranted(system))
        names.emplace_back("Input Monitoring");
    if (!accessibilityGranted(system))
        names.emplace_back("Accessibility");
    return names;
}

}  // namespace Permissions

namespace ReclaimTrigger {

namespace {
int64_t magnitude(int64_t v) {
    if (v == std::numeric_limits<int64_t>::min())
        return std::numeric_limits<int64_t>::max();
    return v < 0 ? -v : v;
}
}  // namespace

bool isLocalIntent(uint32_t type, int64_t absDX, int64_t absDY, int64_t moveThreshold,
                   bool scrollIsMomentum) {
    switch (type) {
        case 1:
        case 3:
        case 25:
        case 10:
        case 12:
            return true;
        case 5:
        case 6:
        case 7:
        case 27: {
            // Saturating sum: deltas at the 64-bit limit count as a push, never wrap to a tremor.
            int64_t sum;
            if (__builtin_add_overflow(absDX, absDY, &sum))
                sum = std::numeric_limits<int64_t>::max();
            return sum >= moveThreshold;
        }
        case 22:
            return !scrollIsMomentum;
        default:
            return false;
    }
}

bool isLocalIntent(const platform::InputEvent& event, int64_t moveThreshold) {
    const uint32_t type = platform::rawValue(event.type());
    if (type == kCGEventTypeSystemDefined) {
        const auto cls = SystemDefinedKeyClassifier::classify(event);
        const auto kind = cls.kind();
        return (kind == SystemKeyClass::Kind::safeMedia || kind == SystemKeyClass::Kind::powerAdjacent) &&
               cls.isDown();
    }
    const int64_t dx = magnitude(event.integerField(platform::InputEventField::mouseDeltaX));
    const int64_t dy = magnitude(event.integerField(platform::InputEventField::mouseDeltaY));
    const bool momentum = event.integerField(platform::InputEventField::scrollWheelMomentumPhase) != 0;
    return isLocalIntent(type, dx, dy, moveThreshold, momentum);
}

}  // namespace ReclaimTrigger

}  // namespace ferrovel

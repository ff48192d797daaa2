#pragma once
#include <QString>

#include <cstdint>

#include "platform/Log/Logger.h"

class QObject;

namespace ferrovel {

// How urgently an announcement interrupts what a screen reader is saying (the system's levels).
enum class AnnouncementPriority : uint8_t { low = 10, medium = 50, high = 90 };

// Speaks a short text for the users of assistive technology, on behalf of an element on screen.
// GUI thread.
class AccessibilityAnnouncer {
public:
    virtual ~AccessibilityAnnouncer() = default;
    // `element` is the view the announcement belongs to; none: announced on its own.
    virtual void announce(QObject* element, const QString& text, AnnouncementPriority priority) = 0;
};

// There is no announcement request to post here: the text becomes the element's accessible
// description (its `accessibleAnnouncement` property, which the view shows as Accessible.description),
// which a screen reader reads on focus, and it is logged.
class LiveAccessibilityAnnouncer final : public AccessibilityAnnouncer {
public:
    static constexpr const char* elementProperty = "accessibleAnnouncement";
    void announce(QObject* element, const QString& text, AnnouncementPriority priority) override;

private:
    platform::Logger log_{"app.ferrovel", "pairing"};
};

}  // namespace ferrovel

#include "FerrovelApp/Pairing/AccessibilityAnnouncer.h"

#include <QObject>
#include <QVariant>

namespace ferrovel {

void LiveAccessibilityAnnouncer::announce(QObject* element, const QString& text,
                                          AnnouncementPriority priority) {
    if (element)
        element->setProperty(elementProperty, text);
    log_.info("announcement (priority {}): {}", static_cast<int>(priority), text.toStdString());
}

}  // namespace ferrovel

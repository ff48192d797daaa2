/*
 * Each change to the card's expansion builds a complete new set and passes it to replace(), which
 * stores it and signals only if it differs.
 */
#include "FerrovelApp/QuickShare/QuickShareCardExpansion.h"

#include <utility>

namespace ferrovel {

void QuickShareCardExpansion::setDeviceIDs(const QStringList& ids) {
    if (ids == deviceIDs_)
        return;
    deviceIDs_ = ids;
    std::set<QString> expanded = expanded_;
    expanded.insert(ids.begin(), ids.end());
    // deviceIDs_ is already updated here, so handlers of either signal read the new list and the
    // new set together.
    replace(std::move(expanded));
    Q_EMIT deviceIDsChanged();
}

QStringList QuickShareCardExpansion::expandedDevices() const {
    return QStringList(expanded_.begin(), expanded_.end());
}

void QuickShareCardExpansion::appeared() {
    replace(std::set<QString>(deviceIDs_.begin(), deviceIDs_.end()));
}

void QuickShareCardExpansion::setExpanded(const QString& id, bool expanded) {
    std::set<QString> next = expanded_;
    if (expanded)
        next.insert(id);
    else
        next.erase(id);
    replace(std::move(next));
}

void QuickShareCardExpansion::replace(std::set<QString> expanded) {
    if (expanded == expanded_)
        return;
    expanded_ = std::move(expanded);
    Q_EMIT expandedDevicesChanged();
}

}  // namespace ferrovel

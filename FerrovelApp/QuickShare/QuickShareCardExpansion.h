#pragma once
// Which paired Macs the Quick Share card lists the shares of. Every Mac listed when the card comes on
// screen starts expanded; whenever the list of Macs changes, every Mac of the new list is expanded
// again (so a Mac that joins starts expanded); a click collapses or expands one Mac. Macs that left
// the list stay in the set and change nothing. GUI thread only.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>

#include <set>

namespace ferrovel {

class QuickShareCardExpansion : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The IDs of the Macs listed now, in the card's order.
    Q_PROPERTY(QStringList deviceIDs READ deviceIDs WRITE setDeviceIDs NOTIFY deviceIDsChanged)
    // The expanded set, sorted.
    Q_PROPERTY(QStringList expandedDevices READ expandedDevices NOTIFY expandedDevicesChanged)

public:
    using QObject::QObject;

    QStringList deviceIDs() const { return deviceIDs_; }
    // A list that differs from the last one (order counts) expands every Mac in it.
    void setDeviceIDs(const QStringList& ids);
    QStringList expandedDevices() const;

    // The card came on screen: the set becomes the Macs listed now.
    Q_INVOKABLE void appeared();
    Q_INVOKABLE bool isExpanded(const QString& id) const { return expanded_.count(id) > 0; }
    Q_INVOKABLE void setExpanded(const QString& id, bool expanded);

Q_SIGNALS:
    void deviceIDsChanged();
    void expandedDevicesChanged();

private:
    void replace(std::set<QString> expanded);

    QStringList deviceIDs_;
    std::set<QString> expanded_;
};

}  // namespace ferrovel

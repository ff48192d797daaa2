#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>

#include <cstddef>

namespace ferrovel {

// The panel shows its mesh sleep card while mesh sleep sync is switched on and at least one paired
// Mac is connected: with nobody to stay awake with, there is nothing to act on.
bool meshSleepCardShown(bool meshSleepSyncEnabled, std::size_t connectedPairedPeerCount);

// The rule as the panel's view reads it.
class MeshSleepCardRow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // A negative count counts as none.
    Q_INVOKABLE bool shown(bool meshSleepSyncEnabled, int connectedPairedPeerCount) const;
};

}  // namespace ferrovel

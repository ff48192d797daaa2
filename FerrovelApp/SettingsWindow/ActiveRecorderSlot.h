#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace ferrovel {

// Which hotkey recorder records now, so that at most one does: the pane that shows recorders owns
// one slot and gives it to each of them. Lives on the GUI thread.
class ActiveRecorderSlot : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString activeID READ activeID NOTIFY activeChanged)

public:
    using QObject::QObject;

    // Makes `id` the recording one; a different recorder recording until now is stopped first
    // (its stop action runs and, releasing, empties the slot).
    void claim(const QString& id, std::function<void()> stop);
    // Empties the slot when `id` holds it; does nothing otherwise.
    void release(const QString& id);

    // The recording recorder's identifier; empty when none records.
    QString activeID() const { return activeID_.value_or(QString()); }

signals:
    void activeChanged();

private:
    std::optional<QString> activeID_;
    std::function<void()> activeStop_;
};

}  // namespace ferrovel

#pragma once
// A share row's question before it stops sharing its folder: the prompt, in the row's own slot,
// and the answer as a signal. GUI thread only.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include "FerrovelApp/Design/ConfirmationPrompt.h"

namespace ferrovel {

class QuickShareRemovePrompt : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(ConfirmationSlot* slot READ slot CONSTANT)

public:
    using QObject::QObject;

    // The prompt for the share with this ID (any case) and display name; an ID that is no UUID asks
    // nothing.
    static std::optional<ConfirmationPrompt> prompt(const QString& shareID, const QString& displayName);

    ConfirmationSlot* slot() { return &slot_; }
    // "Remove share": asks, replacing a question not yet answered.
    Q_INVOKABLE void ask(const QString& shareID, const QString& displayName);

Q_SIGNALS:
    // The user confirmed the removal of this share.
    void confirmed(const QString& shareID);

private:
    ConfirmationSlot slot_;
};

}  // namespace ferrovel

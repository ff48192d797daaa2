/*
 * Builds the question that precedes the removal of a share and turns a yes into the confirmed
 * signal. ask() takes its text from prompt(), adds the confirm action and hands it to the slot;
 * nothing here removes the share itself.
 */
#include "FerrovelApp/QuickShare/QuickShareRemovePrompt.h"

#include <QPointer>

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelCore/Support/UUID.h"

namespace ferrovel {

std::optional<ConfirmationPrompt> QuickShareRemovePrompt::prompt(const QString& shareID, const QString& displayName) {
    const auto id = UUID::parse(shareID.toStdString());
    if (!id)
        return std::nullopt;
    ConfirmationPrompt prompt;
    prompt.id = "quickshare-remove-" + id->uuidString();
    prompt.title = localized("QuickShareLocalShareRow", "Remove this share?").toStdString();
    prompt.message = localized("QuickShareLocalShareRow",
                               "“%1” stops being shared and paired Macs lose access to it right away. The "
                               "folder itself is not touched.",
                               displayName)
                         .toStdString();
    prompt.confirmLabel = localized("QuickShareLocalShareRow", "Remove").toStdString();
    prompt.isDestructive = true;
    return prompt;
}

void QuickShareRemovePrompt::ask(const QString& shareID, const QString& displayName) {
    auto question = prompt(shareID, displayName);
    if (!question)
        return;
    // The ID is cut back out of the prompt's own ID, so the signal carries the UUID as
    // uuidString() writes it, not as the caller spelled it. This has to happen before the prompt
    // is moved into the slot.
    const QString id = QString::fromStdString(question->id.substr(std::string("quickshare-remove-").size()));
    question->onConfirm = [self = QPointer<QuickShareRemovePrompt>(this), id] {
        if (self)
            Q_EMIT self->confirmed(id);
    };
    slot_.present(std::move(*question));
}

}  // namespace ferrovel

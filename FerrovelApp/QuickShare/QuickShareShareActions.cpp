/*
 * Turns a row's textual ID into a UUID and carries out the action on the controller. Opening and
 * toggling are single controller calls, while the read-only flag and removal change the registry
 * first and then refresh what depends on it.
 */
#include "FerrovelApp/QuickShare/QuickShareShareActions.h"

#include <optional>

#include "FerrovelApp/QuickShare/QuickShareController.h"

namespace ferrovel::QuickShareShareActions {
namespace {

std::optional<UUID> shareID(const QString& text) {
    return UUID::parse(text.toStdString());
}

}  // namespace

void openOriginal(QuickShareController* controller, const QString& id) {
    if (const auto uuid = shareID(id); controller && uuid)
        controller->openOriginal(*uuid);
}

void toggleActive(QuickShareController* controller, const QString& id) {
    if (const auto uuid = shareID(id); controller && uuid)
        controller->toggleShareActive(*uuid);
}

void setReadOnly(QuickShareController* controller, const QString& id, bool readOnly) {
    const auto uuid = shareID(id);
    if (!controller || !uuid)
        return;
    // The registry saves the flag but does not serve again by itself. The change must be in place
    // before the shares are applied, and the view model is rebuilt last.
    controller->registry().setReadOnly(*uuid, readOnly);
    controller->applyServingShares();
    controller->refreshViewModel();
}

void remove(QuickShareController* controller, const QString& id) {
    const auto uuid = shareID(id);
    if (!controller || !uuid)
        return;
    // The share has to leave the registry first, or the two calls below would still find it in the
    // list.
    controller->registry().removeShare(*uuid);
    controller->applyServingShares();
    controller->refreshViewModel();
}

}  // namespace ferrovel::QuickShareShareActions

#pragma once
// What a view's actions on one of this Mac's shares do, by the share's ID as the rows carry it (a
// UUID in any case). A null controller or an ID that is no UUID does nothing. GUI thread only.
#include <QString>

namespace ferrovel {

class QuickShareController;

namespace QuickShareShareActions {

// Opens the share's folder in the file manager.
void openOriginal(QuickShareController* controller, const QString& id);
// Pauses or resumes the share.
void toggleActive(QuickShareController* controller, const QString& id);
// Writes the flag to the registry, serves the shares again and rebuilds the view model.
void setReadOnly(QuickShareController* controller, const QString& id, bool readOnly);
// Removes the share from the registry, serves the rest and rebuilds the view model.
void remove(QuickShareController* controller, const QString& id);

}  // namespace QuickShareShareActions
}  // namespace ferrovel

// What the menu-bar panel asks of the app model beyond its questions: the pause switch and the pane
// the Settings window is to open at.
#include "FerrovelApp/Model/PairingViewModel.h"

#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"

namespace ferrovel {

void PairingViewModel::changeInputSharingPaused(bool paused) {
    if (paused == published_.inputSharingPaused)
        return;
    setInputSharingPaused(paused);
    FerrovelSettings::setInputSharingPaused(paused, *defaults_);
    if (sessionManager_)
        sessionManager_->setLocalInputSharingPaused(paused);
    applyInputSuspension();
}

void PairingViewModel::setSettingsTargetTab(std::optional<SettingsTab> tab) {
    settingsTargetTab_ = tab;
    Q_EMIT settingsTargetTabChanged();
}

}  // namespace ferrovel

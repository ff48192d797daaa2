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

QString PairingViewModel::settingsTargetTabName() const {
    if (!settingsTargetTab_)
        return {};
    const std::string_view tab = settingsTabName(*settingsTargetTab_);
    return QString::fromUtf8(tab.data(), static_cast<qsizetype>(tab.size()));
}

void PairingViewModel::setSettingsTargetTabName(const QString& tabName) {
    setSettingsTargetTab(settingsTabNamed(tabName.toStdString()));
}

}  // namespace ferrovel

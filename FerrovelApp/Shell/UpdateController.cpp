#include "FerrovelApp/Shell/UpdateController.h"

#include <QThread>

#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelApp/Settings/SettingsKey.h"

namespace ferrovel {

UpdateController::UpdateController(bool managesOwnUpdates, Dependencies dependencies, QObject* parent)
    : QObject(parent),
      managesOwnUpdates_(managesOwnUpdates),
      dependencies_(std::move(dependencies)),
      dailyFlag_(dependencies_.defaults, dependencies_.clock),
      architecture_(UpdateArchitectureResolver::current()),
      alive_(std::make_shared<UpdateController*>(this)) {
    if (managesOwnUpdates_)
        return;
    framework_ = dependencies_.makeFramework();
    framework_->start(*this);
    applyAutoCheckSetting();
    // The store calls back on the writer's thread; the setting is applied on the main queue, and
    // only while the controller still exists.
    std::weak_ptr<UpdateController*> weak = alive_;
    std::shared_ptr<platform::DispatchQueue> mainQueue = dependencies_.mainQueue;
    autoCheckObservation_ = dependencies_.defaults->observe(
        SettingsKey::autoCheckForUpdates, [weak, mainQueue](const std::string&) {
            mainQueue->async([weak] {
                if (auto controller = weak.lock())
                    (*controller)->applyAutoCheckSetting();
            });
        });
}

UpdateController::~UpdateController() {
    autoCheckObservation_.cancel();
    alive_.reset();
    // The updater goes before the rest of the delegate it answers to.
    framework_.reset();
}

void UpdateController::assertOnOwnThread() const {
    Q_ASSERT_X(QThread::currentThread() == thread(), "UpdateController", "used off the GUI thread");
}

QString UpdateController::menuBarPromptVersion() const {
    return menuBarPrompt_ ? QString::fromStdString(menuBarPrompt_->version) : QString();
}

QString UpdateController::menuBarPromptAction() const {
    if (!menuBarPrompt_)
        return QString();
    return menuBarPrompt_->action == MenuBarUpdatePrompt::Action::downloadNow ? QStringLiteral("downloadNow")
                                                                              : QStringLiteral("restartNow");
}

void UpdateController::applyAutoCheckSetting() {
    if (!framework_)
        return;
    const bool automatic = FerrovelSettings::autoCheckForUpdates(*dependencies_.defaults);
    // Most settings changes are not this one; the updater is touched only when the value moved.
    if (appliedAutoCheck_ == automatic)
        return;
    appliedAutoCheck_ = automatic;
    framework_->setAutomaticallyChecksForUpdates(automatic);
}

void UpdateController::checkForUpdates() {
    assertOnOwnThread();
    if (framework_)
        framework_->checkForUpdates();
}

void UpdateController::performMenuBarUpdateAction() {
    checkForUpdates();
}

std::optional<std::string> UpdateController::feedURLString() {
    assertOnOwnThread();
    if (managesOwnUpdates_)
        return std::nullopt;
    return UpdateFeedResolver::productionFeedURL();
}

std::vector<UpdateFeedParameter> UpdateController::feedParameters(bool) {
    assertOnOwnThread();
    if (managesOwnUpdates_)
        return {};
    return dailyFlag_.feedParameters();
}

std::set<std::string> UpdateController::allowedChannels() {
    assertOnOwnThread();
    if (managesOwnUpdates_ || !architecture_)
        return {};
    return architecture_->allowedChannels();
}

std::optional<UpdateItem> UpdateController::bestValidUpdate(const std::vector<UpdateItem>& items) {
    assertOnOwnThread();
    if (managesOwnUpdates_ || !architecture_)
        return std::nullopt;
    std::vector<std::optional<std::string>> channels;
    channels.reserve(items.size());
    for (const UpdateItem& item : items)
        channels.push_back(item.channel);
    const std::optional<size_t> index = architecture_->preferredItemIndex(channels);
    if (!index)
        return std::nullopt;
    return items[*index];
}

void UpdateController::apply(const UpdatePromptEvent& event) {
    assertOnOwnThread();
    if (managesOwnUpdates_)
        return;
    menuBarPrompt_ = UpdatePromptReducer::reduce(menuBarPrompt_, event);
    Q_EMIT menuBarPromptChanged();
}

void UpdateController::didFindValidUpdate(const UpdateItem& item) {
    apply({UpdatePromptEvent::DidFindValidUpdate{item.displayVersion}});
}

void UpdateController::didDownloadUpdate(const UpdateItem& item) {
    apply({UpdatePromptEvent::DidDownloadUpdate{item.displayVersion}});
}

void UpdateController::failedToDownloadUpdate(const UpdateItem&, const std::string&) {
    apply({UpdatePromptEvent::DownloadFailed{}});
}

void UpdateController::userDidCancelDownload() {
    apply({UpdatePromptEvent::DownloadCancelled{}});
}

void UpdateController::willInstallUpdate(const UpdateItem&) {
    apply({UpdatePromptEvent::WillInstallOrRelaunch{}});
}

void UpdateController::userDidMakeChoice(UpdateUserChoice choice, const UpdateItem& item, UpdateStage stage) {
    if (choice == UpdateUserChoice::skip) {
        apply({UpdatePromptEvent::UserSkipped{}});
    } else if (choice == UpdateUserChoice::dismiss && stage == UpdateStage::downloaded) {
        apply({UpdatePromptEvent::UserDismissedWhileDownloaded{item.displayVersion}});
    }
    // Installing, or putting off an update that has not downloaded yet, leaves the row as it is.
}

void UpdateController::willRelaunchApplication() {
    if (managesOwnUpdates_)
        return;
    apply({UpdatePromptEvent::WillInstallOrRelaunch{}});
    if (dependencies_.onUpdateRelaunchPending)
        dependencies_.onUpdateRelaunchPending();
}

}  // namespace ferrovel

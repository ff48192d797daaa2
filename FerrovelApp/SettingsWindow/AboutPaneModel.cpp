/*
 * Builds the version text, passes the pane's button presses to the update controller or the
 * workspace, and fills the acknowledgements sheet. The sheet's text comes from an asynchronous
 * load whose callback may outlive both the showing and the model, so it checks a weak handle and a
 * generation number before it changes anything.
 */
#include "FerrovelApp/SettingsWindow/AboutPaneModel.h"

#include "FerrovelBuildNumber.h"

#include "FerrovelApp/Shell/UpdateController.h"
#include "platform/AppKit/Workspace.h"

namespace ferrovel {

// The shared pointer holds nothing but this model's address. Loads take weak copies, which stop
// locking once the model and its one strong reference are destroyed.
AboutPaneModel::AboutPaneModel(Dependencies dependencies, QObject* parent)
    : QObject(parent), deps_(std::move(dependencies)), alive_(std::make_shared<AboutPaneModel*>(this)) {}

AboutPaneModel::~AboutPaneModel() = default;

std::optional<std::string> AboutPaneModel::compiledBuildNumber() {
#ifdef FERROVEL_BUILD_NUMBER
    return std::string(FERROVEL_BUILD_NUMBER);
#else
    return std::nullopt;
#endif
}

std::string AboutPaneModel::versionLine(const std::optional<std::string>& shortVersion,
                                        const std::optional<std::string>& build) {
    // Empty counts as absent for both parts: no version with build "187" gives "Version 1.0
    // (187)".
    const std::string version = shortVersion && !shortVersion->empty() ? *shortVersion : "1.0";
    const std::string number = build && !build->empty() ? *build : "?";
    return "Version " + version + " (" + number + ")";
}

QString AboutPaneModel::versionLineText() const {
    return QString::fromStdString(versionLine(deps_.shortVersion, deps_.build));
}

bool AboutPaneModel::checksForUpdates() const {
    const auto controller = deps_.updateController.lock();
    // A controller that is already gone reads as no update checks.
    return controller && !controller->managesOwnUpdates();
}

void AboutPaneModel::checkNow() {
    if (const auto controller = deps_.updateController.lock())
        controller->checkForUpdates();
}

void AboutPaneModel::openHome() {
    open(deps_.links.home());
}

void AboutPaneModel::openPrivacy() {
    open(deps_.links.privacy());
}

void AboutPaneModel::openChangelog() {
    open(deps_.links.changelog());
}

void AboutPaneModel::open(const std::optional<std::string>& address) {
    if (address && deps_.workspace)
        deps_.workspace->open(*address);
}

void AboutPaneModel::acknowledgementsShown() {
    const uint64_t generation = ++sheetGeneration_;
    // The text is cleared before the read, so the sheet stays empty without a loader or after a
    // failed read.
    setAcknowledgements(QString());
    if (!deps_.acknowledgements)
        return;
    const std::weak_ptr<AboutPaneModel*> weak = alive_;
    deps_.acknowledgements->load([weak, generation](std::optional<QString> text) {
        const auto alive = weak.lock();
        // Shown, closed and shown again gives generations 1, 2 and 3: the first read returns with
        // 1 and is dropped, the second with 3 and is taken.
        if (!alive || (*alive)->sheetGeneration_ != generation)
            return;
        (*alive)->setAcknowledgements(text.value_or(QString()));
    });
}

void AboutPaneModel::acknowledgementsClosed() {
    ++sheetGeneration_;
    setAcknowledgements(QString());
}

void AboutPaneModel::setAcknowledgements(QString text) {
    if (text == acknowledgements_)
        return;
    acknowledgements_ = std::move(text);
    Q_EMIT acknowledgementsChanged();
}

}  // namespace ferrovel

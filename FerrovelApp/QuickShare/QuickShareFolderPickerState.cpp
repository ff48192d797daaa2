/*
 * Leads a folder from the chooser to a share in steps that return at once and continue in
 * callbacks. presentPanel ends in panelCompleted, which either adds the folder or parks it in
 * pendingTCCURL_ until the prompt is confirmed or cancelled; recordOutcome then turns the result
 * of the add into the message state. Callbacks reach this object through a QPointer, so an answer
 * that comes after its destruction does nothing. setError and setPending are the only writers of
 * the state behind the properties, which keeps the change signals in step with it.
 */
#include "FerrovelApp/QuickShare/QuickShareFolderPickerState.h"

#include <QPointer>

#include <utility>

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/QuickShare/QuickShareController.h"
#include "FerrovelApp/Shell/FolderChooser.h"

namespace ferrovel {
namespace {

constexpr const char* context = "QuickShareFolderPicker";

QString fromPath(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

}  // namespace

QuickShareFolderPickerState::QuickShareFolderPickerState(Services services, AddShare addShare, QObject* parent)
    : QObject(parent), services_(std::move(services)), addShare_(std::move(addShare)) {}

QuickShareFolderPickerState::AddShare QuickShareFolderPickerState::through(
    const std::shared_ptr<QuickShareController>& controller) {
    return [weak = std::weak_ptr<QuickShareController>(controller)](
               const std::filesystem::path& folder, std::function<void(std::exception_ptr)> done) {
        // If the controller is gone, nothing is added and done is not called, so the message stays
        // as it was.
        if (const auto strong = weak.lock())
            strong->addShare(folder, std::move(done));
    };
}

QString QuickShareFolderPickerState::pendingTCCPath() const {
    return pendingTCCURL_ ? fromPath(*pendingTCCURL_) : QString();
}

void QuickShareFolderPickerState::presentPanel() {
    setError(std::nullopt, false);
    if (!services_.chooser)
        return;
    services_.chooser->chooseFolder(services_.home, [self = QPointer<QuickShareFolderPickerState>(this)](
                                                        std::optional<std::filesystem::path> folder) {
        if (self)
            self->panelCompleted(folder);
    });
}

void QuickShareFolderPickerState::panelCompleted(const std::optional<std::filesystem::path>& folder) {
    if (!folder || folder->empty())
        return;
    // Without an isProtected function no folder counts as guarded, and the add follows directly.
    if (services_.isProtected && services_.isProtected(*folder)) {
        setPending(*folder);
        return;
    }
    addFolder(*folder);
}

void QuickShareFolderPickerState::confirmPendingTCC() {
    if (!pendingTCCURL_)
        return;
    // Copied out first: setPending empties the optional, and addFolder would otherwise get a
    // reference to a path that no longer exists.
    const std::filesystem::path folder = *pendingTCCURL_;
    setPending(std::nullopt);
    addFolder(folder);
}

void QuickShareFolderPickerState::cancelPendingTCC() {
    setPending(std::nullopt);
}

void QuickShareFolderPickerState::addFolder(const std::filesystem::path& folder) {
    if (!addShare_)
        return;
    addShare_(folder, [self = QPointer<QuickShareFolderPickerState>(this)](std::exception_ptr error) {
        if (self)
            self->recordOutcome(error);
    });
}

void QuickShareFolderPickerState::dismissError() {
    setError(std::nullopt, false);
}

// A null pointer means success and clears the message. Otherwise the exception is thrown again, as
// that is how its type can be told; the handlers are tried in order, from the specific refusal to
// the unknown.
void QuickShareFolderPickerState::recordOutcome(const std::exception_ptr& error) {
    if (!error) {
        setError(std::nullopt, false);
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const QuickShareError& refusal) {
        const std::string text = services_.defaults ? refusal.description(*services_.defaults) : refusal.what();
        // Only a denied folder access sets the flag behind errorOpensSettings.
        setError(QString::fromStdString(text), refusal.kind() == QuickShareError::Kind::folderAccessDenied);
    } catch (const std::exception& other) {
        setError(QString::fromStdString(other.what()), false);
    } catch (...) {
        setError(localized(context, "The folder could not be shared."), false);
    }
}

void QuickShareFolderPickerState::setError(std::optional<QString> message, bool opensSettings) {
    // An unchanged message emits no signal, for example when dismissError runs with no message
    // set.
    if (message == errorMessage_ && opensSettings == errorOpensSettings_)
        return;
    errorMessage_ = std::move(message);
    errorOpensSettings_ = opensSettings;
    Q_EMIT errorChanged();
}

void QuickShareFolderPickerState::setPending(std::optional<std::filesystem::path> folder) {
    pendingTCCURL_ = std::move(folder);
    if (pendingTCCURL_) {
        // A path with a trailing slash has an empty file name: for "/a/Docs/" filename() is empty
        // and parent_path() is "/a/Docs", which gives "Docs".
        const QString name = fromPath(pendingTCCURL_->filename().empty() ? pendingTCCURL_->parent_path().filename()
                                                                          : pendingTCCURL_->filename());
        ConfirmationPrompt prompt;
        prompt.id = "quickshare-tcc-" + pendingTCCURL_->string();
        prompt.title = localized(context, "Share protected folder?").toStdString();
        prompt.message =
            localized(context, "macOS may ask for access again after restart. Share “%1” read-only?", name)
                .toStdString();
        prompt.confirmLabel = localized(context, "Share").toStdString();
        prompt.isDestructive = false;
        prompt.onConfirm = [self = QPointer<QuickShareFolderPickerState>(this)] {
            if (self)
                self->confirmPendingTCC();
        };
        prompt.onCancel = [self = QPointer<QuickShareFolderPickerState>(this)] {
            if (self)
                self->cancelPendingTCC();
        };
        confirmation_.present(std::move(prompt));
    } else {
        confirmation_.take();
    }
    // Emitted on every call, unlike errorChanged, even if no folder was waiting before or after.
    Q_EMIT pendingTCCChanged();
}

}  // namespace ferrovel

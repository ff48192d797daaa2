#pragma once
// One place's way of adding a shared folder: the folder chooser, the question before a folder the
// desktop guards is shared, the hand-over to the Quick Share controller, and the message of the last
// refusal. GUI thread only.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "FerrovelApp/Design/ConfirmationPrompt.h"

namespace ferrovel {

class FolderChooser;
class QuickShareController;
namespace platform {
class DefaultsStore;
}

class QuickShareFolderPickerState final : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    Q_PROPERTY(bool errorOpensSettings READ errorOpensSettings NOTIFY errorChanged)
    Q_PROPERTY(QString pendingTCCPath READ pendingTCCPath NOTIFY pendingTCCChanged)
    Q_PROPERTY(ConfirmationSlot* confirmation READ confirmation CONSTANT)

public:
    // Adds a folder as a share; the completion runs on the GUI thread with null or the refusal.
    using AddShare = std::function<void(const std::filesystem::path&, std::function<void(std::exception_ptr)>)>;

    struct Services {
        std::shared_ptr<FolderChooser> chooser;
        // Where the chooser opens.
        std::filesystem::path home;
        // Whether a folder lies where the desktop guards access.
        std::function<bool(const std::filesystem::path&)> isProtected;
        // For the texts of a refusal, which name the receive folder and the mount point; null: the
        // texts as they were made.
        const platform::DefaultsStore* defaults = nullptr;
    };

    QuickShareFolderPickerState(Services services, AddShare addShare, QObject* parent = nullptr);

    // The add that goes through the controller, holding it weakly.
    static AddShare through(const std::shared_ptr<QuickShareController>& controller);

    QString errorMessage() const { return errorMessage_.value_or(QString()); }
    bool hasError() const { return errorMessage_.has_value(); }
    bool errorOpensSettings() const { return errorOpensSettings_; }
    const std::optional<std::filesystem::path>& pendingTCCURL() const { return pendingTCCURL_; }
    QString pendingTCCPath() const;
    ConfirmationSlot* confirmation() { return &confirmation_; }

    // Clears the last message and shows the chooser; its answer goes to panelCompleted.
    Q_INVOKABLE void presentPanel();
    // The chooser's answer: none does nothing; a guarded folder waits for the question; any other is
    // added.
    void panelCompleted(const std::optional<std::filesystem::path>& folder);
    // Shares the folder waiting for the question, if one still is.
    Q_INVOKABLE void confirmPendingTCC();
    Q_INVOKABLE void cancelPendingTCC();
    // Adds the folder and records the outcome.
    void addFolder(const std::filesystem::path& folder);
    // The banner's "Dismiss".
    Q_INVOKABLE void dismissError();

Q_SIGNALS:
    void errorChanged();
    void pendingTCCChanged();

private:
    void setError(std::optional<QString> message, bool opensSettings);
    void setPending(std::optional<std::filesystem::path> folder);
    void recordOutcome(const std::exception_ptr& error);

    Services services_;
    AddShare addShare_;
    std::optional<QString> errorMessage_;
    bool errorOpensSettings_ = false;
    std::optional<std::filesystem::path> pendingTCCURL_;
    ConfirmationSlot confirmation_;
};

}  // namespace ferrovel

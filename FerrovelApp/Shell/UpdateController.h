#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "FerrovelApp/Shell/UpdateValues.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {

// One item of the update feed, as far as this program looks at it.
struct UpdateItem {
    std::string displayVersion;
    std::optional<std::string> channel;
    bool operator==(const UpdateItem&) const = default;
};

// What the user chose in the updater's own window, and how far the update had got.
enum class UpdateUserChoice : uint8_t { skip, install, dismiss };
enum class UpdateStage : uint8_t { notDownloaded, downloaded, installing };

// What the updater asks of the program and tells it, always on the main thread.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    virtual std::optional<std::string> feedURLString() = 0;
    virtual std::vector<UpdateFeedParameter> feedParameters(bool sendingSystemProfile) = 0;
    virtual std::set<std::string> allowedChannels() = 0;
    // The item to offer among the feed's, or none to let the updater choose among the allowed ones.
    virtual std::optional<UpdateItem> bestValidUpdate(const std::vector<UpdateItem>& items) = 0;

    virtual void didFindValidUpdate(const UpdateItem& item) = 0;
    virtual void didDownloadUpdate(const UpdateItem& item) = 0;
    virtual void failedToDownloadUpdate(const UpdateItem& item, const std::string& error) = 0;
    virtual void userDidCancelDownload() = 0;
    virtual void willInstallUpdate(const UpdateItem& item) = 0;
    virtual void userDidMakeChoice(UpdateUserChoice choice, const UpdateItem& item, UpdateStage stage) = 0;
    virtual void willRelaunchApplication() = 0;
};

// A software-update framework: reads the feed, downloads, verifies and installs, with its own windows.
class UpdaterFramework {
public:
    virtual ~UpdaterFramework() = default;
    // Starts the updater at once with the delegate it answers to; the delegate outlives it.
    virtual void start(UpdaterDelegate& delegate) = 0;
    // Whether the updater checks on its own schedule.
    virtual void setAutomaticallyChecksForUpdates(bool automatic) = 0;
    // A check the user asked for; the updater shows its progress and result.
    virtual void checkForUpdates() = 0;
};
using UpdaterFrameworkFactory = std::function<std::unique_ptr<UpdaterFramework>()>;

// The program's one update object: owns the updater, answers it, applies the automatic-check
// setting and turns the updater's progress into the menu-bar panel's update row. Lives on the GUI
// thread. With managesOwnUpdates (a distribution that updates the program itself) it creates and
// registers nothing and every operation does nothing.
class UpdateController final : public QObject, public UpdaterDelegate {
    Q_OBJECT
    // "" without a prompt.
    Q_PROPERTY(QString menuBarPromptVersion READ menuBarPromptVersion NOTIFY menuBarPromptChanged)
    // "", "downloadNow" or "restartNow".
    Q_PROPERTY(QString menuBarPromptAction READ menuBarPromptAction NOTIFY menuBarPromptChanged)

public:
    struct Dependencies {
        std::shared_ptr<platform::DefaultsStore> defaults;
        std::shared_ptr<platform::Clock> clock;
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        UpdaterFrameworkFactory makeFramework;
        // Called after the prompt is cleared when the updater is about to relaunch the program, so
        // the quit that follows is not held up by a confirmation.
        std::function<void()> onUpdateRelaunchPending;
    };

    UpdateController(bool managesOwnUpdates, Dependencies dependencies, QObject* parent = nullptr);
    ~UpdateController() override;

    bool managesOwnUpdates() const { return managesOwnUpdates_; }
    const std::optional<MenuBarUpdatePrompt>& menuBarPrompt() const { return menuBarPrompt_; }
    QString menuBarPromptVersion() const;
    QString menuBarPromptAction() const;
    bool isObservingAutoCheck() const { return autoCheckObservation_.isActive(); }

    // The About pane's check button: a user-initiated check in the updater's window.
    void checkForUpdates();
    // The update row's action: the updater resumes the pending download or installation.
    void performMenuBarUpdateAction();

    std::optional<std::string> feedURLString() override;
    std::vector<UpdateFeedParameter> feedParameters(bool sendingSystemProfile) override;
    std::set<std::string> allowedChannels() override;
    std::optional<UpdateItem> bestValidUpdate(const std::vector<UpdateItem>& items) override;
    void didFindValidUpdate(const UpdateItem& item) override;
    void didDownloadUpdate(const UpdateItem& item) override;
    void failedToDownloadUpdate(const UpdateItem& item, const std::string& error) override;
    void userDidCancelDownload() override;
    void willInstallUpdate(const UpdateItem& item) override;
    void userDidMakeChoice(UpdateUserChoice choice, const UpdateItem& item, UpdateStage stage) override;
    void willRelaunchApplication() override;

signals:
    // Fires on every assignment of the prompt, also when it stays the same.
    void menuBarPromptChanged();

private:
    void assertOnOwnThread() const;
    void applyAutoCheckSetting();
    void apply(const UpdatePromptEvent& event);

    const bool managesOwnUpdates_;
    Dependencies dependencies_;
    std::unique_ptr<UpdaterFramework> framework_;
    platform::DefaultsObservation autoCheckObservation_;
    std::optional<bool> appliedAutoCheck_;
    UpdateDailyFlag dailyFlag_;
    std::optional<UpdateArchitectureResolver> architecture_;
    std::optional<MenuBarUpdatePrompt> menuBarPrompt_;
    // Held weakly by the settings observer's hops to the main queue, so a late change notice
    // finds the controller gone instead of touching a destroyed one.
    std::shared_ptr<UpdateController*> alive_;
};

}  // namespace ferrovel

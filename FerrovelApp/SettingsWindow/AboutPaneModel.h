#pragma once
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "FerrovelApp/SettingsWindow/AcknowledgementsLoader.h"
#include "FerrovelApp/SettingsWindow/ProductLinks.h"

namespace ferrovel {

namespace platform {
class Workspace;
}
class UpdateController;

// The About pane's rules: the version line, the user's update check, the product website's pages
// and the acknowledgements sheet's text. The automatic-check switch is a stored setting the pane
// binds itself; the update controller applies it. GUI thread only.
class AboutPaneModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString versionLine READ versionLineText CONSTANT)
    // Whether the build names a website: the pane's three web buttons are disabled without one.
    Q_PROPERTY(bool linksAvailable READ linksAvailable CONSTANT)
    // Whether the update controller checks for updates at all: an inert one (the distribution's
    // packages update the program) leaves the switch and "Check Now" disabled, with the reason.
    Q_PROPERTY(bool checksForUpdates READ checksForUpdates CONSTANT)
    // The notices while the sheet shows them; empty until they are read, and when they cannot be.
    Q_PROPERTY(QString acknowledgements READ acknowledgements NOTIFY acknowledgementsChanged)

public:
    struct Dependencies {
        std::weak_ptr<UpdateController> updateController;
        std::shared_ptr<platform::Workspace> workspace;
        ProductLinks links{""};
        // The program's version and build number; none shows "1.0" and "?".
        std::optional<std::string> shortVersion;
        std::optional<std::string> build;
        std::shared_ptr<const AcknowledgementsLoader> acknowledgements;
    };

    explicit AboutPaneModel(Dependencies dependencies, QObject* parent = nullptr);
    ~AboutPaneModel() override;

    // The build number this program was compiled with, none when the build gave none.
    static std::optional<std::string> compiledBuildNumber();
    // "Version 2.1 (187)"; an absent or empty version reads 1.0, an absent or empty build ?.
    static std::string versionLine(const std::optional<std::string>& shortVersion,
                                   const std::optional<std::string>& build);

    QString versionLineText() const;
    bool linksAvailable() const { return deps_.links.available(); }
    bool checksForUpdates() const;
    QString acknowledgements() const { return acknowledgements_; }

    // "Check Now": a user-initiated check through the update controller.
    Q_INVOKABLE void checkNow();
    Q_INVOKABLE void openHome();
    Q_INVOKABLE void openPrivacy();
    Q_INVOKABLE void openChangelog();
    // The sheet appeared: its text is read afresh.
    Q_INVOKABLE void acknowledgementsShown();
    // The sheet went away: a read still under way changes nothing when it ends.
    Q_INVOKABLE void acknowledgementsClosed();

signals:
    void acknowledgementsChanged();

private:
    void open(const std::optional<std::string>& address);
    void setAcknowledgements(QString text);

    Dependencies deps_;
    QString acknowledgements_;
    // Counts the sheet's showings and closings: a read answers only the showing that asked for it.
    uint64_t sheetGeneration_ = 0;
    // Held weakly by the reads under way, so one that ends after the pane went finds it gone.
    std::shared_ptr<AboutPaneModel*> alive_;
};

}  // namespace ferrovel

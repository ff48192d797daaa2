#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Foundation/NotificationCenter.h"
#include "platform/Log/Logger.h"

class QQmlEngine;

namespace ferrovel {

// What the General pane reaches beyond the stored settings and the application's look.
struct GeneralPaneServices {
    // The login item's status: true while the application opens at login.
    std::function<bool()> loginItemEnabled;
    // Registers or unregisters the login item; throws (std::exception) when that fails.
    std::function<void(bool enabled)> setLoginItemEnabled;
    // The computer's own name, none when it has none.
    std::function<std::optional<std::string>()> localizedHostName;
    // The codes of the translations the application ships ("de", "pt-BR").
    std::vector<std::string> shippedLocalizations;
    // Whether the desktop has a tray for the icon; taken as true when not given.
    std::function<bool()> hasTray;
    // Told of a report-mode change and of a bug report asked for; none: nobody is told.
    std::shared_ptr<platform::NotificationCenter> notifications;
    // The diagnostics folder the last sent report is read from; none: nothing was sent.
    std::function<std::optional<std::filesystem::path>()> diagnosticsFolder;
    // The last sent report is read and shown on `utilityQueue`, its result taken on `mainQueue`;
    // without both it is not read.
    std::shared_ptr<platform::DispatchQueue> utilityQueue;
    std::shared_ptr<platform::DispatchQueue> mainQueue;
};

// The General pane's rules: the broadcast name kept clean as it is typed, the line naming this Mac,
// the login item with its error, the appearance applied at once, the interface language and the
// onboarding reset. A model made by QML takes the defaults and the look installed on its engine
// (DesignModule) and the services installed with install(). GUI thread only.
class GeneralPaneModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY launchAtLoginChanged)
    // The last refused login-item change, empty when none was refused.
    Q_PROPERTY(QString loginError READ loginError NOTIFY loginErrorChanged)
    // The computer's name, "Mac" when it has none.
    Q_PROPERTY(QString hostName READ hostName NOTIFY servicesChanged)
    Q_PROPERTY(QString thisMacText READ thisMacLine NOTIFY servicesChanged)
    // The language menu's entries, each a map of "title" and "value".
    Q_PROPERTY(QVariantList languageEntries READ languageEntriesList NOTIFY servicesChanged)
    // The line saying the desktop has no tray to show the icon in; empty when it has one.
    Q_PROPERTY(QString noTrayLine READ noTrayLine NOTIFY servicesChanged)
    // The last sent report as loaded when the pane showed: whether there is one, and its document
    // (a long log by its tail) for the sheet.
    Q_PROPERTY(bool hasLastSentReport READ hasLastSentReport NOTIFY lastSentReportChanged)
    Q_PROPERTY(QString lastSentReportText READ lastSentReportText NOTIFY lastSentReportChanged)
    Q_PROPERTY(bool lastSentReportTruncated READ lastSentReportTruncated NOTIFY lastSentReportChanged)

public:
    struct LanguageEntry {
        QString title;
        QString value;
        bool operator==(const LanguageEntry&) const = default;
    };

    explicit GeneralPaneModel(QObject* parent = nullptr);
    // A model over these defaults, applying appearances with `applyAppearance`.
    GeneralPaneModel(platform::DefaultsStore& defaults, std::function<void(const QString&)> applyAppearance,
                     GeneralPaneServices services, QObject* parent = nullptr);

    static void install(QQmlEngine& engine, GeneralPaneServices services);
    // What install() left on the engine; null when nothing was installed.
    static std::shared_ptr<const GeneralPaneServices> installedServices(const QQmlEngine& engine);

    // Takes the engine's services before any binding reads the model, so the pane opens showing the
    // login item's status rather than flipping to it.
    void classBegin() override;
    void componentComplete() override {}

    bool launchAtLogin() const { return launchAtLogin_; }
    QString loginError() const { return loginError_; }
    QString hostName() const;
    QVariantList languageEntriesList() const;
    QString noTrayLine() const;

    // A change of the broadcast name: what sanitizeBroadcastName makes of it is written back when it
    // differs. The name is not trimmed here; its consumers trim it.
    Q_INVOKABLE void nameEdited(const QString& text);
    // Whether the field shows the line naming this Mac: while the trimmed name is not the computer's.
    Q_INVOKABLE bool showsThisMacLine(const QString& name) const;
    // That line: "This Mac: " and the computer's name.
    Q_INVOKABLE QString thisMacLine() const;
    // The switch asks for the login item on or off. A refused change sets the switch back to the
    // login item's real status, without asking the login item again, and shows the error; a change
    // that works leaves an earlier error shown.
    Q_INVOKABLE void setLaunchAtLogin(bool on);
    // The theme picker's choice: applied to the application's look at once.
    Q_INVOKABLE void appearanceChanged(const QString& value);
    // The language menu's choice: a code becomes the one-element override the application reads at
    // launch; the empty code (System Default) removes the override.
    Q_INVOKABLE void languageChanged(const QString& code);
    // The first-run window shows again at the next launch.
    Q_INVOKABLE void resetOnboarding();

    // The crash report picker's choice ("ask", "always", "never"), stored through the diagnostics
    // service, which tells the runtime; any other text is ignored.
    Q_INVOKABLE void crashReportModeChosen(const QString& raw);
    // "Report a Bug…": asks the runtime for a bug report.
    Q_INVOKABLE void reportABug();
    // A new anonymous install ID.
    Q_INVOKABLE void resetInstallID();
    // Reads the last sent report off the main queue; the properties change once it is read. The
    // pane calls it each time it shows.
    Q_INVOKABLE void loadLastSentReport();
    bool hasLastSentReport() const { return lastSentReport_ != nullptr; }
    QString lastSentReportText() const;
    bool lastSentReportTruncated() const;

    // "System Default" (the empty value) first, then each shipped translation but "Base", by code,
    // titled as the locale (an ICU locale ID) calls its language, or with the code itself.
    static std::vector<LanguageEntry> languageEntries(std::vector<std::string> codes,
                                                      const std::string& localeName);
    // The same in the process's current locale.
    static std::vector<LanguageEntry> languageEntries(std::vector<std::string> codes);

signals:
    void launchAtLoginChanged();
    void loginErrorChanged();
    void servicesChanged();
    void lastSentReportChanged();

private:
    void setServices(GeneralPaneServices services);

    platform::DefaultsStore* defaults_ = nullptr;
    std::function<void(const QString&)> applyAppearance_;
    GeneralPaneServices services_;
    bool launchAtLogin_ = false;
    QString loginError_;
    platform::Logger log_{"app.ferrovel.app", "general-settings"};
    struct LastSentReport;
    std::shared_ptr<const LastSentReport> lastSentReport_;
    // Held only by the model: a load's answer checks it on the main queue.
    std::shared_ptr<GeneralPaneModel*> self_ = std::make_shared<GeneralPaneModel*>(this);
};

}  // namespace ferrovel

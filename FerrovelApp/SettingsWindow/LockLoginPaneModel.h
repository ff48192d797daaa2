#pragma once
// The Lock & Login pane's rules: what each row of the pane shows for the login-screen model's
// published state, and the calls its controls make. The model does all the work; the pane keeps
// nothing of its own and waits for none of its calls.
#include <QtQml/qqmlregistration.h>
#include <QLocale>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/LoginScreen/LoginScreenReadiness.h"
#include "FerrovelApp/LoginScreen/PreLoginModel.h"
#include "FerrovelPreLogin/Wire/PreLoginMessages.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/ServiceManagement/BackgroundServiceRegistry.h"

class QQmlEngine;

namespace ferrovel {

// What the pane reads of the login-screen model, at one moment.
struct LockLoginPaneState {
    bool enabled = false;
    bool busy = false;
    platform::BackgroundServiceStatus serviceStatus = platform::BackgroundServiceStatus::notRegistered;
    std::optional<PreLoginStatus> daemon;  // none until the daemon has answered
    std::optional<std::string> message;
    std::vector<PinnedPeer> pairedPeers;  // in the model's order
    std::optional<bool> agentCanPostEvents;
    bool agentAccessibilityUnanswered = false;
    bool agentPointsElsewhere = false;
    LoginScreenState readiness = LoginScreenState::off;
    std::set<std::string> allowedPeerIDs;
    bool helperIsBundled = true;
};

// The trailing view of one checklist row.
struct LockLoginStepTrailing {
    enum class Kind : uint8_t { done, button, text };
    enum class Action : uint8_t { none, turnOn, openLoginItems, allowAccessibility };
    Kind kind = Kind::text;
    QString text;
    // The palette entry of a text ("secondary" or "systemOrange"); empty for a mark or a button.
    QString color;
    Action action = Action::none;
    // The helper row's "More" menu (Reinstall, Remove).
    bool menu = false;
    bool operator==(const LockLoginStepTrailing&) const = default;
};

// One switch of the Allowed Macs section.
struct LockLoginAllowedMac {
    std::string machineID;
    QString label;  // the device name, else the machine ID
    bool allowed = false;
    bool operator==(const LockLoginAllowedMac&) const = default;
};

// The Status row's text for a readiness, and its palette entry ("green" when ready, else
// "systemOrange").
QString lockLoginStatusText(LoginScreenState readiness);
QString lockLoginStatusColor(LoginScreenState readiness);
// The checklist rows' trailing views, each the first rule that matches.
LockLoginStepTrailing backgroundServiceTrailing(const LockLoginPaneState& state);
LockLoginStepTrailing helperTrailing(const LockLoginPaneState& state);
LockLoginStepTrailing accessibilityTrailing(const LockLoginPaneState& state);
LockLoginStepTrailing fileVaultTrailing(const LockLoginPaneState& state);
// The FileVault row's subtitle: empty unless the daemon told the FileVault state.
QString fileVaultSubtitle(const LockLoginPaneState& state);
// When the login-window helper last started, in the locale's short date and time; "Never" without.
QString lastAtLoginWindowText(const LockLoginPaneState& state, const QLocale& locale);
// The Restart section shows only while the daemon says FileVault is on; its button works only when
// everything is ready.
bool showsRestartSection(const LockLoginPaneState& state);
bool restartEnabled(const LockLoginPaneState& state);
// Each paired Mac by its name as shown elsewhere (displayName: its broadcast name), else by its pinned
// name, else by its ID.
std::vector<LockLoginAllowedMac> allowedMacs(
    const LockLoginPaneState& state, const std::function<std::string(const std::string&)>& displayName = {});

// What the pane reads and calls: the login-screen model, or a test's stand-in. Emits `changed` after
// any change of what state() returns. GUI thread only.
class LockLoginPaneSource : public QObject {
    Q_OBJECT

public:
    using StatusWatch = PreLoginModel::StatusWatch;

    virtual LockLoginPaneState state() const = 0;

    virtual void setEnabled(bool on) = 0;
    virtual void registerDaemon() = 0;
    virtual void openLoginItems() = 0;
    // The helper installed again, then an enrolment sync with "reinstalled" whatever the install gave.
    virtual void reinstallHelper() = 0;
    virtual void removeHelper() = 0;
    virtual void requestAgentAccessibility() = 0;
    virtual void setAllowed(bool allowed, const std::string& machineID) = 0;
    virtual void restartForRemoteLogin() = 0;
    // Re-reads everything, then calls done on the GUI thread.
    virtual void refresh(std::function<void()> done) = 0;
    // Re-reads the service's and the daemon's status every two seconds until cancelled.
    virtual std::shared_ptr<StatusWatch> watchStatus() = 0;

Q_SIGNALS:
    void changed();
};

// The source over the application's one login-screen model, held weakly: once the model is gone the
// state is the default one and the calls do nothing.
std::shared_ptr<LockLoginPaneSource> preLoginPaneSource(const std::shared_ptr<PreLoginModel>& model);

// The Lock & Login pane's model. One made by QML takes the source and the main queue installed on
// its engine; without them it shows the default state and its calls do nothing. GUI thread only.
class LockLoginPaneModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool helperIsBundled READ helperIsBundled NOTIFY changed)
    Q_PROPERTY(bool showsStatus READ showsStatus NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QString statusColor READ statusColor NOTIFY changed)
    // {kind ("done", "button", "text"), text, color, action ("turnOn", "openLoginItems",
    // "allowAccessibility" or ""), menu}.
    Q_PROPERTY(QVariantMap backgroundService READ backgroundService NOTIFY changed)
    Q_PROPERTY(QVariantMap helper READ helper NOTIFY changed)
    Q_PROPERTY(QVariantMap accessibility READ accessibility NOTIFY changed)
    Q_PROPERTY(QVariantMap fileVault READ fileVault NOTIFY changed)
    Q_PROPERTY(QString fileVaultSubtitle READ fileVaultSubtitleText NOTIFY changed)
    Q_PROPERTY(QString lastAtLoginWindow READ lastAtLoginWindow NOTIFY changed)
    // The model's message shown verbatim; empty for none.
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(bool allowedMacsEnabled READ allowedMacsEnabled NOTIFY changed)
    // One {machineID, label, allowed} per paired Mac, in the model's order.
    Q_PROPERTY(QVariantList allowedMacs READ allowedMacRows NOTIFY changed)
    Q_PROPERTY(bool showsRestart READ showsRestart NOTIFY changed)
    Q_PROPERTY(bool restartEnabled READ restartButtonEnabled NOTIFY changed)
    Q_PROPERTY(QString helperName READ helperName CONSTANT)

public:
    struct Services {
        std::shared_ptr<LockLoginPaneSource> source;
        // Where Restart… runs, on a later turn than the click's.
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        QLocale locale;
        // A paired Mac's name as the other panes show it; none, or a blank answer: its pinned name.
        std::function<std::string(const std::string& machineID)> displayName;
    };

    explicit LockLoginPaneModel(QObject* parent = nullptr);
    explicit LockLoginPaneModel(Services services, QObject* parent = nullptr);
    ~LockLoginPaneModel() override;

    static void install(QQmlEngine& engine, Services services);
    // What install() left on the engine; null when nothing was installed.
    static std::shared_ptr<const Services> installedServices(const QQmlEngine& engine);
    // Takes the engine's services before the view's bindings first read the model.
    void classBegin() override;
    void componentComplete() override {}

    const LockLoginPaneState& state() const { return state_; }
    bool enabled() const { return state_.enabled; }
    bool busy() const { return state_.busy; }
    bool helperIsBundled() const { return state_.helperIsBundled; }
    bool showsStatus() const { return state_.enabled; }
    QString statusText() const { return lockLoginStatusText(state_.readiness); }
    QString statusColor() const { return lockLoginStatusColor(state_.readiness); }
    QVariantMap backgroundService() const;
    QVariantMap helper() const;
    QVariantMap accessibility() const;
    QVariantMap fileVault() const;
    QString fileVaultSubtitleText() const { return fileVaultSubtitle(state_); }
    QString lastAtLoginWindow() const { return lastAtLoginWindowText(state_, services_.locale); }
    QString message() const;
    bool allowedMacsEnabled() const { return state_.enabled && !state_.busy; }
    QVariantList allowedMacRows() const;
    bool showsRestart() const { return showsRestartSection(state_); }
    bool restartButtonEnabled() const { return restartEnabled(state_); }
    static QString helperName();
    // Whether a status watch runs (the pane is shown and its refresh has ended).
    bool watching() const { return watch_ != nullptr; }

    // The controls.
    Q_INVOKABLE void setEnabled(bool on);
    Q_INVOKABLE void turnOn();
    Q_INVOKABLE void openLoginItems();
    Q_INVOKABLE void reinstallHelper();
    Q_INVOKABLE void removeHelper();
    Q_INVOKABLE void allowAccessibility();
    // A trailing button's action by its name ("turnOn", "openLoginItems", "allowAccessibility").
    Q_INVOKABLE void trigger(const QString& action);
    Q_INVOKABLE void setAllowed(const QString& machineID, bool allowed);
    Q_INVOKABLE void restart();
    // The pane came into view: a refresh, then the status watch; and went out of view: the watch ends.
    Q_INVOKABLE void shown();
    Q_INVOKABLE void hidden();

Q_SIGNALS:
    void changed();

private:
    void attach(Services services);
    void reread();

    Services services_;
    QMetaObject::Connection connection_;
    LockLoginPaneState state_;
    bool shown_ = false;
    uint64_t showing_ = 0;  // which showing a refresh belongs to
    std::shared_ptr<LockLoginPaneSource::StatusWatch> watch_;
};

}  // namespace ferrovel

#include "FerrovelApp/SettingsWindow/LockLoginPaneModel.h"

#include <QDateTime>
#include <QPointer>
#include <QQmlEngine>

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelPreLogin/Paths/PreLoginPaths.h"
#include "platform/Log/Logger.h"

Q_DECLARE_METATYPE(std::shared_ptr<ferrovel::LockLoginPaneModel::Services>)

namespace ferrovel {

namespace {

constexpr const char* context = "LockLoginPane";
constexpr const char* servicesProperty = "_ferrovelLockLoginPaneServices";

QString tr(const char* english) {
    return localized(context, english);
}

LockLoginStepTrailing done(const char* text) {
    return {LockLoginStepTrailing::Kind::done, tr(text), {}, LockLoginStepTrailing::Action::none, false};
}
LockLoginStepTrailing button(const char* text, LockLoginStepTrailing::Action action) {
    return {LockLoginStepTrailing::Kind::button, tr(text), {}, action, false};
}
LockLoginStepTrailing secondary(QString text) {
    return {LockLoginStepTrailing::Kind::text, std::move(text), QStringLiteral("secondary"),
            LockLoginStepTrailing::Action::none, false};
}
LockLoginStepTrailing orange(const char* text) {
    return {LockLoginStepTrailing::Kind::text, tr(text), QStringLiteral("systemOrange"),
            LockLoginStepTrailing::Action::none, false};
}

bool agentInstalled(const LockLoginPaneState& state) {
    return state.daemon && state.daemon->agentInstalled;
}
std::optional<bool> fileVaultState(const LockLoginPaneState& state) {
    return state.daemon ? state.daemon->fileVaultOn : std::nullopt;
}

QString kindName(LockLoginStepTrailing::Kind kind) {
    switch (kind) {
        case LockLoginStepTrailing::Kind::done:
            return QStringLiteral("done");
        case LockLoginStepTrailing::Kind::button:
            return QStringLiteral("button");
        case LockLoginStepTrailing::Kind::text:
            break;
    }
    return QStringLiteral("text");
}
QString actionName(LockLoginStepTrailing::Action action) {
    switch (action) {
        case LockLoginStepTrailing::Action::turnOn:
            return QStringLiteral("turnOn");
        case LockLoginStepTrailing::Action::openLoginItems:
            return QStringLiteral("openLoginItems");
        case LockLoginStepTrailing::Action::allowAccessibility:
            return QStringLiteral("allowAccessibility");
        case LockLoginStepTrailing::Action::none:
            break;
    }
    return {};
}
QVariantMap variant(const LockLoginStepTrailing& trailing) {
    return {{QStringLiteral("kind"), kindName(trailing.kind)},
            {QStringLiteral("text"), trailing.text},
            {QStringLiteral("color"), trailing.color},
            {QStringLiteral("action"), actionName(trailing.action)},
            {QStringLiteral("menu"), trailing.menu}};
}

// The pane's reading of the one login-screen model.
class PreLoginPaneSource final : public LockLoginPaneSource {
public:
    explicit PreLoginPaneSource(const std::shared_ptr<PreLoginModel>& model) : model_(model) {
        if (!model)
            return;
        for (auto signal :
             {&PreLoginModel::serviceStatusChanged, &PreLoginModel::daemonChanged,
              &PreLoginModel::messageChanged, &PreLoginModel::busyChanged, &PreLoginModel::pairedPeersChanged,
              &PreLoginModel::refusedPeerIDsChanged, &PreLoginModel::agentCanPostEventsChanged,
              &PreLoginModel::agentAccessibilityUnansweredChanged, &PreLoginModel::enabledChanged,
              &PreLoginModel::agentPointsElsewhereChanged, &PreLoginModel::loginScreenStateChanged})
            connect(model.get(), signal, this, &LockLoginPaneSource::changed);
    }

    LockLoginPaneState state() const override {
        LockLoginPaneState state;
        const auto model = model_.lock();
        if (!model)
            return state;
        state.enabled = model->enabled();
        state.busy = model->busy();
        state.serviceStatus = model->serviceStatus();
        state.daemon = model->daemon();
        state.message = model->message();
        state.pairedPeers = model->pairedPeers();
        state.agentCanPostEvents = model->agentCanPostEvents();
        state.agentAccessibilityUnanswered = model->agentAccessibilityUnanswered();
        state.agentPointsElsewhere = model->agentPointsElsewhere();
        state.readiness = model->loginScreenReadiness();
        state.allowedPeerIDs = model->allowedPeerIDs();
        state.helperIsBundled = model->helperIsBundled();
        return state;
    }

    void setEnabled(bool on) override {
        if (const auto model = model_.lock())
            model->setEnabled(on, {});
    }
    void registerDaemon() override {
        if (const auto model = model_.lock())
            model->registerDaemon({});
    }
    void openLoginItems() override {
        if (const auto model = model_.lock())
            model->openLoginItems();
    }
    void reinstallHelper() override {
        const auto model = model_.lock();
        if (!model)
            return;
        std::weak_ptr<PreLoginModel> weak = model;
        model->perform(PreLoginRequest{PreLoginRequest::InstallAgent{}}, [weak](bool) {
            if (const auto self = weak.lock())
                self->autoSync().request("reinstalled");
        });
    }
    void removeHelper() override {
        if (const auto model = model_.lock())
            model->removeHelper({});
    }
    void requestAgentAccessibility() override {
        if (const auto model = model_.lock())
            model->requestAgentAccessibility({});
    }
    void setAllowed(bool allowed, const std::string& machineID) override {
        if (const auto model = model_.lock())
            model->setAllowed(allowed, machineID);
    }
    void restartForRemoteLogin() override {
        if (const auto model = model_.lock())
            model->restartForRemoteLogin();
    }
    void refresh(std::function<void()> done) override {
        if (const auto model = model_.lock())
            model->refresh(std::move(done));
    }
    std::shared_ptr<StatusWatch> watchStatus() override {
        const auto model = model_.lock();
        return model ? model->watchServiceStatus() : nullptr;
    }

private:
    std::weak_ptr<PreLoginModel> model_;
};

}  // namespace

QString lockLoginStatusText(LoginScreenState readiness) {
    switch (readiness) {
        case LoginScreenState::needsApproval:
            return tr("Needs Login Items approval");
        case LoginScreenState::installing:
            return tr("Updating the helper…");
        case LoginScreenState::needsAccessibility:
            return tr("Needs Accessibility");
        case LoginScreenState::noAllowedMacs:
            return tr("No Mac synced to the helper yet");
        case LoginScreenState::ready:
            return tr("Ready");
        case LoginScreenState::off:
            break;
    }
    return tr("Setup incomplete");
}

QString lockLoginStatusColor(LoginScreenState readiness) {
    return readiness == LoginScreenState::ready ? QStringLiteral("green") : QStringLiteral("systemOrange");
}

LockLoginStepTrailing backgroundServiceTrailing(const LockLoginPaneState& state) {
    using Status = platform::BackgroundServiceStatus;
    if (!state.enabled)
        return secondary(tr("Off"));
    if (state.serviceStatus == Status::enabled)
        return done("Running");
    if (state.serviceStatus == Status::requiresApproval)
        return button("Open Login Items…", LockLoginStepTrailing::Action::openLoginItems);
    return button("Turn On…", LockLoginStepTrailing::Action::turnOn);
}

LockLoginStepTrailing helperTrailing(const LockLoginPaneState& state) {
    if (!agentInstalled(state))
        return secondary(tr("Not installed"));
    LockLoginStepTrailing trailing =
        state.agentPointsElsewhere ? secondary(tr("Updating…")) : done("Installed");
    trailing.menu = state.enabled;
    return trailing;
}

LockLoginStepTrailing accessibilityTrailing(const LockLoginPaneState& state) {
    if (!(state.enabled && agentInstalled(state) && !state.agentPointsElsewhere))
        return secondary(QStringLiteral("—"));
    if (state.agentCanPostEvents == true)
        return done("Allowed");
    if (state.agentAccessibilityUnanswered)
        return orange("No answer");
    return button("Allow…", LockLoginStepTrailing::Action::allowAccessibility);
}

LockLoginStepTrailing fileVaultTrailing(const LockLoginPaneState& state) {
    const std::optional<bool> on = fileVaultState(state);
    if (!on)
        return secondary(QStringLiteral("—"));
    return *on ? orange("On") : secondary(tr("Off"));
}

QString fileVaultSubtitle(const LockLoginPaneState& state) {
    const std::optional<bool> on = fileVaultState(state);
    if (!on)
        return {};
    return *on ? tr("Won’t work after a power-on, a crash, or a normal restart. Use Restart for Remote "
                    "Login.")
               : tr("Works after any restart or power-on.");
}

QString lastAtLoginWindowText(const LockLoginPaneState& state, const QLocale& locale) {
    if (!state.daemon || !state.daemon->lastAgentStart)
        return tr("Never");
    const auto millis = static_cast<qint64>(*state.daemon->lastAgentStart * 1000.0);
    return locale.toString(QDateTime::fromMSecsSinceEpoch(millis), QLocale::ShortFormat);
}

bool showsRestartSection(const LockLoginPaneState& state) {
    return fileVaultState(state) == true;
}

bool restartEnabled(const LockLoginPaneState& state) {
    return state.readiness == LoginScreenState::ready;
}

std::vector<LockLoginAllowedMac> allowedMacs(const LockLoginPaneState& state,
                                             const std::function<std::string(const std::string&)>& displayName) {
    std::vector<LockLoginAllowedMac> rows;
    rows.reserve(state.pairedPeers.size());
    for (const PinnedPeer& peer : state.pairedPeers) {
        std::string name = displayName ? displayName(peer.machineID) : std::string();
        if (name.empty())
            name = peer.deviceName.empty() ? peer.machineID : peer.deviceName;
        rows.push_back({peer.machineID, QString::fromStdString(name), state.allowedPeerIDs.count(peer.machineID) > 0});
    }
    return rows;
}

std::shared_ptr<LockLoginPaneSource> preLoginPaneSource(const std::shared_ptr<PreLoginModel>& model) {
    return std::make_shared<PreLoginPaneSource>(model);
}

LockLoginPaneModel::LockLoginPaneModel(QObject* parent) : QObject(parent) {}

LockLoginPaneModel::LockLoginPaneModel(Services services, QObject* parent) : QObject(parent) {
    attach(std::move(services));
}

LockLoginPaneModel::~LockLoginPaneModel() {
    hidden();
    QObject::disconnect(connection_);
}

void LockLoginPaneModel::install(QQmlEngine& engine, Services services) {
    engine.setProperty(servicesProperty,
                       QVariant::fromValue(std::make_shared<Services>(std::move(services))));
}

std::shared_ptr<const LockLoginPaneModel::Services> LockLoginPaneModel::installedServices(const QQmlEngine& engine) {
    return engine.property(servicesProperty).value<std::shared_ptr<Services>>();
}

void LockLoginPaneModel::classBegin() {
    QQmlEngine* engine = qmlEngine(this);
    if (!engine || services_.source)
        return;
    if (const auto services = engine->property(servicesProperty).value<std::shared_ptr<Services>>())
        attach(*services);
    else
        platform::Logger("app.ferrovel.app", "lock-login-settings")
            .error("no login-screen model is installed: the pane shows control off");
}

void LockLoginPaneModel::attach(Services services) {
    QObject::disconnect(connection_);
    services_ = std::move(services);
    if (services_.source)
        connection_ =
            connect(services_.source.get(), &LockLoginPaneSource::changed, this, [this] { reread(); });
    reread();
}

void LockLoginPaneModel::reread() {
    state_ = services_.source ? services_.source->state() : LockLoginPaneState{};
    Q_EMIT changed();
}

QVariantMap LockLoginPaneModel::backgroundService() const {
    return variant(backgroundServiceTrailing(state_));
}
QVariantMap LockLoginPaneModel::helper() const {
    return variant(helperTrailing(state_));
}
QVariantMap LockLoginPaneModel::accessibility() const {
    return variant(accessibilityTrailing(state_));
}
QVariantMap LockLoginPaneModel::fileVault() const {
    return variant(fileVaultTrailing(state_));
}

QString LockLoginPaneModel::message() const {
    return state_.message ? QString::fromStdString(*state_.message) : QString();
}

QVariantList LockLoginPaneModel::allowedMacRows() const {
    QVariantList rows;
    for (const LockLoginAllowedMac& mac : allowedMacs(state_, services_.displayName))
        rows.append(QVariantMap{{QStringLiteral("machineID"), QString::fromStdString(mac.machineID)},
                                {QStringLiteral("label"), mac.label},
                                {QStringLiteral("allowed"), mac.allowed}});
    return rows;
}

QString LockLoginPaneModel::helperName() {
    return QString::fromUtf8(PreLoginPaths::helperDisplayName.data(),
                             static_cast<qsizetype>(PreLoginPaths::helperDisplayName.size()));
}

void LockLoginPaneModel::setEnabled(bool on) {
    if (services_.source)
        services_.source->setEnabled(on);
}
void LockLoginPaneModel::turnOn() {
    if (services_.source)
        services_.source->registerDaemon();
}
void LockLoginPaneModel::openLoginItems() {
    if (services_.source)
        services_.source->openLoginItems();
}
void LockLoginPaneModel::reinstallHelper() {
    if (services_.source)
        services_.source->reinstallHelper();
}
void LockLoginPaneModel::removeHelper() {
    if (services_.source)
        services_.source->removeHelper();
}
void LockLoginPaneModel::allowAccessibility() {
    if (services_.source)
        services_.source->requestAgentAccessibility();
}

void LockLoginPaneModel::trigger(const QString& action) {
    if (action == QLatin1String("turnOn"))
        turnOn();
    else if (action == QLatin1String("openLoginItems"))
        openLoginItems();
    else if (action == QLatin1String("allowAccessibility"))
        allowAccessibility();
}

void LockLoginPaneModel::setAllowed(const QString& machineID, bool allowed) {
    if (services_.source && !machineID.isEmpty())
        services_.source->setAllowed(allowed, machineID.toStdString());
}

void LockLoginPaneModel::restart() {
    if (!services_.source || !services_.mainQueue || !restartEnabled(state_))
        return;
    // Not inside the click: the prompt it opens runs its own event loop.
    std::weak_ptr<LockLoginPaneSource> source = services_.source;
    services_.mainQueue->async([source] {
        if (const auto live = source.lock())
            live->restartForRemoteLogin();
    });
}

void LockLoginPaneModel::shown() {
    if (shown_ || !services_.source)
        return;
    shown_ = true;
    const uint64_t showing = ++showing_;
    QPointer<LockLoginPaneModel> self(this);
    services_.source->refresh([self, showing] {
        if (self && self->shown_ && self->showing_ == showing && !self->watch_)
            self->watch_ = self->services_.source->watchStatus();
    });
}

void LockLoginPaneModel::hidden() {
    shown_ = false;
    ++showing_;
    if (const auto watch = std::move(watch_))
        watch->cancel();
    watch_.reset();
}

}  // namespace ferrovel

// The model's creation, its observed fields and what the views read.
#include "FerrovelApp/LoginScreen/PreLoginModel.h"

#include <QVariantMap>
#include <system_error>
#include <utility>

namespace ferrovel {

PreLoginModel::Queues PreLoginModel::Queues::from(platform::DispatchQueueFactory& factory) {
    return Queues{factory.mainQueue(), factory.makeQueue("app.ferrovel.prelogin.daemon"),
                  factory.makeQueue("app.ferrovel.prelogin.service"), factory.makeQueue("app.ferrovel.prelogin.pins"),
                  factory.makeQueue("app.ferrovel.prelogin.utility")};
}

std::shared_ptr<PreLoginModel> PreLoginModel::make(Environment environment) {
    return std::shared_ptr<PreLoginModel>(new PreLoginModel(std::move(environment)));
}

PreLoginModel::PreLoginModel(Environment environment) : env_(std::move(environment)) {
    if (const auto stored = env_.defaults->object(refusedPeersKey)) {
        if (const auto* array = stored->asArray()) {
            for (const auto& item : *array) {
                if (const auto* id = item.asString()) refusedPeerIDs_.insert(*id);
            }
        }
    }
    enabledToggle_ = std::make_unique<SerialToggle>(env_.queues.main);
    std::optional<bool> storedChoice;
    if (const auto stored = env_.defaults->object(enabledKey);
        stored && stored->kind() == platform::DefaultsValue::Kind::boolean) {
        storedChoice = stored->asBool();
    }
    if (storedChoice) {
        enabled_ = *storedChoice;
    } else if (env_.defaults->object(legacyGrantedPeersKey)) {
        // An older build switched the feature on without storing the choice: it counts as on
        // while its service is still registered.
        const ServiceStatus status = env_.service->status();
        enabled_ = status == ServiceStatus::enabled || status == ServiceStatus::requiresApproval;
    }
    autoSync_ = std::make_unique<PreLoginAutoSync>(env_.queues.main, [this](const std::string& reasons) {
        // The debouncer is the model's own and is destroyed with it, so the model is alive here.
        syncEnrollment(reasons, {});
    });
    readiness_ = loginScreenReadiness();
}

PreLoginModel::~PreLoginModel() = default;

void PreLoginModel::log(const char* category, const std::string& text) const {
    if (env_.logger) env_.logger->log(category, text);
}

std::set<std::string> PreLoginModel::allowedPeerIDs() const {
    std::set<std::string> allowed;
    for (const auto& peer : pairedPeers_) {
        if (!refusedPeerIDs_.contains(peer.machineID)) allowed.insert(peer.machineID);
    }
    return allowed;
}

LoginScreenState PreLoginModel::loginScreenReadiness() const {
    LoginScreenInputs inputs;
    inputs.enabled = enabled_;
    inputs.serviceStatus = serviceStatus_;
    inputs.daemonAnswered = daemon_.has_value();
    inputs.agentInstalled = daemon_ && daemon_->agentInstalled;
    inputs.agentPointsElsewhere = agentPointsElsewhere_;
    inputs.agentCanPostEvents = agentCanPostEvents_;
    inputs.anyEnrolledPeer = daemon_ && !daemon_->enrolledPeers.empty();
    return ferrovel::loginScreenReadiness(inputs);
}

bool PreLoginModel::helperIsBundled() const {
    std::error_code error;
    return !env_.helperBundlePath.empty() && std::filesystem::exists(env_.helperBundlePath, error);
}

std::filesystem::path PreLoginModel::agentProgramURL() const {
    if (daemon_ && daemon_->agentProgramPath) return std::filesystem::path(*daemon_->agentProgramPath);
    return env_.paths.installedHelper();
}

std::string PreLoginModel::statusName(ServiceStatus status) {
    switch (status) {
        case ServiceStatus::notRegistered: return "notRegistered";
        case ServiceStatus::enabled: return "enabled";
        case ServiceStatus::requiresApproval: return "requiresApproval";
        case ServiceStatus::notFound: return "notFound";
    }
    return "unknown(" + std::to_string(static_cast<int>(status)) + ")";
}

QString PreLoginModel::messageText() const {
    return message_ ? QString::fromStdString(*message_) : QString();
}

QVariantList PreLoginModel::pairedPeerRows() const {
    QVariantList rows;
    for (const auto& peer : pairedPeers_) {
        QVariantMap row;
        row.insert("machineID", QString::fromStdString(peer.machineID));
        row.insert("deviceName", QString::fromStdString(peer.deviceName));
        row.insert("allowed", !refusedPeerIDs_.contains(peer.machineID));
        rows.append(row);
    }
    return rows;
}

QStringList PreLoginModel::refusedPeerIDList() const {
    QStringList list;
    for (const auto& id : refusedPeerIDs_) list.append(QString::fromStdString(id));
    return list;
}

QVariant PreLoginModel::agentCanPostEventsValue() const {
    return agentCanPostEvents_ ? QVariant(*agentCanPostEvents_) : QVariant();
}

void PreLoginModel::readinessInputsChanged() {
    const LoginScreenState now = loginScreenReadiness();
    if (now == readiness_) return;
    readiness_ = now;
    Q_EMIT loginScreenStateChanged();
}

void PreLoginModel::setServiceStatus(ServiceStatus value) {
    if (serviceStatus_ == value) return;
    serviceStatus_ = value;
    Q_EMIT serviceStatusChanged();
    readinessInputsChanged();
}

void PreLoginModel::setDaemon(std::optional<PreLoginStatus> value) {
    if (daemon_ == value) return;
    daemon_ = std::move(value);
    Q_EMIT daemonChanged();
    readinessInputsChanged();
}

void PreLoginModel::setMessage(std::optional<std::string> value) {
    if (message_ == value) return;
    message_ = std::move(value);
    Q_EMIT messageChanged();
}

void PreLoginModel::setBusy(bool value) {
    if (busy_ == value) return;
    busy_ = value;
    Q_EMIT busyChanged();
}

void PreLoginModel::setDiagnostics(const PreLoginDiagnostics& value) {
    if (diagnostics_ == value) return;
    diagnostics_ = value;
    Q_EMIT diagnosticsChanged();
}

void PreLoginModel::setPairedPeers(std::vector<PinnedPeer> value) {
    if (pairedPeers_ == value) return;
    pairedPeers_ = std::move(value);
    Q_EMIT pairedPeersChanged();
}

void PreLoginModel::setAgentCanPostEvents(std::optional<bool> value) {
    if (agentCanPostEvents_ == value) return;
    agentCanPostEvents_ = value;
    Q_EMIT agentCanPostEventsChanged();
    readinessInputsChanged();
}

void PreLoginModel::setAgentAccessibilityUnanswered(bool value) {
    if (agentAccessibilityUnanswered_ == value) return;
    agentAccessibilityUnanswered_ = value;
    Q_EMIT agentAccessibilityUnansweredChanged();
}

void PreLoginModel::setEnabledField(bool value) {
    if (enabled_ == value) return;
    enabled_ = value;
    Q_EMIT enabledChanged();
    readinessInputsChanged();
}

void PreLoginModel::setAgentPointsElsewhere(bool value) {
    if (agentPointsElsewhere_ == value) return;
    agentPointsElsewhere_ = value;
    Q_EMIT agentPointsElsewhereChanged();
    readinessInputsChanged();
}

}  // namespace ferrovel

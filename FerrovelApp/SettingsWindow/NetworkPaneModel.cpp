#include "FerrovelApp/SettingsWindow/NetworkPaneModel.h"

#include <QQmlEngine>

#include <utility>

#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Pairing/LinkReadingTexts.h"
#include "FerrovelApp/Pairing/NetworkLabels.h"
#include "platform/Dispatch/DispatchQueue.h"

Q_DECLARE_METATYPE(std::shared_ptr<ferrovel::NetworkPaneServices>)

namespace ferrovel {
namespace {

constexpr const char* servicesProperty = "_ferrovelNetworkPaneServices";

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

// A round trip over one path, when the link is connected and the path has samples.
std::string roundTripText(const MotionTelemetrySnapshot& s, double median, int64_t samples) {
    if (!s.connected || samples <= 0)
        return notMeasuredYetText();
    return millisecondsText(median);
}

std::string counterText(const std::optional<uint64_t>& count) {
    return count ? std::to_string(*count) : notMeasuredYetText();
}

}  // namespace

NetworkPaneSource NetworkPaneSource::of(QObject* pairing) {
    const QPointer<PairingViewModel> model = qobject_cast<PairingViewModel*>(pairing);
    NetworkPaneSource source;
    source.readings = [model] {
        return model ? model->networkPeerReadings() : std::vector<NetworkPeerReading>{};
    };
    source.localNetworkContext = [model] {
        return model ? model->localNetworkContext() : NetworkLinkContext::unknown();
    };
    source.wifiMismatchNotice = [model]() -> std::optional<std::string> {
        return model ? model->wifiMismatchNotice() : std::nullopt;
    };
    return source;
}

NetworkPaneModel::NetworkPaneModel(QObject* parent)
    : QObject(parent), alive_(std::make_shared<NetworkPaneModel*>(this)) {}

NetworkPaneModel::NetworkPaneModel(NetworkPaneServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)), alive_(std::make_shared<NetworkPaneModel*>(this)) {}

NetworkPaneModel::~NetworkPaneModel() {
    disappear();
}

void NetworkPaneModel::install(QQmlEngine& engine, NetworkPaneServices services) {
    engine.setProperty(servicesProperty,
                       QVariant::fromValue(std::make_shared<NetworkPaneServices>(std::move(services))));
}

std::shared_ptr<const NetworkPaneServices> NetworkPaneModel::installedServices(const QQmlEngine& engine) {
    return engine.property(servicesProperty).value<std::shared_ptr<NetworkPaneServices>>();
}

void NetworkPaneModel::componentComplete() {
    QQmlEngine* engine = qmlEngine(this);
    if (!engine)
        return;
    const auto services = engine->property(servicesProperty).value<std::shared_ptr<NetworkPaneServices>>();
    if (!services)
        log_.error("no Network pane services are installed: nothing is refreshed");
    else
        services_ = *services;
}

void NetworkPaneModel::setPairing(QObject* pairing) {
    if (pairing == pairing_)
        return;
    pairing_ = pairing;
    Q_EMIT pairingChanged();
    if (shown_)
        refreshReadings();
}

void NetworkPaneModel::setDetailsExpanded(bool expanded) {
    if (expanded == detailsExpanded_)
        return;
    detailsExpanded_ = expanded;
    Q_EMIT detailsExpandedChanged();
}

NetworkPaneSource NetworkPaneModel::source() const {
    return services_.source ? services_.source(pairing_) : NetworkPaneSource::of(pairing_);
}

void NetworkPaneModel::appear() {
    if (shown_)
        return;
    shown_ = true;
    ++generation_;
    refreshReadings();
    if (!services_.mainQueue)
        return;
    const std::weak_ptr<NetworkPaneModel*> weak = alive_;
    readingsTimer_ = services_.mainQueue->makeTimer(readingsIntervalNanos, readingsIntervalNanos, 0, [weak] {
        if (const auto alive = weak.lock())
            (*alive)->refreshReadings();
    });
    readRadio();
    radioTimer_ = services_.mainQueue->makeTimer(radioIntervalNanos, radioIntervalNanos, 0, [weak] {
        if (const auto alive = weak.lock())
            (*alive)->readRadio();
    });
}

void NetworkPaneModel::disappear() {
    if (!shown_)
        return;
    shown_ = false;
    ++generation_;
    radioInFlight_ = false;
    for (auto* timer : {&readingsTimer_, &radioTimer_}) {
        if (*timer)
            (*timer)->cancel();
        timer->reset();
    }
}

void NetworkPaneModel::refreshReadings() {
    if (!shown_)
        return;
    const NetworkPaneSource from = source();
    std::vector<NetworkPeerReading> readings = from.readings ? from.readings() : std::vector<NetworkPeerReading>{};
    const NetworkLinkContext context =
        from.localNetworkContext ? from.localNetworkContext() : NetworkLinkContext::unknown();
    std::optional<std::string> notice = from.wifiMismatchNotice ? from.wifiMismatchNotice() : std::nullopt;
    const bool contextChanged = !(context == context_);
    if (readings == peers_ && !contextChanged && notice == notice_)
        return;
    peers_ = std::move(readings);
    context_ = context;
    notice_ = std::move(notice);
    Q_EMIT readingsChanged();
    // Whether the radio's absence is worth a word depends on the kind of link.
    if (contextChanged && radioRead_ && !radio_)
        Q_EMIT radioChanged();
}

void NetworkPaneModel::readRadio() {
    if (!shown_ || radioInFlight_ || !services_.radio || !services_.utilityQueue || !services_.mainQueue)
        return;
    radioInFlight_ = true;
    const std::weak_ptr<NetworkPaneModel*> weak = alive_;
    services_.utilityQueue->async([radio = services_.radio, mainQueue = services_.mainQueue, weak,
                                   generation = generation_] {
        std::optional<platform::WiFiRadioReading> reading = radio->current();
        mainQueue->async([weak, generation, reading = std::move(reading)]() mutable {
            if (const auto alive = weak.lock())
                (*alive)->radioArrived(generation, std::move(reading));
        });
    });
}

void NetworkPaneModel::radioArrived(uint64_t generation, std::optional<platform::WiFiRadioReading> reading) {
    if (generation != generation_ || !shown_)
        return;
    radioInFlight_ = false;
    if (reading == radio_ && radioRead_)
        return;
    radio_ = std::move(reading);
    radioRead_ = true;
    Q_EMIT radioChanged();
}

QString NetworkPaneModel::dotColour(const MotionTelemetrySnapshot& snapshot) {
    switch (PerfMonitorFormat::health(snapshot)) {
        case PerfMonitorFormat::Health::neutral:
            return QStringLiteral("ink3");
        case PerfMonitorFormat::Health::good:
            return QStringLiteral("green");
        case PerfMonitorFormat::Health::warn:
            return QStringLiteral("amber");
        case PerfMonitorFormat::Health::bad:
            return QStringLiteral("g2");
    }
    return QStringLiteral("ink3");
}

std::optional<std::string> NetworkPaneModel::rowDelay(const MotionTelemetrySnapshot& s) {
    if (!s.connected)
        return std::nullopt;
    if (s.latSampleCount > 0)
        return millisecondsText(s.latP99Ms);
    if (s.rttPrimarySampleCount > 0)
        return millisecondsText(s.rttPrimaryP50Ms);
    return std::nullopt;
}

QVariantList NetworkPaneModel::peerRows() const {
    QVariantList rows;
    for (const NetworkPeerReading& reading : peers_)
        rows.append(QVariantMap{
            {"machineID", text(reading.machineID)},
            {"name", text(reading.name)},
            {"path", text(linkPathLabel(reading.motion))},
            {"dot", dotColour(reading.motion)},
            {"health", text(linkHealthLabel(reading.motion))},
            {"delay", text(rowDelay(reading.motion).value_or(""))},
        });
    return rows;
}

QVariantList NetworkPaneModel::peerDetails() const {
    QVariantList groups;
    for (const NetworkPeerReading& reading : peers_) {
        const MotionTelemetrySnapshot& s = reading.motion;
        groups.append(QVariantMap{
            {"machineID", text(reading.machineID)},
            {"name", text(reading.name)},
            {"pointerDelay", text(pointerDelayText(s))},
            {"wifiRoundTrip", text(roundTripText(s, s.rttPrimaryP50Ms, s.rttPrimarySampleCount))},
            {"directRoundTrip", text(roundTripText(s, s.rttSecondaryP50Ms, s.rttSecondarySampleCount))},
            {"backup", text(backupConnectionText(s).value_or(""))},
            {"connectedFor", text(connectedForText(reading.connectedSeconds))},
            {"dropped", text(counterText(reading.drops))},
            {"reconnects", text(counterText(reading.redials))},
        });
    }
    return groups;
}

QString NetworkPaneModel::networkText() const {
    return text(networkKindLabel(context_).value_or(notMeasuredYetText()));
}

QString NetworkPaneModel::mismatchNotice() const {
    return text(notice_.value_or(""));
}

QVariantMap NetworkPaneModel::radioTexts() const {
    if (!radio_)
        return {};
    return QVariantMap{
        {"band", text(bandText(*radio_).value_or(""))},
        {"signal", text(signalText(*radio_))},
        {"channelWidth", text(channelWidthText(*radio_))},
        {"signalToNoise", text(signalToNoiseText(*radio_))},
        {"transmitRate", text(transmitRateText(*radio_))},
    };
}

bool NetworkPaneModel::showsRadioUnavailable() const {
    return !radio_ && radioRead_ && context_.kind == NetworkLinkKind::wifi;
}

}  // namespace ferrovel

#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Wire/NetworkLinkContext.h"
#include "FerrovelNet/Reachability/NetworkPeerReadings.h"
#include "platform/Log/Logger.h"
#include "platform/Network/WiFiRadio.h"

class QQmlEngine;

namespace ferrovel {

namespace platform {
class DispatchQueue;
class DispatchTimer;
}

// What the Network pane reads of the central app model.
struct NetworkPaneSource {
    std::function<std::vector<NetworkPeerReading>()> readings;
    std::function<NetworkLinkContext()> localNetworkContext;
    std::function<std::optional<std::string>()> wifiMismatchNotice;
    // The central app model's own readings; empty reads when it is no PairingViewModel.
    static NetworkPaneSource of(QObject* pairing);
};

// What the Network pane reaches beyond the app model.
struct NetworkPaneServices {
    std::shared_ptr<platform::WiFiRadio> radio;
    // The radio is read here, never on the main queue.
    std::shared_ptr<platform::DispatchQueue> utilityQueue;
    std::shared_ptr<platform::DispatchQueue> mainQueue;
    // How the pane reads the app model it is given; empty: NetworkPaneSource::of.
    std::function<NetworkPaneSource(QObject* pairing)> source;
};

// The Network pane's state while it is on screen: the connected Macs' link readings, refreshed every
// second, and this Mac's radio, read every five seconds off the main queue. Each is published only
// when it changed. Both refreshes run between appear() and disappear(). GUI thread only.
class NetworkPaneModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // The central app model the readings come from.
    Q_PROPERTY(QObject* pairing READ pairing WRITE setPairing NOTIFY pairingChanged)
    Q_PROPERTY(bool detailsExpanded READ detailsExpanded WRITE setDetailsExpanded NOTIFY detailsExpandedChanged)
    // One map per connected Mac: machineID, name, path, dot (a palette name), health, delay ("" for none).
    Q_PROPERTY(QVariantList peerRows READ peerRows NOTIFY readingsChanged)
    // One map per connected Mac for the Details group: name, pointerDelay, wifiRoundTrip,
    // directRoundTrip, backup ("" when the row is left out), connectedFor, dropped, reconnects.
    Q_PROPERTY(QVariantList peerDetails READ peerDetails NOTIFY readingsChanged)
    Q_PROPERTY(QString networkText READ networkText NOTIFY readingsChanged)
    Q_PROPERTY(QString mismatchNotice READ mismatchNotice NOTIFY readingsChanged)
    Q_PROPERTY(bool hasRadio READ hasRadio NOTIFY radioChanged)
    // band ("" when the row is left out), signal, channelWidth, signalToNoise, transmitRate.
    Q_PROPERTY(QVariantMap radioTexts READ radioTexts NOTIFY radioChanged)
    // On Wi-Fi, after a read that found no radio reading.
    Q_PROPERTY(bool showsRadioUnavailable READ showsRadioUnavailable NOTIFY radioChanged)

public:
    static constexpr uint64_t readingsIntervalNanos = 1'000'000'000;
    static constexpr uint64_t radioIntervalNanos = 5'000'000'000;

    explicit NetworkPaneModel(QObject* parent = nullptr);
    NetworkPaneModel(NetworkPaneServices services, QObject* parent = nullptr);
    ~NetworkPaneModel() override;

    static void install(QQmlEngine& engine, NetworkPaneServices services);
    // What install() left on the engine; null when nothing was installed.
    static std::shared_ptr<const NetworkPaneServices> installedServices(const QQmlEngine& engine);

    void classBegin() override {}
    void componentComplete() override;

    // The pane came on screen: the first readings now, then the two refreshes.
    Q_INVOKABLE void appear();
    // The pane left the screen: nothing more is read, and a radio read under way changes nothing.
    Q_INVOKABLE void disappear();

    QObject* pairing() const { return pairing_; }
    void setPairing(QObject* pairing);
    bool detailsExpanded() const { return detailsExpanded_; }
    void setDetailsExpanded(bool expanded);

    const std::vector<NetworkPeerReading>& peers() const { return peers_; }
    const std::optional<platform::WiFiRadioReading>& radio() const { return radio_; }
    bool radioRead() const { return radioRead_; }

    // A row's dot: "ink3", "green", "amber" or "g2" for the link's health.
    static QString dotColour(const MotionTelemetrySnapshot& snapshot);
    // A row's delay: the worst pointer delay, else the Wi-Fi round trip, else none.
    static std::optional<std::string> rowDelay(const MotionTelemetrySnapshot& snapshot);

    QVariantList peerRows() const;
    QVariantList peerDetails() const;
    QString networkText() const;
    QString mismatchNotice() const;
    bool hasRadio() const { return radio_.has_value(); }
    QVariantMap radioTexts() const;
    bool showsRadioUnavailable() const;

signals:
    void pairingChanged();
    void detailsExpandedChanged();
    void readingsChanged();
    void radioChanged();

private:
    NetworkPaneSource source() const;
    void refreshReadings();
    void readRadio();
    void radioArrived(uint64_t generation, std::optional<platform::WiFiRadioReading> reading);

    NetworkPaneServices services_;
    QPointer<QObject> pairing_;
    bool detailsExpanded_ = false;
    std::vector<NetworkPeerReading> peers_;
    NetworkLinkContext context_;
    std::optional<std::string> notice_;
    std::optional<platform::WiFiRadioReading> radio_;
    bool radioRead_ = false;
    bool radioInFlight_ = false;
    bool shown_ = false;
    // Counts the showings: a radio read answers only the showing that started it.
    uint64_t generation_ = 0;
    std::shared_ptr<platform::DispatchTimer> readingsTimer_;
    std::shared_ptr<platform::DispatchTimer> radioTimer_;
    // Held weakly by the timers and the radio reads, so one that fires after the pane went finds it gone.
    std::shared_ptr<NetworkPaneModel*> alive_;
    platform::Logger log_{"app.ferrovel.app", "networkPane"};
};

}  // namespace ferrovel

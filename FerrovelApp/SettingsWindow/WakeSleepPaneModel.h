#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/WakeCoordinator/PeerWakeStatus.h"
#include "FerrovelApp/WakeCoordinator/WakeAttemptToken.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"

class QQmlEngine;

namespace ferrovel {

// What the Wake & Sleep pane reads of the central app model and asks of it.
struct WakeSleepPaneSource {
    std::function<std::vector<PinnedPeer>()> pairedPeers;
    std::function<bool(const std::string&)> isConnected;
    std::function<bool(const std::string&)> isUnresponsive;
    // The wake coordinator's state for the Mac; idle without a coordinator.
    std::function<WakeAttemptState(const std::string&)> attempt;
    // The wake endpoints kept for the Mac; none without a store or when nothing is kept.
    std::function<std::optional<StoredWakeEndpoints>(const PinnedPeer&)> storedEndpoints;
    std::function<std::string(const std::string&)> displayName;
    // Whether this Mac's screen can be locked on request (an entry point resolves).
    std::function<bool()> canLockScreen;
    // "Wake Now": the attempt, and the wake policy told only when the attempt is a new one.
    std::function<void(const std::string&)> wakeNow;
    std::function<void()> toggleMeshForceAwake;
    std::function<void()> allowMeshSleep;
    // Why keeping this Mac awake fails now; "" while it works.
    std::function<std::string()> powerControlProblem = {};
    // The central app model's own; every read is empty when it is no PairingViewModel.
    static WakeSleepPaneSource of(QObject* pairing);
};

// The Wake & Sleep pane's per-Mac status list and actions. The nine settings themselves are bound
// in the view. The list is recomputed whenever the app model publishes a change. GUI thread only.
class WakeSleepPaneModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QObject* pairing READ pairing WRITE setPairing NOTIFY pairingChanged)
    // One map per paired Mac, in paired order: machineID, name, status, explanation ("" for none),
    // tone (a StatusTone name), color (a palette name), showsWakeNow, wakeNowEnabled.
    Q_PROPERTY(QVariantList peerRows READ peerRows NOTIFY rowsChanged)
    Q_PROPERTY(bool canLockScreen READ canLockScreen NOTIFY rowsChanged)
    // Shown on the mesh sleep card, beside the keep-awake setting.
    Q_PROPERTY(QString powerControlProblem READ powerControlProblem NOTIFY rowsChanged)

public:
    explicit WakeSleepPaneModel(QObject* parent = nullptr);
    // A pane over a source of the test's own.
    explicit WakeSleepPaneModel(std::function<WakeSleepPaneSource(QObject*)> source, QObject* parent = nullptr);

    // Panes made by QML on this engine read their app model through `source` (tests do); without
    // it, through WakeSleepPaneSource::of.
    static void install(QQmlEngine& engine, std::function<WakeSleepPaneSource(QObject*)> source);
    void classBegin() override {}
    void componentComplete() override;

    QObject* pairing() const { return pairing_; }
    void setPairing(QObject* pairing);
    QVariantList peerRows() const { return rows_; }
    bool canLockScreen() const { return canLockScreen_; }
    QString powerControlProblem() const { return powerControlProblem_; }

    // Reads the app model again; its change signals call it.
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void wakeNow(const QString& machineID);
    Q_INVOKABLE void toggleMeshForceAwake();
    Q_INVOKABLE void allowMeshSleep();

    // The status shown for one Mac.
    static PeerWakeStatus statusOf(const WakeSleepPaneSource& source, const PinnedPeer& peer);

signals:
    void pairingChanged();
    void rowsChanged();

private:
    WakeSleepPaneSource source() const;

    std::function<WakeSleepPaneSource(QObject*)> sourceMaker_;
    QPointer<QObject> pairing_;
    QMetaObject::Connection connection_;
    QVariantList rows_;
    bool canLockScreen_ = false;
    QString powerControlProblem_;
};

}  // namespace ferrovel

/*
 * Builds the pane's list of paired Macs from a set of callbacks over the app model, and forwards
 * the pane's actions through the same callbacks. Setting the pairing or receiving its
 * publishedStateChanged() leads to refresh(), which makes a new source, derives a status per Mac
 * and emits rowsChanged() only if something differs. The source maker can be replaced for an
 * engine through install(), which has to happen before a pane on it is completed.
 */
#include "FerrovelApp/SettingsWindow/WakeSleepPaneModel.h"

#include <QQmlEngine>
#include <QVariantMap>

#include "FerrovelApp/Design/BrandPalette.h"
#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Model/PowerAndLockCoordinator.h"
#include "FerrovelApp/Model/WakeWiring.h"
#include "FerrovelApp/WakeCoordinator/WakeCoordinator.h"

using WakeSleepPaneSourceMaker = std::function<ferrovel::WakeSleepPaneSource(QObject*)>;
Q_DECLARE_METATYPE(std::shared_ptr<WakeSleepPaneSourceMaker>)

namespace ferrovel {

namespace {
constexpr const char* sourceProperty = "_ferrovelWakeSleepPaneSource";
}  // namespace

WakeSleepPaneSource WakeSleepPaneSource::of(QObject* pairing) {
    WakeSleepPaneSource source;
    // Any other object casts to null. Each callback holds its own copy of this guarded pointer,
    // which clears when the model is destroyed, so they test it at call time and fall back to an
    // empty answer.
    const QPointer<PairingViewModel> model = qobject_cast<PairingViewModel*>(pairing);
    source.pairedPeers = [model] { return model ? model->pairedPeers() : std::vector<PinnedPeer>{}; };
    source.isConnected = [model](const std::string& id) { return model && model->isConnected(id); };
    source.isUnresponsive = [model](const std::string& id) {
        return model && model->unresponsivePeers().count(id) > 0;
    };
    source.attempt = [model](const std::string& id) {
        // Each link of the chain may be absent, and the state is asked for only at its end.
        if (!model || !model->wake() || !model->wake()->coordinator())
            return WakeAttemptState::idle;
        return model->wake()->coordinator()->state(id);
    };
    source.storedEndpoints = [model](const PinnedPeer& peer) -> std::optional<StoredWakeEndpoints> {
        if (!model || !model->sessionManager() || !model->wakeEndpointStore())
            return std::nullopt;
        return model->wakeEndpointStore()->value(peer);
    };
    // Without a model the id itself serves as the name, so a row would still be labelled.
    source.displayName = [model](const std::string& id) { return model ? model->displayName(id) : id; };
    source.canLockScreen = [model] { return model && model->powerAndLock() && model->powerAndLock()->canLockScreen(); };
    source.wakeNow = [model](const std::string& id) {
        if (model)
            model->wakePeer(id);
    };
    source.toggleMeshForceAwake = [model] {
        if (model)
            model->setMeshForceAwake(!model->meshForceAwake());
    };
    source.allowMeshSleep = [model] {
        if (model)
            model->allowMeshSleep();
    };
    source.powerControlProblem = [model] { return model ? model->powerControlProblem() : std::string(); };
    return source;
}

WakeSleepPaneModel::WakeSleepPaneModel(QObject* parent) : WakeSleepPaneModel(&WakeSleepPaneSource::of, parent) {}

WakeSleepPaneModel::WakeSleepPaneModel(std::function<WakeSleepPaneSource(QObject*)> source, QObject* parent)
    : QObject(parent), sourceMaker_(std::move(source)) {}

void WakeSleepPaneModel::install(QQmlEngine& engine, std::function<WakeSleepPaneSource(QObject*)> source) {
    engine.setProperty(sourceProperty,
                       QVariant::fromValue(std::make_shared<WakeSleepPaneSourceMaker>(std::move(source))));
}

void WakeSleepPaneModel::componentComplete() {
    QQmlEngine* engine = qmlEngine(this);
    if (!engine)
        return;
    const auto maker = engine->property(sourceProperty).value<std::shared_ptr<WakeSleepPaneSourceMaker>>();
    // An empty function is passed over, since source() calls the maker unchecked. The refresh is
    // needed because a pairing set while QML built the pane was already read through the earlier
    // maker.
    if (maker && *maker) {
        sourceMaker_ = *maker;
        refresh();
    }
}

WakeSleepPaneSource WakeSleepPaneModel::source() const {
    // Made anew for each use, so it follows the current pairing, which may be null. The maker must
    // be callable: an empty std::function would throw here.
    return sourceMaker_(pairing_);
}

void WakeSleepPaneModel::setPairing(QObject* pairing) {
    if (pairing == pairing_)
        return;
    // Dropped before the switch, or the former object's changes would go on triggering refreshes.
    QObject::disconnect(connection_);
    pairing_ = pairing;
    // Every published change, the wake coordinator's re-announced ones among them.
    if (pairing && pairing->metaObject()->indexOfSignal("publishedStateChanged()") >= 0)
        connection_ = QObject::connect(pairing, SIGNAL(publishedStateChanged()), this, SLOT(refresh()));
    // Emitted before the rows are read again, so a handler called directly still sees the previous
    // object's rows.
    Q_EMIT pairingChanged();
    refresh();
}

PeerWakeStatus WakeSleepPaneModel::statusOf(const WakeSleepPaneSource& source, const PinnedPeer& peer) {
    const std::string& id = peer.machineID;
    // A callback left unset counts as not connected, not unresponsive, idle or without endpoints,
    // so a source may fill in only some of them.
    return PeerWakeStatus::derive(source.isConnected && source.isConnected(id),
                                  source.isUnresponsive && source.isUnresponsive(id),
                                  source.attempt ? source.attempt(id) : WakeAttemptState::idle,
                                  source.storedEndpoints ? source.storedEndpoints(peer) : std::nullopt);
}

void WakeSleepPaneModel::refresh() {
    const WakeSleepPaneSource current = source();
    QVariantList rows;
    for (const PinnedPeer& peer : current.pairedPeers ? current.pairedPeers() : std::vector<PinnedPeer>{}) {
        const PeerWakeStatus status = statusOf(current, peer);
        QVariantMap row;
        row["machineID"] = QString::fromStdString(peer.machineID);
        row["name"] = QString::fromStdString(current.displayName ? current.displayName(peer.machineID) : peer.machineID);
        // The status text doubles as the key for its translation, looked up in the
        // "PeerWakeStatus" context.
        row["status"] = localized("PeerWakeStatus", status.text().c_str());
        const std::optional<std::string> explanation = status.explanation();
        row["explanation"] = explanation ? localized("PeerWakeStatus", explanation->c_str()) : QString();
        row["tone"] = static_cast<int>(status.tone());
        row["color"] = QString::fromUtf8(BrandPalette::name(status.textColor()).data(),
                                         static_cast<qsizetype>(BrandPalette::name(status.textColor()).size()));
        row["showsWakeNow"] = status.showsWakeNow();
        row["wakeNowEnabled"] = status.wakeNowEnabled();
        rows.push_back(row);
    }
    const bool canLock = current.canLockScreen && current.canLockScreen();
    const QString problem =
        QString::fromStdString(current.powerControlProblem ? current.powerControlProblem() : std::string());
    // Published changes often leave the pane as it was, and stopping here spares the views a
    // rebuild. One signal serves three properties: if only canLock turns from false to true,
    // rowsChanged() is still emitted.
    if (rows == rows_ && canLock == canLockScreen_ && problem == powerControlProblem_)
        return;
    // All three values are stored before the signal, because its handlers read them through the
    // getters.
    rows_ = std::move(rows);
    canLockScreen_ = canLock;
    powerControlProblem_ = problem;
    Q_EMIT rowsChanged();
}

void WakeSleepPaneModel::wakeNow(const QString& machineID) {
    const WakeSleepPaneSource current = source();
    if (current.wakeNow)
        current.wakeNow(machineID.toStdString());
    // Shows the new attempt at once, without waiting for the app model to publish a change.
    refresh();
}

// Unlike wakeNow(), this does not refresh; whatever it changes for the pane shows with the next
// published change.
void WakeSleepPaneModel::toggleMeshForceAwake() {
    const WakeSleepPaneSource current = source();
    if (current.toggleMeshForceAwake)
        current.toggleMeshForceAwake();
}

void WakeSleepPaneModel::allowMeshSleep() {
    const WakeSleepPaneSource current = source();
    if (current.allowMeshSleep)
        current.allowMeshSleep();
}

}  // namespace ferrovel

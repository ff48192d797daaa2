/*
 * Fills the pairing section from the live pairing model and turns the section's requests into
 * calls on that model. Each rebuild collects a complete new set of inputs, with livePairedRow()
 * making the paired rows and wakeButtonRule() deciding their wake button. The model signals before
 * it changes, so its signals queue one rebuild for later, while new flags, engines or another
 * model rebuild directly. The model is held weakly and locked for each use: without one the
 * section gets empty inputs that keep only the flags, and actions that need the model do nothing.
 */
#include "FerrovelApp/Pairing/LivePairingSection.h"

#include "FerrovelApp/JumpCoordinator/JumpCoordinator.h"

#include "FerrovelApp/Model/MacNames.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Model/WakeWiring.h"
#include "FerrovelApp/Pairing/NetworkLabels.h"
#include "FerrovelApp/Pairing/TrustTroubleTexts.h"
#include "FerrovelApp/PointerSharing/RemoteControlSink.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"

namespace ferrovel {

// The first matching case decides: a session, then a running attempt, then a timed-out one, and
// only then the stored endpoints. A time-out therefore gives an enabled button even when the
// endpoints are stale or missing.
WakeButtonState wakeButtonRule(bool hasSession, bool unresponsive, bool waking, bool timedOut,
                               const std::optional<StoredWakeEndpoints>& endpoints, bool wakeOnLANEnabled) {
    // Consulted only for an unresponsive session, where stale or empty endpoints show a disabled
    // button. Without a session, stale ones hide it instead.
    const bool usable = endpoints && !endpoints->isStale && !endpoints->endpoints.empty();
    // The deciding line's button: none, shown disabled, or shown enabled.
    enum class Button { hidden, disabled, enabled };
    // This default stands when no case below matches: no session, no attempt and no endpoints
    // stored, or an empty list of them.
    Button button = Button::disabled;
    bool isWaking = false;
    if (hasSession) {
        if (!unresponsive)
            button = Button::hidden;
        else if (waking) {
            isWaking = true;
            button = Button::hidden;
        } else
            button = usable ? Button::enabled : Button::disabled;
    } else if (waking) {
        isWaking = true;
        button = Button::hidden;
    } else if (timedOut)
        button = Button::enabled;
    else if (endpoints && endpoints->isStale)
        button = Button::hidden;
    else if (endpoints && !endpoints->endpoints.empty())
        button = Button::enabled;
    // With Wake-on-LAN off the button is neither visible nor enabled, but isWaking still reports a
    // running attempt.
    const bool visible = wakeOnLANEnabled && button != Button::hidden;
    return WakeButtonState{visible, visible && button == Button::enabled, isWaking};
}

DiscoveredPeerRow liveDiscoveredRow(const DiscoveredPeer& peer) {
    // The hash doubles as the row's id, which selectPeer() later matches against the available
    // peers.
    return DiscoveredPeerRow{peer.machineIDHash,
                             peer.name.empty() ? MacNames::fallbackMacLabel(peer.machineIDHash) : peer.name,
                             false};
}

// Collects one paired peer's state from the model, its session manager and the wake coordinator.
// The manager and the coordinator may both be null; the parts of the row that depend on them then
// read as awake, idle, and without endpoints or network context.
PairedPeerRow livePairedRow(const PairingViewModel& model, const PinnedPeer& peer,
                            const LivePairingEngines& engines, const std::optional<std::string>& controller,
                            bool showsFingerprint, const FingerprintWordsLookup& words) {
    const std::string& id = peer.machineID;
    PeerSessionManager* manager = model.sessionManager().get();
    PairedPeerRow row;
    row.id = id;
    row.name = model.displayName(id);
    row.statusLabel = model.statusLabel(id);
    row.isOnline = model.discoveredPeer(id).has_value();
    // The row's isConnected means that input is ready, while the model's isConnected() goes to
    // hasSession. The wake rule goes by hasSession, so a session whose input is not ready still
    // counts as one.
    row.isConnected = model.isInputReady(id);
    row.hasSession = model.isConnected(id);
    row.isRemote = model.isControlling(id);
    // An empty optional equals no id, so no row is marked while nobody controls this Mac.
    row.isControlledByPeer = controller == id;
    row.isUnresponsive = model.unresponsivePeers().contains(id);
    row.isDisplayAsleep = manager && manager->displayState(id) == PeerDisplayState::asleep;
    // The words are looked up only when they are to be shown.
    if (showsFingerprint && words)
        row.fingerprintWords = words(id);
    row.introducedByName = model.introducedByName(id);

    const WakeAttemptState attempt =
        engines.wakeCoordinator ? engines.wakeCoordinator->state(id) : WakeAttemptState::idle;
    const std::optional<StoredWakeEndpoints> endpoints =
        manager ? manager->wakeEndpoints(peer) : std::optional<StoredWakeEndpoints>();
    const WakeButtonState wake =
        wakeButtonRule(row.hasSession, row.isUnresponsive, attempt == WakeAttemptState::waking,
                       attempt == WakeAttemptState::timedOut, endpoints, model.wakeOnLANEnabled());
    row.wakeNowVisible = wake.visible;
    row.wakeNowEnabled = wake.enabled;
    row.isWaking = wake.isWaking;

    const std::optional<NetworkLinkContext> context =
        manager ? manager->networkContext(id) : std::optional<NetworkLinkContext>();
    const PeerNetworkSubtitle subtitle = peerNetworkSubtitle(context);
    row.networkLabel = subtitle.label;
    // Without a label the icon and placeholder flags are forced to false, so neither can appear
    // beside an empty subtitle.
    row.networkShowsWiFiIcon = subtitle.label && subtitle.showsWiFiIcon;
    row.networkLabelIsPlaceholder = subtitle.label && subtitle.isPlaceholder;
    // Needs a session as well as a context, so a context known for a peer without a session raises
    // no mismatch. The order also guards the dereference of context.
    row.networkSubtitleMismatch =
        row.hasSession && context &&
        NetworkLinkContext::wifiNetworksDiffer(model.localNetworkContext(), *context);
    return row;
}

namespace {

// Shared by the live and the empty inputs, so the host's layout and options survive a missing
// model. showsPairingFailure is not copied here: livePairingInputs() uses it to decide whether the
// failure text is filled in at all.
void applyFlags(PairingSectionInputs& in, const LivePairingFlags& flags) {
    in.contentInset = flags.contentInset;
    in.showsFingerprint = flags.showsFingerprint;
    in.confirmsUnpair = flags.confirmsUnpair;
    in.collapsibleAvailable = flags.collapsibleAvailable;
    in.opensPermissionSettings = flags.showsPermissionRecovery;
}

}  // namespace

PairingSectionInputs livePairingInputs(const PairingViewModel& model, const LivePairingEngines& engines,
                                       const LivePairingFlags& flags, const FingerprintWordsLookup& words) {
    PairingSectionInputs in;
    in.setupError = model.setupError();
    in.discoveryUnavailable = model.discoveryUnavailable();
    // Discovery that cannot reach its service is not looking, whatever the scanning indication says.
    in.isBrowsing = model.scanning() && !in.discoveryUnavailable;
    in.degradedPermissions = model.degradedPermissions();
    in.connectionTroublePeer = model.visibleConnectionTroublePeer();
    in.connectionUnreachablePeer = model.visibleConnectionUnreachablePeer();
    in.localOfflineNotice = localOfflineNotice(model.localLinkState());
    if (const std::optional<LocalNetworkLine> line = localNetworkLine(model.localNetworkContext())) {
        in.localNetworkSubtitle = line->text;
        in.localNetworkShowsWiFiIcon = line->isWiFi;
    }
    in.wifiMismatchNotice = model.wifiMismatchNotice();
    if (flags.showsPairingFailure)
        in.pairingFailure = model.pairingFailureMessage();
    for (const DiscoveredPeer& peer : model.availablePeers())
        in.availablePeers.push_back(liveDiscoveredRow(peer));
    in.unreachablePeers = model.unreachablePeers();
    // With no pairing pending, the words and the name keep their default values.
    if (const std::optional<PendingPairing>& pending = model.pendingPairing()) {
        in.pendingWords = pending->words;
        in.pendingPeerName = pending->deviceName;
    }
    // Read under the sink's lock, once for every row.
    const RemoteControlSink* sink = model.remoteSink().get();
    const std::optional<std::string> controller = sink ? sink->beingControlled() : std::nullopt;
    // Used when the caller gives no lookup, as in rebuild(). It refers to the model by reference,
    // which is fine because it does not outlive this call.
    const FingerprintWordsLookup modelWords = [&model](const std::string& id) {
        return model.fingerprintWords(id);
    };
    for (const PinnedPeer& peer : model.pairedPeers())
        in.pairedPeers.push_back(livePairedRow(model, peer, engines, controller, flags.showsFingerprint,
                                               words ? words : modelWords));
    applyFlags(in, flags);
    return in;
}

// Connects the section's requests to the methods below, turning QString ids into the std::string
// ids the model uses.
LivePairingSection::LivePairingSection(QObject* parent) : QObject(parent) {
    auto id = [](const QString& text) { return text.toStdString(); };
    connect(&section_, &PairingSectionModel::selectPeerRequested, this,
            [this, id](const QString& peer) { selectPeer(id(peer)); });
    connect(&section_, &PairingSectionModel::confirmRequested, this, [this] { confirm(); });
    connect(&section_, &PairingSectionModel::cancelRequested, this, [this] { cancel(); });
    connect(&section_, &PairingSectionModel::connectRequested, this,
            [this, id](const QString& peer) { connectTo(id(peer)); });
    connect(&section_, &PairingSectionModel::refreshRequested, this,
            [this, id](const QString& peer) { refresh(id(peer)); });
    connect(&section_, &PairingSectionModel::unpairRequested, this,
            [this, id](const QString& peer) { unpair(id(peer)); });
    connect(&section_, &PairingSectionModel::wakeNowRequested, this,
            [this, id](const QString& peer) { wakeNow(id(peer)); });
    connect(&section_, &PairingSectionModel::jumpToRequested, this,
            [this, id](const QString& peer) { jumpTo(id(peer)); });
    connect(&section_, &PairingSectionModel::openPermissionSettingsRequested, this,
            [this] { openPermissionSettings(); });
    connect(&section_, &PairingSectionModel::dismissConnectionUnreachableRequested, this,
            [this] { dismissUnreachable(); });
    // There is no model yet, so this gives the section its empty inputs.
    rebuild();
}

LivePairingSection::~LivePairingSection() {
    // The QObject base would cut these connections only after the members are destroyed, and a
    // signal arriving in between would run rebuild() on them.
    QObject::disconnect(modelConnection_);
    QObject::disconnect(destroyedConnection_);
}

void LivePairingSection::setPairing(QObject* pairing) {
    auto* model = qobject_cast<PairingViewModel*>(pairing);
    // A null, an object of another type or a model not owned by a shared_ptr all give an empty
    // pointer, which clears the section.
    setPairing(model ? model->weak_from_this().lock() : std::shared_ptr<PairingViewModel>());
}

void LivePairingSection::setPairing(const std::shared_ptr<PairingViewModel>& pairing) {
    // Setting the same model again keeps the engines and connections as they are. Null is let
    // through even when no model is set, so it also cleans up after one that has expired.
    if (pairing && pairing == model_.lock())
        return;
    QObject::disconnect(modelConnection_);
    QObject::disconnect(destroyedConnection_);
    model_ = pairing;
    pairingObject_ = pairing.get();
    // The model's wake coordinator and policy feed, until a host gives engines of its own.
    engines_.wakeCoordinator = pairing && pairing->wake() ? pairing->wake()->coordinator() : nullptr;
    // Both wake engines are replaced with each new model, while jump is left alone. A host's own
    // engines must therefore be set after the model, or this overwrites them.
    engines_.feedWakePolicy = nullptr;
    if (pairing && pairing->wake())
        engines_.feedWakePolicy = [weak = std::weak_ptr<PairingViewModel>(pairing)](const WakePolicyEvent& event) {
            // Held weakly so that the callback kept in engines_ does not keep the model alive.
            if (const auto model = weak.lock())
                model->feedWakePolicy(event);
        };
    // Should the former model's queued task never run, a flag left set would make
    // modelWillChange() return every time and the section would stop following the new model.
    rebuildQueued_ = false;
    queueRebuild_ = {};
    if (pairing) {
        // The queued task may run after this section is gone, hence the QPointer.
        queueRebuild_ =
            pairing->mainActorTask<>([self = QPointer<LivePairingSection>(this)](PairingViewModel&) {
                if (self) {
                    // Lowered before rebuilding, so a change announced during the rebuild can
                    // queue another.
                    self->rebuildQueued_ = false;
                    self->rebuild();
                }
            });
        modelConnection_ = QObject::connect(pairing.get(), &PairingViewModel::aboutToChange, this,
                                            &LivePairingSection::modelWillChange);
        // The model going away empties the section at once.
        destroyedConnection_ =
            QObject::connect(pairing.get(), &QObject::destroyed, this, &LivePairingSection::rebuild);
    }
    Q_EMIT pairingChanged();
    rebuild();
}

void LivePairingSection::modelWillChange() {
    // The change is not made yet: the rebuild waits for the next turn, which also gathers every
    // other change of this one.
    if (rebuildQueued_ || !queueRebuild_)
        return;
    // Of three changes announced in one turn, the first queues the rebuild and the other two
    // return above; the single rebuild then reads the result of all three.
    rebuildQueued_ = true;
    queueRebuild_();
}

void LivePairingSection::rebuild() {
    const std::shared_ptr<PairingViewModel> model = model_.lock();
    if (!model) {
        PairingSectionInputs empty;
        applyFlags(empty, flags_);
        section_.setInputs(std::move(empty));
    } else {
        // No lookup is passed, so fingerprint words come from the model itself.
        section_.setInputs(livePairingInputs(*model, engines_, flags_));
    }
    Q_EMIT rebuilt();
}

void LivePairingSection::setFlags(const LivePairingFlags& flags) {
    flagsUpdated(flags);
}

// All flag setters end here, so setting a value already in force neither signals nor rebuilds.
void LivePairingSection::flagsUpdated(const LivePairingFlags& flags) {
    if (flags == flags_)
        return;
    flags_ = flags;
    // Listeners already see the new flags, but the section still holds its old inputs until the
    // rebuild below.
    Q_EMIT flagsChanged();
    rebuild();
}

void LivePairingSection::setShowsPermissionRecovery(bool value) {
    // The change is made on a copy: altering flags_ itself would make flagsUpdated() find no
    // difference and skip the rebuild. The other single-flag setters work the same way.
    LivePairingFlags next = flags_;
    next.showsPermissionRecovery = value;
    flagsUpdated(next);
}

void LivePairingSection::setContentInset(double value) {
    LivePairingFlags next = flags_;
    next.contentInset = value;
    flagsUpdated(next);
}

void LivePairingSection::setShowsFingerprint(bool value) {
    LivePairingFlags next = flags_;
    next.showsFingerprint = value;
    flagsUpdated(next);
}

void LivePairingSection::setConfirmsUnpair(bool value) {
    LivePairingFlags next = flags_;
    next.confirmsUnpair = value;
    flagsUpdated(next);
}

void LivePairingSection::setCollapsibleAvailable(bool value) {
    LivePairingFlags next = flags_;
    next.collapsibleAvailable = value;
    flagsUpdated(next);
}

void LivePairingSection::setShowsPairingFailure(bool value) {
    LivePairingFlags next = flags_;
    next.showsPairingFailure = value;
    flagsUpdated(next);
}

void LivePairingSection::setEngines(LivePairingEngines engines) {
    // Replaces the whole set, so a field left empty is cleared: without a coordinator wakeNow()
    // does nothing, and without jump the model's own jump coordinator is used.
    engines_ = std::move(engines);
    rebuild();
}

// Returns a copy, so callers can go on using the peer while the model's list changes.
std::optional<PinnedPeer> LivePairingSection::pairedPeer(const PairingViewModel& model,
                                                         const std::string& machineID) const {
    for (const PinnedPeer& peer : model.pairedPeers())
        if (peer.machineID == machineID)
            return peer;
    return std::nullopt;
}

void LivePairingSection::selectPeer(const std::string& id) {
    const std::shared_ptr<PairingViewModel> model = model_.lock();
    if (!model)
        return;
    // The id comes from a drawn row, which can lag behind the model; a peer no longer available is
    // ignored.
    for (const DiscoveredPeer& peer : model->availablePeers())
        if (peer.machineIDHash == id) {
            model->connect(peer);
            // Leaving at once means the loop does not step on through a list that connect() may
            // have changed.
            return;
        }
}

void LivePairingSection::confirm() {
    if (const auto model = model_.lock())
        model->acceptPendingPairing();
}

void LivePairingSection::cancel() {
    // Declining, not a plain disconnect: the other Mac takes back a pin its user may already have
    // written. Nothing happens while no pairing is shown.
    if (const auto model = model_.lock())
        model->abandonPendingPairing();
}

void LivePairingSection::connectTo(const std::string& machineID) {
    // Unlike refresh() and unpair(), this passes the id on without checking that the peer is
    // paired.
    if (const auto model = model_.lock())
        model->connect(machineID);
}

void LivePairingSection::refresh(const std::string& machineID) {
    const auto model = model_.lock();
    // A row can outlast its pairing until the next rebuild, so a peer unpaired meanwhile is not
    // reconnected.
    if (model && pairedPeer(*model, machineID))
        model->reconnect(machineID);
}

void LivePairingSection::unpair(const std::string& machineID) {
    const auto model = model_.lock();
    if (!model)
        return;
    if (const std::optional<PinnedPeer> peer = pairedPeer(*model, machineID))
        model->unpair(*peer);
}

void LivePairingSection::wakeNow(const std::string& machineID) {
    const auto model = model_.lock();
    // This copy keeps the coordinator alive through the calls below even if engines_ is replaced
    // during them.
    const std::shared_ptr<WakeCoordinating> coordinator = engines_.wakeCoordinator;
    if (!model || !coordinator)
        return;
    const std::optional<PinnedPeer> peer = pairedPeer(*model, machineID);
    if (!peer)
        return;
    // Must be read before wake(), after which an attempt may be running either way. The policy
    // hears of a manual wake only when this press started one: a press during a running attempt,
    // or one that gets no token, feeds nothing.
    const bool wasRunning = coordinator->isWaking(machineID);
    const std::optional<WakeAttemptToken> token = coordinator->wake(*peer, WakeReason::manual);
    if (token && !wasRunning && engines_.feedWakePolicy)
        engines_.feedWakePolicy(WakePolicyEvent::forPeer(WakePolicyEvent::Kind::manualWake, machineID));
}

void LivePairingSection::jumpTo(const std::string& machineID) {
    // A host's own jump takes precedence and works even without a model.
    if (engines_.jump) {
        engines_.jump(machineID);
        return;
    }
    // The local shared pointer keeps the model, and with it the raw coordinator pointer, in use
    // for the length of the jump.
    const std::shared_ptr<PairingViewModel> model = model_.lock();
    if (JumpCoordinator* jumps = model ? model->jumpCoordinator() : nullptr)
        jumps->jump(machineID);
}

void LivePairingSection::openPermissionSettings() {
    // Checked here as well as passed to the section, so a request made while recovery is off opens
    // nothing.
    if (!flags_.showsPermissionRecovery)
        return;
    if (const auto model = model_.lock())
        model->openPermissionSettings();
}

void LivePairingSection::dismissUnreachable() {
    if (const auto model = model_.lock())
        model->dismissUnreachablePeer();
}

}  // namespace ferrovel

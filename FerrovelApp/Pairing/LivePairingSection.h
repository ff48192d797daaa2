#pragma once
#include <QtQml/qqmlregistration.h>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Pairing/PairingSectionModel.h"
#include "FerrovelApp/WakeCoordinator/WakeCoordinating.h"
#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "FerrovelNet/Power/WakeEndpointStore.h"
#include "FerrovelNet/Power/WakePolicyEvent.h"

namespace ferrovel {

class PairingViewModel;

// What one host of the live pairing section chooses about it.
struct LivePairingFlags {
    // Offer the permission banner with its "Open System Settings" button.
    bool showsPermissionRecovery = false;
    double contentInset = 0;
    // Show each paired Mac's fingerprint words (and only then work them out).
    bool showsFingerprint = false;
    bool confirmsUnpair = false;
    bool collapsibleAvailable = false;
    // Show why the last pairing failed (a host with a banner of its own for it leaves it off).
    bool showsPairingFailure = false;
    bool operator==(const LivePairingFlags&) const = default;
};

// The engines the section reaches besides the app model's own queries and actions. Each may be absent:
// what depends on it takes its empty value (`idle`, no jump) and the actions that need it do nothing.
struct LivePairingEngines {
    std::shared_ptr<WakeCoordinating> wakeCoordinator;
    // The automatic wake policy's input.
    std::function<void(const WakePolicyEvent&)> feedWakePolicy;
    // Moves the pointer onto that paired Mac, connecting or waking it first; absent, the model's own
    // jump coordinator does.
    std::function<void(const std::string& machineID)> jump;
};

// A paired row's Wake button and waking flag.
struct WakeButtonState {
    bool visible = false;
    bool enabled = false;
    bool isWaking = false;
    bool operator==(const WakeButtonState&) const = default;
};

// The first that holds: in session and answering, no button; in session, unresponsive and waking, no
// button; in session and unresponsive, enabled with usable endpoints (present, fresh, at least one)
// else disabled. Without a session: waking, no button; timed out, enabled; stale endpoints, no button;
// listed endpoints, enabled; else disabled. With Wake-on-LAN off the button is neither visible nor
// enabled; the waking flag does not depend on it.
WakeButtonState wakeButtonRule(bool hasSession, bool unresponsive, bool waking, bool timedOut,
                               const std::optional<StoredWakeEndpoints>& endpoints, bool wakeOnLANEnabled);

// A discovered Mac offered for pairing: its advertised name, or its generated label when that is empty.
DiscoveredPeerRow liveDiscoveredRow(const DiscoveredPeer& peer);

// The words of a paired Mac's pinned fingerprint.
using FingerprintWordsLookup = std::function<std::vector<std::string>(const std::string& machineID)>;

// One paired Mac's row from the app model's queries, its session manager and the engines. `controller`
// is the machine ID of the Mac driving this one (none when nobody does); `words` is asked only when
// the fingerprint is shown.
PairedPeerRow livePairedRow(const PairingViewModel& model, const PinnedPeer& peer,
                            const LivePairingEngines& engines, const std::optional<std::string>& controller,
                            bool showsFingerprint, const FingerprintWordsLookup& words);

// Everything the section shows, read from the model once. `words` empty: the model's own lookup.
PairingSectionInputs livePairingInputs(const PairingViewModel& model, const LivePairingEngines& engines,
                                       const LivePairingFlags& flags,
                                       const FingerprintWordsLookup& words = {});

// The pairing section kept live over the central app model: after any published change of the model it
// rebuilds the section's inputs once, on the next main-queue turn, however many changes came in that
// turn; every gesture of the section becomes one call on the model or an engine. Paired Macs are looked
// up in the model when the action runs, not in the rows on screen. Holds the model weakly; lives on the
// GUI thread.
class LivePairingSection : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(LivePairingAdapter)

    // The central app model; null shows an empty section and makes every action do nothing.
    Q_PROPERTY(QObject* pairing READ pairingObject WRITE setPairing NOTIFY pairingChanged)
    Q_PROPERTY(bool showsPermissionRecovery READ showsPermissionRecovery WRITE setShowsPermissionRecovery
                   NOTIFY flagsChanged)
    Q_PROPERTY(double contentInset READ contentInset WRITE setContentInset NOTIFY flagsChanged)
    Q_PROPERTY(bool showsFingerprint READ showsFingerprint WRITE setShowsFingerprint NOTIFY flagsChanged)
    Q_PROPERTY(bool confirmsUnpair READ confirmsUnpair WRITE setConfirmsUnpair NOTIFY flagsChanged)
    Q_PROPERTY(
        bool collapsibleAvailable READ collapsibleAvailable WRITE setCollapsibleAvailable NOTIFY flagsChanged)
    Q_PROPERTY(
        bool showsPairingFailure READ showsPairingFailure WRITE setShowsPairingFailure NOTIFY flagsChanged)
    // What PairingSectionView shows.
    Q_PROPERTY(ferrovel::PairingSectionModel* section READ section CONSTANT)

public:
    explicit LivePairingSection(QObject* parent = nullptr);
    ~LivePairingSection() override;
    LivePairingSection(const LivePairingSection&) = delete;
    LivePairingSection& operator=(const LivePairingSection&) = delete;

    QObject* pairingObject() const { return pairingObject_.data(); }
    // Anything but the app model counts as none.
    void setPairing(QObject* pairing);
    void setPairing(const std::shared_ptr<PairingViewModel>& pairing);

    const LivePairingFlags& flags() const { return flags_; }
    void setFlags(const LivePairingFlags& flags);
    bool showsPermissionRecovery() const { return flags_.showsPermissionRecovery; }
    void setShowsPermissionRecovery(bool value);
    double contentInset() const { return flags_.contentInset; }
    void setContentInset(double value);
    bool showsFingerprint() const { return flags_.showsFingerprint; }
    void setShowsFingerprint(bool value);
    bool confirmsUnpair() const { return flags_.confirmsUnpair; }
    void setConfirmsUnpair(bool value);
    bool collapsibleAvailable() const { return flags_.collapsibleAvailable; }
    void setCollapsibleAvailable(bool value);
    bool showsPairingFailure() const { return flags_.showsPairingFailure; }
    void setShowsPairingFailure(bool value);

    void setEngines(LivePairingEngines engines);
    PairingSectionModel* section() { return &section_; }

    // The section's gestures.
    // Pairs the first Mac the model offers under that service name.
    void selectPeer(const std::string& id);
    // Pair pressed on the words, and "They differ" (the model declines the pairing shown, if any).
    void confirm();
    void cancel();
    void connectTo(const std::string& machineID);
    void refresh(const std::string& machineID);
    void unpair(const std::string& machineID);
    // Starts (or joins) a wake of the paired Mac; the wake policy hears of a manual wake only when this
    // press started a new attempt.
    void wakeNow(const std::string& machineID);
    void jumpTo(const std::string& machineID);
    // Only while the host offers the permission recovery.
    void openPermissionSettings();
    void dismissUnreachable();

Q_SIGNALS:
    void pairingChanged();
    void flagsChanged();
    // After each rebuild of the section's inputs.
    void rebuilt();

private:
    void modelWillChange();
    void rebuild();
    void flagsUpdated(const LivePairingFlags& flags);
    std::optional<PinnedPeer> pairedPeer(const PairingViewModel& model, const std::string& machineID) const;

    std::weak_ptr<PairingViewModel> model_;
    QPointer<QObject> pairingObject_;
    QMetaObject::Connection modelConnection_;
    QMetaObject::Connection destroyedConnection_;
    // Queues the rebuild on the model's main queue; the block holds the model and this object weakly.
    std::function<void()> queueRebuild_;
    bool rebuildQueued_ = false;
    LivePairingFlags flags_;
    LivePairingEngines engines_;
    PairingSectionModel section_;
};

}  // namespace ferrovel

#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/Design/BrandPalette.h"
#include "FerrovelApp/Design/ConfirmationPrompt.h"
#include "FerrovelApp/Design/StatusTone.h"
#include "FerrovelApp/Pairing/KeyedRowsModel.h"
#include "FerrovelApp/Pairing/PairingRows.h"
#include "FerrovelApp/Pairing/TrustTroubleTexts.h"

namespace ferrovel {

// Everything the pairing section shows, as plain values its host hands over whole.
struct PairingSectionInputs {
    // Why pairing is unavailable; while set, the section shows nothing else.
    std::optional<std::string> setupError;
    bool isBrowsing = false;
    std::vector<std::string> degradedPermissions;
    // The display names of a paired Mac online without a session, and of one that cannot be reached.
    std::optional<std::string> connectionTroublePeer;
    std::optional<std::string> connectionUnreachablePeer;
    std::optional<LocalOfflineNotice> localOfflineNotice;
    // This Mac's network, beside the "Paired" caption.
    std::optional<std::string> localNetworkSubtitle;
    bool localNetworkShowsWiFiIcon = false;
    std::optional<std::string> wifiMismatchNotice;
    // Why the last pairing failed, as one line.
    std::optional<std::string> pairingFailure;
    std::vector<DiscoveredPeerRow> availablePeers;
    // Why Macs nearby cannot be looked for right now, as discovery says it (the mDNS service is not
    // running).
    std::optional<std::string> discoveryUnavailable;
    // Ids of discovered rows found but not reachable on this network.
    std::set<std::string> unreachablePeers;
    // The words of a pairing waiting for the comparison (an empty list still asks).
    std::optional<std::vector<std::string>> pendingWords;
    std::optional<std::string> pendingPeerName;
    std::vector<PairedPeerRow> pairedPeers;
    // The host's choices.
    double contentInset = 0;
    bool showsFingerprint = false;
    bool confirmsUnpair = false;
    bool collapsibleAvailable = false;
    // Whether the host can open the system's privacy settings: the permission banner is placed only then.
    bool opensPermissionSettings = false;
    bool operator==(const PairingSectionInputs&) const = default;
};

// The section's items, top to bottom.
enum class PairingSectionItem : uint8_t {
    setupError,
    permissionBanner,
    localOfflineNotice,
    connectionTrouble,
    connectionUnreachable,
    wifiMismatch,
    pairingFailure,
    wordPrompt,
    paired,
    gap,
    discoveryUnavailable,
    available,
};
// "setupError", "permissionBanner" ... as views name them.
const char* pairingSectionItemName(PairingSectionItem item);
// The error alone while there is one; else each item whose input is there, Paired, the gap, why
// discovery cannot look (while it cannot) and Available always.
std::vector<PairingSectionItem> pairingSectionItems(const PairingSectionInputs& inputs);

// One icon button of a paired row.
struct PairedRowButton {
    enum class Kind : uint8_t { jump, wake, refresh, connect, unpair };
    Kind kind = Kind::unpair;
    const char* systemName = "";
    std::string help;  // the hover label, localized
    BrandEntry tint = BrandEntry::ink2;
    bool enabled = true;
    bool operator==(const PairedRowButton&) const = default;
};
// Left to right: Jump and Refresh with a session, Wake when visible (enabled only when it may), Connect
// online without a session, Unpair always.
std::vector<PairedRowButton> pairedRowButtons(const PairedPeerRow& row);

// How a paired row is drawn.
struct PairedRowLook {
    PairedStatusKind kind = PairedStatusKind::offline;
    StatusTone tone = StatusTone::offline;
    std::string statusText;
    std::string initials;
    BrandEntry accessoryColor = BrandEntry::ink3;
    // A click on the body jumps there: only with a session.
    bool bodyTapJumps = false;
    std::vector<PairedRowButton> buttons;
    bool operator==(const PairedRowLook&) const = default;
};
PairedRowLook pairedRowLook(const PairedPeerRow& row);

// What the Available block lists.
struct AvailableContent {
    struct Row {
        std::string id;
        std::string name;
        std::string initials;
        std::string statusText;  // "Not on this network" or "Not paired"
        bool operator==(const Row&) const = default;
    };
    std::vector<Row> rows;
    // With no rows: "Looking for Macs nearby…" while browsing, else "No Macs found.".
    std::optional<std::string> emptyText;
    // Once below the rows, when a listed Mac is unreachable.
    bool showsDirectNotice = false;
    // Above the block, in either form, while discovery cannot look for Macs: why.
    std::optional<std::string> unavailableNotice;
    bool operator==(const AvailableContent&) const = default;
};
AvailableContent availableContent(const PairingSectionInputs& inputs);
// The card's subtitle: "%n nearby", else the empty-state text.
std::string availableSubtitle(const PairingSectionInputs& inputs);
// The card's spinner: browsing with nothing found yet.
bool availableSpinner(const PairingSectionInputs& inputs);

// The unpair question for a Mac, confirming with `onConfirm`; no cancel action.
ConfirmationPrompt unpairPrompt(const std::string& id, const std::string& name,
                                std::function<void()> onConfirm);

// The pairing section's state and actions over its inputs. It reads no model: its host sets the inputs
// and answers the action signals, which carry the row's id. Lives on the GUI thread.
class PairingSectionModel : public QObject {
    Q_OBJECT
    QML_ELEMENT

    // The inputs as a map of the fields above; rows are lists of maps with the records' fields.
    Q_PROPERTY(QVariantMap inputs READ inputsVariant WRITE setInputsVariant NOTIFY inputsChanged)
    Q_PROPERTY(bool availableExpanded READ availableExpanded WRITE setAvailableExpanded NOTIFY
                   availableExpandedChanged)
    Q_PROPERTY(ferrovel::ConfirmationSlot* confirmation READ confirmation CONSTANT)

    // Derived.
    Q_PROPERTY(QStringList items READ itemNames NOTIFY inputsChanged)
    // One {id, name, initials, kind, tone, statusText, accessoryColor (a palette entry name),
    // bodyTapJumps, buttons: [{kind, systemName, help, tint, enabled}], and the record's network,
    // latency, introducer and fingerprint fields} per paired Mac.
    Q_PROPERTY(QVariantList pairedRows READ pairedRows NOTIFY inputsChanged)
    // {rows: [{id, name, initials, statusText}], emptyText ("" with rows), showsDirectNotice,
    // unavailableNotice ("" when discovery can look)}.
    Q_PROPERTY(QVariantMap available READ available NOTIFY inputsChanged)
    // The same rows for the view's Repeaters: a row keeps its delegate while its id stays in place.
    Q_PROPERTY(ferrovel::KeyedRowsModel* pairedRowList READ pairedRowList CONSTANT)
    Q_PROPERTY(ferrovel::KeyedRowsModel* availableRowList READ availableRowList CONSTANT)
    Q_PROPERTY(QString availableSubtitle READ availableSubtitleText NOTIFY inputsChanged)
    Q_PROPERTY(bool availableSpinner READ availableSpinnerShown NOTIFY inputsChanged)

public:
    explicit PairingSectionModel(QObject* parent = nullptr);

    const PairingSectionInputs& inputs() const { return inputs_; }
    // Replaces the inputs whole.
    void setInputs(PairingSectionInputs inputs);
    QVariantMap inputsVariant() const;
    void setInputsVariant(const QVariantMap& value);

    bool availableExpanded() const { return availableExpanded_; }
    void setAvailableExpanded(bool value);
    ConfirmationSlot* confirmation() { return &confirmation_; }

    QStringList itemNames() const;
    QVariantList pairedRows() const;
    QVariantMap available() const;
    KeyedRowsModel* pairedRowList() { return &pairedRowList_; }
    KeyedRowsModel* availableRowList() { return &availableRowList_; }
    QString availableSubtitleText() const { return QString::fromStdString(availableSubtitle(inputs_)); }
    bool availableSpinnerShown() const { return availableSpinner(inputs_); }

    // The view's actions; each emits its signal once.
    Q_INVOKABLE void selectPeer(const QString& id) { Q_EMIT selectPeerRequested(id); }
    Q_INVOKABLE void confirmPairing() { Q_EMIT confirmRequested(); }
    Q_INVOKABLE void cancelPairing() { Q_EMIT cancelRequested(); }
    Q_INVOKABLE void connectPeer(const QString& id) { Q_EMIT connectRequested(id); }
    Q_INVOKABLE void refreshPeer(const QString& id) { Q_EMIT refreshRequested(id); }
    Q_INVOKABLE void wakeNow(const QString& id) { Q_EMIT wakeNowRequested(id); }
    Q_INVOKABLE void jumpTo(const QString& id) { Q_EMIT jumpToRequested(id); }
    Q_INVOKABLE void openPermissionSettings() { Q_EMIT openPermissionSettingsRequested(); }
    Q_INVOKABLE void dismissConnectionUnreachable() { Q_EMIT dismissConnectionUnreachableRequested(); }
    // At once without `confirmsUnpair`; else the question, which unpairs the id asked about.
    Q_INVOKABLE void unpair(const QString& id);

Q_SIGNALS:
    void inputsChanged();
    void availableExpandedChanged();
    void selectPeerRequested(const QString& id);
    void confirmRequested();
    void cancelRequested();
    void connectRequested(const QString& id);
    void refreshRequested(const QString& id);
    void unpairRequested(const QString& id);
    void wakeNowRequested(const QString& id);
    void jumpToRequested(const QString& id);
    void openPermissionSettingsRequested();
    void dismissConnectionUnreachableRequested();

private:
    PairingSectionInputs inputs_;
    bool availableExpanded_ = false;
    ConfirmationSlot confirmation_;
    KeyedRowsModel pairedRowList_;
    KeyedRowsModel availableRowList_;
};

}  // namespace ferrovel

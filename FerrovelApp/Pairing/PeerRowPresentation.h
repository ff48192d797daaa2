#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/Design/BrandPalette.h"
#include "FerrovelApp/Design/StatusTone.h"
#include "FerrovelApp/Pairing/PairingRows.h"

namespace ferrovel {

// How a Mac's row and the pairing section's cards are drawn, from their inputs alone.

// The avatar's status pip.
struct PeerRowPip {
    StatusTone tone = StatusTone::offline;
    bool pulsing = false;
    bool operator==(const PeerRowPip&) const = default;
};
PeerRowPip peerRowPip(PairedStatusKind kind);

// What stands under the name: nothing, the status text, or the link line (network and latency).
enum class PeerRowSecondLine : uint8_t { none, status, link };
// A Mac that is connected or in control shows where it is connected instead of its status; with
// neither a network nor a latency it shows nothing under its name.
PeerRowSecondLine peerRowSecondLine(PairedStatusKind kind, const std::optional<std::string>& networkLabel,
                                    const std::optional<std::string>& accessory);

// The network label's colour: amber ink for another Wi-Fi, grey for a placeholder, else secondary ink.
BrandEntry networkColor(bool mismatch, bool placeholder);
// The status text's colour: the tone's label colour.
inline BrandEntry statusTextColor(StatusTone tone) {
    return labelColor(tone);
}

// The word comparison prompt's title, naming the Mac when its name is known and not empty.
std::string wordPromptTitle(const std::optional<std::string>& peerName);

// The one notice about Macs seen over direct Wi-Fi only: shown while a listed Mac is unreachable.
bool directWiFiNoticeShown(const std::vector<DiscoveredPeerRow>& availablePeers,
                           const std::set<std::string>& unreachablePeers);

// The status kinds as views name them: PairedStatusKind.Offline ... in the order of PairedStatusKind.
class PairedStatusKindValues : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(PairedStatusKind)
    QML_UNCREATABLE("PairedStatusKind holds values only")

public:
    enum Value {
        Offline,
        Waking,
        Unresponsive,
        ScreenOff,
        Controlling,
        ControlledByPeer,
        Connected,
        Connecting,
        OnlineIdle
    };
    Q_ENUM(Value)
};

// The rules above as views read them. An optional text is absent when undefined or null. Colours are
// palette entry names, read as Brand[name].
class PeerRowLook : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // {tone, pulsing}; an offline pip for a value that is no kind.
    Q_INVOKABLE QVariantMap pip(int kind) const;
    // "none", "status" or "link".
    Q_INVOKABLE QString secondLine(int kind, const QVariant& networkLabel, const QVariant& accessory) const;
    Q_INVOKABLE QString networkColor(bool mismatch, bool placeholder) const;
    Q_INVOKABLE QString statusTextColor(int tone) const;
    Q_INVOKABLE QString accessibilityLabel(const QString& name, int kind) const;
    Q_INVOKABLE QString wordPromptTitle(const QVariant& peerName) const;
    // `availablePeers` holds {id, ...} records; `unreachablePeers` their ids.
    Q_INVOKABLE bool directWiFiNoticeShown(const QVariantList& availablePeers,
                                           const QVariantList& unreachablePeers) const;
};

}  // namespace ferrovel

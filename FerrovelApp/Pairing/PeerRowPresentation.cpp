/*
 * Decides how a paired Mac's row and the pairing cards look, as plain functions of a status kind,
 * a tone or optional texts. The PeerRowLook methods wrap these rules for QML: they turn integers
 * and QVariants into typed values, call the free function and turn the answer into a map, a string
 * or a palette entry name. Nothing is stored between calls, so a view has to ask again when its
 * inputs change.
 */
#include "FerrovelApp/Pairing/PeerRowPresentation.h"

#include <iterator>

#include "FerrovelApp/Design/Localized.h"

namespace ferrovel {

namespace {

constexpr const char* rowContext = "PeerRowPresentation";

// Views pass kinds as integers, so both enums must number them alike. This compares the last
// value, 8 on the QML side; two kinds swapped in the middle would still compile, so keep the order
// in step by hand.
static_assert(static_cast<int>(PairedStatusKind::onlineIdle) == PairedStatusKindValues::OnlineIdle);

// Only an invalid or null variant counts as absent. An empty string stays a present text, so an
// empty network label still selects the link line, while wordPromptTitle tests for emptiness
// itself.
std::optional<std::string> optionalText(const QVariant& value) {
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    return value.toString().toStdString();
}

// The range check comes before the cast, so the switches get a named kind. The accepted range is 0
// to 8: -1 and 9 give nothing, and the callers then fall back to offline. A kind added after
// onlineIdle needs this bound moved too.
std::optional<PairedStatusKind> kindFromInt(int kind) {
    if (kind < 0 || kind > static_cast<int>(PairedStatusKind::onlineIdle))
        return std::nullopt;
    return static_cast<PairedStatusKind>(kind);
}

QString entryName(BrandEntry entry) {
    const auto name = BrandPalette::name(entry);
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

}  // namespace

PeerRowPip peerRowPip(PairedStatusKind kind) {
    switch (kind) {
        case PairedStatusKind::offline:
        case PairedStatusKind::unresponsive:
            return {StatusTone::offline, false};
        case PairedStatusKind::controlling:
        case PairedStatusKind::controlledByPeer:
            return {StatusTone::controlling, true};
        case PairedStatusKind::connected:
            return {StatusTone::online, true};
        case PairedStatusKind::waking:
        case PairedStatusKind::connecting:
            return {StatusTone::waiting, true};
        case PairedStatusKind::screenOff:
        case PairedStatusKind::onlineIdle:
            return {StatusTone::waiting, false};
    }
    // Reached only by a value that is none of the kinds. The switch has no default, which lets the
    // compiler warn when a new kind is not handled.
    return {StatusTone::offline, false};
}

PeerRowSecondLine peerRowSecondLine(PairedStatusKind kind, const std::optional<std::string>& networkLabel,
                                    const std::optional<std::string>& accessory) {
    switch (kind) {
        case PairedStatusKind::controlling:
        case PairedStatusKind::controlledByPeer:
        case PairedStatusKind::connected:
            // Either text alone is enough for the link line: a latency without a network label
            // still gives link.
            return networkLabel || accessory ? PeerRowSecondLine::link : PeerRowSecondLine::none;
        default:
            return PeerRowSecondLine::status;
    }
}

BrandEntry networkColor(bool mismatch, bool placeholder) {
    // Mismatch is tested first and wins over placeholder, so networkColor(true, true) is amberInk.
    if (mismatch)
        return BrandEntry::amberInk;
    return placeholder ? BrandEntry::ink3 : BrandEntry::ink2;
}

std::string wordPromptTitle(const std::optional<std::string>& peerName) {
    if (peerName && !peerName->empty())
        return localized(rowContext, "Do these words match on %1?", QString::fromStdString(*peerName))
            .toStdString();
    return localized(rowContext, "Confirm these words match on BOTH Macs:").toStdString();
}

bool directWiFiNoticeShown(const std::vector<DiscoveredPeerRow>& availablePeers,
                           const std::set<std::string>& unreachablePeers) {
    for (const DiscoveredPeerRow& peer : availablePeers) {
        if (unreachablePeers.contains(peer.id))
            return true;
    }
    return false;
}

QVariantMap PeerRowLook::pip(int kind) const {
    const PeerRowPip shown = peerRowPip(kindFromInt(kind).value_or(PairedStatusKind::offline));
    return {{QStringLiteral("tone"), static_cast<int>(shown.tone)},
            {QStringLiteral("pulsing"), shown.pulsing}};
}

QString PeerRowLook::secondLine(int kind, const QVariant& networkLabel, const QVariant& accessory) const {
    switch (peerRowSecondLine(kindFromInt(kind).value_or(PairedStatusKind::offline),
                              optionalText(networkLabel), optionalText(accessory))) {
        case PeerRowSecondLine::none:
            return QStringLiteral("none");
        case PeerRowSecondLine::status:
            return QStringLiteral("status");
        case PeerRowSecondLine::link:
            return QStringLiteral("link");
    }
    return QStringLiteral("none");
}

QString PeerRowLook::networkColor(bool mismatch, bool placeholder) const {
    return entryName(ferrovel::networkColor(mismatch, placeholder));
}

QString PeerRowLook::statusTextColor(int tone) const {
    // The tone indexes the same run of values that allStatusTones lists, so its size is the first
    // number refused. This relies on the tones being numbered from 0 without gaps.
    if (tone < 0 || tone >= static_cast<int>(std::size(allStatusTones)))
        return entryName(BrandEntry::ink3);
    return entryName(ferrovel::statusTextColor(static_cast<StatusTone>(tone)));
}

QString PeerRowLook::accessibilityLabel(const QString& name, int kind) const {
    return QString::fromStdString(
        peerRowAccessibilityLabel(name.toStdString(), kindFromInt(kind).value_or(PairedStatusKind::offline)));
}

QString PeerRowLook::wordPromptTitle(const QVariant& peerName) const {
    return QString::fromStdString(ferrovel::wordPromptTitle(optionalText(peerName)));
}

bool PeerRowLook::directWiFiNoticeShown(const QVariantList& availablePeers,
                                        const QVariantList& unreachablePeers) const {
    // The rule compares ids alone, so the rows built here leave the other fields empty or false. A
    // record without an "id" becomes a row with an empty id.
    std::vector<DiscoveredPeerRow> peers;
    for (const QVariant& peer : availablePeers)
        peers.push_back({peer.toMap().value(QStringLiteral("id")).toString().toStdString(), {}, false});
    std::set<std::string> unreachable;
    for (const QVariant& id : unreachablePeers)
        unreachable.insert(id.toString().toStdString());
    return ferrovel::directWiFiNoticeShown(peers, unreachable);
}

}  // namespace ferrovel

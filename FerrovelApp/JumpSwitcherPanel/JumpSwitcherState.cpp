#include "FerrovelApp/JumpSwitcherPanel/JumpSwitcherState.h"

#include <algorithm>

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/Pairing/PeerInitials.h"
#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {
namespace {

constexpr const char* switcherContext = "JumpSwitcher";

QString jumpText(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString indicatorName(JumpRowIndicator indicator) {
    switch (indicator) {
        case JumpRowIndicator::returnKey:
            return QStringLiteral("return");
        case JumpRowIndicator::here:
            return QStringLiteral("here");
        case JumpRowIndicator::connected:
            return QStringLiteral("connected");
        case JumpRowIndicator::waking:
            return QStringLiteral("waking");
        case JumpRowIndicator::online:
            return QStringLiteral("online");
        case JumpRowIndicator::wake:
            return QStringLiteral("wake");
        case JumpRowIndicator::none:
            break;
    }
    return QString();
}

}  // namespace

QString JumpSwitcherPeer::statusLabel() const {
    if (isSelf)
        return localized(switcherContext, "Here");
    if (isWaking)
        return localized(switcherContext, "Waking…");
    if (isConnected)
        return localized(switcherContext, "Connected");
    if (isOnline)
        return localized(switcherContext, "Connect on jump");
    if (canWake)
        return localized(switcherContext, "Asleep · wakes on jump");
    return localized(switcherContext, "Offline");
}

std::vector<JumpSwitcherPeer> JumpSwitcher::visibleRows(const std::vector<JumpSwitcherPeer>& peers,
                                                        const std::string& filter) {
    const std::string needle =
        UnicodeText::lowercased(UnicodeText::trimmingWhiteSpace(filter)).value_or(std::string());
    if (needle.empty())
        return peers;
    std::vector<JumpSwitcherPeer> rows;
    for (const JumpSwitcherPeer& peer : peers) {
        const std::string name = UnicodeText::lowercased(peer.name).value_or(peer.name);
        if (name.find(needle) != std::string::npos)
            rows.push_back(peer);
    }
    return rows;
}

std::vector<size_t> JumpSwitcher::selectableIndices(const std::vector<JumpSwitcherPeer>& rows) {
    std::vector<size_t> indices;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].selectable())
            indices.push_back(i);
    }
    return indices;
}

std::optional<size_t> JumpSwitcher::initialSelection(const std::vector<JumpSwitcherPeer>& peers,
                                                     const std::string& filter) {
    const auto indices = selectableIndices(visibleRows(peers, filter));
    if (indices.empty())
        return std::nullopt;
    return indices.front();
}

size_t JumpSwitcher::jumpableCount(const std::vector<JumpSwitcherPeer>& peers) {
    return static_cast<size_t>(
        std::count_if(peers.begin(), peers.end(), [](const JumpSwitcherPeer& p) { return p.selectable(); }));
}

std::optional<size_t> JumpSwitcher::firstOfflineIndex(const std::vector<JumpSwitcherPeer>& rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].offline())
            return i;
    }
    return std::nullopt;
}

std::optional<size_t> JumpSwitcher::movedSelection(const std::vector<JumpSwitcherPeer>& rows,
                                                   std::optional<size_t> selected, int by) {
    const auto indices = selectableIndices(rows);
    if (indices.empty())
        return selected;
    const auto at = selected ? std::find(indices.begin(), indices.end(), *selected) : indices.end();
    if (at == indices.end())
        return by < 1 ? indices.back() : indices.front();
    const auto count = static_cast<long long>(indices.size());
    const long long position = at - indices.begin();
    // Wraps at both ends, also for steps longer than the list.
    const long long next = ((position + by) % count + count) % count;
    return indices[static_cast<size_t>(next)];
}

JumpRowIndicator JumpSwitcher::indicator(const JumpSwitcherPeer& row, bool selected) {
    if (selected)
        return JumpRowIndicator::returnKey;
    if (row.isSelf)
        return JumpRowIndicator::here;
    if (row.isConnected)
        return JumpRowIndicator::connected;
    if (row.isWaking)
        return JumpRowIndicator::waking;
    if (row.isOnline)
        return JumpRowIndicator::online;
    if (row.canWake)
        return JumpRowIndicator::wake;
    return JumpRowIndicator::none;
}

double JumpSwitcher::listHeight(size_t visibleRows, bool hasOfflineRow) {
    const double n = static_cast<double>(std::max<size_t>(visibleRows, 1));
    const double height = 44 * n + 3 * (n - 1) + 16 + (hasOfflineRow ? 25 : 0);
    return std::min(height, 320.0);
}

double JumpSwitcher::headerHeight(size_t jumpable) {
    return jumpable >= 2 ? 52 : 44;
}

double JumpSwitcher::panelHeight(const JumpSwitcherViewState& state) {
    const auto rows = visibleRows(state.peers, state.filter);
    return listHeight(rows.size(), firstOfflineIndex(rows).has_value()) +
           headerHeight(jumpableCount(state.peers)) + footerHeight + 2 + 2 * cardMargin;
}

QVariantMap JumpSwitcher::presentation(const JumpSwitcherViewState& state) {
    const auto rows = visibleRows(state.peers, state.filter);
    const auto offline = firstOfflineIndex(rows);
    const size_t jumpable = jumpableCount(state.peers);
    QVariantList presented;
    for (size_t i = 0; i < rows.size(); ++i) {
        const JumpSwitcherPeer& row = rows[i];
        const bool selected = state.selectedIndex == i && row.selectable();
        presented.append(QVariantMap{
            {QStringLiteral("id"), jumpText(row.id)},
            {QStringLiteral("name"), jumpText(row.name)},
            {QStringLiteral("initials"), jumpText(peerInitials(row.name))},
            {QStringLiteral("statusLabel"), row.statusLabel()},
            {QStringLiteral("selectable"), row.selectable()},
            {QStringLiteral("offline"), row.offline()},
            {QStringLiteral("selected"), selected},
            {QStringLiteral("offlineHeader"), offline == i},
            {QStringLiteral("indicator"), indicatorName(indicator(row, selected))},
        });
    }
    return {
        {QStringLiteral("peers"), presented},
        {QStringLiteral("hotkeyDisplay"), jumpText(state.hotkeyDisplay)},
        {QStringLiteral("filter"), jumpText(state.filter)},
        {QStringLiteral("jumpableCount"), static_cast<int>(jumpable)},
        {QStringLiteral("searchable"), jumpable >= 2},
        {QStringLiteral("listHeight"), listHeight(rows.size(), offline.has_value())},
        {QStringLiteral("headerHeight"), headerHeight(jumpable)},
        {QStringLiteral("panelHeight"), panelHeight(state)},
        {QStringLiteral("emptyText"), jumpable > 0 ? localized(switcherContext, "No Macs found")
                                                   : localized(switcherContext, "No paired Macs")},
    };
}

std::vector<JumpSwitcherPeer> JumpSwitcher::peersFromVariant(const QVariantList& peers) {
    std::vector<JumpSwitcherPeer> result;
    for (const QVariant& value : peers) {
        const QVariantMap map = value.toMap();
        result.push_back(JumpSwitcherPeer{
            map.value(QStringLiteral("id")).toString().toStdString(),
            map.value(QStringLiteral("name")).toString().toStdString(),
            map.value(QStringLiteral("isSelf")).toBool(),
            map.value(QStringLiteral("isConnected")).toBool(),
            map.value(QStringLiteral("isOnline")).toBool(),
            map.value(QStringLiteral("isWaking")).toBool(),
            map.value(QStringLiteral("canWake")).toBool(),
        });
    }
    return result;
}

QVariantMap JumpSwitcherLook::present(const QVariantList& peers, const QString& hotkeyDisplay,
                                      const QString& filter, int selectedIndex) const {
    JumpSwitcherViewState state;
    state.peers = JumpSwitcher::peersFromVariant(peers);
    state.hotkeyDisplay = hotkeyDisplay.toStdString();
    state.filter = filter.toStdString();
    if (selectedIndex >= 0)
        state.selectedIndex = static_cast<size_t>(selectedIndex);
    return JumpSwitcher::presentation(state);
}

}  // namespace ferrovel

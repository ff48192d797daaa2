/*
 * Turns the drop view state into finished rows of text, symbols, tints and spoken labels. Each
 * builder reads the state and returns new values, so nothing is kept between calls and a changed
 * state needs its rows built again. Peer names, route titles and phase titles are looked up while
 * a row is built, and missing data gets a fallback or is left out.
 */
#include "FerrovelApp/Notch/NotchDropContent.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/Notch/NotchTargetMetrics.h"

namespace ferrovel {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

QString routeTitle(const NotchDropViewState& state) {
    // Without a route the title is an empty string, so callers need no test of their own.
    return state.route ? state.route->chooserLabel().title() : QString();
}

QString phaseTitle(NotchDropPhase phase) {
    return qs(notchDropPhaseTitle(phase));
}

}  // namespace

QString notchPercentText(double fraction) {
    // Rounds to the nearest whole percent, halves away from zero: 0.125 becomes 13%. The fraction
    // is not clamped here, and it must be finite, since a NaN has no integer value to convert to;
    // callers therefore rule out a zero total before they divide.
    return QString::number(static_cast<long long>(std::round(fraction * 100))) + QStringLiteral("%");
}

NotchRouteRow NotchRouteRow::of(const DropRoute& route) {
    const DropChooserLabel label = route.chooserLabel();
    NotchRouteRow row;
    row.title = label.title();
    row.count = label.count;
    row.symbol = qs(label.symbolName);
    // The count is shown, and spoken between the title and the drop prompt, only from two up; a
    // single item is told by its title alone.
    row.showsBadge = label.count >= 2;
    QStringList parts{row.title};
    if (row.showsBadge)
        parts << QString::number(label.count);
    parts << localized("NotchDropView", "Drop to send");
    row.accessibilityLabel = parts.join(QStringLiteral(", "));
    return row;
}

std::vector<NotchChildRow> NotchChildRow::of(const NotchDropViewState& state) {
    std::vector<NotchChildRow> rows;
    for (const auto& [key, child] : state.children) {
        NotchChildRow row;
        row.key = key;
        // A child can name a peer that is no longer in the peer list. Its row is kept, with the
        // peer's id as the name and a general laptop symbol.
        const auto peer = std::find_if(state.peers.begin(), state.peers.end(),
                                       [&](const NotchPeer& p) { return p.id == key.peerID; });
        row.name = qs(peer != state.peers.end() ? peer->name : key.peerID);
        row.symbol = qs(peer != state.peers.end() ? peer->systemImage : "laptopcomputer");
        // Progress needs a known total, which also keeps the division below from dividing by zero.
        // Otherwise the percent stays empty and is left out of the spoken label.
        if (child.kind == NotchChildState::Kind::sending && child.total != 0) {
            row.determinate = true;
            row.done = static_cast<double>(child.done);
            row.total = static_cast<double>(child.total);
            row.percent = notchPercentText(row.done / row.total);
        }
        QStringList parts{row.name, routeTitle(state), phaseTitle(state.phase)};
        if (!row.percent.isEmpty())
            parts << row.percent;
        row.accessibilityLabel = parts.join(QStringLiteral(", "));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<NotchIncomingRow> NotchIncomingRow::of(const NotchDropViewState& state) {
    std::vector<NotchIncomingRow> rows;
    for (const auto& item : state.incoming) {
        NotchIncomingRow row;
        row.id = qs(item.id);
        row.name = qs(item.name);
        // An unknown total counts as no progress, and a count past the total is held at full: 120
        // of 100 gives 1.0 and 100%.
        row.fraction = item.total != 0
                           ? std::min(static_cast<double>(item.done) / static_cast<double>(item.total), 1.0)
                           : 0.0;
        row.percent = notchPercentText(row.fraction);
        // Until the incoming items have landed, the row shows no bar and its spoken label is the
        // name alone, though the fraction and percent are already filled in.
        row.showsBar = state.incomingLanded;
        row.accessibilityLabel =
            state.incomingLanded
                ? QStringList{row.name, localized("NotchDropView", "Receiving"), row.percent}.join(", ")
                : row.name;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<NotchOutcomeRow> NotchOutcomeRow::of(const NotchDropViewState& state) {
    // Failed and canceled show the state's own message when there is one, passed on as it is; only
    // the fallback goes through localized().
    const auto messageOr = [&](const char* fallback) {
        return state.message ? qs(*state.message) : localized("NotchDropView", fallback);
    };
    switch (state.phase) {
    case NotchDropPhase::delivered:
        return NotchOutcomeRow{localized("NotchDropView", "Delivered"), NotchOutcomeTint::green,
                               "checkmark.circle.fill", 0};
    case NotchDropPhase::partiallyDelivered:
        return NotchOutcomeRow{localized("NotchDropView", "Partially delivered"), NotchOutcomeTint::yellow,
                               "exclamationmark.circle.fill", 0};
    case NotchDropPhase::failed:
        return NotchOutcomeRow{messageOr("Failed"), NotchOutcomeTint::red, "exclamationmark.triangle.fill", 0};
    case NotchDropPhase::canceled:
        return NotchOutcomeRow{messageOr("Canceled"), NotchOutcomeTint::gray, "xmark.circle.fill", 0};
    case NotchDropPhase::unconfirmed:
        return NotchOutcomeRow{localized("NotchDropView", "Sent — unconfirmed"), NotchOutcomeTint::orange,
                               "clock.badge.questionmark", 0};
    case NotchDropPhase::received:
        return NotchOutcomeRow{localized("NotchDropView", "Received"), NotchOutcomeTint::green,
                               "checkmark.circle.fill", 0};
    case NotchDropPhase::notice:
        // A notice has no fallback text, so without a message its row is present but empty.
        return NotchOutcomeRow{state.message ? qs(*state.message) : QString(), NotchOutcomeTint::secondary,
                               "info.circle", 2};
    // Phases with no result to show, such as choosing or sending, give no row at all.
    default:
        return std::nullopt;
    }
}

QString notchCellAccessibilityLabel(const NotchTarget& target, const NotchDropViewState& state) {
    // Uses the order of the child rows' labels: who, then what is being dropped, then the phase.
    return QStringList{qs(notchTargetTitle(target, state.peers)), routeTitle(state), phaseTitle(state.phase)}
        .join(QStringLiteral(", "));
}

}  // namespace ferrovel

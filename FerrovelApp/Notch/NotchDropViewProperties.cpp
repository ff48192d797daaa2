/*
 * Flattens the panel's view input into a map of plain values for the QML view, and turns the cell
 * frames the view reports back into a hit map. Both directions meet in the target key: cell()
 * sends it out with each tile, and notchHitMapFromView() reads it back to find the target. The
 * chooser is the one part that needs text widths, so the width cache is passed down to it. Nothing
 * is kept here between calls.
 */
#include "FerrovelApp/Notch/NotchDropViewProperties.h"

#include <QRectF>
#include <QVariantList>

#include <algorithm>

#include "FerrovelApp/Notch/NotchChooserPlan.h"
#include "FerrovelApp/Notch/NotchDropContent.h"
#include "FerrovelApp/Notch/NotchTargetMetrics.h"

namespace ferrovel {

namespace {

// These strings are what the view receives as the phase, so they must change together with the QML
// that compares them. The return after the switch covers a value outside the enumerators.
const char* phaseName(NotchDropPhase phase) {
    switch (phase) {
    case NotchDropPhase::hidden: return "hidden";
    case NotchDropPhase::inviting: return "inviting";
    case NotchDropPhase::choosing: return "choosing";
    case NotchDropPhase::preparing: return "preparing";
    case NotchDropPhase::sending: return "sending";
    case NotchDropPhase::receiving: return "receiving";
    case NotchDropPhase::delivered: return "delivered";
    case NotchDropPhase::partiallyDelivered: return "partiallyDelivered";
    case NotchDropPhase::failed: return "failed";
    case NotchDropPhase::canceled: return "canceled";
    case NotchDropPhase::unconfirmed: return "unconfirmed";
    case NotchDropPhase::received: return "received";
    case NotchDropPhase::notice: return "notice";
    }
    return "hidden";
}

const char* tintName(NotchOutcomeTint tint) {
    switch (tint) {
    case NotchOutcomeTint::green: return "green";
    case NotchOutcomeTint::yellow: return "yellow";
    case NotchOutcomeTint::red: return "red";
    case NotchOutcomeTint::gray: return "gray";
    case NotchOutcomeTint::orange: return "orange";
    case NotchOutcomeTint::secondary: return "secondary";
    }
    return "secondary";
}

// The caller decides width and height; only the hover, texts and key come from the state. With no
// hovered target, the left side of the test is false and the optional is not read.
QVariantMap cell(const NotchTarget& target, const NotchDropViewState& state, double width, double height) {
    return QVariantMap{
        {"key", notchTargetKey(target)},
        {"title", QString::fromStdString(notchTargetTitle(target, state.peers))},
        {"glyph", QString::fromStdString(notchTargetGlyph(target, state.peers))},
        {"hovered", state.hoveredTarget && *state.hoveredTarget == target},
        {"width", width},
        {"height", height},
        {"accessibilityLabel", notchCellAccessibilityLabel(target, state)},
    };
}

QVariantMap chooser(const NotchDropViewState& state, const NotchLayout& layout, NotchLabelWidthCache& widths) {
    // A panel 400 wide with insets of 20 on both sides leaves 360 for the cells.
    const double available =
        layout.panelFrame.width - layout.contentInsets.leading - layout.contentInsets.trailing;
    QVariantList rows;
    const auto& targetLayout = state.targetLayout;
    if (targetLayout.kind == NotchTargetLayout::Kind::single && !targetLayout.targets.empty()) {
        // The inner list is wrapped in a QVariant so that it is added as one nested row. Appending
        // a QVariantList directly would add its cells one by one to rows.
        rows.append(QVariant(QVariantList{cell(targetLayout.targets.front(), state, available, 64)}));
        return {{"style", "single"}, {"rows", rows}, {"columnWidth", available}};
    }
    if (targetLayout.kind != NotchTargetLayout::Kind::tiles || targetLayout.targets.empty())
        return {{"style", "none"}, {"rows", rows}, {"columnWidth", 0}};
    const auto plan = NotchChooserPlan::make(targetLayout.targets, state.peers, widths);
    if (plan.style == NotchChooserStyle::row) {
        const auto w = notchColumnWidths(targetLayout.targets, state.peers, available, widths);
        QVariantList row;
        // Each cell carries its own width in this style, which is why columnWidth is 0 below. A
        // target without a computed width gets 0 and does not read past the end.
        for (size_t i = 0; i < targetLayout.targets.size(); ++i)
            row.append(cell(targetLayout.targets[i], state, i < w.size() ? w[i] : 0, 64));
        rows.append(QVariant(row));
        return {{"style", "row"}, {"rows", rows}, {"columnWidth", 0}};
    }
    const bool list = plan.style == NotchChooserStyle::list;
    const double gap = list ? 14 : 8;
    const double c = notchChooserColumnWidth(plan.columns, plan.desiredColumnWidth, available, gap);
    // The width of all columns with the gaps between them: two columns of 150 give 14 + 300 = 314.
    // Only the list style uses it, so the 14 must match the list's gap above.
    const double fullRow = (plan.columns - 1) * 14 + plan.columns * c;
    for (const auto& planRow : plan.rows) {
        QVariantList row;
        // In the list style, the target for all spans the full width when it has a row to itself.
        const bool allRow = list && planRow.size() == 1 && planRow.front() == NotchTarget::all();
        for (const auto& target : planRow)
            row.append(cell(target, state, allRow ? fullRow : c, list ? 44 : 76));
        rows.append(QVariant(row));
    }
    return {{"style", list ? "list" : "grid"}, {"rows", rows}, {"columnWidth", c}};
}

}  // namespace

QString notchTargetKey(const NotchTarget& target) {
    return target.kind == NotchTarget::Kind::all ? QStringLiteral("all")
                                                 : QStringLiteral("peer:") + QString::fromStdString(target.peerID);
}

std::optional<NotchTarget> notchTargetFromKey(const QString& key) {
    if (key == QLatin1String("all"))
        return NotchTarget::all();
    // The prefix keeps a machine ID of "all" apart from the target for all, since it becomes
    // "peer:all". The 5 below is the length of "peer:" and must follow any change to the prefix.
    if (key.startsWith(QLatin1String("peer:")))
        return NotchTarget::peer(key.mid(5).toStdString());
    return std::nullopt;
}

// Three columns in 360 points with a gap of 8 leave 344, or about 114.7 each; a desired width of
// 100 gives 100, one of 150 gives 114.7. The first check also keeps the division from a zero
// count.
double notchChooserColumnWidth(int columns, double desiredColumnWidth, double available, double gap) {
    if (columns < 1)
        return 0;
    const double rest = available - (columns - 1) * gap;
    return rest > 0 ? std::min(rest / columns, desiredColumnWidth) : 0;
}

QVariantMap notchDropViewProperties(const NotchDropViewInput& input, NotchLabelWidthCache& widths) {
    const auto& state = input.state;
    const auto& layout = input.layout;
    QVariantMap map{
        {"phase", phaseName(state.phase)},
        {"revealed", input.revealed},
        {"reduceMotion", input.reduceMotion},
        {"floating", layout.formFactor.isFloating()},
        {"busy", state.isBusy()},
        {"panelWidth", layout.panelFrame.width},
        {"panelHeight", layout.panelFrame.height},
        {"envelopeWidth", layout.envelopeFrame.width},
        {"envelopeHeight", layout.envelopeFrame.height},
        {"startWidth", layout.notchStartSize.width},
        {"startHeight", layout.notchStartSize.height},
        {"insetTop", layout.contentInsets.top},
        {"insetLeading", layout.contentInsets.leading},
        {"insetBottom", layout.contentInsets.bottom},
        {"insetTrailing", layout.contentInsets.trailing},
        {"topRadius", layout.topCornerRadius},
        {"bottomRadius", layout.bottomRadius},
        {"childCount", static_cast<int>(state.children.size())},
    };
    // The route and outcome keys are present only when there is something to show, so the view
    // must cope without them. The children and incoming lists are set even when empty.
    if (state.route) {
        const auto row = NotchRouteRow::of(*state.route);
        map["route"] = QVariantMap{{"title", row.title},
                                   {"count", static_cast<qlonglong>(row.count)},
                                   {"symbol", row.symbol},
                                   {"showsBadge", row.showsBadge},
                                   {"accessibilityLabel", row.accessibilityLabel}};
    }
    QVariantList children;
    for (const auto& row : NotchChildRow::of(state))
        children.append(QVariantMap{{"name", row.name},
                                    {"symbol", row.symbol},
                                    {"determinate", row.determinate},
                                    {"done", row.done},
                                    {"total", row.total},
                                    {"percent", row.percent},
                                    {"accessibilityLabel", row.accessibilityLabel}});
    map["children"] = children;
    QVariantList incoming;
    for (const auto& row : NotchIncomingRow::of(state))
        incoming.append(QVariantMap{{"id", row.id},
                                    {"name", row.name},
                                    {"showsBar", row.showsBar},
                                    {"fraction", row.fraction},
                                    {"percent", row.percent},
                                    {"accessibilityLabel", row.accessibilityLabel}});
    map["incoming"] = incoming;
    if (const auto outcome = NotchOutcomeRow::of(state))
        map["outcome"] = QVariantMap{{"text", outcome->text},
                                     {"tint", tintName(outcome->tint)},
                                     {"symbol", outcome->symbol},
                                     {"maximumLines", outcome->maximumLines}};
    // Cells are measured only while choosing. In other phases the map holds just the style,
    // without rows or columnWidth.
    map["chooser"] = state.phase == NotchDropPhase::choosing ? chooser(state, layout, widths)
                                                             : QVariantMap{{"style", "none"}};
    return map;
}

NotchTargetHitMap notchHitMapFromView(const QVariantMap& frames) {
    NotchTargetHitMap map;
    for (auto it = frames.begin(); it != frames.end(); ++it) {
        const auto target = notchTargetFromKey(it.key());
        if (!target)
            continue;
        // A value that cannot be converted becomes an empty rectangle at the origin, and its
        // target is still entered. Coordinates are copied as reported, with no change of space.
        const QRectF r = it.value().toRectF();
        map.frames[*target] = Rect{r.x(), r.y(), r.width(), r.height()};
    }
    return map;
}

}  // namespace ferrovel

#pragma once
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

#include "FerrovelApp/Notch/NotchDropViewState.h"

namespace ferrovel {

// What the panel's rows show, worked out from the view state before anything is drawn: texts,
// percentages, symbols and accessibility labels. Peer names and file names are plain text.

// A whole percentage of done over total, halves away from zero, followed by "%".
QString notchPercentText(double fraction);

// The inviting phase's row: what the drag carries.
struct NotchRouteRow {
    QString title;
    int64_t count = 0;
    QString symbol;
    bool showsBadge = false;  // two or more items
    QString accessibilityLabel;
    bool operator==(const NotchRouteRow&) const = default;
    static NotchRouteRow of(const DropRoute& route);
};

// One send to one Mac while sending.
struct NotchChildRow {
    PeerOperationKey key;
    QString name;
    QString symbol;
    bool determinate = false;  // a bar of done over total; else an indeterminate indicator
    double done = 0;
    double total = 0;
    QString percent;  // empty when there is none
    QString accessibilityLabel;
    bool operator==(const NotchChildRow&) const = default;
    // The rows of the state's children, in the map's order.
    static std::vector<NotchChildRow> of(const NotchDropViewState& state);
};

// One item arriving from another Mac while receiving.
struct NotchIncomingRow {
    QString id;
    QString name;
    bool showsBar = false;  // only once the drop has landed
    double fraction = 0;    // 0 to 1
    QString percent;
    QString accessibilityLabel;
    bool operator==(const NotchIncomingRow&) const = default;
    static std::vector<NotchIncomingRow> of(const NotchDropViewState& state);
};

// How an outcome is coloured.
enum class NotchOutcomeTint : uint8_t { green, yellow, red, gray, orange, secondary };

// The row of a finished phase.
struct NotchOutcomeRow {
    QString text;
    NotchOutcomeTint tint = NotchOutcomeTint::secondary;
    QString symbol;
    int maximumLines = 0;  // 0: no limit
    bool operator==(const NotchOutcomeRow&) const = default;
    // None for a phase that shows no outcome.
    static std::optional<NotchOutcomeRow> of(const NotchDropViewState& state);
};

// The accessibility label of a chooser cell: its title, the route's title and the phase's title.
QString notchCellAccessibilityLabel(const NotchTarget& target, const NotchDropViewState& state);

}  // namespace ferrovel

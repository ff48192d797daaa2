#pragma once
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <optional>
#include <string>
#include <vector>

namespace ferrovel {

// One row of the jump switcher: a Mac and how it can be reached.
struct JumpSwitcherPeer {
    std::string id;  // the Mac's machine ID
    std::string name;
    bool isSelf = false;
    bool isConnected = false;  // its link is ready for input
    bool isOnline = false;     // discovered on the local network
    bool isWaking = false;     // being woken for a jump
    bool canWake = false;      // a wake endpoint is known
    bool operator==(const JumpSwitcherPeer&) const = default;

    // A jump can go there: not this Mac, and connected, discovered or wakeable.
    bool selectable() const { return !isSelf && (isConnected || isOnline || canWake); }
    // Neither this Mac, connected nor discovered.
    bool offline() const { return !isSelf && !isConnected && !isOnline; }
    // The row's second line ("Connected", "Asleep · wakes on jump" ...).
    QString statusLabel() const;
};

// What the switcher shows. `selectedIndex` indexes the visible rows, not `peers`.
struct JumpSwitcherViewState {
    std::vector<JumpSwitcherPeer> peers;  // this Mac first
    std::string hotkeyDisplay;
    std::string filter;
    std::optional<size_t> selectedIndex;
    bool operator==(const JumpSwitcherViewState&) const = default;
};

// The trailing mark of a row.
enum class JumpRowIndicator { none, returnKey, here, connected, waking, online, wake };

namespace JumpSwitcher {
// The rows whose lower-cased name contains the trimmed, lower-cased filter, in order; all of them
// for an empty filter.
std::vector<JumpSwitcherPeer> visibleRows(const std::vector<JumpSwitcherPeer>& peers,
                                          const std::string& filter);
// The indices of the selectable rows among `rows`, ascending.
std::vector<size_t> selectableIndices(const std::vector<JumpSwitcherPeer>& rows);
// The first selectable visible row under the filter, or none.
std::optional<size_t> initialSelection(const std::vector<JumpSwitcherPeer>& peers, const std::string& filter);
// The selectable rows among all peers, whatever the filter.
size_t jumpableCount(const std::vector<JumpSwitcherPeer>& peers);
// The first offline row among `rows`, above which the "Offline" header is drawn.
std::optional<size_t> firstOfflineIndex(const std::vector<JumpSwitcherPeer>& rows);
// The selection after a step of `by` rows over the selectable ones, wrapping at both ends; from no
// selection (or one no longer selectable) the last for a step below 1, else the first.
std::optional<size_t> movedSelection(const std::vector<JumpSwitcherPeer>& rows,
                                     std::optional<size_t> selected, int by);
JumpRowIndicator indicator(const JumpSwitcherPeer& row, bool selected);

// The panel's sizes in points: the card is 340 wide inside a 58-point margin for its shadow.
inline constexpr double panelWidth = 456;
inline constexpr double cardWidth = 340;
inline constexpr double cardMargin = 58;
inline constexpr double footerHeight = 32;
// 47 points a row (44 and 3 between), 16 of padding, 25 more with an offline group, at most 320.
double listHeight(size_t visibleRows, bool hasOfflineRow);
// 52 with the search field (two or more jumpable Macs), else 44.
double headerHeight(size_t jumpable);
double panelHeight(const JumpSwitcherViewState& state);

// What the view draws of a state: {peers: [{id, name, initials, statusLabel, selectable, offline,
// selected, offlineHeader, indicator}], hotkeyDisplay, filter, jumpableCount, searchable, listHeight,
// headerHeight, panelHeight, emptyText}.
QVariantMap presentation(const JumpSwitcherViewState& state);
// Rows from their QML form ({id, name, isSelf, isConnected, isOnline, isWaking, canWake}).
std::vector<JumpSwitcherPeer> peersFromVariant(const QVariantList& peers);
}  // namespace JumpSwitcher

// The switcher's presentation as its view reads it, from the raw state.
class JumpSwitcherLook : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // The ink of a selected row, on the selection fill, and the card's shadow colour (black at 35 %).
    Q_PROPERTY(QColor selectedInk READ selectedInk CONSTANT)
    Q_PROPERTY(QColor cardShadow READ cardShadow CONSTANT)

public:
    using QObject::QObject;
    // `selectedIndex` below 0 for none.
    Q_INVOKABLE QVariantMap present(const QVariantList& peers, const QString& hotkeyDisplay,
                                    const QString& filter, int selectedIndex) const;

    static QColor selectedInk() { return QColor(255, 255, 255); }
    static QColor cardShadow() { return QColor(0, 0, 0, 89); }
};

}  // namespace ferrovel

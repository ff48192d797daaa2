#pragma once
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/JumpSwitcherPanel/DesktopPressWatch.h"
#include "FerrovelApp/JumpSwitcherPanel/JumpSwitcherState.h"
#include "platform/AppKit/PanelWindows.h"

class QQmlEngine;

namespace ferrovel {

// The jump switcher as its owner (the jump coordinator) drives it.
class JumpSwitcherPanelControlling {
public:
    virtual ~JumpSwitcherPanelControlling() = default;

    // The machine ID of a selectable row chosen with Return, Enter or a click.
    std::function<void(const std::string&)> onSelect;
    // Called at every hide().
    std::function<void()> onDismiss;
    // True at the end of every show(), false at every hide() (before onDismiss).
    std::function<void(bool)> onOpenChange;

    // Shows the panel with these rows (this Mac first), unfiltered, and the Jump hotkey's glyphs.
    virtual void show(std::vector<JumpSwitcherPeer> peers, std::string hotkeyDisplay) = 0;
    // Closes it; safe when it is not shown, and still calls onDismiss then.
    virtual void hide() = 0;
};

// The floating jump switcher: a frameless window that stays on top, centred on the visible area of
// the screen holding the pointer, with the keyboard focus while shown. Return or Enter confirms the
// selection, Up and Down move it; Escape, a mouse press anywhere outside it (in another window of the
// program, or on the desktop once desktop presses are watched) or the window losing activation closes
// it; other keys reach the search field. GUI thread only.
class JumpSwitcherPanelController : public QObject, public JumpSwitcherPanelControlling {
    Q_OBJECT

public:
    // Where the pointer is, in global coordinates; none when unknown.
    using PointerLocator = std::function<std::optional<QPoint>()>;

    // With no engine nothing is drawn: the state and the callbacks work alone.
    JumpSwitcherPanelController(QQmlEngine* engine, PointerLocator pointer, std::string defaultHotkeyDisplay);
    ~JumpSwitcherPanelController() override;

    // Presses in other programs' windows reach the panel through the event system's listen-only tap,
    // watched while the panel is shown; without it only the program's own windows are watched.
    void watchDesktopPresses(std::shared_ptr<platform::EventSystem> events);

    void show(std::vector<JumpSwitcherPeer> peers, std::string hotkeyDisplay) override;
    void hide() override;

    const JumpSwitcherViewState& state() const { return state_; }
    bool isShown() const { return shown_; }
    // The selectable rows among the visible ones.
    std::vector<size_t> selectableIndices() const;
    void moveSelection(int by);
    // Chooses the selected row (or the first selectable one); the panel stays open.
    void confirmSelection();
    // Filters the rows and selects the first selectable one left.
    void setFilter(const std::string& filter);
    // The panel's own keys; true when the key was one of them (and is consumed).
    bool handleKey(int key);

    // Made at the first show with an engine, then kept.
    QQuickWindow* panel() const { return panel_.get(); }
    QQuickItem* view() const { return view_; }
    QString errors() const { return errors_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private Q_SLOTS:
    // What the view's own controls do: a click on a row, typing into the search field.
    void chooseRowSlot(const QString& id) { chooseRow(id); }
    void setFilterSlot(const QString& filter) { setFilter(filter.toStdString()); }

private:
    void ensurePanel();
    void render();
    void placeOnPointerScreen();
    void chooseRow(const QString& id);
    // A press at a global position: outside the shown panel, it closes it.
    void pressedAt(QPointF global);

    QQmlEngine* engine_;
    PointerLocator pointer_;
    JumpSwitcherViewState state_;
    std::unique_ptr<QQuickWindow> panel_;
    QPointer<QQuickItem> view_;
    QString errors_;
    bool shown_ = false;
    bool wasActive_ = false;
    std::unique_ptr<platform::LocalClickMonitor> ownPresses_;
    std::unique_ptr<DesktopPressWatch> desktopPresses_;
};

}  // namespace ferrovel

#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QQmlComponent;
class QQuickItem;
class QQuickWindow;

namespace ferrovel {

// Whether the menu-bar panel is on screen; its content reads it as Surface.hostVisible.
class MenuBarPanelVisibility final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isVisible READ isVisible NOTIFY isVisibleChanged)

public:
    bool isVisible() const { return visible_; }
    void setVisible(bool visible);

Q_SIGNALS:
    void isVisibleChanged();

private:
    bool visible_ = false;
};

// Menus being tracked while the panel is shown, and a close asked for meanwhile.
struct PanelDismissalTracker {
    int menuDepth = 0;  // never negative
    bool closeIsPending = false;
    bool operator==(const PanelDismissalTracker&) const = default;
};

// Where a mouse press landed while the panel was shown.
enum class PanelClickTarget : uint8_t {
    anotherApp,
    statusItem,
    panelCard,
    panelShadowMargin,
    panelAttachedWindow,
    otherWindowInThisApp,
};
const char* name(PanelClickTarget target);
// Whether a press there closes the panel.
bool closesPanel(PanelClickTarget target);

// Where the panel's window goes and how tall it may grow, in screen coordinates (y grows downward).
namespace MenuBarPanelPlacement {
inline constexpr int cardInset = 58;
// The card's edge keeps this far from the status item.
inline constexpr int anchorGap = 5;
// The card keeps this far from the sides of the screen's visible frame.
inline constexpr int screenMargin = 12;
inline constexpr int allowanceMargin = 24;
inline constexpr int minimumAllowance = 240;
inline constexpr int allowanceWithoutScreen = 800;

struct Frame {
    QRect rect;
    // Hung above the anchor (the tray sits at the bottom of the screen).
    bool above = false;
};
// The window of `size` under the anchor, its card `anchorGap` below it and centred on it, kept
// `screenMargin` inside the visible frame's sides; above the anchor when below would leave the
// visible frame. `inset` is the window's card inset (0 when margins cannot be see-through).
Frame frame(QRect anchor, QSize size, std::optional<QRect> visibleFrame, int inset);
// Where the status item is, from a point of it the tray gave (where it was clicked): a `side`-square
// centred on the point; where the point lies in a strip the visible frame leaves out (the desktop's
// panel along the top or the bottom), the item spans to that strip's inner edge, so that the panel
// opens just past the strip.
QRect anchorAt(QPoint point, int side, std::optional<QRect> visibleFrame);
// Where the status area most likely is when nothing says where the item is (the tray has not
// activated it yet and gives no geometry): the right end of the strip the visible frame leaves along
// the top of the screen, else along its bottom (the desktop's panel), else the screen's top right
// corner; `side` in from the right, in the strip's middle.
QPoint statusAreaGuess(QRect screen, QRect visibleFrame, int side);
// How tall the panel may grow at once: the visible height less 24, at least 240; 800 without a screen.
int heightAllowance(std::optional<QRect> visibleFrame);
// The frame resized to `size`, its top edge (or, hung above, its bottom edge) where it was.
QRect resized(QRect frame, QSize size, bool keepBottom);
// The frame moved up just enough that its card ends inside the visible frame, and down again if that
// took the card's top out of it; unmoved without a screen. A panel grown from where it opened stays on
// screen this way.
QRect keptInside(QRect frame, std::optional<QRect> visibleFrame, int inset);
}  // namespace MenuBarPanelPlacement

// The panel's window: frameless, see-through, kept above other windows and out of the window
// manager's hands (placed by its owner only), a tool window that takes the focus but is never a
// main window. Its root (MenuBarPanelRoot) hosts the content; the window
// is sized by its owner only, never by the content. Lives on the GUI thread.
class MenuBarPanel final : public QObject {
    Q_OBJECT

public:
    struct Host {
        // The content's size, each time it changes (and once at creation).
        std::function<void(QSizeF)> onSizeChange;
        // A disclosure of the content is about to expand.
        std::function<void()> preExpand;
    };

    // The window with `content` (a component of any engine) inside the root, the card inset by
    // `cardInset`; none (with `error`) when either cannot be made.
    static std::unique_ptr<MenuBarPanel> make(QQmlComponent& content, MenuBarPanelVisibility& visibility,
                                              int cardInset, Host host, QString* error);
    ~MenuBarPanel() override;
    MenuBarPanel(const MenuBarPanel&) = delete;
    MenuBarPanel& operator=(const MenuBarPanel&) = delete;

    QQuickWindow& window() const { return *window_; }
    QQuickItem* root() const;
    QQuickItem* content() const;

    qreal liveHeight() const;
    void setLiveHeight(qreal height);
    int cardInset() const { return cardInset_; }
    // The visible card in window coordinates.
    QRectF cardRect() const;
    // The size the content would take: its implicit size, once laid out as it stands now (a window
    // lays its content out only as it draws, so before the first frame nothing else would).
    QSize measuredFittingSize() const;

    // Called by the content (through Surface.preExpand) before a disclosure expands.
    Q_INVOKABLE void preExpand();

private Q_SLOTS:
    void updateMask();

private:
    MenuBarPanel(int cardInset, Host host);
    void reportSize();

    int cardInset_;
    Host host_;
    std::unique_ptr<QQuickWindow> window_;
    QPointer<QQuickItem> root_;
    QPointer<QQuickItem> content_;
};

}  // namespace ferrovel

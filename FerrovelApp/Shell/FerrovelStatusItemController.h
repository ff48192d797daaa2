#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QMetaObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QSizeF>

#include "FerrovelApp/SelectToCopy/SelectToCopyAccuracy.h"
#include "FerrovelApp/Shell/MenuBarPanel.h"
#include "FerrovelApp/Shell/MenuBarPanelActions.h"
#include "FerrovelApp/Shell/StatusIcons.h"
#include "FerrovelApp/Transfers/TransferProgressModel.h"
#include "platform/AppKit/AppActivation.h"
#include "platform/AppKit/MenuTracking.h"
#include "platform/AppKit/StatusBar.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/Defaults.h"

class QMenu;
class QQmlComponent;
class QQmlEngine;
class QWindow;

namespace ferrovel {

class PreLoginModel;

namespace platform {
class EventSystem;
class LocalClickMonitor;
class NotificationCenter;
}  // namespace platform
class MenuBarPanelFeed;
class MenuBarPanelModel;
class PairingViewModel;
class UpdateController;

// Posted to re-place the status item afresh (the Settings window's reset of the menu-bar icon).
inline constexpr const char* ferrovelResetMenuBarIcon = "app.ferrovel.resetMenuBarIcon";

// What the status item shows for one state of the model.
struct StatusItemAppearance {
    std::string imageName;
    bool pointerLocked = false;
    std::string title;
    double length = platform::StatusItem::squareLength;
    std::string accessibilityLabel;
    std::string toolTip;
    bool operator==(const StatusItemAppearance&) const = default;
};

// A press anywhere on the screen: where (screen coordinates), and whether on the desktop's own panel
// (a dock), where the status item is drawn.
struct ScreenPress {
    QPoint position;
    bool onDesktopPanel = false;
};
// Watches presses anywhere on the screen while it lives.
class ScreenPressWatch : public QObject {
public:
    // Whether the pointer is over the desktop's panel now.
    virtual bool pointerOnDesktopPanel() = 0;
};

// Owns the application's item in the desktop's status area: creates and removes it, keeps its icon,
// title, tooltip and label in step with the model and the clipboard pulls, and routes clicks: a
// plain click toggles the menu-bar panel, a context click (or a click with Control held) opens the
// item's menu. Lives on the GUI thread; closures it hands out hold it weakly.
class FerrovelStatusItemController final : public std::enable_shared_from_this<FerrovelStatusItemController> {
public:
    struct Dependencies {
        std::shared_ptr<PairingViewModel> pairing;
        MenuBarPanelActions actions;
        std::shared_ptr<UpdateController> updateController;  // may be null
        std::shared_ptr<platform::StatusBar> statusBar;
        std::shared_ptr<platform::DefaultsStore> defaults;
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        std::shared_ptr<platform::MenuTracking> menuTracking;
        // Quits the application (its termination request): the menu's last row.
        std::function<void()> quit;
        // The colour the template icons are drawn in; none: the palette's window text.
        std::function<QColor()> iconColour;

        // The menu-bar panel's content; none: the panel's own view, made in `viewEngine`.
        std::shared_ptr<QQmlComponent> panelContent;
        // The engine the panel's own view is made in; none (and no panelContent): a plain click
        // shows nothing. It must outlive the controller.
        QQmlEngine* viewEngine = nullptr;
        // What the panel's view reads and posts: the permissions' event system and the notification
        // centre of "Report a Bug…"; either may be null.
        std::shared_ptr<platform::EventSystem> eventSystem;
        std::shared_ptr<platform::NotificationCenter> notifications;
        // The login-screen model the panel's remote-login restart row follows; may be null (no row).
        std::shared_ptr<PreLoginModel> loginScreen;
        // Tells when the application loses the focus (the panel closes then); may be null.
        std::shared_ptr<platform::AppActivation> activation;
        // Reads the time for telling the click that closed the panel from a new one; may be null.
        std::shared_ptr<platform::Clock> clock;
        // The visible frame of the screen showing a point; none: the screen Qt finds there.
        std::function<std::optional<QRect>(QPoint)> visibleFrame;
        // Whether windows can have see-through margins (a compositor runs); without, the panel's
        // card fills its window.
        bool seeThroughMargins = true;
        // Starts watching presses anywhere on the screen (other programs' windows, the bare desktop),
        // told where each one was, until the object it gives is let go; empty (or null given): only
        // presses in the application's own windows are seen.
        std::function<std::unique_ptr<ScreenPressWatch>(std::function<void(ScreenPress)>)> watchScreenPresses;
    };

    // Attempts at making a freshly installed item show, and the pause between them.
    static constexpr int visibilityAttempts = 8;
    static constexpr uint64_t visibilityRetryNanos = 400'000'000;
    // How far below the item the menu opens.
    static constexpr int menuOffset = 4;
    // How long after a size change the panel takes the content's exact size.
    static constexpr uint64_t panelSettleNanos = 240'000'000;
    // An activation this soon after losing the focus closed the panel is the click that closed it.
    static constexpr uint64_t closingClickNanos = 300'000'000;

    // Builds the controller and installs the item.
    static std::shared_ptr<FerrovelStatusItemController> make(Dependencies dependencies);
    ~FerrovelStatusItemController();
    FerrovelStatusItemController(const FerrovelStatusItemController&) = delete;
    FerrovelStatusItemController& operator=(const FerrovelStatusItemController&) = delete;

    // Creates the item and its subscriptions; an installed controller stays as it is.
    void install();
    // Removes the item and drops the subscriptions; a hidden controller stays as it is.
    void uninstall();
    void setVisible(bool visible);
    // Builds the item again when it is not really on screen.
    void reassertAfterActivationPolicyChange();
    // Removes the item, forgets its remembered placement, and installs it again.
    void resetPlacement();
    // Re-reads the model and the settings and updates the item.
    void refreshAppearance();

    // What the item shows now.
    StatusItemAppearance appearance() const;
    // The first active pull's progress as a whole percentage ("42%"); none while no pull is active.
    static std::optional<std::string> receivingProgressText(const std::vector<PullTransferRow>& rows);

    // The item's menu, built from the settings given: "Copy on Select", "Detection" and its three
    // choices, then "Quit Ferrovel". The caller owns it.
    std::unique_ptr<QMenu> makeStatusMenu(bool selectToCopyEnabled, SelectToCopyAccuracy accuracy);
    // The menu given to the item (rebuilt from the current settings each time it opens).
    QMenu* statusMenu() const { return menu_.get(); }
    // Opens the item's menu below the item.
    void showStatusMenu();
    // The menu's actions.
    void toggleSelectToCopy();
    void setSelectToCopyAccuracy(const std::optional<std::string>& raw);

    const std::shared_ptr<platform::StatusItem>& statusItem() const { return statusItem_; }
    bool isPanelVisible() const { return panelVisible_.isVisible(); }
    const LockedStatusIconCache& lockedIconCache() const { return lockedIcons_; }
    // How deep menus are being tracked (the panel stays open while one is).
    int menuTrackingDepth() const { return dismissal_.menuDepth; }

    // The menu-bar panel: made on the first showing, kept until the controller goes.
    MenuBarPanel* panel() const { return panel_.get(); }
    // The panel's own view's model; none while the content is given.
    MenuBarPanelModel* panelModel() const { return panelModel_.get(); }
    const MenuBarPanelFeed* panelFeed() const { return panelFeed_.get(); }
    const MenuBarPanelVisibility& panelVisibility() const { return panelVisible_; }
    const PanelDismissalTracker& dismissal() const { return dismissal_; }
    bool isDismissalSuppressed() const { return dismissalSuppressed_; }
    // Opens the panel under the item (where the tray says it is, else under the point of the last
    // activation, else where status areas sit), or closes it (also the content's dismiss).
    void showPanel();
    void hidePanel();
    // Sizing: the content's size report, its application, the exact size once it settles, and the
    // growth a disclosure asks for before it expands.
    void panelContentSizeChanged(QSizeF size);
    void applyPanelSize(QSizeF size);
    void settlePanelSize(QSizeF size);
    void preExpandPanel();
    // Where a press in one of the application's windows landed (null: in none of them).
    PanelClickTarget classifyClick(const QWindow* window, QPointF position) const;

private:
    explicit FerrovelStatusItemController(Dependencies dependencies);
    void ensureVisible(int attemptsLeft);
    void handleActivation(platform::StatusItemActivation activation, platform::ActivationModifiers modifiers,
                          std::optional<QPoint> at);
    void togglePanel();
    void buildPanelRootView();
    MenuBarPanel* makePanelIfNeeded();
    void positionPanel(MenuBarPanel& panel);
    std::optional<QRect> visibleFrame(QPoint point) const;
    void installClickMonitors();
    void removeClickMonitors();
    void handleClick(QWindow& window, QPointF position);
    void handleScreenPress(ScreenPress press);
    void installMenuTrackingObservers();
    void removeMenuTrackingObservers();
    void menuTrackingChanged(platform::MenuTracking::Phase phase, int items);
    void applicationResignedActive();
    void setPanelFrame(QRect frame);
    QRect anchorRect() const;
    void rebuildMenu(QMenu& menu);
    void fillStatusMenu(QMenu& menu, bool selectToCopyEnabled, SelectToCopyAccuracy accuracy);
    QPoint menuPosition() const;
    QColor iconColour() const;
    void scheduleRefresh();

    Dependencies deps_;
    std::shared_ptr<TransferProgressModel> pullProgress_;
    std::shared_ptr<platform::StatusItem> statusItem_;
    std::unique_ptr<QMenu> menu_;
    std::vector<QMetaObject::Connection> updates_;
    platform::DefaultsObservation peerNameSettingUpdates_;
    std::shared_ptr<bool> lastShowPeerName_;
    std::vector<platform::DefaultsObservation> menuSettingUpdates_;

    // The panel's content, the window and its state. The view's model and its feed outlive the
    // window that shows them.
    std::unique_ptr<MenuBarPanelModel> panelModel_;
    std::unique_ptr<MenuBarPanelFeed> panelFeed_;
    std::shared_ptr<QQmlComponent> panelRootView_;
    std::unique_ptr<MenuBarPanel> panel_;
    MenuBarPanelVisibility panelVisible_;
    bool panelAbove_ = false;
    // The pending settle: a newer request or a close makes the older one do nothing.
    uint64_t panelSettleGeneration_ = 0;
    bool panelSettlePending_ = false;
    std::unique_ptr<platform::LocalClickMonitor> clickMonitor_;
    std::unique_ptr<ScreenPressWatch> screenPresses_;
    bool dismissalSuppressed_ = false;
    PanelDismissalTracker dismissal_;
    std::vector<uint64_t> menuTrackingObservers_;
    uint64_t resignObserver_ = 0;
    // When losing the focus last closed the panel.
    std::optional<uint64_t> closedOnResignAt_;
    LockedStatusIconCache lockedIcons_;
    // Where the item was last activated: the point the tray gave, else where the pointer was. The
    // anchor when the tray says nothing of where the item is.
    std::optional<QPoint> activationPoint_;
};

}  // namespace ferrovel

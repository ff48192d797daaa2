#include "FerrovelApp/Shell/FerrovelStatusItemController.h"

#include <cmath>

#include <QAction>
#include <QActionGroup>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPalette>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Panel/MenuBarPanelFeed.h"
#include "FerrovelApp/Panel/MenuBarPanelModel.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/Shell/MenuBarExtraInsertionPolicy.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "platform/AppKit/PanelWindows.h"

namespace ferrovel {

namespace {

constexpr const char* context = "FerrovelStatusItem";

std::string text(const char* english) {
    return localized(context, english).toStdString();
}

const char* accuracyTitle(SelectToCopyAccuracy accuracy) {
    switch (accuracy) {
        case SelectToCopyAccuracy::precise:
            return "Precise";
        case SelectToCopyAccuracy::balanced:
            return "Balanced";
        case SelectToCopyAccuracy::aggressive:
            return "Eager";
    }
    return "Balanced";
}

}  // namespace

std::shared_ptr<FerrovelStatusItemController> FerrovelStatusItemController::make(Dependencies dependencies) {
    std::shared_ptr<FerrovelStatusItemController> controller(
        new FerrovelStatusItemController(std::move(dependencies)));
    controller->install();
    return controller;
}

FerrovelStatusItemController::FerrovelStatusItemController(Dependencies dependencies)
    : deps_(std::move(dependencies)), pullProgress_(deps_.pairing->clipboardPullProgress()) {}

FerrovelStatusItemController::~FerrovelStatusItemController() {
    uninstall();
}

std::optional<std::string> FerrovelStatusItemController::receivingProgressText(
    const std::vector<PullTransferRow>& rows) {
    for (const auto& row : rows) {
        if (row.state != PullTransferRow::State::active)
            continue;
        double fraction = 0;
        if (row.total != 0)
            fraction = std::min(1.0, static_cast<double>(row.received) / static_cast<double>(row.total));
        else
            fraction = row.received != 0 ? 1.0 : 0.0;
        return std::to_string(static_cast<int64_t>(std::round(fraction * 100))) + "%";
    }
    return std::nullopt;
}

StatusItemAppearance FerrovelStatusItemController::appearance() const {
    const PairingViewModel& model = *deps_.pairing;
    static const std::vector<PullTransferRow> none;
    const auto receiving = receivingProgressText(pullProgress_ ? pullProgress_->active() : none);
    const bool paused = model.inputSharingPaused();
    const int state = paused ? 0 : model.sharingState();
    const auto peerName = model.sharingPeerName();
    const bool showPeerName = FerrovelSettings::showPeerNameInMenuBar(*deps_.defaults);

    StatusItemAppearance result;
    result.pointerLocked = model.isPointerLockActive();
    result.imageName = state == 0   ? StatusIconName::disconnected
                       : state == 1 ? StatusIconName::connected
                                    : StatusIconName::active;
    if (receiving)
        result.title = *receiving;
    else if (showPeerName && state == 2 && peerName)
        result.title = *peerName;
    result.length =
        result.title.empty() ? platform::StatusItem::squareLength : platform::StatusItem::variableLength;

    if (receiving)
        result.accessibilityLabel = text("Ferrovel — receiving files, ") + *receiving;
    else if (paused)
        result.accessibilityLabel = text("Ferrovel — input sharing paused");
    else if (state == 0)
        result.accessibilityLabel = text("Ferrovel — not connected");
    else if (state == 1)
        result.accessibilityLabel = text("Ferrovel — connected, idle");
    else if (peerName && !peerName->empty())
        result.accessibilityLabel = text("Ferrovel — sharing keyboard and mouse with ") + *peerName;
    else
        result.accessibilityLabel = text("Ferrovel — sharing keyboard and mouse");
    if (result.pointerLocked)
        result.accessibilityLabel += text(", pointer locked to this Mac");

    // The tooltip names the peer whatever the title setting says: it is the one place a tray shows text.
    std::string tip;
    if (receiving)
        tip = *receiving;
    else if (!model.inputSharingPaused() && model.sharingState() == 2)
        tip = model.sharingPeerName().value_or("");
    result.toolTip = tip.empty() ? std::string("Ferrovel") : "Ferrovel - " + tip;
    return result;
}

void FerrovelStatusItemController::install() {
    if (statusItem_)
        return;
    statusItem_ = deps_.statusBar->makeStatusItem(platform::StatusItem::squareLength);
    const std::weak_ptr<FerrovelStatusItemController> weak = weak_from_this();
    statusItem_->setActivationHandler(
        [weak](platform::StatusItemActivation activation, platform::ActivationModifiers modifiers,
               std::optional<QPoint> at) {
            if (const auto self = weak.lock())
                self->handleActivation(activation, modifiers, at);
        });
    statusItem_->setToolTip("Ferrovel");

    // The item's menu: the tray shows it on its own context request, and it is rebuilt each time it
    // opens, so it always shows the current settings.
    menu_ = std::make_unique<QMenu>();
    rebuildMenu(*menu_);
    QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [weak] {
        if (const auto self = weak.lock(); self && self->menu_)
            self->rebuildMenu(*self->menu_);
    });
    if (deps_.menuTracking)
        deps_.menuTracking->track(*menu_);
    buildPanelRootView();
    statusItem_->setContextMenu(menu_.get());

    refreshAppearance();
    ensureVisible(visibilityAttempts);

    // Each will-change runs its own refresh one main-queue turn later, once the change is in place.
    const auto schedule = [weak] {
        if (const auto self = weak.lock())
            self->scheduleRefresh();
    };
    updates_.push_back(QObject::connect(deps_.pairing.get(), &PairingViewModel::aboutToChange, schedule));
    if (pullProgress_)
        updates_.push_back(
            QObject::connect(pullProgress_.get(), &TransferProgressModel::aboutToChange, schedule));

    // The peer-name setting: a refresh for each real change, none for the value at install.
    lastShowPeerName_ = std::make_shared<bool>(FerrovelSettings::showPeerNameInMenuBar(*deps_.defaults));
    peerNameSettingUpdates_ = deps_.defaults->observe(
        SettingsKey::showPeerNameInMenuBar,
        [weak, queue = deps_.mainQueue, last = std::weak_ptr<bool>(lastShowPeerName_)](const std::string&) {
            queue->async([weak, last] {
                const auto self = weak.lock();
                const auto previous = last.lock();
                if (!self || !previous || self->lastShowPeerName_ != previous)
                    return;
                const bool now = FerrovelSettings::showPeerNameInMenuBar(*self->deps_.defaults);
                if (now == *previous)
                    return;
                *previous = now;
                self->refreshAppearance();
            });
        });

    // The menu's settings, changed here or elsewhere (the Settings window): a tray that shows the menu
    // without asking it to get ready first still shows them as they are.
    for (const char* key : {SettingsKey::selectToCopyEnabled, SettingsKey::selectToCopyAccuracy})
        menuSettingUpdates_.push_back(
            deps_.defaults->observe(key, [weak, queue = deps_.mainQueue](const std::string&) {
                queue->async([weak] {
                    if (const auto self = weak.lock(); self && self->menu_)
                        self->rebuildMenu(*self->menu_);
                });
            }));
}

void FerrovelStatusItemController::uninstall() {
    for (const auto& connection : updates_)
        QObject::disconnect(connection);
    updates_.clear();
    peerNameSettingUpdates_.cancel();
    menuSettingUpdates_.clear();
    lastShowPeerName_.reset();
    removeMenuTrackingObservers();
    // The panel's window stays for the next install: only its showing ends.
    hidePanel();
    if (statusItem_) {
        statusItem_->setActivationHandler(nullptr);
        statusItem_->setContextMenu(nullptr);
        deps_.statusBar->removeStatusItem(statusItem_);
        statusItem_.reset();
    }
    menu_.reset();
}

void FerrovelStatusItemController::setVisible(bool visible) {
    if (visible)
        install();
    else
        uninstall();
}

void FerrovelStatusItemController::reassertAfterActivationPolicyChange() {
    if (!statusItem_ || statusItem_->isReallyShown())
        return;
    uninstall();
    install();
}

void FerrovelStatusItemController::resetPlacement() {
    uninstall();
    MenuBarExtraInsertionPolicy::clearStrandedStatusItemDefaults(*deps_.defaults);
    install();
}

void FerrovelStatusItemController::ensureVisible(int attemptsLeft) {
    if (attemptsLeft < 1 || !statusItem_ || statusItem_->isReallyShown())
        return;
    statusItem_->setVisible(false);
    statusItem_->setVisible(true);
    refreshAppearance();
    deps_.mainQueue->asyncAfter(visibilityRetryNanos, [weak = weak_from_this(), attemptsLeft] {
        if (const auto self = weak.lock())
            self->ensureVisible(attemptsLeft - 1);
    });
}

void FerrovelStatusItemController::scheduleRefresh() {
    deps_.mainQueue->async([weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->refreshAppearance();
    });
}

QColor FerrovelStatusItemController::iconColour() const {
    if (deps_.iconColour)
        return deps_.iconColour();
    return QGuiApplication::palette().color(QPalette::WindowText);
}

void FerrovelStatusItemController::refreshAppearance() {
    const StatusItemAppearance look = appearance();
    if (!statusItem_)
        return;
    if (statusItem_->length() != look.length)
        statusItem_->setLength(look.length);
    statusItem_->setIconName(StatusIcons::themedName(look.imageName, look.pointerLocked));
    statusItem_->setImage(
        StatusIcons::statusImage(look.imageName, look.pointerLocked, iconColour(), lockedIcons_), true);
    statusItem_->setTitle(look.title);
    statusItem_->setToolTip(look.toolTip);
    statusItem_->setAccessibilityLabel(look.accessibilityLabel);
}

void FerrovelStatusItemController::handleActivation(platform::StatusItemActivation activation,
                                                    platform::ActivationModifiers modifiers,
                                                    std::optional<QPoint> at) {
    if (!statusItem_)
        return;
    activationPoint_ = at ? *at : QCursor::pos();
    if (activation == platform::StatusItemActivation::context || modifiers.control)
        showStatusMenu();
    else
        togglePanel();
}

void FerrovelStatusItemController::togglePanel() {
    if (panelVisible_.isVisible()) {
        hidePanel();
        return;
    }
    // Pressing the item moved the focus to the tray first, which closed the panel a moment ago:
    // this activation is that same click, which closes the panel once.
    if (closedOnResignAt_ && deps_.clock &&
        deps_.clock->uptimeNanos() - *closedOnResignAt_ <= closingClickNanos) {
        closedOnResignAt_.reset();
        return;
    }
    showPanel();
}

void FerrovelStatusItemController::buildPanelRootView() {
    installMenuTrackingObservers();
    if (panelRootView_)
        return;
    panelRootView_ = deps_.panelContent;
    if (panelRootView_ || !deps_.viewEngine)
        return;
    const std::weak_ptr<FerrovelStatusItemController> weak = weak_from_this();
    panelModel_ = std::make_unique<MenuBarPanelModel>();
    MenuBarPanelActions actions;
    actions.openSettings = deps_.actions.openSettings;
    actions.dismiss = [weak, then = deps_.actions.dismiss] {
        if (const auto self = weak.lock())
            self->hidePanel();
        if (then)
            then();
    };
    panelModel_->setPanelActions(std::move(actions));
    MenuBarPanelFeed::Dependencies feed;
    feed.pairing = deps_.pairing;
    feed.updateController = deps_.updateController;
    feed.eventSystem = deps_.eventSystem;
    feed.notifications = deps_.notifications;
    feed.mainQueue = deps_.mainQueue;
    feed.loginScreen = deps_.loginScreen;
    // Quitting tears the item and the panel down: it runs once the click that asked has returned.
    feed.terminate = [queue = deps_.mainQueue, quit = deps_.quit] {
        if (quit)
            queue->async(quit);
    };
    feed.visibleScreenHeight = [weak]() -> std::optional<int> {
        const auto self = weak.lock();
        if (!self)
            return std::nullopt;
        const auto frame = self->visibleFrame(self->anchorRect().center());
        return frame ? std::optional(frame->height()) : std::nullopt;
    };
    panelFeed_ = std::make_unique<MenuBarPanelFeed>(*panelModel_, std::move(feed));
    panelRootView_ = std::make_shared<QQmlComponent>(deps_.viewEngine);
    panelRootView_->setData("import Ferrovel.App\nFerrovelMenuPlaceholderView {}\n", QUrl());
    if (panelRootView_->isError())
        DebugTrace::log("panel", [&] {
            return "panel view unavailable: " + panelRootView_->errorString().toStdString();
        });
}

MenuBarPanel* FerrovelStatusItemController::makePanelIfNeeded() {
    if (panel_)
        return panel_.get();
    if (!panelRootView_)
        return nullptr;
    const std::weak_ptr<FerrovelStatusItemController> weak = weak_from_this();
    MenuBarPanel::Host host;
    host.onSizeChange = [weak](QSizeF size) {
        if (const auto self = weak.lock())
            self->panelContentSizeChanged(size);
    };
    host.preExpand = [weak] {
        if (const auto self = weak.lock())
            self->preExpandPanel();
    };
    QString error;
    const int inset = deps_.seeThroughMargins ? MenuBarPanelPlacement::cardInset : 0;
    panel_ = MenuBarPanel::make(*panelRootView_, panelVisible_, inset, std::move(host), &error);
    if (!panel_) {
        DebugTrace::log("panel", [&] { return "panel unavailable: " + error.toStdString(); });
        return nullptr;
    }
    // Hidden by anything but hidePanel (a dialog it opened, the window manager): the controller's state
    // follows, so the next click on the item opens it again.
    QObject::connect(&panel_->window(), &QWindow::visibleChanged, panel_.get(), [weak](bool visible) {
        const auto self = weak.lock();
        if (!visible && self && self->panelVisible_.isVisible()) {
            DebugTrace::log("panel", "hidden from outside");
            self->hidePanel();
        }
    });
    if (panelModel_)
        panel_->content()->setProperty("panel",
                                       QVariant::fromValue(static_cast<QObject*>(panelModel_.get())));
    // The pairing section follows the app model itself.
    if (panelModel_ && deps_.pairing)
        panel_->content()->setProperty("pairing",
                                       QVariant::fromValue(static_cast<QObject*>(deps_.pairing.get())));
    panel_->setLiveHeight(panel_->measuredFittingSize().height());
    return panel_.get();
}

void FerrovelStatusItemController::showPanel() {
    if (!statusItem_)
        return;
    MenuBarPanel* panel = makePanelIfNeeded();
    if (!panel)
        return;
    refreshAppearance();
    QQuickWindow& window = panel->window();
    if (window.width() <= 0 || window.height() <= 0) {
        const QSize fitting = panel->measuredFittingSize();
        window.resize(fitting);
    }
    positionPanel(*panel);
    // Presses are watched before the panel can be seen: a press outside it made as soon as it shows
    // closes it, rather than passing while the watch is still being set up.
    installClickMonitors();
    // To the front as well as shown: out of the window manager's hands, a window mapped again keeps
    // its old place in the stack, under every window raised since it last showed.
    window.show();
    window.raise();
    window.requestActivate();
    panelVisible_.setVisible(true);
    dismissal_ = {};
    dismissalSuppressed_ = false;
    closedOnResignAt_.reset();
    DebugTrace::log("panel", [&] {
        return "show frame=" + std::to_string(window.width()) + "x" + std::to_string(window.height()) +
               " live=" + std::to_string(static_cast<int64_t>(panel->liveHeight())) +
               " key=" + (window.isActive() ? "true" : "false") +
               " active=" + (QGuiApplication::applicationState() == Qt::ApplicationActive ? "true" : "false");
    });
}

void FerrovelStatusItemController::hidePanel() {
    ++panelSettleGeneration_;
    panelSettlePending_ = false;
    removeClickMonitors();
    DebugTrace::log("panel", "close");
    // Marked hidden first: the window's own hidden signal then finds nothing left to do.
    panelVisible_.setVisible(false);
    if (panel_)
        panel_->window().hide();
    dismissal_ = {};
    dismissalSuppressed_ = false;
}

std::optional<QRect> FerrovelStatusItemController::visibleFrame(QPoint point) const {
    if (deps_.visibleFrame)
        return deps_.visibleFrame(point);
    QScreen* screen = QGuiApplication::screenAt(point);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return std::nullopt;
    return screen->availableGeometry();
}

void FerrovelStatusItemController::positionPanel(MenuBarPanel& panel) {
    const QRect anchor = anchorRect();
    const QWindow& window = panel.window();
    const auto placed =
        MenuBarPanelPlacement::frame(anchor, window.size(), visibleFrame(anchor.center()), panel.cardInset());
    panelAbove_ = placed.above;
    setPanelFrame(placed.rect);
}

void FerrovelStatusItemController::setPanelFrame(QRect frame) {
    if (panel_)
        panel_->window().setGeometry(MenuBarPanelPlacement::keptInside(
            frame, visibleFrame(anchorRect().center()), panel_->cardInset()));
}

void FerrovelStatusItemController::panelContentSizeChanged(QSizeF size) {
    if (panel_)
        panel_->setLiveHeight(size.height());
    // Held weakly: a report still queued when the item goes must not keep the window past the
    // delegate's teardown.
    deps_.mainQueue->async([weak = weak_from_this(), size] {
        if (const auto self = weak.lock())
            self->applyPanelSize(size);
    });
}

void FerrovelStatusItemController::applyPanelSize(QSizeF size) {
    if (!panel_ || size.width() <= 0 || size.height() <= 0)
        return;
    ++panelSettleGeneration_;
    panelSettlePending_ = false;
    const QSize target = size.toSize();
    const QRect frame = panel_->window().geometry();
    if (!panelVisible_.isVisible()) {
        if (frame.size() != target)
            setPanelFrame(MenuBarPanelPlacement::resized(frame, target, panelAbove_));
        return;
    }
    if (panelAbove_) {
        // Hung above the item the card's bottom edge is the fixed one, and it sits at the window's
        // bottom only at the exact size: take it at once.
        if (frame.size() != target)
            setPanelFrame(MenuBarPanelPlacement::resized(frame, target, true));
        return;
    }
    if (target.height() > frame.height()) {
        const int allowance = MenuBarPanelPlacement::heightAllowance(visibleFrame(frame.center()));
        const QSize interim(target.width(), std::max(target.height(), allowance));
        if (frame.size() != interim)
            setPanelFrame(MenuBarPanelPlacement::resized(frame, interim, false));
    }
    const uint64_t generation = panelSettleGeneration_;
    panelSettlePending_ = true;
    deps_.mainQueue->asyncAfter(panelSettleNanos, [weak = weak_from_this(), generation, size] {
        const auto self = weak.lock();
        if (!self || self->panelSettleGeneration_ != generation)
            return;
        self->panelSettlePending_ = false;
        self->settlePanelSize(size);
    });
}

void FerrovelStatusItemController::settlePanelSize(QSizeF size) {
    if (!panel_)
        return;
    const QSize target = size.toSize();
    const QRect frame = panel_->window().geometry();
    if (frame.size() != target)
        setPanelFrame(MenuBarPanelPlacement::resized(frame, target, panelAbove_));
}

void FerrovelStatusItemController::preExpandPanel() {
    if (!panel_ || !panelVisible_.isVisible())
        return;
    ++panelSettleGeneration_;
    panelSettlePending_ = false;
    if (panelAbove_)
        return;
    const QRect frame = panel_->window().geometry();
    const int allowance = MenuBarPanelPlacement::heightAllowance(visibleFrame(frame.center()));
    if (frame.height() < allowance)
        setPanelFrame(MenuBarPanelPlacement::resized(frame, QSize(frame.width(), allowance), false));
}

void FerrovelStatusItemController::installClickMonitors() {
    if (!screenPresses_ && deps_.watchScreenPresses)
        screenPresses_ = deps_.watchScreenPresses([weak = weak_from_this()](ScreenPress press) {
            if (const auto self = weak.lock())
                self->handleScreenPress(press);
        });
    if (clickMonitor_)
        return;
    auto* application = QCoreApplication::instance();
    if (!application)
        return;
    const std::weak_ptr<FerrovelStatusItemController> weak = weak_from_this();
    clickMonitor_ = std::make_unique<platform::LocalClickMonitor>(*application,
                                                                  [weak](QWindow& window, QPointF position) {
                                                                      if (const auto self = weak.lock())
                                                                          self->handleClick(window, position);
                                                                  });
}

void FerrovelStatusItemController::removeClickMonitors() {
    clickMonitor_.reset();
    // A press it reported may be what closes the panel: it goes once it has returned.
    if (screenPresses_)
        screenPresses_.release()->deleteLater();
}

void FerrovelStatusItemController::handleScreenPress(ScreenPress press) {
    if (!panelVisible_.isVisible() || dismissalSuppressed_)
        return;
    const QPoint position = press.position;
    // A press in one of this application's windows is the local monitor's to judge.
    for (const QWindow* window : QGuiApplication::topLevelWindows())
        if (window->isVisible() && window->frameGeometry().contains(position))
            return;
    // The item's own click opens and closes the panel, however late its activation comes; the tray
    // does not always say where the item is, so a press anywhere on the desktop's panel is left to it.
    if (press.onDesktopPanel)
        return;
    if (const auto item = statusItem_ ? statusItem_->geometry() : std::nullopt; item && item->contains(position))
        return;
    DebugTrace::log("panel", [&] {
        return "screen press outside at=" + std::to_string(position.x()) + "," + std::to_string(position.y());
    });
    hidePanel();
}

void FerrovelStatusItemController::handleClick(QWindow& window, QPointF position) {
    if (!panelVisible_.isVisible())
        return;
    if (dismissalSuppressed_) {
        DebugTrace::log("panel", "click ignored=menuUp");
        return;
    }
    const PanelClickTarget target = classifyClick(&window, position);
    const bool closes = closesPanel(target);
    DebugTrace::log("panel", [&] {
        return std::string("click target=") + name(target) + " closes=" + (closes ? "true" : "false") +
               " at=" + std::to_string(static_cast<int64_t>(position.x())) + "," +
               std::to_string(static_cast<int64_t>(position.y()));
    });
    if (closes)
        hidePanel();
}

PanelClickTarget FerrovelStatusItemController::classifyClick(const QWindow* window, QPointF position) const {
    if (!window)
        return PanelClickTarget::anotherApp;
    if (panel_ && window == &panel_->window()) {
        if (!panel_->root())
            return PanelClickTarget::panelCard;
        return panel_->cardRect().contains(position) ? PanelClickTarget::panelCard
                                                     : PanelClickTarget::panelShadowMargin;
    }
    if (panel_ && platform::isWindow(window, &panel_->window()))
        return PanelClickTarget::panelAttachedWindow;
    // A tray that draws the item itself (a status notifier host) keeps its presses, but one that
    // embeds the item's own window (the X11 system tray) hands them to this application: a press
    // where the item is, is the item's, whose activation opens or closes the panel.
    if (const auto item = statusItem_ ? statusItem_->geometry() : std::nullopt;
        item && item->contains(window->mapToGlobal(position).toPoint()))
        return PanelClickTarget::statusItem;
    return PanelClickTarget::otherWindowInThisApp;
}

void FerrovelStatusItemController::installMenuTrackingObservers() {
    const std::weak_ptr<FerrovelStatusItemController> weak = weak_from_this();
    if (deps_.menuTracking && menuTrackingObservers_.empty())
        menuTrackingObservers_.push_back(
            deps_.menuTracking->addObserver([weak](platform::MenuTracking::Phase phase, int items) {
                if (const auto self = weak.lock())
                    self->menuTrackingChanged(phase, items);
            }));
    if (deps_.activation && resignObserver_ == 0)
        resignObserver_ = deps_.activation->addResignObserver([weak] {
            if (const auto self = weak.lock())
                self->applicationResignedActive();
        });
}

void FerrovelStatusItemController::removeMenuTrackingObservers() {
    if (deps_.menuTracking)
        for (const uint64_t token : menuTrackingObservers_)
            deps_.menuTracking->removeObserver(token);
    menuTrackingObservers_.clear();
    if (deps_.activation && resignObserver_ != 0)
        deps_.activation->removeObserver(resignObserver_);
    resignObserver_ = 0;
    dismissal_ = {};
    dismissalSuppressed_ = false;
}

void FerrovelStatusItemController::menuTrackingChanged(platform::MenuTracking::Phase phase, int items) {
    const bool shown = panelVisible_.isVisible();
    if (phase == platform::MenuTracking::Phase::began) {
        DebugTrace::log("panel", [&] {
            return "menu begin items=" + std::to_string(items) + " panelShown=" + (shown ? "true" : "false");
        });
        if (dismissal_.menuDepth++ == 0)
            dismissalSuppressed_ = true;
        return;
    }
    DebugTrace::log("panel",
                    [&] { return std::string("menu end panelShown=") + (shown ? "true" : "false"); });
    if (dismissal_.menuDepth <= 0)
        return;
    if (--dismissal_.menuDepth > 0)
        return;
    dismissalSuppressed_ = false;
    if (dismissal_.closeIsPending) {
        dismissal_.closeIsPending = false;
        hidePanel();
    }
}

void FerrovelStatusItemController::applicationResignedActive() {
    const bool shown = panelVisible_.isVisible();
    DebugTrace::log("panel",
                    [&] { return std::string("app resignActive panelShown=") + (shown ? "true" : "false"); });
    if (!shown)
        return;
    if (dismissal_.menuDepth < 1) {
        // The press that moved the focus was on the item only if it was on the desktop's panel; where
        // presses are not watched, it may have been.
        const bool mayBeTheItem = !screenPresses_ || screenPresses_->pointerOnDesktopPanel();
        hidePanel();
        if (deps_.clock && mayBeTheItem)
            closedOnResignAt_ = deps_.clock->uptimeNanos();
    } else {
        dismissal_.closeIsPending = true;
    }
}

QRect FerrovelStatusItemController::anchorRect() const {
    // The item, when the tray says where it is; else the item as found from the point of its last
    // activation. Opened by the program before the tray ever activated the item (onboarding's last
    // button), the pointer is wherever that window was: the item is looked for where status areas sit.
    if (const auto geometry = statusItem_ ? statusItem_->geometry() : std::nullopt)
        return *geometry;
    QPoint point = QCursor::pos();
    if (activationPoint_) {
        point = *activationPoint_;
    } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect whole = screen->geometry();
        point = MenuBarPanelPlacement::statusAreaGuess(whole, visibleFrame(whole.center()).value_or(whole),
                                                       StatusIcons::side);
    }
    return MenuBarPanelPlacement::anchorAt(point, StatusIcons::side, visibleFrame(point));
}

QPoint FerrovelStatusItemController::menuPosition() const {
    const QRect anchor = anchorRect();
    return QPoint(anchor.left(), anchor.top() + anchor.height() + menuOffset);
}

void FerrovelStatusItemController::showStatusMenu() {
    if (!statusItem_ || !menu_)
        return;
    // The tray may already have opened it for the same click: leave that one where it is.
    if (menu_->isVisible())
        return;
    rebuildMenu(*menu_);
    statusItem_->popUpMenu(*menu_, menuPosition());
}

std::unique_ptr<QMenu> FerrovelStatusItemController::makeStatusMenu(bool selectToCopyEnabled,
                                                                    SelectToCopyAccuracy accuracy) {
    auto menu = std::make_unique<QMenu>();
    fillStatusMenu(*menu, selectToCopyEnabled, accuracy);
    return menu;
}

void FerrovelStatusItemController::fillStatusMenu(QMenu& menu, bool selectToCopyEnabled,
                                                  SelectToCopyAccuracy accuracy) {
    // The menu object the tray holds stays the same; its rows are built afresh.
    for (QAction* action : menu.actions())
        if (QMenu* sub = action->menu(); sub && sub->parent() == &menu)
            sub->deleteLater();
    menu.clear();
    const std::weak_ptr<FerrovelStatusItemController> weak = weak_from_this();

    QAction* copyOnSelect = menu.addAction(localized(context, "Copy on Select"));
    copyOnSelect->setCheckable(true);
    copyOnSelect->setChecked(selectToCopyEnabled);
    copyOnSelect->setEnabled(true);
    QObject::connect(copyOnSelect, &QAction::triggered, copyOnSelect, [weak] {
        if (const auto self = weak.lock())
            self->toggleSelectToCopy();
    });

    QMenu* detection = menu.addMenu(localized(context, "Detection"));
    detection->menuAction()->setEnabled(selectToCopyEnabled);
    // One choice of several: drawn (and exported to the tray's menu) as radio items.
    auto* choices = new QActionGroup(detection);
    choices->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
    for (const SelectToCopyAccuracy choice : allSelectToCopyAccuracies) {
        QAction* item = detection->addAction(localized(context, accuracyTitle(choice)));
        item->setCheckable(true);
        item->setActionGroup(choices);
        item->setChecked(choice == accuracy);
        item->setEnabled(selectToCopyEnabled);
        const std::string_view raw = rawValue(choice);
        item->setData(QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size())));
        QObject::connect(item, &QAction::triggered, item, [weak, item] {
            const auto self = weak.lock();
            if (!self)
                return;
            const QVariant data = item->data();
            self->setSelectToCopyAccuracy(data.typeId() == QMetaType::QString
                                              ? std::optional<std::string>(data.toString().toStdString())
                                              : std::nullopt);
        });
    }

    // No application menu or dock offers Quit on this desktop: the tray menu does.
    menu.addSeparator();
    QAction* quit = menu.addAction(localized(context, "Quit Ferrovel"));
    QObject::connect(quit, &QAction::triggered, quit, [weak] {
        const auto self = weak.lock();
        if (!self || !self->deps_.quit)
            return;
        // Quitting tears the item and this menu down: run it once the menu's own signal has returned.
        self->deps_.mainQueue->async([quit = self->deps_.quit] { quit(); });
    });
}

void FerrovelStatusItemController::rebuildMenu(QMenu& menu) {
    fillStatusMenu(menu, FerrovelSettings::selectToCopyEnabled(*deps_.defaults),
                   FerrovelSettings::selectToCopyAccuracy(*deps_.defaults));
}

void FerrovelStatusItemController::toggleSelectToCopy() {
    const bool enabled = FerrovelSettings::selectToCopyEnabled(*deps_.defaults);
    deps_.defaults->set(SettingsKey::selectToCopyEnabled, platform::DefaultsValue(!enabled));
}

void FerrovelStatusItemController::setSelectToCopyAccuracy(const std::optional<std::string>& raw) {
    if (!raw)
        return;
    deps_.defaults->set(SettingsKey::selectToCopyAccuracy, platform::DefaultsValue(*raw));
}

}  // namespace ferrovel

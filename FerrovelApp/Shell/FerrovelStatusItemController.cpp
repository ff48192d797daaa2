#include "FerrovelApp/Shell/FerrovelStatusItemController.h"

#include <cmath>

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPalette>

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/Shell/MenuBarExtraInsertionPolicy.h"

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
        [weak](platform::StatusItemActivation activation, platform::ActivationModifiers modifiers) {
            if (const auto self = weak.lock())
                self->handleActivation(activation, modifiers);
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
    if (deps_.menuTracking) {
        deps_.menuTracking->track(*menu_);
        menuTrackingObservers_.push_back(
            deps_.menuTracking->addObserver([weak](platform::MenuTracking::Phase phase) {
                if (const auto self = weak.lock())
                    self->menuDepth_ = std::max(
                        0, self->menuDepth_ + (phase == platform::MenuTracking::Phase::began ? 1 : -1));
            }));
    }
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
}

void FerrovelStatusItemController::uninstall() {
    for (const auto& connection : updates_)
        QObject::disconnect(connection);
    updates_.clear();
    peerNameSettingUpdates_.cancel();
    lastShowPeerName_.reset();
    if (deps_.menuTracking)
        for (const uint64_t token : menuTrackingObservers_)
            deps_.menuTracking->removeObserver(token);
    menuTrackingObservers_.clear();
    menuDepth_ = 0;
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
    statusItem_->setImage(
        StatusIcons::statusImage(look.imageName, look.pointerLocked, iconColour(), lockedIcons_), true);
    statusItem_->setTitle(look.title);
    statusItem_->setToolTip(look.toolTip);
    statusItem_->setAccessibilityLabel(look.accessibilityLabel);
}

void FerrovelStatusItemController::handleActivation(platform::StatusItemActivation activation,
                                                    platform::ActivationModifiers modifiers) {
    if (!statusItem_)
        return;
    activationCursor_ = QCursor::pos();
    if (activation == platform::StatusItemActivation::context || modifiers.control)
        showStatusMenu();
    else
        togglePanel();
}

void FerrovelStatusItemController::togglePanel() {
    if (panelVisible_)
        hidePanel();
    else
        showPanel();
}

void FerrovelStatusItemController::showPanel() {
    // There is no menu-bar panel yet: showing it does nothing, and it stays hidden.
}

void FerrovelStatusItemController::hidePanel() {
    panelVisible_ = false;
}

QPoint FerrovelStatusItemController::menuPosition() const {
    // Below the item, when the tray says where it is; else below a 24-point square around the pointer.
    QRect anchor;
    if (const auto geometry = statusItem_ ? statusItem_->geometry() : std::nullopt)
        anchor = *geometry;
    else {
        const QPoint cursor = activationCursor_.value_or(QCursor::pos());
        anchor = QRect(cursor.x() - StatusIcons::side / 2, cursor.y() - StatusIcons::side / 2,
                       StatusIcons::side, StatusIcons::side);
    }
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
    for (const SelectToCopyAccuracy choice : allSelectToCopyAccuracies) {
        QAction* item = detection->addAction(localized(context, accuracyTitle(choice)));
        item->setCheckable(true);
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

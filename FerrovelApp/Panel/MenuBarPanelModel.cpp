/*
 * Works out what the panel displays from its stored inputs and passes clicks on to callbacks. Free
 * functions turn plain values into the status, the lock button and the scroll height; the model's
 * methods call them with its current fields and pack results as variants for QML. Setters that
 * store a new input send the shared changed signal, on which QML reads the derived properties
 * again. Whether panel actions are present decides how Settings opens and what gets closed
 * afterwards.
 */
#include "FerrovelApp/Panel/MenuBarPanelModel.h"

#include <QKeySequence>
#include <QQmlEngine>

#include <algorithm>
#include <utility>

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/Design/Surface.h"
#include "FerrovelApp/Model/BundleVersion.h"
#include "FerrovelApp/Shell/MenuBarPanel.h"

namespace ferrovel {

namespace {

constexpr const char* context = "MenuBarPanel";

// Exact, case-sensitive lookup. A tab missing from this table cannot be reached by name:
// showSettings then opens Settings without choosing a target.
std::optional<SettingsTab> tabNamed(const QString& name) {
    static constexpr std::pair<const char*, SettingsTab> names[] = {
        {"general", SettingsTab::general},     {"macs", SettingsTab::macs},
        {"wakeSleep", SettingsTab::wakeSleep}, {"lockLogin", SettingsTab::lockLogin},
        {"network", SettingsTab::network},     {"controlEdges", SettingsTab::controlEdges},
        {"sharing", SettingsTab::sharing},     {"selectToCopy", SettingsTab::selectToCopy},
        {"privacy", SettingsTab::privacy},     {"about", SettingsTab::about},
    };
    for (const auto& [text, tab] : names)
        if (name == QLatin1String(text))
            return tab;
    return std::nullopt;
}

// Makes every callback optional, since calling an empty std::function throws. The operation is
// taken by reference, so a caller whose callback might destroy its own holder must pass a local
// copy.
template <typename F, typename... Args>
void run(const F& operation, Args... args) {
    if (operation)
        operation(args...);
}

}  // namespace

// Pause outranks the sharing state: paused with state 2 still reads Paused. States 1 and 2 look
// the same here, as only zero counts as idle.
PanelSharingStatus panelSharingStatus(bool inputSharingPaused, int sharingState) {
    if (inputSharingPaused)
        return {localized(context, "Paused"), StatusTone::paused, false};
    if (sharingState != 0)
        return {localized(context, "Sharing"), StatusTone::online, true};
    return {localized(context, "Idle"), StatusTone::offline, false};
}

// The order matters: a lock on this screen offers unlock even when a holder is named, and a named
// holder is shown even without paired Macs.
std::optional<PointerLockButtonState> panelPointerLockButton(bool pointerLockedToScreen,
                                                             const std::optional<std::string>& holderName,
                                                             bool hasPairedPeers, const std::string& chord) {
    if (pointerLockedToScreen)
        return PointerLockButtonState::unlock(chord);
    if (holderName)
        return PointerLockButtonState::heldBy(*holderName, chord);
    if (!hasPairedPeers)
        return std::nullopt;
    return PointerLockButtonState::lock(chord);
}

int panelScrollCap(std::optional<int> visibleHeight) {
    // The same rule as the panel window's growth allowance: one screen-fitting height for both.
    if (!visibleHeight)
        return MenuBarPanelPlacement::heightAllowance(std::nullopt);
    // Only the height counts, so the rectangle's origin and width are fillers. A visible height of
    // 900 gives 876; 250 would give 226 and is raised to 240.
    return MenuBarPanelPlacement::heightAllowance(QRect(0, 0, 1, *visibleHeight));
}

bool panelScrolls(double contentHeight, double cap) {
    return contentHeight > cap;
}

// Parses the portable spelling and writes it in the platform's own form; on macOS, Qt shows Ctrl
// as the Command key.
QString panelShortcutText(const char* portable) {
    return QKeySequence(QString::fromLatin1(portable), QKeySequence::PortableText)
        .toString(QKeySequence::NativeText);
}

MenuBarPanelModel::MenuBarPanelModel(QObject* parent) : QObject(parent) {}

// Swapping one set of actions for another sends no signal, because the properties that depend on
// them look only at whether a set is present.
void MenuBarPanelModel::setPanelActions(std::optional<MenuBarPanelActions> actions) {
    const bool had = panelActions_.has_value();
    panelActions_ = std::move(actions);
    if (had != panelActions_.has_value())
        Q_EMIT changed();
}

void MenuBarPanelModel::setInputSharingPaused(bool value) {
    assign(inputSharingPaused_, value);
}
void MenuBarPanelModel::setSharingState(int value) {
    assign(sharingState_, value);
}
void MenuBarPanelModel::setPointerLockedToScreen(bool value) {
    assign(pointerLockedToScreen_, value);
}
void MenuBarPanelModel::setPointerHolderName(const QString& value) {
    assign(pointerHolderName_, value);
}
void MenuBarPanelModel::setHasPairedPeers(bool value) {
    assign(hasPairedPeers_, value);
}
void MenuBarPanelModel::setPointerLockHotkeyDisplay(const QString& value) {
    assign(pointerLockHotkeyDisplay_, value);
}
void MenuBarPanelModel::setUpdateVersion(const QString& value) {
    assign(updateVersion_, value);
}
void MenuBarPanelModel::setUpdateAction(const QString& value) {
    assign(updateAction_, value);
}
QString MenuBarPanelModel::appVersion() const {
    return QString::fromStdString(shortVersionOrDefault(appVersion_.toStdString()));
}
void MenuBarPanelModel::setAppVersion(const QString& value) {
    assign(appVersion_, value);
}
void MenuBarPanelModel::setVisibleScreenHeight(int value) {
    assign(visibleScreenHeight_, value);
}

void MenuBarPanelModel::setTransferCenter(QObject* value) {
    if (transferCenter_ == value)
        return;
    transferCenter_ = value;
    // Done before the signal, since bindings may fetch the object while changed is being sent.
    if (value)
        QQmlEngine::setObjectOwnership(value, QQmlEngine::CppOwnership);  // its owner deletes it, never QML
    Q_EMIT changed();
}

void MenuBarPanelModel::setClipboardPullProgress(QObject* value) {
    if (clipboardPullProgress_ == value)
        return;
    clipboardPullProgress_ = value;
    if (value)
        QQmlEngine::setObjectOwnership(value, QQmlEngine::CppOwnership);  // its owner deletes it, never QML
    Q_EMIT changed();
}

PanelSharingStatus MenuBarPanelModel::sharingStatus() const {
    return panelSharingStatus(inputSharingPaused_, sharingState_);
}

QVariantMap MenuBarPanelModel::sharingStatusVariant() const {
    const PanelSharingStatus status = sharingStatus();
    return {{QStringLiteral("text"), status.text},
            {QStringLiteral("tone"), static_cast<int>(status.tone)},
            {QStringLiteral("pulsing"), status.pulsing}};
}

// An empty holder name has to become nullopt, or the button would be held by a Mac with no name.
std::optional<PointerLockButtonState> MenuBarPanelModel::pointerLockButton() const {
    return panelPointerLockButton(
        pointerLockedToScreen_,
        pointerHolderName_.isEmpty() ? std::nullopt : std::optional(pointerHolderName_.toStdString()),
        hasPairedPeers_, pointerLockHotkeyDisplay_.toStdString());
}

QVariant MenuBarPanelModel::pointerLockButtonVariant() const {
    const auto button = pointerLockButton();
    return button ? QVariant(button->toVariant()) : QVariant();
}

// Zero or a negative height stands for no screen and selects the fallback height.
int MenuBarPanelModel::scrollCap() const {
    return panelScrollCap(visibleScreenHeight_ > 0 ? std::optional(visibleScreenHeight_) : std::nullopt);
}

int MenuBarPanelModel::confirmationPresentation() const {
    return panelActions_ ? Surface::Floating : Surface::Sheet;
}

// Decides from the button as it is now, and a held button matches neither branch. The model's own
// flag is not touched here; it changes when the input setter is called.
void MenuBarPanelModel::togglePointerLock() {
    const auto button = pointerLockButton();
    if (!button || !operations_.setPointerLockedToScreen)
        return;
    if (std::holds_alternative<PointerLockButtonState::Lock>(button->value))
        operations_.setPointerLockedToScreen(true);
    else if (std::holds_alternative<PointerLockButtonState::Unlock>(button->value))
        operations_.setPointerLockedToScreen(false);
}

void MenuBarPanelModel::togglePause() {
    // The flag is read again at the click: the view's copy may be a change behind.
    const bool paused =
        operations_.inputSharingPaused ? operations_.inputSharingPaused() : inputSharingPaused_;
    run(operations_.setInputSharingPaused, !paused);
}

void MenuBarPanelModel::openSettings() {
    if (panelActions_) {
        // Copied: dismissing may let go of whoever holds this model's actions.
        const MenuBarPanelActions actions = *panelActions_;
        run(actions.openSettings);
        run(actions.dismiss);
        return;
    }
    run(operations_.showSettingsWindow);
    run(operations_.closeHostWindow);
}

void MenuBarPanelModel::showSettings(SettingsTab tab) {
    // The target tab is set first so that it is already in place when Settings opens.
    run(operations_.setSettingsTargetTab, tab);
    openSettings();
}

void MenuBarPanelModel::showSettings(const QString& tab) {
    if (const auto known = tabNamed(tab))
        showSettings(*known);
    else
        openSettings();
}

void MenuBarPanelModel::remoteLoginRestartAction() {
    if (loginScreenState_ != LoginScreenState::ready) {
        showSettings(SettingsTab::lockLogin);
        return;
    }
    // Without panel actions this does nothing, so a host window stays open while the restart is
    // scheduled.
    dismiss();
    run(operations_.scheduleRemoteLoginRestart);
}

void MenuBarPanelModel::reportBug() {
    run(operations_.reportBug);
    dismiss();
}

void MenuBarPanelModel::checkForUpdates() {
    run(operations_.checkForUpdates);
    dismiss();
}

void MenuBarPanelModel::quit() {
    dismissHost();
    run(operations_.terminate);
}

void MenuBarPanelModel::refreshPermissionFlags() {
    run(operations_.refreshPermissionFlags);
}

void MenuBarPanelModel::dismiss() {
    if (panelActions_) {
        // The copy keeps the callback alive while it runs, even if it leads to panelActions_ being
        // reset.
        const auto dismiss = panelActions_->dismiss;
        run(dismiss);
    }
}

// Unlike dismiss, this also closes the host window when there are no panel actions.
void MenuBarPanelModel::dismissHost() {
    if (panelActions_)
        dismiss();
    else
        run(operations_.closeHostWindow);
}

}  // namespace ferrovel

#include "FerrovelApp/JumpSwitcherPanel/JumpSwitcherPanelController.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QScreen>

#include <utility>

#include "FerrovelApp/Design/Localized.h"

namespace ferrovel {

JumpSwitcherPanelController::JumpSwitcherPanelController(QQmlEngine* engine, PointerLocator pointer,
                                                         std::string defaultHotkeyDisplay)
    : engine_(engine), pointer_(std::move(pointer)) {
    state_.hotkeyDisplay = std::move(defaultHotkeyDisplay);
}

JumpSwitcherPanelController::~JumpSwitcherPanelController() {
    desktopPresses_.reset();
    ownPresses_.reset();
    if (panel_) {
        panel_->removeEventFilter(this);
        panel_->disconnect(this);
        panel_->hide();
    }
    delete view_.data();
}

void JumpSwitcherPanelController::watchDesktopPresses(std::shared_ptr<platform::EventSystem> events) {
    if (desktopPresses_)
        desktopPresses_->stop();
    desktopPresses_ = events ? std::make_unique<DesktopPressWatch>(
                                   std::move(events), this, [this](QPointF global) { pressedAt(global); })
                             : nullptr;
    if (desktopPresses_ && shown_)
        desktopPresses_->start();
}

void JumpSwitcherPanelController::pressedAt(QPointF global) {
    if (shown_ && panel_ && !QRectF(panel_->geometry()).contains(global))
        hide();
}

void JumpSwitcherPanelController::show(std::vector<JumpSwitcherPeer> peers, std::string hotkeyDisplay) {
    state_.peers = std::move(peers);
    state_.hotkeyDisplay = std::move(hotkeyDisplay);
    state_.filter.clear();
    state_.selectedIndex = JumpSwitcher::initialSelection(state_.peers, state_.filter);
    ensurePanel();
    render();
    placeOnPointerScreen();
    shown_ = true;
    wasActive_ = false;
    if (desktopPresses_)
        desktopPresses_->start();
    if (panel_) {
        panel_->show();
        panel_->raise();
        panel_->requestActivate();
        // Activation may already have come (or stayed from the last showing).
        wasActive_ = QGuiApplication::focusWindow() == panel_.get();
        if (view_)
            QMetaObject::invokeMethod(view_, "focusSearchSoon");
    }
    if (onOpenChange)
        onOpenChange(true);
}

void JumpSwitcherPanelController::hide() {
    shown_ = false;
    if (desktopPresses_)
        desktopPresses_->stop();
    if (panel_)
        panel_->hide();
    // Copies: a callback may replace them.
    const auto openChange = onOpenChange;
    const auto dismiss = onDismiss;
    if (openChange)
        openChange(false);
    if (dismiss)
        dismiss();
}

std::vector<size_t> JumpSwitcherPanelController::selectableIndices() const {
    return JumpSwitcher::selectableIndices(JumpSwitcher::visibleRows(state_.peers, state_.filter));
}

void JumpSwitcherPanelController::moveSelection(int by) {
    const auto rows = JumpSwitcher::visibleRows(state_.peers, state_.filter);
    if (JumpSwitcher::selectableIndices(rows).empty())
        return;
    state_.selectedIndex = JumpSwitcher::movedSelection(rows, state_.selectedIndex, by);
    render();
}

void JumpSwitcherPanelController::confirmSelection() {
    const auto rows = JumpSwitcher::visibleRows(state_.peers, state_.filter);
    std::optional<size_t> index = state_.selectedIndex;
    if (!index) {
        const auto selectable = JumpSwitcher::selectableIndices(rows);
        if (selectable.empty())
            return;
        index = selectable.front();
    }
    if (*index >= rows.size() || !rows[*index].selectable())
        return;
    if (onSelect)
        onSelect(rows[*index].id);
}

void JumpSwitcherPanelController::setFilter(const std::string& filter) {
    state_.filter = filter;
    state_.selectedIndex = JumpSwitcher::initialSelection(state_.peers, state_.filter);
    render();
}

bool JumpSwitcherPanelController::handleKey(int key) {
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            confirmSelection();
            return true;
        case Qt::Key_Escape:
            hide();
            return true;
        case Qt::Key_Down:
            moveSelection(1);
            return true;
        case Qt::Key_Up:
            moveSelection(-1);
            return true;
        default:
            return false;
    }
}

bool JumpSwitcherPanelController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == panel_.get() && event->type() == QEvent::KeyPress)
        return handleKey(static_cast<QKeyEvent*>(event)->key());
    return false;
}

void JumpSwitcherPanelController::ensurePanel() {
    if (panel_ || !engine_)
        return;
    panel_ = std::make_unique<QQuickWindow>();
    panel_->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    panel_->setColor(Qt::transparent);
    panel_->setTitle(localized("JumpSwitcherView", "Jump to a Mac"));
    panel_->installEventFilter(this);
    // A press in another window of the program closes the panel, whether it moves the focus or not.
    if (auto* application = QCoreApplication::instance())
        ownPresses_ = std::make_unique<platform::LocalClickMonitor>(
            *application, [this](QWindow& window, QPointF position) {
                if (!platform::isWindow(&window, panel_.get()))
                    pressedAt(window.mapToGlobal(position));
            });
    // A click in another window or program takes the activation away: that closes the panel too.
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focused) {
        if (!panel_ || !shown_)
            return;
        if (focused == panel_.get()) {
            wasActive_ = true;
        } else if (wasActive_) {
            hide();
        }
    });

    QQmlComponent component(engine_);
    component.setData("import QtQuick\nimport Ferrovel.App\nJumpSwitcherView {}\n",
                      QUrl(QStringLiteral("qrc:/jumpswitcher/Panel.qml")));
    QObject* object = component.create();
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item) {
        errors_ = component.errorString();
        delete object;
        return;
    }
    view_ = item;
    item->setParentItem(panel_->contentItem());
    connect(item, SIGNAL(rowChosen(QString)), this, SLOT(chooseRowSlot(QString)));
    connect(item, SIGNAL(filterEdited(QString)), this, SLOT(setFilterSlot(QString)));
}

void JumpSwitcherPanelController::render() {
    if (!panel_ || !view_)
        return;
    QVariantList peers;
    for (const JumpSwitcherPeer& peer : state_.peers) {
        peers.append(QVariantMap{
            {QStringLiteral("id"), QString::fromStdString(peer.id)},
            {QStringLiteral("name"), QString::fromStdString(peer.name)},
            {QStringLiteral("isSelf"), peer.isSelf},
            {QStringLiteral("isConnected"), peer.isConnected},
            {QStringLiteral("isOnline"), peer.isOnline},
            {QStringLiteral("isWaking"), peer.isWaking},
            {QStringLiteral("canWake"), peer.canWake},
        });
    }
    view_->setProperty("peers", peers);
    view_->setProperty("hotkeyDisplay", QString::fromStdString(state_.hotkeyDisplay));
    view_->setProperty("filter", QString::fromStdString(state_.filter));
    view_->setProperty("selectedIndex", state_.selectedIndex ? static_cast<int>(*state_.selectedIndex) : -1);
    const int height = static_cast<int>(JumpSwitcher::panelHeight(state_));
    const int width = static_cast<int>(JumpSwitcher::panelWidth);
    view_->setSize(QSizeF(width, height));
    // Only the size: a re-render keeps the panel where it is.
    panel_->resize(width, height);
}

void JumpSwitcherPanelController::placeOnPointerScreen() {
    if (!panel_)
        return;
    QScreen* screen = nullptr;
    if (const auto point = pointer_ ? pointer_() : std::nullopt) {
        for (QScreen* candidate : QGuiApplication::screens()) {
            if (candidate->geometry().contains(*point)) {
                screen = candidate;
                break;
            }
        }
    }
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRectF visible = QRectF(screen->availableGeometry());
    panel_->setPosition(qRound(visible.center().x() - panel_->width() * 0.5),
                        qRound(visible.center().y() - panel_->height() * 0.5));
}

void JumpSwitcherPanelController::chooseRow(const QString& id) {
    const auto rows = JumpSwitcher::visibleRows(state_.peers, state_.filter);
    for (const JumpSwitcherPeer& row : rows) {
        if (row.id == id.toStdString()) {
            if (row.selectable() && onSelect)
                onSelect(row.id);
            return;
        }
    }
}

}  // namespace ferrovel

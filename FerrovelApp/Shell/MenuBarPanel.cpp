#include "FerrovelApp/Shell/MenuBarPanel.h"

#include <algorithm>

#include <QJSEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegion>

#include "FerrovelApp/Design/Surface.h"

namespace ferrovel {

void MenuBarPanelVisibility::setVisible(bool visible) {
    if (visible_ == visible)
        return;
    visible_ = visible;
    Q_EMIT isVisibleChanged();
}

const char* name(PanelClickTarget target) {
    switch (target) {
        case PanelClickTarget::anotherApp:
            return "anotherApp";
        case PanelClickTarget::statusItem:
            return "statusItem";
        case PanelClickTarget::panelCard:
            return "panelCard";
        case PanelClickTarget::panelShadowMargin:
            return "panelShadowMargin";
        case PanelClickTarget::panelAttachedWindow:
            return "panelAttachedWindow";
        case PanelClickTarget::otherWindowInThisApp:
            return "otherWindowInThisApp";
    }
    return "anotherApp";
}

bool closesPanel(PanelClickTarget target) {
    switch (target) {
        case PanelClickTarget::statusItem:
        case PanelClickTarget::panelCard:
        case PanelClickTarget::panelAttachedWindow:
            return false;
        case PanelClickTarget::anotherApp:
        case PanelClickTarget::panelShadowMargin:
        case PanelClickTarget::otherWindowInThisApp:
            return true;
    }
    return true;
}

namespace MenuBarPanelPlacement {

Frame frame(QRect anchor, QSize size, std::optional<QRect> visibleFrame, int inset) {
    const int w = size.width();
    const int h = size.height();
    const int anchorBottom = anchor.y() + anchor.height();
    int x = anchor.x() + anchor.width() / 2 - w / 2;
    int y = anchorBottom + anchorGap - inset;
    bool above = false;
    if (visibleFrame && visibleFrame->width() > 0 && w > 0) {
        const int left = visibleFrame->x();
        const int right = visibleFrame->x() + visibleFrame->width();
        const int lo = left + screenMargin - inset;
        const int hi = right - screenMargin + inset - w;
        x = lo > hi ? left + visibleFrame->width() / 2 - w / 2 : std::clamp(x, lo, hi);
    }
    // A tray at the bottom of the screen: below it the card would leave the visible frame.
    if (visibleFrame && visibleFrame->height() > 0 &&
        y + h - inset > visibleFrame->y() + visibleFrame->height()) {
        y = anchor.y() - anchorGap + inset - h;
        above = true;
    }
    return {QRect(x, y, w, h), above};
}

QRect anchorAt(QPoint point, int side, std::optional<QRect> visibleFrame) {
    QRect square(point.x() - side / 2, point.y() - side / 2, side, side);
    if (!visibleFrame || visibleFrame->height() <= 0)
        return square;
    const int top = visibleFrame->y();
    const int bottom = visibleFrame->y() + visibleFrame->height();
    if (point.y() < top)
        square.setCoords(square.left(), std::min(square.top(), top - side), square.right(), top - 1);
    else if (point.y() >= bottom)
        square.setCoords(square.left(), bottom, square.right(), std::max(square.bottom(), bottom + side - 1));
    return square;
}

QPoint statusAreaGuess(QRect screen, QRect visibleFrame, int side) {
    const int right = screen.x() + screen.width() - side;
    const int topStrip = visibleFrame.y() - screen.y();
    const int bottomStrip = (screen.y() + screen.height()) - (visibleFrame.y() + visibleFrame.height());
    if (topStrip > 0)
        return {right, screen.y() + topStrip / 2};
    if (bottomStrip > 0)
        return {right, visibleFrame.y() + visibleFrame.height() + bottomStrip / 2};
    return {right, screen.y()};
}

int heightAllowance(std::optional<QRect> visibleFrame) {
    if (!visibleFrame || visibleFrame->height() <= 0)
        return allowanceWithoutScreen;
    return std::max(visibleFrame->height() - allowanceMargin, minimumAllowance);
}

QRect resized(QRect frame, QSize size, bool keepBottom) {
    const int y = keepBottom ? frame.y() + frame.height() - size.height() : frame.y();
    return QRect(frame.x(), y, size.width(), size.height());
}

QRect keptInside(QRect frame, std::optional<QRect> visibleFrame, int inset) {
    if (!visibleFrame || visibleFrame->height() <= 0)
        return frame;
    const int bottom = visibleFrame->y() + visibleFrame->height();
    int y = frame.y();
    if (const int cardBottom = y + frame.height() - inset; cardBottom > bottom)
        y -= cardBottom - bottom;
    y = std::max(y, visibleFrame->y() - inset);
    return frame.translated(0, y - frame.y());
}

}  // namespace MenuBarPanelPlacement

MenuBarPanel::MenuBarPanel(int cardInset, Host host) : cardInset_(cardInset), host_(std::move(host)) {}

MenuBarPanel::~MenuBarPanel() {
    // The content and root belong to the window's scene: they go before the window.
    delete content_.data();
    delete root_.data();
}

std::unique_ptr<MenuBarPanel> MenuBarPanel::make(QQmlComponent& content, MenuBarPanelVisibility& visibility,
                                                 int cardInset, Host host, QString* error) {
    QQmlEngine* engine = content.engine();
    const auto fail = [error](const QString& message) -> std::unique_ptr<MenuBarPanel> {
        if (error)
            *error = message;
        return nullptr;
    };
    if (!engine || content.isError())
        return fail(content.errorString());

    std::unique_ptr<MenuBarPanel> panel(new MenuBarPanel(cardInset, std::move(host)));
    QQmlComponent rootComponent(engine);
    rootComponent.setData("import Ferrovel.App\nMenuBarPanelRoot {}\n", QUrl());
    QObject* rootObject = rootComponent.beginCreate(engine->rootContext());
    auto* root = qobject_cast<QQuickItem*>(rootObject);
    if (!root) {
        delete rootObject;
        return fail(rootComponent.errorString());
    }
    root->setProperty("cardInset", cardInset);
    rootComponent.completeCreate();
    QQmlEngine::setObjectOwnership(root, QQmlEngine::CppOwnership);
    panel->root_ = root;

    // The values the content reads from its host: whether the panel is shown, the call before a
    // disclosure expands, and disclosures without animation.
    SurfaceAttached* surface = Surface::of(root);
    surface->setHostVisible(visibility.isVisible());
    QObject::connect(&visibility, &MenuBarPanelVisibility::isVisibleChanged, root,
                     [surface, &visibility] { surface->setHostVisible(visibility.isVisible()); });
    QQmlEngine::setObjectOwnership(panel.get(), QQmlEngine::CppOwnership);
    surface->setPreExpand(engine->newQObject(panel.get()).property(QStringLiteral("preExpand")));
    surface->setDisclosureAnimates(false);

    QObject* contentObject = content.beginCreate(engine->rootContext());
    auto* item = qobject_cast<QQuickItem*>(contentObject);
    if (!item) {
        delete contentObject;
        return fail(content.errorString().isEmpty() ? QStringLiteral("the panel content is not an item")
                                                    : content.errorString());
    }
    QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
    auto* contentHost = root->findChild<QQuickItem*>(QStringLiteral("panelContentHost"));
    item->setParentItem(contentHost ? contentHost : root);
    item->setParent(root);
    content.completeCreate();
    panel->content_ = item;

    panel->window_ = std::make_unique<QQuickWindow>();
    QQuickWindow& window = *panel->window_;
    // The window is placed and sized by its owner alone, out of the window manager's hands, with or
    // without a see-through margin. A manager that keeps its windows out of the desktop panel's strip
    // would push a margin reaching over that strip down as far; and one that manages the window
    // applies each resize made while it is shown late, or constrained to the work area (a panel
    // grown taller than the space under the item), so that the card shows lower than the controller
    // placed it, cut off at the bottom, and presses land on other controls than the ones they hit.
    // Unmanaged, it still takes the keyboard focus on activation (set directly), and a press in
    // another window, which the manager focuses, still makes the app resign and close it.
    window.setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                    Qt::X11BypassWindowManagerHint);
    window.setColor(Qt::transparent);
    window.setTitle(QStringLiteral("Ferrovel"));
    root->setParentItem(window.contentItem());
    const auto fill = [root, &window] { root->setSize(QSizeF(window.width(), window.height())); };
    QObject::connect(&window, &QWindow::widthChanged, root, fill);
    QObject::connect(&window, &QWindow::heightChanged, root, fill);
    fill();

    MenuBarPanel* self = panel.get();
    QObject::connect(root, SIGNAL(cardRectChanged()), self, SLOT(updateMask()));
    self->updateMask();

    const auto report = [self] { self->reportSize(); };
    QObject::connect(item, &QQuickItem::implicitWidthChanged, self, report);
    QObject::connect(item, &QQuickItem::implicitHeightChanged, self, report);
    self->reportSize();
    return panel;
}

QQuickItem* MenuBarPanel::root() const {
    return root_.data();
}

QQuickItem* MenuBarPanel::content() const {
    return content_.data();
}

qreal MenuBarPanel::liveHeight() const {
    return root_ ? root_->property("liveHeight").toReal() : 0;
}

void MenuBarPanel::setLiveHeight(qreal height) {
    if (root_)
        root_->setProperty("liveHeight", height);
}

QRectF MenuBarPanel::cardRect() const {
    return root_ ? root_->property("cardRect").toRectF() : QRectF();
}

namespace {

// Positioners and layouts place their children, and so learn their own implicit size, only when
// polished, which the window does as it draws a frame: before the panel's first frame a column holds
// what it held when it was made. Polishes each one under `item`, inner ones first.
void layOutNow(QQuickItem* item) {
    for (QQuickItem* child : item->childItems())
        layOutNow(child);
    if (item->inherits("QQuickBasePositioner") || item->inherits("QQuickLayout"))
        item->ensurePolished();
}

}  // namespace

QSize MenuBarPanel::measuredFittingSize() const {
    if (!content_)
        return {};
    layOutNow(content_);
    return QSizeF(content_->implicitWidth(), content_->implicitHeight()).toSize();
}

void MenuBarPanel::preExpand() {
    if (host_.preExpand)
        host_.preExpand();
}

void MenuBarPanel::updateMask() {
    // Presses in the margin go to whatever lies behind the window; with no margin the whole window
    // takes them.
    if (!window_)
        return;
    if (cardInset_ > 0)
        window_->setMask(QRegion(cardRect().toAlignedRect()));
    else
        window_->setMask(QRegion());
}

void MenuBarPanel::reportSize() {
    if (content_ && host_.onSizeChange)
        host_.onSizeChange(QSizeF(content_->implicitWidth(), content_->implicitHeight()));
}

}  // namespace ferrovel

/*
 * Puts status items in the desktop's tray through Qt, and offers a second bar that keeps its items
 * in memory and records what is done to them. The Qt item passes clicks on as activations with the
 * modifiers held at that moment, and shows its icon once it has an image and is wanted visible.
 * The in-memory items draw nothing: their setters store the value and then record the call on the
 * bar that made them.
 */
#include "platform/AppKit/StatusBar.h"

#include <algorithm>

#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace ferrovel::platform {

ActivationModifiers heldActivationModifiers() {
    // Asks the window system for the keys down now: a click in the tray need not bring this
    // program a key event that would update Qt's remembered state.
    const Qt::KeyboardModifiers held = QGuiApplication::queryKeyboardModifiers();
    return ActivationModifiers{held.testFlag(Qt::ControlModifier), held.testFlag(Qt::ShiftModifier),
                               held.testFlag(Qt::AltModifier), held.testFlag(Qt::MetaModifier)};
}

namespace {

class QtStatusItem final : public StatusItem {
public:
    explicit QtStatusItem(double length) : length_(length), icon_(std::make_unique<QSystemTrayIcon>()) {
        // Double clicks and unknown reasons match neither branch and are dropped.
        QObject::connect(
            icon_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
                // Qt passes on no point: the icon's geometry stands for it where the tray gives one.
                if (reason == QSystemTrayIcon::Context)
                    activated(StatusItemActivation::context, heldActivationModifiers(), std::nullopt);
                else if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::MiddleClick)
                    activated(StatusItemActivation::trigger, heldActivationModifiers(), std::nullopt);
            });
    }
    ~QtStatusItem() override { icon_->hide(); }

    void setImage(const QImage& image, bool) override {
        icon_->setIcon(QIcon(QPixmap::fromImage(image)));
        hasImage_ = !image.isNull();
        // A tray item without an icon cannot be shown: it appears once it has one.
        if (hasImage_ && wantsVisible_ && !icon_->isVisible())
            icon_->setVisible(true);
    }
    void setIconName(const std::string&) override {}
    // Title, label and length never reach the tray icon; they are only stored.
    void setTitle(const std::string& title) override { title_ = title; }
    void setToolTip(const std::string& toolTip) override {
        icon_->setToolTip(QString::fromStdString(toolTip));
    }
    void setAccessibilityLabel(const std::string& label) override { label_ = label; }
    void setLength(double length) override { length_ = length; }
    double length() const override { return length_; }
    // The wish is kept apart from the icon's state. Without an image, setVisible(true) leaves the
    // icon hidden while isVisible() says true and isReallyShown() false; the next setImage with a
    // real image shows it.
    void setVisible(bool visible) override {
        wantsVisible_ = visible;
        icon_->setVisible(visible && hasImage_);
    }
    bool isVisible() const override { return wantsVisible_; }
    bool isReallyShown() const override {
        return QSystemTrayIcon::isSystemTrayAvailable() && icon_->isVisible();
    }
    std::optional<QRect> geometry() const override {
        const QRect rect = icon_->geometry();
        // An empty rectangle means the tray tells no position, so callers get none rather than a
        // point at the origin.
        if (rect.isEmpty())
            return std::nullopt;
        return rect;
    }
    void setContextMenu(QMenu* menu) override { icon_->setContextMenu(menu); }
    // popup returns at once, so the menu must outlive this call.
    void popUpMenu(QMenu& menu, QPoint position) override { menu.popup(position); }

private:
    double length_;
    std::string title_;
    std::string label_;
    bool wantsVisible_ = true;
    bool hasImage_ = false;
    std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace

std::shared_ptr<StatusItem> QtStatusBar::makeStatusItem(double length) {
    return std::make_shared<QtStatusItem>(length);
}

// Only hides the item: whoever still shares it keeps it alive, and setVisible(true) would bring it
// back.
void QtStatusBar::removeStatusItem(const std::shared_ptr<StatusItem>& item) {
    if (item)
        item->setVisible(false);
}

bool QtStatusBar::isAvailable() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

// ---- InMemoryStatusBar ----

std::shared_ptr<StatusItem> InMemoryStatusBar::makeStatusItem(double length) {
    auto item = std::make_shared<Item>(*this, length);
    items_.push_back(item);
    record("make");
    return item;
}

void InMemoryStatusBar::removeStatusItem(const std::shared_ptr<StatusItem>& item) {
    // Matched by identity. Null, a foreign item or one already removed is not found, and nothing
    // is recorded.
    const auto found =
        std::find_if(items_.begin(), items_.end(), [&](const auto& mine) { return mine == item; });
    if (found == items_.end())
        return;
    (*found)->removed_ = true;
    items_.erase(found);
    record("remove");
}

void InMemoryStatusBar::setItemsShow(bool show) {
    show_ = show;
}

std::vector<std::shared_ptr<InMemoryStatusBar::Item>> InMemoryStatusBar::items() const {
    return items_;
}

std::shared_ptr<InMemoryStatusBar::Item> InMemoryStatusBar::item() const {
    // The newest item not yet removed: after making A and B and removing B, this is A.
    return items_.empty() ? nullptr : items_.back();
}

void InMemoryStatusBar::Item::setImage(const QImage& image, bool isTemplate) {
    image_ = image;
    template_ = isTemplate;
    bar_->record("image");
}

void InMemoryStatusBar::Item::setIconName(const std::string& name) {
    iconName_ = name;
    bar_->record("iconName=" + name);
}

void InMemoryStatusBar::Item::setTitle(const std::string& title) {
    title_ = title;
    bar_->record("title=" + title);
}

void InMemoryStatusBar::Item::setToolTip(const std::string& toolTip) {
    toolTip_ = toolTip;
    bar_->record("toolTip=" + toolTip);
}

void InMemoryStatusBar::Item::setAccessibilityLabel(const std::string& label) {
    label_ = label;
    bar_->record("label=" + label);
}

void InMemoryStatusBar::Item::setLength(double length) {
    length_ = length;
    // Any length but the square one is recorded as variable, fixed widths included; length_ keeps
    // the exact number.
    bar_->record(length == squareLength ? "length=square" : "length=variable");
}

void InMemoryStatusBar::Item::setVisible(bool visible) {
    visible_ = visible;
    bar_->record(visible ? "visible=1" : "visible=0");
}

bool InMemoryStatusBar::Item::isReallyShown() const {
    // Removal is final here: a removed item that is still held stays unshown even after
    // setVisible(true).
    return !removed_ && visible_ && bar_->show_;
}

void InMemoryStatusBar::Item::setContextMenu(QMenu* menu) {
    contextMenu_ = menu;
    bar_->record("contextMenu");
}

void InMemoryStatusBar::Item::popUpMenu(QMenu& menu, QPoint position) {
    // Keeps the menu's address without owning it, so an entry is good only while that menu lives.
    popUps_.emplace_back(&menu, position);
    bar_->record("popUp");
}

}  // namespace ferrovel::platform

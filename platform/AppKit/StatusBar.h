#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QPoint>
#include <QPointer>
#include <QRect>

class QMenu;
class QSystemTrayIcon;

namespace ferrovel::platform {

// The modifier keys held when an item was activated.
struct ActivationModifiers {
    bool control = false;
    bool shift = false;
    bool option = false;
    bool command = false;
    bool operator==(const ActivationModifiers&) const = default;
};

// The modifier keys held now, asked of the window system (a tray's click arrives without its event).
ActivationModifiers heldActivationModifiers();

// How the user activated an item: its primary action (a plain click), or its context request (a
// right click, or the tray's own menu request).
enum class StatusItemActivation : uint8_t { trigger, context };

// One item in the desktop's status area. Lives on the GUI thread.
class StatusItem {
public:
    // The lengths an item can take: as wide as it is tall, or as wide as its content.
    static constexpr double squareLength = -2;
    static constexpr double variableLength = -1;

    // `at`: the screen point the tray gave with the activation (where it was clicked), when it gave one.
    using ActivationHandler =
        std::function<void(StatusItemActivation, ActivationModifiers, std::optional<QPoint> at)>;

    virtual ~StatusItem() = default;

    // A template image is a shape whose colour the desktop may choose.
    virtual void setImage(const QImage& image, bool isTemplate) = 0;
    // The name of the same icon in the desktop's icon theme (a symbolic icon the tray may recolour),
    // for a tray that takes names; the image stays the fallback. Empty: the image alone.
    virtual void setIconName(const std::string& name) = 0;
    virtual void setTitle(const std::string& title) = 0;
    virtual void setToolTip(const std::string& toolTip) = 0;
    virtual void setAccessibilityLabel(const std::string& label) = 0;
    virtual void setLength(double length) = 0;
    virtual double length() const = 0;
    virtual void setVisible(bool visible) = 0;
    virtual bool isVisible() const = 0;
    // Whether the item is really on screen: the desktop has a status area and shows the item.
    virtual bool isReallyShown() const = 0;
    // Where the item is on screen, when the desktop says.
    virtual std::optional<QRect> geometry() const = 0;
    // The menu the desktop shows for the item on a context request; the caller owns it.
    virtual void setContextMenu(QMenu* menu) = 0;
    // Shows a menu at a global position (its top left corner).
    virtual void popUpMenu(QMenu& menu, QPoint position) = 0;

    // Called on the GUI thread for every activation.
    void setActivationHandler(ActivationHandler handler) { activationHandler_ = std::move(handler); }

protected:
    void activated(StatusItemActivation activation, ActivationModifiers modifiers, std::optional<QPoint> at) {
        if (auto handler = activationHandler_)
            handler(activation, modifiers, at);
    }

private:
    ActivationHandler activationHandler_;
};

// The desktop's status area, where items are created and removed.
class StatusBar {
public:
    virtual ~StatusBar() = default;
    virtual std::shared_ptr<StatusItem> makeStatusItem(double length) = 0;
    virtual void removeStatusItem(const std::shared_ptr<StatusItem>& item) = 0;
    // Whether the desktop has a tray to show items in at all (a StatusNotifierItem host or an X11
    // system tray).
    virtual bool hasTray() const = 0;
};

// The desktop's tray through Qt's system tray icon (a StatusNotifierItem on D-Bus, or the X11
// system tray, which says where the icon is). A tray shows an icon only: the title and the length are
// kept but not drawn, and the icon's theme name is not passed on.
class QtStatusBar final : public StatusBar {
public:
    std::shared_ptr<StatusItem> makeStatusItem(double length) override;
    void removeStatusItem(const std::shared_ptr<StatusItem>& item) override;
    bool hasTray() const override { return isAvailable(); }
    // Whether the desktop offers a tray at all.
    static bool isAvailable();
};

// A status bar for tests: records what is done to its items, decides whether they show, and plays
// activations.
class InMemoryStatusBar final : public StatusBar {
public:
    class Item;

    std::shared_ptr<StatusItem> makeStatusItem(double length) override;
    void removeStatusItem(const std::shared_ptr<StatusItem>& item) override;

    bool hasTray() const override { return hasTray_; }
    void setHasTray(bool hasTray) { hasTray_ = hasTray; }
    // Whether items made from now on (and the ones already there) count as really shown.
    void setItemsShow(bool show);
    // Every item not yet removed, oldest first.
    std::vector<std::shared_ptr<Item>> items() const;
    // The last item made, while it is not removed.
    std::shared_ptr<Item> item() const;
    // "make", "remove" and every call on an item ("visible=0", "image", "title=...", ...), in order.
    const std::vector<std::string>& trace() const { return trace_; }
    void clearTrace() { trace_.clear(); }

    class Item final : public StatusItem {
    public:
        explicit Item(InMemoryStatusBar& bar, double length) : bar_(&bar), length_(length) {}
        void setImage(const QImage& image, bool isTemplate) override;
        void setIconName(const std::string& name) override;
        void setTitle(const std::string& title) override;
        void setToolTip(const std::string& toolTip) override;
        void setAccessibilityLabel(const std::string& label) override;
        void setLength(double length) override;
        double length() const override { return length_; }
        void setVisible(bool visible) override;
        bool isVisible() const override { return visible_; }
        bool isReallyShown() const override;
        std::optional<QRect> geometry() const override { return geometry_; }
        void setContextMenu(QMenu* menu) override;
        void popUpMenu(QMenu& menu, QPoint position) override;

        const QImage& image() const { return image_; }
        bool isTemplate() const { return template_; }
        const std::string& iconName() const { return iconName_; }
        const std::string& title() const { return title_; }
        const std::string& toolTip() const { return toolTip_; }
        const std::string& accessibilityLabel() const { return label_; }
        QMenu* contextMenu() const { return contextMenu_; }
        // The menus popped up and where.
        const std::vector<std::pair<QPointer<QMenu>, QPoint>>& popUps() const { return popUps_; }
        void setGeometry(std::optional<QRect> geometry) { geometry_ = geometry; }
        // Plays a user's activation, at the point the tray gives when it gives one.
        void activate(StatusItemActivation activation, ActivationModifiers modifiers = {},
                      std::optional<QPoint> at = std::nullopt) {
            activated(activation, modifiers, at);
        }

    private:
        friend class InMemoryStatusBar;
        InMemoryStatusBar* bar_;
        double length_;
        bool visible_ = true;
        bool removed_ = false;
        QImage image_;
        bool template_ = false;
        std::string iconName_;
        std::string title_;
        std::string toolTip_;
        std::string label_;
        QMenu* contextMenu_ = nullptr;
        std::optional<QRect> geometry_;
        std::vector<std::pair<QPointer<QMenu>, QPoint>> popUps_;
    };

private:
    void record(std::string entry) { trace_.push_back(std::move(entry)); }
    bool show_ = true;
    bool hasTray_ = true;
    std::vector<std::shared_ptr<Item>> items_;
    std::vector<std::string> trace_;
};

}  // namespace ferrovel::platform

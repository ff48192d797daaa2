#pragma once
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "FerrovelCore/Geometry/Rect.h"

class QQmlEngine;

namespace ferrovel {

// The screens an overlay can go on, in global coordinates whose origin is the top-left corner of the
// primary screen, the primary one first.
class OverlayScreens {
public:
    virtual ~OverlayScreens() = default;
    virtual std::vector<Rect> screens() const = 0;

    // The first screen that contains the point.
    std::optional<Rect> screenContaining(Point point) const;
    std::optional<Rect> primary() const;
};

// The application's screens, as the window system reports them now.
class GuiOverlayScreens final : public OverlayScreens {
public:
    std::vector<Rect> screens() const override;
};

// Screens a test sets.
class FixedOverlayScreens final : public OverlayScreens {
public:
    std::vector<Rect> screens() const override { return list; }
    std::vector<Rect> list;
};

// A click-through window above everything else that shows one view; the controllers decide what it
// shows and where, and the view draws and animates it.
class OverlayPanel {
public:
    virtual ~OverlayPanel() = default;
    virtual void setFrame(const Rect& frame) = 0;
    // Sets properties of the view (the view's own names).
    virtual void setViewProperties(const QVariantMap& properties) = 0;
    // Shows the panel without taking the focus from the active window.
    virtual void orderFront() = 0;
    virtual void orderOut() = 0;
    virtual bool isVisible() const = 0;
};

// Makes a controller's panel the first time it needs one.
using OverlayPanelMaker = std::function<std::unique_ptr<OverlayPanel>()>;

// A panel holding one view of the views' module (Ferrovel.App) in a Qt Quick window.
class QuickOverlayPanel final : public OverlayPanel {
public:
    // Null when the view cannot be made (the reason is logged).
    static std::unique_ptr<QuickOverlayPanel> make(QQmlEngine& engine, const QString& viewType);
    // Makes panels of that view on the engine, which must outlive them.
    static OverlayPanelMaker maker(QQmlEngine& engine, const QString& viewType);
    ~QuickOverlayPanel() override;

    void setFrame(const Rect& frame) override;
    void setViewProperties(const QVariantMap& properties) override;
    void orderFront() override;
    void orderOut() override;
    bool isVisible() const override;

    QQuickWindow* window() const { return window_.get(); }
    QQuickItem* view() const { return view_; }

private:
    QuickOverlayPanel(std::unique_ptr<QQuickWindow> window, QQuickItem* view);

    std::unique_ptr<QQuickWindow> window_;
    QPointer<QQuickItem> view_;
};

}  // namespace ferrovel

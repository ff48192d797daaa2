#pragma once
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

#include "FerrovelCore/Geometry/Rect.h"

class QQmlEngine;

namespace ferrovel {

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

// A controller's panel, made on first use and kept; a maker that fails is not asked again, so a view
// that cannot load is reported once rather than at every showing.
class LazyOverlayPanel {
public:
    explicit LazyOverlayPanel(OverlayPanelMaker maker) : maker_(std::move(maker)) {}
    // The panel, made now if it is the first call; null when it cannot be made.
    OverlayPanel* get() {
        if (!panel_ && maker_) {
            panel_ = maker_();
            maker_ = nullptr;
        }
        return panel_.get();
    }
    // The panel if it was made.
    OverlayPanel* made() const { return panel_.get(); }

private:
    OverlayPanelMaker maker_;
    std::unique_ptr<OverlayPanel> panel_;
};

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

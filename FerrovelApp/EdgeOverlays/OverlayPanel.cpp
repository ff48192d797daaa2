/*
 * Builds a transparent Qt Quick window around one QML view and passes frame, property and
 * visibility changes on to them. The factory from maker runs make, which compiles a tiny QML
 * document naming the view and then puts the view into a new window. The panel owns the window,
 * while the view belongs to the window's content item, so the panel follows it through a QPointer
 * and checks it before use.
 */
#include "FerrovelApp/EdgeOverlays/OverlayPanel.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>

#include "platform/AppKit/Panels.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

std::unique_ptr<QuickOverlayPanel> QuickOverlayPanel::make(QQmlEngine& engine, const QString& viewType) {
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Ferrovel.App\n" + viewType.toUtf8() + " {}\n",
                      QUrl(QStringLiteral("qrc:/overlay/") + viewType + QStringLiteral(".qml")));
    auto* view = component.isError() ? nullptr : qobject_cast<QQuickItem*>(component.create());
    if (!view) {
        platform::Logger("app.ferrovel.app", "overlay")
            .error("cannot make the overlay view {}: {}", viewType.toStdString(),
                   component.errorString().toStdString());
        return nullptr;
    }
    auto window = std::make_unique<QQuickWindow>();
    platform::makeOverlayPanel(*window);
    window->setColor(Qt::transparent);
    view->setParentItem(window->contentItem());
    // The window owns the view from here on.
    view->setParent(window->contentItem());
    return std::unique_ptr<QuickOverlayPanel>(new QuickOverlayPanel(std::move(window), view));
}

OverlayPanelMaker QuickOverlayPanel::maker(QQmlEngine& engine, const QString& viewType) {
    // The type name is copied into the factory but the engine is only referenced.
    return [&engine, viewType]() -> std::unique_ptr<OverlayPanel> { return make(engine, viewType); };
}

QuickOverlayPanel::QuickOverlayPanel(std::unique_ptr<QQuickWindow> window, QQuickItem* view)
    : window_(std::move(window)), view_(view) {}

QuickOverlayPanel::~QuickOverlayPanel() {
    if (window_)
        window_->hide();
}

void QuickOverlayPanel::setFrame(const Rect& frame) {
    // Position and size are rounded separately: x 10.4 and width 99.5 give 10 and 100.
    const QRect geometry(qRound(frame.minX()), qRound(frame.minY()), qRound(frame.width),
                         qRound(frame.height));
    window_->setGeometry(geometry);
    if (view_)
        view_->setSize(geometry.size());
}

void QuickOverlayPanel::setViewProperties(const QVariantMap& properties) {
    if (!view_)
        return;
    for (auto it = properties.begin(); it != properties.end(); ++it)
        view_->setProperty(it.key().toUtf8().constData(), it.value());
}

void QuickOverlayPanel::orderFront() {
    // The workspace setting is applied again each time a hidden window is shown; a visible one is
    // only raised.
    if (!window_->isVisible()) {
        window_->show();
        platform::showOnAllWorkspaces(*window_);
    }
    window_->raise();
}

void QuickOverlayPanel::orderOut() {
    window_->hide();
}

bool QuickOverlayPanel::isVisible() const {
    return window_->isVisible();
}

}  // namespace ferrovel

#pragma once
#include <QByteArray>
#include <QImage>
#include <QPointF>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTranslator>
#include <QVariantMap>

#include <chrono>
#include <memory>

namespace ferrovel {

class Appearance;
namespace platform {
class DefaultsStore;
}

// Loads one view offscreen with fixture state, renders it and drives it: what the view tests and
// the render tool share. Lives on the GUI thread of a QGuiApplication.
class ViewHarness {
public:
    // The environment views render the same in everywhere: the offscreen platform, the software
    // scene graph and 96 dpi. Call before the QGuiApplication is made.
    static void prepareProcess();
    // The application font every view test and picture uses, and this desktop's words for the texts
    // (installed as the application's translator, as the program does). Call once the application
    // exists; keep the result as long as it does.
    [[nodiscard]] static std::unique_ptr<QTranslator> prepareApplication();

    explicit ViewHarness(Appearance& appearance);
    // The defaults store the views' setting bindings use; it must outlive the harness.
    void useDefaults(platform::DefaultsStore& defaults);
    ~ViewHarness();
    ViewHarness(const ViewHarness&) = delete;
    ViewHarness& operator=(const ViewHarness&) = delete;

    // A component of the compiled-in modules by type name ("FerrovelMark"), with its initial
    // properties. `size` sizes the window and a root item; empty takes the item's own size. False
    // (with errors()) when it cannot be made.
    bool loadComponent(const QString& typeName, const QVariantMap& properties = {}, QSize size = {});
    // A component from QML text (a fixture view written by a test) or from a file.
    bool loadQml(const QByteArray& source, const QVariantMap& properties = {}, QSize size = {});
    bool loadFile(const QString& path, const QVariantMap& properties = {}, QSize size = {});
    QString errors() const { return errors_; }

    // Sets Surface values ("hostVisible", "confirmationPresentation" ...) on the root, which every
    // item of the view reads.
    void setSurface(const QVariantMap& values);

    // Waits (bounded) until the window has drawn a frame after this call.
    bool waitForFrame(std::chrono::milliseconds bound = std::chrono::milliseconds(5000));
    // The window as it draws now.
    QImage grab();

    QQmlEngine& engine() { return *engine_; }
    QObject* rootObject() const { return root_; }
    QQuickItem* rootItem() const;
    QQuickWindow* window() const { return window_; }

    // The first object of the view whose objectName is `name`, or null.
    QObject* find(const QString& name) const;
    QQuickItem* item(const QString& name) const;
    // The texts of the Text items on screen (visible and not transparent), in tree order.
    QStringList visibleTexts() const;
    // An item's rectangle in window coordinates; empty when there is no such item.
    QRectF geometry(const QString& name) const;
    QRectF geometry(const QQuickItem* item) const;

    void click(QPointF windowPoint);
    void click(const QString& name);  // at the item's centre
    void press(QPointF windowPoint);
    void release(QPointF windowPoint);
    void hover(QPointF windowPoint);
    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

private:
    bool create(class QQmlComponent& component, const QVariantMap& properties, QSize size);
    void clear();

    Appearance* appearance_;
    std::unique_ptr<QQmlEngine> engine_;
    QPointer<QObject> root_;
    QPointer<QQuickWindow> window_;
    std::unique_ptr<QQuickWindow> ownedWindow_;
    QString errors_;
    int frames_ = 0;
};

}  // namespace ferrovel

/*
 * Loads one QML view into a window, waits until it has drawn, and lets the caller inspect it and
 * send it input. The load methods differ in how they fill the component; create then replaces the
 * previous view, shows the window and waits for a frame. Waiting rests on a counter that the
 * window's frameSwapped signal raises. Lookups, pictures and input all work on the root and window
 * left by the last load.
 */
#include "FerrovelApp/Harness/ViewHarness.h"

#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QTest>
#include <QUrl>

#include <QtMath>

#include <cstdlib>
#include <functional>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/Brand.h"
#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/Design/PlatformWords.h"
#include "FerrovelApp/Design/Surface.h"

namespace ferrovel {

void ViewHarness::prepareProcess() {
    // The final 1 makes each value replace one inherited from the environment. The two scaling
    // variables are removed because they could otherwise change the sizes set here.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QT_QUICK_BACKEND", "software", 1);
    setenv("QT_FONT_DPI", "96", 1);
    setenv("QT_SCALE_FACTOR", "1", 1);
    unsetenv("QT_SCREEN_SCALE_FACTORS");
    unsetenv("QT_AUTO_SCREEN_SCALE_FACTOR");
}

std::unique_ptr<QTranslator> ViewHarness::prepareApplication() {
    QGuiApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));
    auto words = std::make_unique<PlatformWords>();
    // The application only refers to the translator and does not own it, so ownership goes to the
    // caller; destroying the translator also uninstalls it.
    QCoreApplication::installTranslator(words.get());
    return words;
}

ViewHarness::ViewHarness(Appearance& appearance)
    : appearance_(&appearance), engine_(std::make_unique<QQmlEngine>()) {
    DesignModule::install(*engine_, appearance);
}

ViewHarness::~ViewHarness() {
    clear();
}

void ViewHarness::useDefaults(platform::DefaultsStore& defaults) {
    DesignModule::installDefaults(*engine_, defaults);
}

void ViewHarness::clear() {
    // Works with nothing loaded too, as deleting a null root does nothing. When the root is itself
    // the window, deleting it turns window_ null; when it is an item, it goes before the window
    // that shows it.
    if (window_)
        window_->hide();
    delete root_.data();
    ownedWindow_.reset();
    window_ = nullptr;
    frames_ = 0;
}

bool ViewHarness::loadComponent(const QString& typeName, const QVariantMap& properties, QSize size) {
    QByteArray source = "import QtQuick\nimport Ferrovel.Design\n";
    // Importing a module that is not compiled in would make the whole component fail, so the
    // import depends on the module's qmldir being among the resources.
    if (QFile::exists(QStringLiteral(":/qt/qml/Ferrovel/App/qmldir")))
        source += "import Ferrovel.App\n";
    source += typeName.toUtf8() + " {}\n";
    return loadQml(source, properties, size);
}

bool ViewHarness::loadQml(const QByteArray& source, const QVariantMap& properties, QSize size) {
    QQmlComponent component(engine_.get());
    // The URL is the base for relative references in the text and the name shown in error
    // messages; nothing has to exist there.
    component.setData(source, QUrl(QStringLiteral("qrc:/fixture/View.qml")));
    return create(component, properties, size);
}

bool ViewHarness::loadFile(const QString& path, const QVariantMap& properties, QSize size) {
    QQmlComponent component(engine_.get(), QUrl::fromLocalFile(path));
    return create(component, properties, size);
}

bool ViewHarness::create(QQmlComponent& component, const QVariantMap& properties, QSize size) {
    // The old view goes before the new component is looked at, so a failed load leaves no view
    // behind, only the error text.
    clear();
    errors_.clear();
    if (component.isError()) {
        errors_ = component.errorString();
        return false;
    }
    // The properties are in place before creation completes, so required properties are met and
    // completion handlers see the given values.
    QObject* object = component.createWithInitialProperties(properties);
    if (!object) {
        errors_ = component.errorString();
        return false;
    }
    root_ = object;
    if (auto* window = qobject_cast<QQuickWindow*>(object)) {
        window_ = window;
        if (size.isValid())
            window->resize(size);
    } else if (auto* item = qobject_cast<QQuickItem*>(object)) {
        // An item needs a window to be drawn, so the harness makes and owns one. A root that is a
        // window stays in root_ alone, and clear deletes it there.
        ownedWindow_ = std::make_unique<QQuickWindow>();
        window_ = ownedWindow_.get();
        // The offscreen platform draws windows without alpha: around the view, the background of the
        // windows the views are shown in.
        window_->setColor(toQColor(BrandPalette::resolve(BrandEntry::line2, appearance_->dark())));
        item->setParentItem(window_->contentItem());
        if (size.isValid()) {
            item->setSize(size);
        } else {
            // Without a requested size, a width or height of zero or less falls back to the
            // implicit one. The window is rounded up and at least 1 by 1: an item 120.2 wide with
            // no height at all gets a window of 121 by 1.
            if (item->width() <= 0)
                item->setWidth(item->implicitWidth());
            if (item->height() <= 0)
                item->setHeight(item->implicitHeight());
            size = QSize(qMax(1, qCeil(item->width())), qMax(1, qCeil(item->height())));
        }
        window_->resize(size);
    } else {
        errors_ = QStringLiteral("the component's root is neither an item nor a window");
        delete object;
        return false;
    }
    // Connected before the window is shown, so the first frame is counted. With the window as
    // context, the connection ends when the window does.
    QObject::connect(window_, &QQuickWindow::frameSwapped, window_, [this] { ++frames_; });
    window_->show();
    return waitForFrame();
}

void ViewHarness::setSurface(const QVariantMap& values) {
    if (!root_)
        return;
    SurfaceAttached* surface = Surface::of(root_);
    for (auto it = values.begin(); it != values.end(); ++it)
        surface->setProperty(it.key().toUtf8().constData(), it.value());
}

bool ViewHarness::waitForFrame(std::chrono::milliseconds bound) {
    if (!window_)
        return false;
    // The count is read before the update is requested, so an earlier frame cannot end the wait:
    // with 3 frames counted, it takes a fourth. qWaitFor keeps processing events meanwhile, which
    // the drawing needs.
    const int before = frames_;
    window_->requestUpdate();
    window_->update();
    return QTest::qWaitFor([&] { return frames_ > before && window_->isExposed(); },
                           static_cast<int>(bound.count()));
}

QImage ViewHarness::grab() {
    if (!window_)
        return {};
    // Canvases paint in one frame and show in the next: let the window draw what changed first.
    waitForFrame();
    return window_->grabWindow();
}

QQuickItem* ViewHarness::rootItem() const {
    if (auto* item = qobject_cast<QQuickItem*>(root_.data()))
        return item;
    return window_ ? window_->contentItem() : nullptr;
}

QObject* ViewHarness::find(const QString& name) const {
    if (!root_)
        return nullptr;
    // The root is tried first, then the object trees below it and below the content item, and last
    // the tree of visual items. With duplicate names the earliest of these wins.
    if (root_->objectName() == name)
        return root_;
    // Items placed in a window are children of its content item, not of the window object.
    if (QObject* found = root_->findChild<QObject*>(name))
        return found;
    if (window_ && window_->contentItem())
        if (QObject* found = window_->contentItem()->findChild<QObject*>(name))
            return found;
    // A Repeater's delegates are items of the scene without an object parent there: walk the items.
    std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* item) -> QQuickItem* {
        if (item->objectName() == name)
            return item;
        for (QQuickItem* child : item->childItems())
            if (QQuickItem* found = walk(child))
                return found;
        return nullptr;
    };
    if (window_ && window_->contentItem())
        return walk(window_->contentItem());
    return nullptr;
}

QQuickItem* ViewHarness::item(const QString& name) const {
    return qobject_cast<QQuickItem*>(find(name));
}

QStringList ViewHarness::visibleTexts() const {
    QStringList texts;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
        // Ends the whole branch. An item's opacity does not include its parents', so stopping here
        // is what leaves out the children of a transparent item.
        if (!item->isVisible() || item->opacity() <= 0)
            return;
        // The C++ classes of these items are private to Qt Quick, so they are recognised by class
        // name; inherits also accepts types derived from them.
        if (item->inherits("QQuickText") || item->inherits("QQuickTextEdit") ||
            item->inherits("QQuickTextInput")) {
            const QString text = item->property("text").toString();
            if (!text.isEmpty())
                texts.append(text);
        }
        for (QQuickItem* child : item->childItems())
            walk(child);
    };
    if (window_ && window_->contentItem())
        walk(window_->contentItem());
    return texts;
}

QRectF ViewHarness::geometry(const QString& name) const {
    return geometry(item(name));
}

QRectF ViewHarness::geometry(const QQuickItem* item) const {
    if (!item)
        return {};
    // The mapping includes the scaling and rotation of the item and its ancestors, so a rotated
    // item yields its bounding rectangle.
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

void ViewHarness::click(QPointF windowPoint) {
    QTest::mouseClick(window_, Qt::LeftButton, Qt::NoModifier, windowPoint.toPoint());
}

void ViewHarness::click(const QString& name) {
    click(geometry(name).center());
}

void ViewHarness::press(QPointF windowPoint) {
    // The button stays down until release is called, so a drag is a press, some hover calls and a
    // release.
    QTest::mousePress(window_, Qt::LeftButton, Qt::NoModifier, windowPoint.toPoint());
}

void ViewHarness::release(QPointF windowPoint) {
    QTest::mouseRelease(window_, Qt::LeftButton, Qt::NoModifier, windowPoint.toPoint());
}

void ViewHarness::hover(QPointF windowPoint) {
    QTest::mouseMove(window_, windowPoint.toPoint());
}

void ViewHarness::key(int key, Qt::KeyboardModifiers modifiers) {
    QTest::keyClick(window_, static_cast<Qt::Key>(key), modifiers);
}

}  // namespace ferrovel

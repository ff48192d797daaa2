/*
 * Builds the connection request panel as a Qt Quick window around a QML view and passes its
 * presses to the callbacks it was given. make() creates the view, hands it to the private
 * constructor for wiring, fills and sizes it, and only then shows the window. Content reaches the
 * view as properties set by name and presses return as signals connected by name, so the QML side
 * must keep those names. A flag tells a close requested through close() from the user's own.
 */
#include "FerrovelApp/Pairing/ConnectionRequestWindow.h"

#include <QEvent>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QScreen>
#include <QStringList>
#include <QUrl>

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/Pairing/PeerInitials.h"

namespace ferrovel {

namespace {

const platform::Logger& panelLog() {
    static const platform::Logger log{"app.ferrovel", "pairing"};
    return log;
}

}  // namespace

std::unique_ptr<QuickConnectionRequestPanel> QuickConnectionRequestPanel::make(
    QQmlEngine& engine, const ConnectionRequestContent& content, Answers answers) {
    auto window = std::make_unique<QQuickWindow>();
    // It takes the keyboard as it opens, so that Escape denies and Tab reaches the buttons at once;
    // Return alone pairs nothing (a request arriving while the user types must not be answered by a
    // keystroke meant for another window): it presses the button Tab has moved to.
    window->setFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                     Qt::WindowStaysOnTopHint);
    window->setTitle(localized("ConnectionRequest", "Connection Request"));
    QQmlComponent component(&engine);
    // The source is this string; the URL serves as its name in errors and as the base for relative
    // paths.
    component.setData("import QtQuick\nimport Ferrovel.App\nConnectionRequestView {}\n",
                      QUrl(QStringLiteral("qrc:/connectionrequest/Panel.qml")));
    QObject* object = component.create();
    // The cast gives null both when create() failed and when the root object is not an item, so
    // one branch handles both.
    auto* view = qobject_cast<QQuickItem*>(object);
    if (!view) {
        panelLog().error("the connection request view could not be made: {}",
                         component.errorString().toStdString());
        delete object;
        return nullptr;
    }
    // This places the view in the scene only; the constructor sets the QObject parent that owns
    // it.
    view->setParentItem(window->contentItem());
    view->setFocus(true);
    std::unique_ptr<QuickConnectionRequestPanel> panel(
        new QuickConnectionRequestPanel(std::move(window), view, std::move(answers)));
    // Filled before it is measured, because the view's implicit size can depend on its content.
    panel->update(content);
    panel->fitAndCentre();
    panel->window_->show();
    panel->window_->raise();
    panel->window_->requestActivate();
    return panel;
}

QuickConnectionRequestPanel::QuickConnectionRequestPanel(std::unique_ptr<QQuickWindow> window,
                                                         QQuickItem* view, Answers answers)
    : window_(std::move(window)), view_(view), answers_(std::move(answers)) {
    // The view lives as long as the window that holds it.
    view->setParent(window_.get());
    window_->installEventFilter(this);
    // These signals are declared in QML and have no C++ member to point at, so they are matched by
    // name at run time; a misspelt name fails with a warning, not a build error.
    QObject::connect(view, SIGNAL(pairClicked()), this, SLOT(pairSlot()));
    QObject::connect(view, SIGNAL(denyClicked()), this, SLOT(denySlot()));
    QObject::connect(view, &QQuickItem::implicitHeightChanged, this, [this] { fitAndCentre(); });
}

QuickConnectionRequestPanel::~QuickConnectionRequestPanel() {
    // The window is destroyed after this body, when its events must no longer reach eventFilter().
    if (window_)
        window_->removeEventFilter(this);
}

void QuickConnectionRequestPanel::update(const ConnectionRequestContent& content) {
    if (!view_)
        return;
    QStringList words;
    QString name;
    QString initials;
    if (content.request) {
        for (const std::string& word : content.request->words)
            words.push_back(QString::fromStdString(word));
        name = QString::fromStdString(content.request->deviceName);
        initials = QString::fromStdString(peerInitials(content.request->deviceName));
    }
    // All properties are written on each update: without a request the empty name, initials and
    // words erase the previous ones.
    view_->setProperty("hasRequest", content.request.has_value());
    view_->setProperty("deviceName", name);
    view_->setProperty("initials", initials);
    view_->setProperty("words", words);
    view_->setProperty("pairArmed", content.pairArmed);
}

void QuickConnectionRequestPanel::pairSlot() {
    if (answers_.pair)
        answers_.pair();
}

void QuickConnectionRequestPanel::denySlot() {
    if (answers_.deny)
        answers_.deny();
}

void QuickConnectionRequestPanel::close() {
    // The flag is up only around window_->close(), so the Close event sent during that call does
    // not report a user's close.
    closingForPresenter_ = true;
    window_->close();
    closingForPresenter_ = false;
}

void QuickConnectionRequestPanel::fitAndCentre() {
    if (!view_)
        return;
    // A view with no height yet still gives a window one pixel high, not an empty size.
    window_->resize(qRound(view_->implicitWidth()), qMax(1, qRound(view_->implicitHeight())));
    view_->setSize(window_->size());
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // In an available area of 1920 by 1040 at the origin, center() is (959, 519), so a 400 by
        // 300 window goes to (759, 369).
        const QRect visible = screen->availableGeometry();
        window_->setPosition(visible.center().x() - window_->width() / 2,
                             visible.center().y() - window_->height() / 2);
    }
}

bool QuickConnectionRequestPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_.get())
        return false;
    switch (event->type()) {
        case QEvent::Close:
            if (!closingForPresenter_ && answers_.closing)
                answers_.closing();
            break;
        default:
            break;
    }
    // False lets the window handle the event itself, so a close goes ahead after the callback.
    return false;
}

std::unique_ptr<ConnectionRequestPanel> QuickConnectionRequestWindows::open(
    const ConnectionRequestContent& content, ConnectionRequestPanel::Answers answers) {
    // A null from make() is passed on, and the presenter then stays without a panel and announces
    // nothing.
    return QuickConnectionRequestPanel::make(engine_, content, std::move(answers));
}

}  // namespace ferrovel

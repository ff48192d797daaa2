#include "FerrovelApp/Shell/AppWindows.h"

#include <QEvent>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QUrl>

#include "platform/AppKit/Application.h"

namespace ferrovel {

AppWindows::AppWindows(Dependencies dependencies) : deps_(std::move(dependencies)) {}

AppWindows::~AppWindows() {
    for (QPointer<QQuickWindow>* window : {&onboarding_, &settings_}) {
        if (!*window)
            continue;
        (*window)->removeEventFilter(this);
        delete window->data();
    }
}

QQuickWindow* AppWindows::window(Kind kind) const {
    return kind == Kind::onboarding ? onboarding_.data() : settings_.data();
}

bool AppWindows::isVisible(Kind kind) const {
    const QQuickWindow* shown = window(kind);
    return shown && shown->isVisible();
}

bool AppWindows::keepsApplicationRegular(const QWindow& window) {
    const Qt::WindowType type = window.type();
    return window.isVisible() && !(window.windowStates() & Qt::WindowMinimized) &&
           (type == Qt::Window || type == Qt::Dialog) &&
           !window.flags().testFlag(Qt::WindowDoesNotAcceptFocus) && !window.title().isEmpty();
}

QQuickWindow* AppWindows::make(Kind kind) {
    const bool onboarding = kind == Kind::onboarding;
    const char* operation = onboarding ? "showOnboardingWindow" : "showSettingsWindow";
    if (!deps_.engine) {
        log_.notice("{}: no view engine, nothing opens", operation);
        return nullptr;
    }
    auto content = std::make_unique<QQmlComponent>(deps_.engine);
    content->setData(onboarding ? deps_.onboardingContent : deps_.settingsContent, QUrl());
    if (content->isError()) {
        log_.notice("{}: the {} view is not available, nothing opens", operation,
                    onboarding ? "onboarding" : "Settings");
        return nullptr;
    }
    QQmlComponent frameComponent(deps_.engine);
    frameComponent.setData(onboarding ? "import Ferrovel.App\nOnboardingWindowFrame {}\n"
                                      : "import Ferrovel.App\nSettingsWindowFrame {}\n",
                           QUrl());
    QObject* object = frameComponent.beginCreate(deps_.engine->rootContext());
    auto* window = qobject_cast<QQuickWindow*>(object);
    if (!window) {
        delete object;
        log_.error("{}: the window frame cannot be made: {}", operation,
                   frameComponent.errorString().toStdString());
        return nullptr;
    }
    frameComponent.setInitialProperties(window,
                                        {{QStringLiteral("content"), QVariant::fromValue(content.get())}});
    frameComponent.completeCreate();
    QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
    // The content's component goes with its window.
    content.release()->setParent(window);
    window->setObjectName(QString::fromLatin1(onboarding ? onboardingID : settingsID));
    if (const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window->setPosition(area.center() - QPoint(window->width() / 2, window->height() / 2));
    }
    window->installEventFilter(this);
    return window;
}

void AppWindows::focus(QQuickWindow& window) {
    if (window.windowStates() & Qt::WindowMinimized)
        window.showNormal();
    else
        window.show();
    window.raise();
    window.requestActivate();
}

void AppWindows::becomeRegular() {
    if (deps_.application) {
        deps_.application->setActivationPolicy(platform::ActivationPolicy::regular);
        deps_.application->activate();
    }
    if (deps_.scheduleStatusItemReassert)
        deps_.scheduleStatusItemReassert();
}

bool AppWindows::showOnboardingWindow() {
    if (onboarding_ && onboarding_->isVisible()) {
        log_.notice("showOnboardingWindow: focusing existing");
        focus(*onboarding_);
        return true;
    }
    log_.notice("showOnboardingWindow: creating new");
    delete onboarding_.data();
    QQuickWindow* window = make(Kind::onboarding);
    if (!window)
        return false;
    onboarding_ = window;
    becomeRegular();
    focus(*window);
    return true;
}

bool AppWindows::showSettingsWindow() {
    if (settings_) {
        log_.notice("showSettingsWindow: focusing existing");
        becomeRegular();
        focus(*settings_);
        return true;
    }
    log_.notice("showSettingsWindow: creating new");
    QQuickWindow* window = make(Kind::settings);
    if (!window)
        return false;
    settings_ = window;
    becomeRegular();
    focus(*window);
    return true;
}

void AppWindows::reopen(bool hasVisibleWindows, bool shouldAutoShowOnboarding) {
    const bool onboardingVisible = isVisible(Kind::onboarding);
    log_.notice("reopen hasVisibleWindows={} shouldAutoShow={} onboardingVisible={}", hasVisibleWindows,
                shouldAutoShowOnboarding, onboardingVisible);
    if (hasVisibleWindows)
        return;
    if (shouldAutoShowOnboarding || onboardingVisible)
        showOnboardingWindow();
    else
        showSettingsWindow();
}

bool AppWindows::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close) {
        auto* window = qobject_cast<QQuickWindow*>(watched);
        if (window && (window == onboarding_ || window == settings_))
            windowWillClose(*window);
    }
    return QObject::eventFilter(watched, event);
}

void AppWindows::windowWillClose(QQuickWindow& window) {
    // Closing the onboarding window by any means completes onboarding.
    if (window.objectName() == QLatin1String(onboardingID) && deps_.onboardingClosed)
        deps_.onboardingClosed();
    if (&window == onboarding_)
        onboarding_ = nullptr;
    if (&window == settings_)
        settings_ = nullptr;
    window.removeEventFilter(this);
    window.deleteLater();

    for (const QWindow* other : QGuiApplication::topLevelWindows())
        if (other != &window && keepsApplicationRegular(*other))
            return;
    if (deps_.isHoldingRestartForPassword && deps_.isHoldingRestartForPassword())
        return;
    if (deps_.application)
        deps_.application->setActivationPolicy(platform::ActivationPolicy::accessory);
    if (deps_.scheduleStatusItemReassert)
        deps_.scheduleStatusItemReassert();
}

}  // namespace ferrovel

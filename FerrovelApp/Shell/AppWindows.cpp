#include "FerrovelApp/Shell/AppWindows.h"

#include <QEvent>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QUrl>

#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Onboarding/OnboardingViewModel.h"
#include "FerrovelApp/SettingsWindow/SettingsWindowPresenter.h"
#include "FerrovelApp/Shell/QtSettingsWindowDriver.h"
#include "platform/AppKit/Application.h"

namespace ferrovel {

AppWindows::AppWindows(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      closeRule_{deps_.application, deps_.isHoldingRestartForPassword, deps_.scheduleStatusItemReassert} {
    SettingsWindowPresenter::Dependencies presentation;
    presentation.driver = std::make_shared<QtSettingsWindowDriver>(deps_.mainQueue);
    presentation.application = deps_.application;
    presentation.closeRule = closeRule_;
    presenter_ = std::make_unique<SettingsWindowPresenter>(std::move(presentation));
}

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
    return QtSettingsWindowDriver::isUserFacing(window);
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
    QVariantMap properties{{QStringLiteral("content"), QVariant::fromValue(content.get())}};
    if (!onboarding) {
        properties.insert(QStringLiteral("presenter"), QVariant::fromValue<QObject*>(presenter_.get()));
        properties.insert(QStringLiteral("about"), QVariant::fromValue<QObject*>(deps_.about.data()));
    }
    properties.insert(QStringLiteral("pairing"), QVariant::fromValue<QObject*>(deps_.pairing.data()));
    if (onboarding) {
        if (!onboardingModel_ && deps_.makeOnboardingModel)
            onboardingModel_ = deps_.makeOnboardingModel([pairing = deps_.pairing] {
                const auto* model = qobject_cast<const PairingViewModel*>(pairing.data());
                return model && model->localNetworkDenied();
            });
        properties.insert(QStringLiteral("model"), QVariant::fromValue<QObject*>(onboardingModel_.get()));
        if (!deps_.seeThroughMargins)
            properties.insert(QStringLiteral("shadowMargin"), 0);
    }
    frameComponent.setInitialProperties(window, properties);
    frameComponent.completeCreate();
    // Placed before anything can show it (the Settings window's presenter surfaces it as it attaches),
    // once the frame has its size: centred on the screen.
    if (const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window->setPosition(area.center() - QPoint(window->width() / 2, window->height() / 2));
    }
    QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
    // The content's component goes with its window.
    content.release()->setParent(window);
    window->setObjectName(QString::fromLatin1(onboarding ? onboardingID : settingsID));
    window->installEventFilter(this);
    return window;
}

void AppWindows::focus(QQuickWindow& window) {
    QtSettingsWindowDriver::surface(window);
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
        // Again once what asked for it (the menu-bar panel) has gone.
        presenter_->driver().focusSettingsWindowAfterCurrentTurn();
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

void AppWindows::reopen(bool hasVisibleWindows, bool shouldAutoShowOnboarding, std::optional<uint32_t> startTime) {
    const bool onboardingVisible = isVisible(Kind::onboarding);
    log_.notice("reopen hasVisibleWindows={} shouldAutoShow={} onboardingVisible={}", hasVisibleWindows,
                shouldAutoShowOnboarding, onboardingVisible);
    if (!hasVisibleWindows) {
        if (shouldAutoShowOnboarding || onboardingVisible)
            showOnboardingWindow();
        else
            showSettingsWindow();
    }
    // Opening the application again brings its window forward, as the system does for a running one.
    QQuickWindow* front = isVisible(Kind::settings) ? window(Kind::settings)
                          : isVisible(Kind::onboarding) ? window(Kind::onboarding)
                                                        : nullptr;
    if (!front)
        return;
    front->raise();
    front->requestActivate();
    if (startTime && deps_.bringToFront)
        deps_.bringToFront(*front, *startTime);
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
    const bool isSettings = &window == settings_;
    // Closing the onboarding window by any means completes onboarding.
    if (window.objectName() == QLatin1String(onboardingID) && deps_.onboardingClosed)
        deps_.onboardingClosed();
    if (&window == onboarding_)
        onboarding_ = nullptr;
    if (&window == settings_)
        settings_ = nullptr;
    window.removeEventFilter(this);
    window.deleteLater();
    // The Settings window's frame hands its closing to the presenter, which applies the same rule.
    if (isSettings)
        return;
    closeRule_.windowWillClose([&window] {
        int count = 0;
        for (const QWindow* other : QGuiApplication::topLevelWindows())
            if (other != &window && keepsApplicationRegular(*other))
                ++count;
        return count;
    });
}

}  // namespace ferrovel

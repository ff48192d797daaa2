/*
 * Opens, reuses, places and closes the onboarding and Settings windows. The show methods surface
 * the window already held or call make, which builds a QML frame around a content component,
 * positions it and installs this object as event filter. A Close event then returns through
 * eventFilter to windowWillClose, which forgets the window and schedules its deletion. The two
 * QPointers are the shared record of what is open, and reopen picks the window to raise by asking
 * them again after showing.
 */
#include "FerrovelApp/Shell/AppWindows.h"

#include <algorithm>

#include <QEvent>
#include <QGuiApplication>
#include <QMargins>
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

namespace {

// A desktop's title bar and borders, as the common themes draw them.
constexpr QMargins decoratedFrameAllowance(4, 30, 4, 4);

}  // namespace

// The close rule reads deps_, not the moved-from parameter; this works because deps_ is declared
// before closeRule_ and so is initialised first.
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
    // The windows go before any member does: their QML holds plain pointers to presenter_ and
    // onboardingModel_, which must outlive them. The filter comes off first, so that tearing a
    // window down cannot run the closing steps.
    for (QPointer<QQuickWindow>* window : {&onboarding_, &settings_}) {
        if (!*window)
            continue;
        (*window)->removeEventFilter(this);
        delete window->data();
    }
}

// Null when the window was never made, has closed, or was destroyed elsewhere, since a QPointer
// clears itself.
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

// Builds a window but neither records nor activates it; that is left to the show methods. Each
// failure returns null before the caller changes the activation policy, so a missing view leaves
// the application as it was.
QQuickWindow* AppWindows::make(Kind kind) {
    const bool onboarding = kind == Kind::onboarding;
    const char* operation = onboarding ? "showOnboardingWindow" : "showSettingsWindow";
    if (!deps_.engine) {
        log_.notice("{}: no view engine, nothing opens", operation);
        return nullptr;
    }
    // Held by a unique_ptr until the window can take it over, so the early returns below free it.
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
    // Creation is split in two: the object exists after beginCreate, but its properties can still
    // be set before completeCreate finishes the bindings and runs the completion handlers.
    QObject* object = frameComponent.beginCreate(deps_.engine->rootContext());
    auto* window = qobject_cast<QQuickWindow*>(object);
    // The object may be null or a root that is not a window; deleting null does nothing, so both
    // cases share this branch.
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
        // Made once and kept, so a second onboarding window continues with the same model. The
        // callback holds pairing as a QPointer and answers false once that object is gone.
        if (!onboardingModel_ && deps_.makeOnboardingModel)
            onboardingModel_ = deps_.makeOnboardingModel([pairing = deps_.pairing] {
                const auto* model = qobject_cast<const PairingViewModel*>(pairing.data());
                return model && model->localNetworkDenied();
            });
        properties.insert(QStringLiteral("model"), QVariant::fromValue<QObject*>(onboardingModel_.get()));
        // Set only to switch the margin off; otherwise the frame keeps its own value.
        if (!deps_.seeThroughMargins)
            properties.insert(QStringLiteral("shadowMargin"), 0);
    }
    frameComponent.setInitialProperties(window, properties);
    frameComponent.completeCreate();
    // Placed before anything can show it (the Settings window's presenter surfaces it as it attaches),
    // once the frame has its size: centred on the screen.
    if (const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
        // A window not shown yet has no frame: room for a title bar and borders is allowed for, so
        // that the frame the window manager adds stays inside the work area too. The onboarding card
        // has no frame and one size.
        const QMargins frame = onboarding ? QMargins() : decoratedFrameAllowance;
        // Passing the onboarding card's own size as its minimum keeps it from being shrunk.
        const QSize minimum = onboarding ? window->size() : window->minimumSize();
        window->setGeometry(placedInWorkArea(window->size(), minimum, screen->availableGeometry(), frame));
    }
    // The engine's garbage collector must not delete a window that this object deletes itself.
    QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
    // The content's component goes with its window.
    content.release()->setParent(window);
    // windowWillClose recognises the onboarding window by this name.
    window->setObjectName(QString::fromLatin1(onboarding ? onboardingID : settingsID));
    window->installEventFilter(this);
    return window;
}

QRect AppWindows::placedInWorkArea(QSize size, QSize minimum, QRect area, QMargins frame) {
    // With a work area of 800x600 at the origin and the decorated allowance, the inside starts at
    // (4, 30) and measures 792x566.
    const QRect inside = area.marginsRemoved(frame);
    // The minimum wins over the work area. In that area, a 1000x700 window with a 900x500 minimum
    // becomes 900x566: the width stops at its minimum, the height at the space available.
    const QSize fitted(std::max(std::min(size.width(), inside.width()), minimum.width()),
                       std::max(std::min(size.height(), inside.height()), minimum.height()));
    QRect placed(QPoint(0, 0), fitted);
    placed.moveCenter(inside.center());
    // Too small a work area: the title bar stays on it, the rest runs off the bottom.
    placed.moveTop(std::max(placed.top(), inside.top()));
    // Centring those 900 pixels gives a left edge of -50, which is moved back to 4; the excess
    // then runs off the right.
    placed.moveLeft(std::max(placed.left(), inside.left()));
    return placed;
}

void AppWindows::focus(QQuickWindow& window) {
    QtSettingsWindowDriver::surface(window);
}

void AppWindows::becomeRegular() {
    if (deps_.application) {
        deps_.application->setActivationPolicy(platform::ActivationPolicy::regular);
        deps_.application->activate();
    }
    // Runs even without an application object, as the two dependencies are independent.
    if (deps_.scheduleStatusItemReassert)
        deps_.scheduleStatusItemReassert();
}

bool AppWindows::showOnboardingWindow() {
    // Only a visible onboarding window is reused. A hidden one is deleted below and built afresh,
    // whereas a hidden Settings window is kept and surfaced again.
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
    // With a window already visible nothing new is opened, and the call only raises what is there.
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
    // Reached with nothing visible when, for example, the wanted view could not be made.
    if (!front)
        return;
    front->raise();
    front->requestActivate();
    if (startTime && deps_.bringToFront)
        deps_.bringToFront(*front, *startTime);
}

bool AppWindows::eventFilter(QObject* watched, QEvent* event) {
    // Closing is only observed here: the base class returns false, so the window still handles the
    // event itself.
    if (event->type() == QEvent::Close) {
        auto* window = qobject_cast<QQuickWindow*>(watched);
        if (window && (window == onboarding_ || window == settings_))
            windowWillClose(*window);
    }
    return QObject::eventFilter(watched, event);
}

void AppWindows::windowWillClose(QQuickWindow& window) {
    // Read now, because settings_ is cleared below and the comparison would then fail.
    const bool isSettings = &window == settings_;
    // Closing the onboarding window by any means completes onboarding.
    if (window.objectName() == QLatin1String(onboardingID) && deps_.onboardingClosed)
        deps_.onboardingClosed();
    // Forgotten at once rather than when the deletion happens, so that a show request in between
    // makes a new window instead of surfacing a dying one.
    if (&window == onboarding_)
        onboarding_ = nullptr;
    if (&window == settings_)
        settings_ = nullptr;
    // With the filter gone, another Close event before the deletion cannot report onboarding as
    // closed twice.
    window.removeEventFilter(this);
    // Deferred because the window is still in the middle of delivering its Close event.
    window.deleteLater();
    // The Settings window's frame hands its closing to the presenter, which applies the same rule.
    if (isSettings)
        return;
    // The closing window is still in the top-level list at this point, so the count leaves it out
    // by address.
    closeRule_.windowWillClose([&window] {
        int count = 0;
        for (const QWindow* other : QGuiApplication::topLevelWindows())
            if (other != &window && keepsApplicationRegular(*other))
                ++count;
        return count;
    });
}

}  // namespace ferrovel

#pragma once
#include <QByteArray>
#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <optional>
#include <memory>

#include "FerrovelApp/Shell/WindowCloseRule.h"
#include "platform/Log/Logger.h"

class QQmlComponent;
class QQmlEngine;
class QQuickWindow;
class QWindow;

namespace ferrovel {

namespace platform {
class Application;
class DispatchQueue;
}
class OnboardingViewModel;
class SettingsWindowPresenter;

// The application's ordinary windows, onboarding and Settings, at most one of each: made from their
// frame (OnboardingWindowFrame, SettingsWindowFrame) around their content view, focused when asked
// for again, and forgotten when they close. Opening one makes the application a regular one; when
// the last ordinary window closes it goes back to the menu bar. Lives on the GUI thread.
class AppWindows final : public QObject {
    Q_OBJECT

public:
    enum class Kind { onboarding, settings };
    static constexpr const char* onboardingID = "onboarding";
    static constexpr const char* settingsID = "settings";

    struct Dependencies {
        // The engine the windows are made in (the shared look installed); must outlive this object.
        QQmlEngine* engine = nullptr;
        // Whether a window may have a see-through margin (a shadow) around its card; false without a
        // compositing manager, where the margin would paint black.
        bool seeThroughMargins = true;
        std::shared_ptr<platform::Application> application;
        // The content views as QML text; a kind whose content cannot be made opens no window.
        QByteArray onboardingContent = "import Ferrovel.App\nOnboardingWindowView {}\n";
        QByteArray settingsContent = "import Ferrovel.App\nSettingsRootView {}\n";
        // Makes sure the status item still shows after the activation policy changed.
        std::function<void()> scheduleStatusItemReassert;
        // The onboarding window closed, in any way: onboarding counts as completed.
        std::function<void()> onboardingClosed;
        // While a restart waits for a password the application stays regular; empty: never.
        std::function<bool()> isHoldingRestartForPassword;
        // The central app model the Settings window's content reads; may be null.
        QPointer<QObject> pairing;
        // The About pane's rules, handed to the Settings window's content; may be null.
        QPointer<QObject> about;
        // The queue of the GUI thread, for the Settings window's deferred focus; none: no deferred focus.
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        // Makes the onboarding view model the first time the onboarding window shows, given how to read
        // whether discovery found local-network access refused; empty: the content gets none.
        std::function<std::unique_ptr<OnboardingViewModel>(std::function<bool()> localNetworkDenied)>
            makeOnboardingModel;
        // Has the window manager raise a window and give it the focus for a user's action at that
        // time (the display server's); empty: a reopen raises nothing beyond what showing does.
        std::function<void(QWindow&, uint32_t startTime)> bringToFront;
    };

    explicit AppWindows(Dependencies dependencies);
    SettingsWindowPresenter& settingsPresenter() const { return *presenter_; }
    ~AppWindows() override;

    // Focuses the open window of the kind, or makes one; false (logged) when its content view is
    // not available.
    bool showOnboardingWindow();
    bool showSettingsWindow();
    QQuickWindow* window(Kind kind) const;
    // The onboarding window's view model; none before that window first showed.
    const OnboardingViewModel* onboardingModel() const { return onboardingModel_.get(); }
    bool isVisible(Kind kind) const;

    // The reopen rule: with no visible window, onboarding before it is completed (or while its window
    // shows), Settings after.
    // The window it shows, or the one already shown (Settings before onboarding), is raised and given
    // the focus for the start that asked, at its time when it named one.
    void reopen(bool hasVisibleWindows, bool shouldAutoShowOnboarding, std::optional<uint32_t> startTime);

    // Whether an open window keeps the application regular: shown, not minimised, a normal window
    // (not a tool window or pop-up), able to take the focus, with a title.
    static bool keepsApplicationRegular(const QWindow& window);

    // Where a window of `size` (no smaller than `minimum`) opens: centred in the work area `area` with
    // its title bar and borders (`frame`) inside it, made smaller down to `minimum` where it would
    // not fit. The rectangle is the window's own, without the frame.
    static QRect placedInWorkArea(QSize size, QSize minimum, QRect area, QMargins frame);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QQuickWindow* make(Kind kind);
    void focus(QQuickWindow& window);
    void becomeRegular();
    void windowWillClose(QQuickWindow& window);

    Dependencies deps_;
    WindowCloseRule closeRule_;
    // The Settings window's attachment and closing reach it through the window's frame.
    std::unique_ptr<SettingsWindowPresenter> presenter_;
    platform::Logger log_{"app.ferrovel.app", "windows"};
    // The one onboarding view model, made with the first onboarding window and kept after it closes.
    std::unique_ptr<OnboardingViewModel> onboardingModel_;
    QPointer<QQuickWindow> onboarding_;
    QPointer<QQuickWindow> settings_;
};

}  // namespace ferrovel

/*
 * Shows one confirmation at a time and routes its answer back to the prompt's callbacks. present()
 * records the prompt's id, turns the prompt into an Alert and gives it to showAlert_ with a
 * callback; alertWindows() builds the ShowAlert that creates a QML window for it. The window's
 * answer travels through ConfirmationAlertRelay into that callback, which runs onConfirm or
 * onCancel and then clears the id. While the id is set, later prompts are dropped, so a ShowAlert
 * has to call back at some point, even when it could show nothing.
 */
#include "FerrovelApp/Design/ConfirmationWindowPresenter.h"

#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

#include "FerrovelApp/Design/Localized.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

void ConfirmationAlertRelay::answered(int button) {
    if (answered_)
        answered_(button);
}

ConfirmationWindowPresenter::ConfirmationWindowPresenter(std::function<void()> activate, ShowAlert showAlert,
                                                         QObject* parent)
    : QObject(parent), activate_(std::move(activate)), showAlert_(std::move(showAlert)) {}

// The indices must follow the order of the labels, since the answer comes back as an index alone.
// With the label "Delete", a destructive prompt gives {"Cancel", "Delete"} with confirm 1 and
// cancel 0; any other prompt gives {"Delete", "Cancel"} with confirm 0 and cancel 1.
AlertButtons ConfirmationWindowPresenter::alertButtons(const ConfirmationPrompt& prompt) {
    const QString cancel = localized("ConfirmationPrompt", "Cancel");
    const QString confirm = QString::fromStdString(prompt.confirmLabel);
    if (prompt.isDestructive)
        return AlertButtons{{cancel, confirm}, 1, 0};
    return AlertButtons{{confirm, cancel}, 0, 1};
}

void ConfirmationWindowPresenter::present(ConfirmationPrompt prompt) {
    if (presentedID_) {
        if (activate_)
            activate_();
        return;
    }
    // Set before showAlert_ runs, because that function may answer before it returns, as
    // alertWindows() does when it has no engine. Set afterwards, the id would outlive its alert
    // and block every later prompt.
    presentedID_ = prompt.id;
    if (activate_)
        activate_();
    // Built before the prompt is moved from below; the strings are copied into the alert.
    const Alert alert{QString::fromStdString(prompt.title), QString::fromStdString(prompt.message),
                      prompt.isDestructive, alertButtons(prompt)};
    // std::function needs a copyable callable, so the prompt and the flag are held by shared
    // pointers. Copies of the callback then share one flag, and an answer through one of them
    // silences the rest.
    auto shown = std::make_shared<ConfirmationPrompt>(std::move(prompt));
    auto answeredOnce = std::make_shared<bool>(false);
    // The alert can outlive the presenter. The prompt's own callback still runs then; only the
    // reset of the id is skipped.
    QPointer<ConfirmationWindowPresenter> self(this);
    showAlert_(alert, [self, shown, answeredOnce, confirmIndex = alert.buttons.confirmIndex](int button) {
        if (*answeredOnce)
            return;
        *answeredOnce = true;
        // Every index other than confirmIndex counts as a cancel, so an unexpected value such as
        // -1 never confirms.
        if (button == confirmIndex) {
            if (shown->onConfirm)
                shown->onConfirm();
        } else if (shown->onCancel) {
            shown->onCancel();
        }
        // Tested after the callbacks, since one of them may have destroyed the presenter. The id
        // is still set while they run, so a prompt presented from inside a callback is dropped
        // like any other second prompt.
        if (self)
            self->presentedID_.reset();
    });
}

// The returned function holds the engine weakly, so it may be kept and called after the engine is
// gone. It answers with the cancel index whenever no window can be made, which ends the prompt as
// cancelled and frees the presenter for the next one.
ConfirmationWindowPresenter::ShowAlert ConfirmationWindowPresenter::alertWindows(QQmlEngine& engine) {
    return [engine = QPointer<QQmlEngine>(&engine)](const Alert& alert, std::function<void(int)> answered) {
        if (!engine) {
            answered(alert.buttons.cancelIndex);
            return;
        }
        QQmlComponent component(engine.data());
        component.setData("import Ferrovel.Design\nConfirmationAlertWindow {}\n",
                          QUrl(QStringLiteral("qrc:/alert.qml")));
        // Passed as initial properties so that the values are in place before the window's
        // creation completes, instead of being assigned to a finished window.
        const QVariantMap properties{
            {QStringLiteral("promptTitle"), alert.title},
            {QStringLiteral("message"), alert.message},
            {QStringLiteral("destructive"), alert.destructive},
            {QStringLiteral("buttonLabels"), QVariantList{alert.buttons.labels[0], alert.buttons.labels[1]}},
            {QStringLiteral("confirmIndex"), alert.buttons.confirmIndex},
            {QStringLiteral("cancelIndex"), alert.buttons.cancelIndex},
        };
        // Null both when the QML fails to load and when its root object is not a window.
        auto* window = qobject_cast<QQuickWindow*>(component.createWithInitialProperties(properties));
        if (!window) {
            platform::Logger("app.ferrovel.app", "design")
                .error("cannot show a confirmation: {}", component.errorString().toStdString());
            answered(alert.buttons.cancelIndex);
            return;
        }
        QPointer<QQuickWindow> shown(window);
        // The relay is a child of the window and is destroyed with it, so the connection needs no
        // cleanup of its own.
        auto* relay = new ConfirmationAlertRelay(
            [shown, answered = std::move(answered)](int button) {
                // The answer goes out first, and a callback may destroy the window, hence the
                // check on the weak pointer. deleteLater() is needed because this runs inside the
                // window's own signal: deleting at once would destroy the sender, the relay and
                // this closure while they are still in use.
                answered(button);
                if (shown) {
                    shown->hide();
                    shown->deleteLater();
                }
            },
            window);
        // The signal is declared in QML, so no C++ member pointer exists for it and the connection
        // is made by signature at run time. If the QML signal's name or parameter type changes,
        // the build still passes but answers stop arriving.
        QObject::connect(window, SIGNAL(answered(int)), relay, SLOT(answered(int)));
        window->show();
        window->requestActivate();
    };
}

}  // namespace ferrovel

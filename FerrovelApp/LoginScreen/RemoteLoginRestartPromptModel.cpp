/*
 * Asks before a restart and keeps asking until there is an outcome. Every showing gets a fresh
 * window and model; the shared Run carries the request, the callbacks and the note from one
 * showing to the next. A button press sets the model's step, or starts an arming that ends with an
 * answer or the timeout, and then finished is emitted once with a response code. The handler
 * connected in show turns code, step and arming answer into either settle, which calls done, or
 * another showing with a note.
 */
#include "FerrovelApp/LoginScreen/RemoteLoginRestartPromptModel.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QUrl>
#include <QVariantMap>

#include <span>
#include <utility>

#include "FerrovelApp/Design/Localized.h"
#include "platform/Log/Logger.h"
#include "platform/Security/P256.h"

namespace ferrovel {

const char* restartPromptOutcomeName(RestartPromptOutcome outcome) {
    switch (outcome) {
        case RestartPromptOutcome::restart:
            return "restart";
        case RestartPromptOutcome::restartWithoutPassword:
            return "restartWithoutPassword";
        case RestartPromptOutcome::cancel:
            return "cancel";
    }
    return "cancel";
}

RemoteLoginRestartPromptModel::RemoteLoginRestartPromptModel(
    QString title, QString body, bool needsPassword, bool offersWithoutPassword, QString placeholder,
    RestartArm arm, std::shared_ptr<platform::DispatchQueue> mainQueue, QObject* parent)
    : QObject(parent),
      title_(std::move(title)),
      body_(std::move(body)),
      needsPassword_(needsPassword),
      offersWithoutPassword_(offersWithoutPassword),
      placeholder_(std::move(placeholder)),
      arm_(std::move(arm)),
      mainQueue_(std::move(mainQueue)) {}

// A button's response code is 1000 plus its position. With a password, Restart is at 0 and Cancel
// at 1, so cancelling ends with 1001; without one they swap, so Return, which presses position 0,
// cancels with 1000.
void RemoteLoginRestartPromptModel::pressed(int position, QObject* passwordField) {
    if (ended_ || position < 0 || position > 1)
        return;
    if (position == cancelPosition()) {
        // Every button is disabled while arming.
        if (!arming_)
            end(firstButtonResponse + position);
        return;
    }
    restartPressed(passwordField);
}

bool RemoteLoginRestartPromptModel::escapePressed() {
    if (ended_)
        return true;
    // An arming under way finishes into this window: Escape waits for it, as a second Restart does.
    if (arming_)
        return false;
    end(firstButtonResponse + cancelPosition());
    return true;
}

void RemoteLoginRestartPromptModel::restartPressed(QObject* passwordField) {
    if (arming_)
        return;
    if (!needsPassword_) {
        // step_ has to be set before end(), because the finished handler reads it while the signal
        // is being emitted.
        step_ = Step{Step::Finish{RestartPromptOutcome::restart}};
        end(response());
        return;
    }
    // The field's text comes out once and the field is emptied before anything else happens.
    QString text = passwordField ? passwordField->property("text").toString() : QString();
    if (passwordField)
        passwordField->setProperty("text", QString());
    if (text.isEmpty()) {
        step_ = offersWithoutPassword_ ? Step{Step::Finish{RestartPromptOutcome::restartWithoutPassword}}
                                       : Step{Step::AskAgain{}};
        end(response());
        return;
    }
    QByteArray utf8 = text.toUtf8();
    // On the heap from the start, so every move down to the request keeps this one buffer.
    std::string password;
    // Short strings can live inside the std::string object, where a move copies the characters and
    // may leave them behind. Reserving more than the object's own size rules that out: with a
    // 32-byte std::string, an 8-byte password reserves 8 + 64 = 72.
    password.reserve(static_cast<size_t>(utf8.size()) + 2 * sizeof(std::string));
    password.append(utf8.constData(), static_cast<size_t>(utf8.size()));
    platform::wipeSecret(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(utf8.data()), static_cast<size_t>(utf8.size())));
    text.fill(QChar(u'\0'));
    step_ = Step{Step::Arm{}};
    armed_.reset();
    arming_ = true;
    Q_EMIT armingChanged();
    // The number ties the timeout and the arming answer to this attempt; whichever reaches
    // finishArming first ends the showing, and the other is ignored.
    const int attempt = ++attempt_;
    const QPointer<RemoteLoginRestartPromptModel> self(this);
    // The timeout is 25 seconds. With no main queue there is none, and the showing waits until
    // arm_ answers.
    if (mainQueue_)
        mainQueue_->asyncAfter(noAnswerNanos, [self, attempt] {
            if (self)
                self->finishArming(RemoteLoginRestartPrompt::noAnswerText().toStdString(), attempt);
        });
    if (arm_) {
        arm_(std::move(password), [self, attempt](std::optional<std::string> result) {
            if (self)
                self->finishArming(std::move(result), attempt);
        });
    } else {
        platform::wipeSecret(
            std::span<uint8_t>(reinterpret_cast<uint8_t*>(password.data()), password.size()));
        finishArming(std::string("The background service sent an unexpected answer."), attempt);
    }
}

// An empty result means armed; a text is the failure to show. An answer after 26 seconds, for
// example, finds arming_ already false from the 25-second timeout and changes nothing.
void RemoteLoginRestartPromptModel::finishArming(std::optional<std::string> result, int attempt) {
    if (attempt != attempt_ || armed_ || !arming_ || ended_)
        return;
    // Assigning an empty result still fills the outer optional, which is how armed() tells success
    // from no answer yet.
    armed_ = std::move(result);
    arming_ = false;
    Q_EMIT armingChanged();
    end(abortResponse);
}

void RemoteLoginRestartPromptModel::end(int response) {
    if (ended_)
        return;
    // Set before the signal, so that a close or Escape arriving while the handler hides the window
    // cannot end the showing twice.
    ended_ = true;
    Q_EMIT finished(response);
}

QString RemoteLoginRestartPrompt::noAnswerText() {
    return localized("RemoteLoginRestartPrompt",
                     "The background service did not answer. FileVault may already be set to unlock once at "
                     "the next restart.");
}

QString RemoteLoginRestartPrompt::enterPasswordText() {
    return localized("RemoteLoginRestartPrompt", "Enter your password to restart.");
}

struct RemoteLoginRestartPrompt::Run {
    RestartPromptRequest request;
    RestartArm arm;
    std::function<void(RestartPromptOutcome)> done;
    std::optional<QString> note;

    void settle(RestartPromptOutcome outcome) {
        // done is emptied before it is called, so the outcome is delivered at most once, even if
        // the callback leads back here.
        if (auto finished = std::exchange(done, nullptr))
            finished(outcome);
    }
};

RemoteLoginRestartPrompt::RemoteLoginRestartPrompt(Dependencies dependencies)
    : deps_(std::move(dependencies)) {}

RemoteLoginRestartPrompt::~RemoteLoginRestartPrompt() {
    for (const QPointer<QQuickWindow>& window : windows_)
        delete window.data();
}

RestartPromptRunner RemoteLoginRestartPrompt::runner() {
    return [this](const RestartPromptRequest& request, RestartArm arm,
                  std::function<void(RestartPromptOutcome)> done) {
        run(request, std::move(arm), std::move(done));
    };
}

void RemoteLoginRestartPrompt::run(const RestartPromptRequest& request, RestartArm arm,
                                   std::function<void(RestartPromptOutcome)> done) {
    auto run = std::make_shared<Run>(Run{request, std::move(arm), std::move(done), std::nullopt});
    show(std::move(run));
}

void RemoteLoginRestartPrompt::show(std::shared_ptr<Run> run) {
    const platform::Logger log("app.ferrovel.app", "restart");
    if (!deps_.engine) {
        log.error("no view engine: the restart prompt cannot be shown");
        run->settle(RestartPromptOutcome::cancel);
        return;
    }
    QString body = QString::fromStdString(run->request.message);
    if (run->note)
        body += QStringLiteral("\n\n") + *run->note;
    // The model has no parent until the window exists, so the failure path below has to delete it
    // itself.
    auto* model = new RemoteLoginRestartPromptModel(
        localized("RemoteLoginRestartPrompt", "Restart this Mac?"), body, run->request.needsPassword,
        run->request.offersWithoutPassword,
        localized("RemoteLoginRestartPrompt", "Password for %1", QString::fromStdString(deps_.userName)),
        run->arm, deps_.mainQueue);
    QQmlComponent component(deps_.engine);
    component.setData("import Ferrovel.App\nRemoteLoginRestartPrompt {}\n",
                      QUrl(QStringLiteral("qrc:/restart-prompt.qml")));
    auto* window = qobject_cast<QQuickWindow*>(component.createWithInitialProperties(
        {{QStringLiteral("model"), QVariant::fromValue<QObject*>(model)}}));
    if (!window) {
        log.error("cannot show the restart prompt: {}", component.errorString().toStdString());
        delete model;
        run->settle(RestartPromptOutcome::cancel);
        return;
    }
    // The window is deleted from C++, by deleteLater or by the destructor; the QML engine must not
    // collect it as garbage.
    QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
    model->setParent(window);
    std::erase_if(windows_, [](const QPointer<QQuickWindow>& kept) { return kept.isNull(); });
    windows_.emplace_back(window);
    const QPointer<QQuickWindow> shown(window);
    QObject::connect(
        model, &RemoteLoginRestartPromptModel::finished, window, [this, run, model, shown](int response) {
            // deleteLater instead of delete: the model emitting this signal is the window's child
            // and is still read below.
            if (shown) {
                shown->hide();
                shown->deleteLater();
            }
            if (response == RemoteLoginRestartPromptModel::abortResponse && model->armed()) {
                if (!model->armed()->has_value()) {
                    run->settle(RestartPromptOutcome::restart);
                    return;
                }
                run->note = QString::fromStdString(**model->armed());
                show(run);
                return;
            }
            // response() is the restart button's code, 1000 with a password and 1001 without. A
            // Finish step settles the run; AskAgain falls through to the note and a new showing.
            // Cancel and Escape carry the other button's code and skip this block.
            if (response == model->response()) {
                if (const auto* finish =
                        model->step()
                            ? std::get_if<RemoteLoginRestartPromptModel::Step::Finish>(&model->step()->value)
                            : nullptr) {
                    run->settle(finish->outcome);
                    return;
                }
                run->note = enterPasswordText();
                show(run);
                return;
            }
            run->settle(RestartPromptOutcome::cancel);
        });
    // Centred on the screen, as an alert is.
    if (const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Set before the window is shown. An available area of 1440 by 800 at (0, 25) has its
        // center at (719, 424), so a 400 by 200 window goes to (519, 324).
        window->setPosition(area.center() - QPoint(window->width() / 2, window->height() / 2));
    }
    if (deps_.activate)
        deps_.activate();
    window->show();
    window->requestActivate();
}

}  // namespace ferrovel

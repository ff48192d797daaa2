#pragma once
// The restart prompt before this Mac restarts so an allowed Mac can log in at the login window: one
// showing of its window (RemoteLoginRestartPromptModel, what the window's buttons call) and the run
// that shows it again until it is settled (RemoteLoginRestartPrompt). With a password asked for, the
// restart button has the daemon arm one authenticated restart first; the password goes from the
// field into the request and is kept nowhere else. Lives on the GUI thread.
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/Dispatch/DispatchQueue.h"

class QQmlEngine;
class QQuickWindow;

namespace ferrovel {

enum class RestartPromptOutcome : uint8_t {
    restart,                 // go ahead (armed when a password was needed)
    restartWithoutPassword,  // go ahead without arming: the Mac stops at the disk unlock screen
    cancel,
};
const char* restartPromptOutcomeName(RestartPromptOutcome outcome);

struct RestartPromptRequest {
    std::string message;
    bool needsPassword = true;
    bool offersWithoutPassword = false;
};

// Arms the authenticated restart with the password; answers on the GUI thread with none when armed,
// else the text to show.
using RestartArm = std::function<void(std::string password,
                                      std::function<void(std::optional<std::string> failure)> answered)>;
// Runs the prompt; `done` gets the outcome once it is settled.
using RestartPromptRunner = std::function<void(const RestartPromptRequest& request, RestartArm arm,
                                               std::function<void(RestartPromptOutcome)> done)>;

// One showing of the prompt (the armer of its buttons). Button positions follow the cancel roles:
// with a password the restart button is position 0 and cancel position 1, else the reverse; the
// window lays them out in reversed position order, so position 0 (Return) is on the right.
class RemoteLoginRestartPromptModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString body READ body CONSTANT)
    Q_PROPERTY(bool needsPassword READ needsPassword CONSTANT)
    Q_PROPERTY(QString placeholder READ placeholder CONSTANT)
    Q_PROPERTY(int cancelPosition READ cancelPosition CONSTANT)
    Q_PROPERTY(bool arming READ arming NOTIFY armingChanged)

public:
    // The modal response codes: of the buttons at positions 0 and 1, and of an ended arming.
    static constexpr int firstButtonResponse = 1000;
    static constexpr int secondButtonResponse = 1001;
    static constexpr int abortResponse = -1001;
    static constexpr uint64_t noAnswerNanos = 25'000'000'000;

    struct Step {
        struct Finish {
            RestartPromptOutcome outcome;
        };
        struct AskAgain {};
        struct Arm {};
        std::variant<Finish, AskAgain, Arm> value;
    };

    RemoteLoginRestartPromptModel(QString title, QString body, bool needsPassword, bool offersWithoutPassword,
                                  QString placeholder, RestartArm arm,
                                  std::shared_ptr<platform::DispatchQueue> mainQueue,
                                  QObject* parent = nullptr);

    QString title() const { return title_; }
    QString body() const { return body_; }
    bool needsPassword() const { return needsPassword_; }
    QString placeholder() const { return placeholder_; }
    int cancelPosition() const { return needsPassword_ ? 1 : 0; }
    int restartPosition() const { return 1 - cancelPosition(); }
    bool arming() const { return arming_; }
    const std::optional<Step>& step() const { return step_; }
    // The arming's answer: none while none has come; an empty inner value when armed.
    const std::optional<std::optional<std::string>>& armed() const { return armed_; }
    int response() const { return firstButtonResponse + restartPosition(); }
    int attempt() const { return attempt_; }

    // The window's calls: a button pressed at its position (the password field is handed along,
    // read and emptied here), Return, Escape (and the window's closing).
    Q_INVOKABLE void pressed(int position, QObject* passwordField);
    Q_INVOKABLE void returnPressed(QObject* passwordField) { pressed(0, passwordField); }
    // False while arming: the window stays.
    Q_INVOKABLE bool escapePressed();

    // The end of an arming: the first answer of the current attempt counts.
    void finishArming(std::optional<std::string> result, int attempt);

signals:
    void armingChanged();
    // The showing ends with the response code.
    void finished(int response);

private:
    void restartPressed(QObject* passwordField);
    void end(int response);

    const QString title_;
    const QString body_;
    const bool needsPassword_;
    const bool offersWithoutPassword_;
    const QString placeholder_;
    RestartArm arm_;
    std::shared_ptr<platform::DispatchQueue> mainQueue_;
    bool arming_ = false;
    bool ended_ = false;
    std::optional<Step> step_;
    std::optional<std::optional<std::string>> armed_;
    int attempt_ = 0;
};

// Shows the prompt in an application-modal window of the engine, again with a note after a failed
// arming or an empty password, until it is settled.
class RemoteLoginRestartPrompt {
public:
    struct Dependencies {
        QQmlEngine* engine = nullptr;  // none: every run is cancelled (logged)
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        std::function<void()> activate;  // brings the application to the front; may be empty
        std::string userName;            // the short login name the placeholder names
    };
    static constexpr const char* windowName = "remoteLoginRestartPrompt";

    explicit RemoteLoginRestartPrompt(Dependencies dependencies);
    // A prompt still open goes with it (before the engine it was made in); its run is not answered.
    ~RemoteLoginRestartPrompt();
    RemoteLoginRestartPrompt(const RemoteLoginRestartPrompt&) = delete;
    RemoteLoginRestartPrompt& operator=(const RemoteLoginRestartPrompt&) = delete;
    void run(const RestartPromptRequest& request, RestartArm arm,
             std::function<void(RestartPromptOutcome)> done);
    // As a runner for the login-screen model; the prompt must outlive it.
    RestartPromptRunner runner();

    static QString noAnswerText();
    static QString enterPasswordText();

private:
    struct Run;
    void show(std::shared_ptr<Run> run);

    Dependencies deps_;
    std::vector<QPointer<QQuickWindow>> windows_;
};

}  // namespace ferrovel

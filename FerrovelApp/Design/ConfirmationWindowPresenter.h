#pragma once
#include <QObject>
#include <QString>

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "FerrovelApp/Design/ConfirmationPrompt.h"

class QQmlEngine;

namespace ferrovel {

// The two buttons of a floating alert, in order. The first is the default (Return); a destructive
// prompt puts "Cancel" first, so Return cancels it.
struct AlertButtons {
    std::array<QString, 2> labels;
    int confirmIndex = 0;
    int cancelIndex = 1;
    bool operator==(const AlertButtons&) const = default;
};

// Shows prompts as stand-alone alerts, one at a time; one per application, made at the composition
// root. The alert does not block: present() returns at once and the answer arrives from the alert.
class ConfirmationWindowPresenter : public QObject {
    Q_OBJECT

public:
    // What an alert needs to show itself; `answered` takes the index of the button chosen and may be
    // called more than once (only the first call counts).
    struct Alert {
        QString title;
        QString message;
        bool destructive = false;
        AlertButtons buttons;
    };
    using ShowAlert = std::function<void(const Alert& alert, std::function<void(int button)> answered)>;

    // `activate` brings the application to the front; `showAlert` puts an alert on screen.
    ConfirmationWindowPresenter(std::function<void()> activate, ShowAlert showAlert,
                                QObject* parent = nullptr);

    // The id of the prompt whose alert is up; none when idle.
    const std::optional<std::string>& presentedID() const { return presentedID_; }
    // Shows the prompt, or, while another alert is up, only brings the application forward and drops
    // it (none of its callbacks runs).
    void present(ConfirmationPrompt prompt);

    static AlertButtons alertButtons(const ConfirmationPrompt& prompt);

    // Shows alerts as ConfirmationAlertWindow views of the engine, application-modal.
    static ShowAlert alertWindows(QQmlEngine& engine);

private:
    std::function<void()> activate_;
    ShowAlert showAlert_;
    std::optional<std::string> presentedID_;
};

}  // namespace ferrovel

namespace ferrovel {

// Carries an alert window's answer to the presenter's callback.
class ConfirmationAlertRelay : public QObject {
    Q_OBJECT

public:
    ConfirmationAlertRelay(std::function<void(int)> answered, QObject* parent)
        : QObject(parent), answered_(std::move(answered)) {}

public slots:
    void answered(int button);

private:
    std::function<void(int)> answered_;
};

}  // namespace ferrovel

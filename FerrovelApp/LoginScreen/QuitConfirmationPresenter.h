#pragma once
// Carries out the quit decisions when the application is asked to terminate: an ordinary quit while
// another Mac drives this one asks "Quit Ferrovel?" first; a held system restart asks for the restart
// password (the restart prompt) before it answers; anything else is the central model's answer. Made
// once by the application delegate, on the first termination that needs it. GUI thread.
#include <memory>

#include <QPointer>

#include "FerrovelApp/Design/ConfirmationWindowPresenter.h"
#include "platform/AppKit/Application.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

class PairingViewModel;
class PreLoginModel;
class QuitConfirmation;
class RemoteLoginRestartWatch;

class QuitConfirmationPresenter final : public std::enable_shared_from_this<QuitConfirmationPresenter> {
public:
    static constexpr const char* promptID = "quit-ferrovel";

    struct Dependencies {
        std::shared_ptr<QuitConfirmation> quitConfirmation;
        std::shared_ptr<platform::Application> application;
        // The application's one alert presenter; none: nothing can be asked, the quit goes ahead.
        QPointer<ConfirmationWindowPresenter> confirmations;
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        // None: login-screen control is never ready and a held restart cannot be asked about.
        std::shared_ptr<PreLoginModel> loginScreen;
        std::shared_ptr<RemoteLoginRestartWatch> restartWatch;
    };

    // Answers that come after it is gone do nothing.
    static std::shared_ptr<QuitConfirmationPresenter> make(std::weak_ptr<PairingViewModel> pairing,
                                                           Dependencies dependencies);

    // The reply to the termination request being handled: now, cancel, or later (the late reply
    // then comes through the application once the question is answered).
    platform::TerminationReply confirmTermination();
    const Dependencies& dependencies() const { return deps_; }

private:
    QuitConfirmationPresenter(std::weak_ptr<PairingViewModel> pairing, Dependencies dependencies);
    // Run from the main queue after a held restart was answered "later".
    void answerHeldRestart();
    platform::TerminationReply modelReply();
    // The central model's answer, given late: now terminates, cancel refuses (releasing the hold
    // with the reason when one is given), later leaves the reply to the model.
    void replyWithModel(const char* releaseReason);
    void reply(bool terminate);

    std::weak_ptr<PairingViewModel> pairing_;
    Dependencies deps_;
};

}  // namespace ferrovel

/*
 * A termination request enters through confirmTermination, which either answers at once or returns
 * later and leaves the answer to a callback. Two questions can stand in between: the restart
 * prompt for a held restart, started from the main queue, and the quit confirmation. After a yes
 * to either, the central model is still asked through replyWithModel, so it can refuse or
 * postpone; a no goes straight to the application as false. The callbacks hold the presenter
 * weakly, so a question still open does not keep it alive.
 */
#include "FerrovelApp/LoginScreen/QuitConfirmationPresenter.h"

#include <utility>

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/LoginScreen/PreLoginModel.h"
#include "FerrovelApp/LoginScreen/QuitConfirmation.h"
#include "FerrovelApp/LoginScreen/RemoteLoginRestartWatch.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

namespace {
const platform::Logger quitLog("app.ferrovel.app", "quit");
}

std::shared_ptr<QuitConfirmationPresenter> QuitConfirmationPresenter::make(
    std::weak_ptr<PairingViewModel> pairing, Dependencies dependencies) {
    return std::shared_ptr<QuitConfirmationPresenter>(
        new QuitConfirmationPresenter(std::move(pairing), std::move(dependencies)));
}

QuitConfirmationPresenter::QuitConfirmationPresenter(std::weak_ptr<PairingViewModel> pairing,
                                                     Dependencies dependencies)
    : pairing_(std::move(pairing)), deps_(std::move(dependencies)) {}

// With the central model gone there is nobody to object, so the answer is now; otherwise its own
// reply is translated value for value.
platform::TerminationReply QuitConfirmationPresenter::modelReply() {
    const auto pairing = pairing_.lock();
    if (!pairing)
        return platform::TerminationReply::now;
    switch (pairing->shouldTerminateApplication()) {
        case TerminateReply::terminateNow:
            return platform::TerminationReply::now;
        case TerminateReply::terminateLater:
            return platform::TerminationReply::later;
        case TerminateReply::terminateCancel:
            return platform::TerminationReply::cancel;
    }
    return platform::TerminationReply::now;
}

void QuitConfirmationPresenter::reply(bool terminate) {
    if (deps_.application)
        deps_.application->replyToTerminationRequest(terminate);
}

// Serves requests that were answered later, where the application waits for
// replyToTerminationRequest instead of a return value. A null releaseReason, as the quit
// confirmation passes, means a refusal has no hold to give back.
void QuitConfirmationPresenter::replyWithModel(const char* releaseReason) {
    switch (modelReply()) {
        case platform::TerminationReply::now:
            reply(true);
            break;
        case platform::TerminationReply::cancel:
            if (releaseReason && deps_.restartWatch)
                deps_.restartWatch->release(releaseReason);
            reply(false);
            break;
        case platform::TerminationReply::later:
            // The central model replies itself once its work is done.
            break;
    }
}

platform::TerminationReply QuitConfirmationPresenter::confirmTermination() {
    const bool ready =
        deps_.loginScreen && deps_.loginScreen->loginScreenReadiness() == LoginScreenState::ready;
    // Without an application object there is no reason to read, and the request counts as an
    // ordinary quit.
    const QuitConfirmation::QuitReason reason = deps_.application
                                                    ? QuitConfirmation::currentQuitReason(*deps_.application)
                                                    : QuitConfirmation::QuitReason::quit;
    const bool held = deps_.quitConfirmation->isHoldingRestartForPassword();
    switch (QuitConfirmation::termination(reason, ready, held)) {
        case QuitConfirmation::Termination::askRestartPassword: {
            // The hold no longer expires while the prompt is up; the flag stays until it is answered.
            if (deps_.restartWatch)
                deps_.restartWatch->cancelHoldExpiry();
            // Queued rather than called, because answerHeldRestart can reply on the spot when
            // there is no login-screen model, and that reply must not come before this method has
            // returned later.
            deps_.mainQueue->async([weak = weak_from_this()] {
                if (const auto self = weak.lock())
                    self->answerHeldRestart();
            });
            return platform::TerminationReply::later;
        }
        case QuitConfirmation::Termination::proceed:
            return modelReply();
        case QuitConfirmation::Termination::quit:
            break;
    }
    const auto pairing = pairing_.lock();
    if (!pairing || !pairing->beingDrivenByMachineID())
        return modelReply();
    if (!deps_.confirmations)
        return modelReply();
    // A confirmation already on screen: this request is refused, the one showing decides.
    if (deps_.confirmations->presentedID()) {
        // Any presented confirmation leads here, whatever its ID; activating the application puts
        // that question in front of the user.
        if (deps_.application)
            deps_.application->activate();
        return platform::TerminationReply::cancel;
    }
    quitLog.notice("quit asked while another Mac drives this one: confirming first");
    ConfirmationPrompt prompt;
    prompt.id = promptID;
    prompt.title = localized("QuitConfirmation", "Quit Ferrovel?").toStdString();
    prompt.message = QuitConfirmation::localizedMessage(pairing->beingDrivenBy());
    prompt.confirmLabel = localized("QuitConfirmation", "Quit").toStdString();
    prompt.isDestructive = true;
    const std::weak_ptr<QuitConfirmationPresenter> weak = weak_from_this();
    // The model is consulted here and not before the question, so its answer fits the moment the
    // user confirms.
    prompt.onConfirm = [weak] {
        if (const auto self = weak.lock())
            self->replyWithModel(nullptr);
    };
    prompt.onCancel = [weak] {
        quitLog.notice("quit cancelled: Ferrovel keeps running");
        if (const auto self = weak.lock())
            self->reply(false);
    };
    deps_.confirmations->present(std::move(prompt));
    return platform::TerminationReply::later;
}

// Asking needs the login-screen model. Without it the hold is released and the restart refused, so
// the application is not left waiting for the reply that later promised.
void QuitConfirmationPresenter::answerHeldRestart() {
    const auto loginScreen = deps_.loginScreen;
    if (!loginScreen) {
        if (deps_.restartWatch)
            deps_.restartWatch->release("cancelled in Ferrovel");
        reply(false);
        return;
    }
    const bool needsPassword = loginScreen->restartNeedsPassword();
    std::string message = PreLoginModel::restartPromptText(needsPassword);
    if (needsPassword)
        message +=
            "\n\n" + localized("QuitConfirmation",
                               "Leave it empty to restart without it; this Mac then stops at FileVault.")
                         .toStdString();
    const std::weak_ptr<PreLoginModel> weakModel = loginScreen;
    const std::weak_ptr<QuitConfirmationPresenter> weak = weak_from_this();
    // The last field is offersWithoutPassword: an empty password then ends the prompt with
    // restartWithoutPassword instead of asking again. It has no effect when needsPassword is
    // false.
    loginScreen->runRestartPrompt({message, needsPassword, true}, [weak,
                                                                   weakModel](RestartPromptOutcome outcome) {
        const auto self = weak.lock();
        if (!self)
            return;
        if (const auto model = weakModel.lock())
            model->log("restart", std::string("held restart answered: ") + restartPromptOutcomeName(outcome));
        // The hold is released before the refusal goes out, so a following quit request is judged
        // without it.
        if (outcome == RestartPromptOutcome::cancel) {
            if (self->deps_.restartWatch)
                self->deps_.restartWatch->release("cancelled in Ferrovel");
            self->reply(false);
            return;
        }
        // Both restart outcomes end here. If the model answers cancel, the hold is released with
        // this text as its reason; on now or later this call leaves the hold flag set.
        self->replyWithModel("the app did not quit");
    });
}

}  // namespace ferrovel

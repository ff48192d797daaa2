#include "FerrovelApp/LoginScreen/QuitConfirmation.h"

#include <utility>

#include "FerrovelApp/Design/Localized.h"

namespace ferrovel {

bool QuitConfirmation::shouldConfirmQuit(bool beingControlled) {
    const bool pending = std::exchange(updateRelaunchPending_, false);
    return beingControlled && !pending;
}

std::optional<uint64_t> QuitConfirmation::armedRestartRequestedAt() const {
    const std::lock_guard guard(armedLock_);
    return armedRestartRequestedAt_;
}

void QuitConfirmation::setArmedRestartRequestedAt(uint64_t wallMs) {
    const std::lock_guard guard(armedLock_);
    armedRestartRequestedAt_ = wallMs;
}

std::string QuitConfirmation::localizedMessage(const std::optional<std::string>& peerName) {
    if (peerName)
        return localized("QuitConfirmation", "%1 is controlling this Mac. Quitting will end the session.",
                         QString::fromStdString(*peerName))
            .toStdString();
    return localized("QuitConfirmation",
                     "Another Mac is controlling this one. Quitting will end the session.")
        .toStdString();
}

platform::TerminationReply QuitConfirmation::terminationReply(bool confirmed) {
    return confirmed ? platform::TerminationReply::now : platform::TerminationReply::cancel;
}

QuitConfirmation::QuitReason QuitConfirmation::quitReason(std::optional<uint32_t> reasonCode) {
    if (!reasonCode)
        return QuitReason::quit;
    switch (*reasonCode) {
        case code("rest"):
        case code("rrst"):
            return QuitReason::restart;
        case code("shut"):
        case code("rsdn"):
            return QuitReason::shutDown;
        case code("logo"):
        case code("rlgo"):
            return QuitReason::logOut;
        default:
            return QuitReason::quit;
    }
}

QuitConfirmation::QuitReason QuitConfirmation::currentQuitReason(const platform::Application& application) {
    return quitReason(application.terminationReasonCode());
}

QuitConfirmation::Termination QuitConfirmation::termination(QuitReason reason, bool loginScreenReady,
                                                            bool heldForPassword) {
    if (reason != QuitReason::restart)
        return Termination::quit;
    if (heldForPassword)
        return Termination::askRestartPassword;
    return loginScreenReady ? Termination::proceed : Termination::quit;
}

const char* QuitConfirmation::quitReasonName(QuitReason reason) {
    switch (reason) {
        case QuitReason::restart:
            return "restart";
        case QuitReason::shutDown:
            return "shutDown";
        case QuitReason::logOut:
            return "logOut";
        case QuitReason::quit:
            return "quit";
    }
    return "quit";
}

}  // namespace ferrovel

// Restart for remote login: the prompt, the arming of the authenticated restart and asking the
// system to restart.
#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>
#include <variant>

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/LoginScreen/PreLoginModel.h"
#include "FerrovelApp/LoginScreen/QuitConfirmation.h"
#include "platform/Security/P256.h"

namespace ferrovel {

namespace {

void wipe(std::string& secret) {
    platform::wipeSecret(std::span<uint8_t>(reinterpret_cast<uint8_t*>(secret.data()), secret.size()));
    secret.clear();
}

}  // namespace

std::string PreLoginModel::restartPromptText(bool fileVaultOn) {
    if (fileVaultOn)
        return localized(
                   "PreLoginModel",
                   "Enter your password so an allowed Mac can log in after the restart. FileVault uses it "
                   "once; it is not stored.")
            .toStdString();
    return localized("PreLoginModel", "An allowed Mac can log in after the restart.").toStdString();
}

std::optional<bool> PreLoginModel::fileVaultOn() const {
    return daemon_ ? daemon_->fileVaultOn : std::nullopt;
}

void PreLoginModel::runRestartPrompt(const RestartPromptRequest& request,
                                     std::function<void(RestartPromptOutcome)> done) {
    if (!env_.runRestartPrompt) {
        if (done)
            done(RestartPromptOutcome::cancel);
        return;
    }
    const std::weak_ptr<PreLoginModel> weak = weak_from_this();
    RestartArm arm = [weak](std::string password, std::function<void(std::optional<std::string>)> answered) {
        const auto self = weak.lock();
        if (!self) {
            wipe(password);
            answered(std::string(unexpectedAnswerMessage));
            return;
        }
        self->armAuthRestart(std::move(password), std::move(answered));
    };
    env_.runRestartPrompt(request, std::move(arm), std::move(done));
}

void PreLoginModel::restartForRemoteLogin() {
    const bool needsPassword = restartNeedsPassword();
    const std::weak_ptr<PreLoginModel> weak = weak_from_this();
    runRestartPrompt({restartPromptText(needsPassword), needsPassword, false},
                     [weak](RestartPromptOutcome outcome) {
                         const auto self = weak.lock();
                         if (self && outcome == RestartPromptOutcome::restart)
                             self->requestSystemRestart();
                     });
}

void PreLoginModel::requestSystemRestart() {
    log("restart", "armed; asking macOS to restart");
    if (quitConfirmation_)
        quitConfirmation_->setArmedRestartRequestedAt(env_.clock->wallClockMs());
    const auto processes = env_.processes;
    // logind and polkit decide whether this user may restart the machine.
    offMain<bool>(
        *env_.queues.utility,
        [processes] {
            if (!processes)
                return false;
            platform::ProcessOptions options;
            options.timeout = std::chrono::seconds(30);
            return processes->run({"systemctl", "reboot"}, options).succeeded();
        },
        [this](bool asked) {
            if (!asked)
                showManualRestartAlert();
        });
}

void PreLoginModel::showManualRestartAlert() {
    const std::string text = localized("PreLoginModel", manualRestartMessage).toStdString();
    setMessage(text);
    if (env_.activate)
        env_.activate();
    if (env_.showAlert)
        env_.showAlert(localized("PreLoginModel", "Restart for Remote Login").toStdString(), text);
}

void PreLoginModel::armAuthRestart(std::string password,
                                   std::function<void(std::optional<std::string>)> answered) {
    // One buffer on the heap (never the string's inline storage, which a move would leave behind)
    // moves into the request; the caller's is wiped.
    std::string secret;
    secret.reserve(std::max<size_t>(password.size(), 2 * sizeof(std::string)));
    secret.append(password);
    wipe(password);
    auto request = std::make_shared<PreLoginRequest>(
        PreLoginRequest{PreLoginRequest::ArmAuthRestart{env_.userName, std::move(secret)}});
    const DaemonSend send = env_.sendToDaemon;
    offMain<std::optional<std::string>>(
        *env_.queues.daemon,
        [request, send]() -> std::optional<std::string> {
            std::optional<std::string> result;
            try {
                if (!send)
                    throw std::runtime_error("no background service");
                const PreLoginResponse response = send(*request, armTimeoutSeconds);
                if (const auto* failure = std::get_if<PreLoginResponse::Failure>(&response.value))
                    result = failure->message;
                else if (!std::holds_alternative<PreLoginResponse::Ok>(response.value))
                    result = unexpectedAnswerMessage;
            } catch (const std::exception& error) {
                result = std::string(error.what());
            }
            wipe(std::get<PreLoginRequest::ArmAuthRestart>(request->value).password);
            return result;
        },
        [answered = std::move(answered)](std::optional<std::string> result) {
            if (answered)
                answered(std::move(result));
        });
}

}  // namespace ferrovel

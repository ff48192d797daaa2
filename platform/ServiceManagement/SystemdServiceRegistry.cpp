#include "platform/ServiceManagement/SystemdServiceRegistry.h"

#include <chrono>
#include <optional>
#include <utility>

namespace ferrovel::platform {

namespace {

std::string trimmedServiceText(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

ProcessOptions serviceToolOptions(std::chrono::milliseconds timeout) {
    ProcessOptions options;
    options.timeout = timeout;
    options.standardOutputLimit = 4096;
    options.standardErrorLimit = 4096;
    return options;
}

}  // namespace

SystemdServiceRegistry::SystemdServiceRegistry(std::shared_ptr<ProcessRunner> runner, std::string unit,
                                               std::string notInstalledText)
    : runner_(std::move(runner)), unit_(std::move(unit)), notInstalledText_(std::move(notInstalledText)) {
    if (notInstalledText_.empty()) notInstalledText_ = "systemd has no unit " + unit_ + ": it is not installed";
}

BackgroundServiceStatus SystemdServiceRegistry::statusFor(const ProcessResult& isEnabled) {
    if (!isEnabled.started || isEnabled.timedOut) return BackgroundServiceStatus::notFound;
    const std::string state = trimmedServiceText(isEnabled.standardOutput);
    if (state == "enabled" || state == "enabled-runtime") return BackgroundServiceStatus::enabled;
    if (state.empty() || state == "not-found") return BackgroundServiceStatus::notFound;
    return BackgroundServiceStatus::notRegistered;
}

bool SystemdServiceRegistry::listening(const ProcessResult& isActive) {
    if (!isActive.started || isActive.timedOut) return true;  // cannot tell: keep what is-enabled said
    const std::string state = trimmedServiceText(isActive.standardOutput);
    return state == "active" || state == "reloading";
}

BackgroundServiceStatus SystemdServiceRegistry::status() {
    const ProcessResult result =
        runner_->run({"systemctl", "is-enabled", unit_}, serviceToolOptions(std::chrono::seconds(10)));
    BackgroundServiceStatus status = statusFor(result);
    // An enabled unit that systemd does not hold open (stopped, failed, or no systemd running at all)
    // serves nobody: it counts as not registered, so turning it on starts it again.
    if (status == BackgroundServiceStatus::enabled &&
        !listening(runner_->run({"systemctl", "is-active", unit_}, serviceToolOptions(std::chrono::seconds(10))))) {
        status = BackgroundServiceStatus::notRegistered;
    }
    if (status != BackgroundServiceStatus::enabled && enabling_.load() > 0) {
        return BackgroundServiceStatus::requiresApproval;
    }
    return status;
}

void SystemdServiceRegistry::runOrThrow(const char* verb) {
    // The authorisation dialog waits on the user; give them a few minutes.
    const ProcessResult result =
        runner_->run({"systemctl", verb, "--now", unit_}, serviceToolOptions(std::chrono::minutes(5)));
    if (result.succeeded()) return;
    if (!result.started) throw BackgroundServiceError("systemctl could not be started: " + result.error);
    if (result.timedOut) throw BackgroundServiceError(std::string("systemctl ") + verb + " timed out");
    std::string text = trimmedServiceText(result.standardError);
    if (text.empty()) text = trimmedServiceText(result.standardOutput);
    if (text.empty()) {
        text = std::string("systemctl ") + verb + " failed" +
               (result.exitCode ? " with status " + std::to_string(*result.exitCode) : std::string());
    }
    throw BackgroundServiceError(text);
}

bool SystemdServiceRegistry::unitMissing() {
    const ProcessResult isEnabled =
        runner_->run({"systemctl", "is-enabled", unit_}, serviceToolOptions(std::chrono::seconds(10)));
    return isEnabled.started && !isEnabled.timedOut && statusFor(isEnabled) == BackgroundServiceStatus::notFound;
}

void SystemdServiceRegistry::registerService() {
    ++enabling_;
    std::optional<BackgroundServiceError> refused;
    try {
        runOrThrow("enable");
    } catch (const BackgroundServiceError& error) {
        refused = error;
    } catch (...) {
        --enabling_;
        throw;
    }
    --enabling_;
    if (!refused) return;
    // A unit that was never installed: say how to install it, not systemd's "unit ... does not exist".
    if (unitMissing()) throw BackgroundServiceError(notInstalledText_);
    throw *refused;
}

void SystemdServiceRegistry::unregisterService() { runOrThrow("disable"); }

}  // namespace ferrovel::platform

#pragma once
// The helper's background service on a systemd host: its socket unit, enabled and started with
// systemctl (polkit asks the user to authorise that when this process is not root).
#include <atomic>
#include <memory>
#include <string>

#include "platform/Foundation/ProcessRunner.h"
#include "platform/ServiceManagement/BackgroundServiceRegistry.h"

namespace ferrovel::platform {

class SystemdServiceRegistry final : public BackgroundServiceRegistry {
public:
    // The unit the install script puts in place.
    static constexpr const char* standardUnit = "ferrovel-prelogin.socket";

    SystemdServiceRegistry(std::shared_ptr<ProcessRunner> runner, std::string unit);

    // Requires approval while an enable waits on its authorisation; otherwise what
    // "systemctl is-enabled" says: enabled, not registered (disabled, masked, ...), or not found.
    BackgroundServiceStatus status() override;
    // "systemctl enable --now <unit>".
    void registerService() override;
    // "systemctl disable --now <unit>".
    void unregisterService() override;
    // systemd has no settings page for its units: nothing to open.
    void openSystemSettings() override {}

    // The status for the answer of "systemctl is-enabled".
    static BackgroundServiceStatus statusFor(const ProcessResult& isEnabled);

private:
    void runOrThrow(const char* verb);

    std::shared_ptr<ProcessRunner> runner_;
    std::string unit_;
    std::atomic<int> enabling_{0};
};

}  // namespace ferrovel::platform

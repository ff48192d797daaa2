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

    // `notInstalledText` is what a refused enable reports when the unit is not installed at all (how
    // to install it); empty, it says which unit systemd does not have.
    SystemdServiceRegistry(std::shared_ptr<ProcessRunner> runner, std::string unit,
                           std::string notInstalledText = {});

    // Requires approval while an enable waits on its authorisation; otherwise what
    // "systemctl is-enabled" says: enabled, not registered (disabled, masked, ...), or not found; an
    // enabled unit counts as enabled only while "systemctl is-active" says systemd holds it open.
    BackgroundServiceStatus status() override;
    // "systemctl enable --now <unit>"; refused while the unit is not installed, with the text for that.
    void registerService() override;
    // "systemctl disable --now <unit>".
    void unregisterService() override;
    // systemd has no settings page for its units: nothing to open.
    void openSystemSettings() override {}

    // The status for the answer of "systemctl is-enabled".
    static BackgroundServiceStatus statusFor(const ProcessResult& isEnabled);
    // Whether the answer of "systemctl is-active" says the unit is up; true when it could not tell.
    static bool listening(const ProcessResult& isActive);

private:
    void runOrThrow(const char* verb);
    // Whether "systemctl is-enabled" ran and found no unit file.
    bool unitMissing();

    std::shared_ptr<ProcessRunner> runner_;
    std::string unit_;
    std::string notInstalledText_;
    std::atomic<int> enabling_{0};
};

}  // namespace ferrovel::platform

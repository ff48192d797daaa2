#pragma once
// A background-service registry for tests: every answer is scripted, every call counted.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ServiceManagement/BackgroundServiceRegistry.h"

namespace ferrovel::platform {

class InMemoryBackgroundServiceRegistry final : public BackgroundServiceRegistry {
public:
    explicit InMemoryBackgroundServiceRegistry(BackgroundServiceStatus status = BackgroundServiceStatus::notRegistered);

    BackgroundServiceStatus status() override;
    void registerService() override;
    void unregisterService() override;
    void openSystemSettings() override;

    void setStatus(BackgroundServiceStatus status);
    // What the next registrations do: the status they leave and the error they throw (none: they
    // succeed). By default a registration leaves the service enabled.
    void scriptRegister(BackgroundServiceStatus after, std::optional<std::string> error);
    // The error unregistrations throw (none: they succeed and leave the service not registered).
    void scriptUnregister(std::optional<std::string> error);

    int registerCalls() const;
    int unregisterCalls() const;
    int statusReads() const;
    int settingsOpened() const;

private:
    mutable std::mutex lock_;
    BackgroundServiceStatus status_;
    BackgroundServiceStatus afterRegister_ = BackgroundServiceStatus::enabled;
    std::optional<std::string> registerError_;
    std::optional<std::string> unregisterError_;
    int registerCalls_ = 0;
    int unregisterCalls_ = 0;
    int statusReads_ = 0;
    int settingsOpened_ = 0;
};

}  // namespace ferrovel::platform

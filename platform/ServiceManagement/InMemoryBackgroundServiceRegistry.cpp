#include "platform/ServiceManagement/InMemoryBackgroundServiceRegistry.h"

#include <utility>

namespace ferrovel::platform {

InMemoryBackgroundServiceRegistry::InMemoryBackgroundServiceRegistry(BackgroundServiceStatus status)
    : status_(status) {}

BackgroundServiceStatus InMemoryBackgroundServiceRegistry::status() {
    std::lock_guard guard(lock_);
    ++statusReads_;
    return status_;
}

void InMemoryBackgroundServiceRegistry::registerService() {
    std::optional<std::string> error;
    {
        std::lock_guard guard(lock_);
        ++registerCalls_;
        status_ = afterRegister_;
        error = registerError_;
    }
    if (error) throw BackgroundServiceError(*error);
}

void InMemoryBackgroundServiceRegistry::unregisterService() {
    std::optional<std::string> error;
    {
        std::lock_guard guard(lock_);
        ++unregisterCalls_;
        error = unregisterError_;
        if (!error) status_ = BackgroundServiceStatus::notRegistered;
    }
    if (error) throw BackgroundServiceError(*error);
}

void InMemoryBackgroundServiceRegistry::openSystemSettings() {
    std::lock_guard guard(lock_);
    ++settingsOpened_;
}

void InMemoryBackgroundServiceRegistry::setStatus(BackgroundServiceStatus status) {
    std::lock_guard guard(lock_);
    status_ = status;
}

void InMemoryBackgroundServiceRegistry::scriptRegister(BackgroundServiceStatus after,
                                                       std::optional<std::string> error) {
    std::lock_guard guard(lock_);
    afterRegister_ = after;
    registerError_ = std::move(error);
}

void InMemoryBackgroundServiceRegistry::scriptUnregister(std::optional<std::string> error) {
    std::lock_guard guard(lock_);
    unregisterError_ = std::move(error);
}

int InMemoryBackgroundServiceRegistry::registerCalls() const {
    std::lock_guard guard(lock_);
    return registerCalls_;
}
int InMemoryBackgroundServiceRegistry::unregisterCalls() const {
    std::lock_guard guard(lock_);
    return unregisterCalls_;
}
int InMemoryBackgroundServiceRegistry::statusReads() const {
    std::lock_guard guard(lock_);
    return statusReads_;
}
int InMemoryBackgroundServiceRegistry::settingsOpened() const {
    std::lock_guard guard(lock_);
    return settingsOpened_;
}

}  // namespace ferrovel::platform

#pragma once
// The registration of the pre-login helper as a system background service: whether it is registered,
// and registering or unregistering it, which the system may have the user approve first.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace ferrovel::platform {

// The service's registration as last read; the raw values are the ones the log and the views show.
enum class BackgroundServiceStatus : uint8_t {
    notRegistered = 0,
    enabled = 1,
    requiresApproval = 2,
    notFound = 3,
};

// Registering or unregistering failed; what() is the system's own text.
class BackgroundServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every member may block (the live registry runs a system tool): call them off the main queue.
class BackgroundServiceRegistry {
public:
    virtual ~BackgroundServiceRegistry() = default;
    virtual BackgroundServiceStatus status() = 0;
    // Registers and starts the service. Throws BackgroundServiceError.
    virtual void registerService() = 0;
    // Stops and unregisters the service. Throws BackgroundServiceError.
    virtual void unregisterService() = 0;
    // Shows the user where the system lists background services, where it has such a page.
    virtual void openSystemSettings() = 0;
};

}  // namespace ferrovel::platform

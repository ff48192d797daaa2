#pragma once
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace ferrovel::platform {

// Tells when this machine has woken from sleep, as logind announces it on the system bus:
// PrepareForSleep(false) from org.freedesktop.login1. Where there is no bus, or no logind on it, it
// is quietly never called. One thread of its own reads the bus; stopping joins it.
class LogindWakeWatcher {
public:
    // The system bus address this process would use: DBUS_SYSTEM_BUS_ADDRESS, else the standard one.
    static std::string systemBusAddress();

    // Watches the bus at this address; onWake runs on the watcher's thread. None when the bus does
    // not answer (quietly: many desktops and containers have none).
    static std::unique_ptr<LogindWakeWatcher> start(const std::string& busAddress,
                                                    std::function<void()> onWake);
    ~LogindWakeWatcher();
    LogindWakeWatcher(const LogindWakeWatcher&) = delete;
    LogindWakeWatcher& operator=(const LogindWakeWatcher&) = delete;

    struct Connection;

private:
    LogindWakeWatcher(std::unique_ptr<Connection> connection, int wakeFd, std::function<void()> onWake);
    void run();

    std::unique_ptr<Connection> connection_;
    const int stopFd_;
    const std::function<void()> onWake_;
    std::thread thread_;
};

}  // namespace ferrovel::platform

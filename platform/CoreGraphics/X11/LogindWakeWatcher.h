#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ferrovel::platform {

// Tells what logind announces on the system bus about sleep and this process's login session:
// PrepareForSleep(true) is the machine about to sleep, PrepareForSleep(false) its wake; the
// session's Lock and Unlock signals and LockedHint changes are its screen locking and unlocking (each
// change told once); its Active property is the session being switched away from or back to. Only
// signals from logind's own name count.
//
// While it runs it holds a logind delay inhibitor for sleep, so that what must go out before the
// machine sleeps can: when sleep is announced it first tells onWillSleep (on its thread; the callee
// does its sending there, bounded by the caller), then lets the inhibitor go, and takes a new one on
// wake. Where there is no bus, or no logind on it, it quietly tells nothing. One thread of its own
// reads the bus; stopping joins it.
class LogindWakeWatcher {
public:
    struct Notices {
        std::function<void()> onWillSleep;
        std::function<void()> onWake;
        std::function<void(bool locked)> onLockChanged;
        std::function<void(bool active)> onActiveChanged;
    };
    static constexpr const char* inhibitorWho = "Ferrovel";
    static constexpr const char* inhibitorWhy = "tell paired machines first";

    // The system bus address this process would use: DBUS_SYSTEM_BUS_ADDRESS, else the standard one.
    static std::string systemBusAddress();

    // Watches the bus at this address; the notices run on the watcher's thread. None when the bus
    // does not answer (quietly: many desktops and containers have none).
    static std::unique_ptr<LogindWakeWatcher> start(const std::string& busAddress, Notices notices);
    // Only the wake notice, as before.
    static std::unique_ptr<LogindWakeWatcher> start(const std::string& busAddress,
                                                    std::function<void()> onWake) {
        return start(busAddress, Notices{nullptr, std::move(onWake), nullptr, nullptr});
    }
    ~LogindWakeWatcher();
    LogindWakeWatcher(const LogindWakeWatcher&) = delete;
    LogindWakeWatcher& operator=(const LogindWakeWatcher&) = delete;

    // Whether a delay inhibitor is held now.
    bool holdsDelayInhibitor() const;

    struct Connection;

private:
    LogindWakeWatcher(std::unique_ptr<Connection> connection, int stopFd, Notices notices);
    void run();
    void takeInhibitor();
    void releaseInhibitor();
    void lockChanged(bool locked);

    std::unique_ptr<Connection> connection_;
    const int stopFd_;
    const Notices notices_;
    mutable std::mutex mutex_;
    int inhibitorFd_ = -1;
    std::optional<bool> locked_;  // the reader's alone
    std::thread thread_;
};

}  // namespace ferrovel::platform

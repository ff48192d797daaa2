#pragma once
// Who sits at the machine, as logind tells it on a system bus: the facts of seat0's active session
// and of this process's own, and a watch of the seat's changes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace ferrovel::platform {

// What logind says of one login session.
struct LogindSessionFacts {
    std::string id;
    std::string name;          // the user's name
    std::string sessionClass;  // "user", "greeter", "lock-screen", "background", ...
    uint32_t uid = 0;
    bool active = false;  // in the foreground of its seat
    bool locked = false;  // LockedHint
    bool operator==(const LogindSessionFacts&) const = default;
};

// seat0's active session, asked on the bus at this address. None when the bus or logind does not
// answer, when the seat has no active session, or when a fact is missing; each call to logind waits
// at most a second.
std::optional<LogindSessionFacts> logindActiveSeatSession(const std::string& busAddress);

// The login session of this process, likewise.
std::optional<LogindSessionFacts> logindOwnSession(const std::string& busAddress);

// Tells, on a thread of its own, every change of who may sit at seat0: logind's change of the seat's
// ActiveSession and its SessionNew and SessionRemoved. Only signals from logind's own name count.
class LogindSeatWatcher {
public:
    // None when the bus does not answer or logind is not on it.
    static std::unique_ptr<LogindSeatWatcher> start(const std::string& busAddress,
                                                    std::function<void()> onChange);
    // Stops and joins the thread.
    ~LogindSeatWatcher();
    LogindSeatWatcher(const LogindSeatWatcher&) = delete;
    LogindSeatWatcher& operator=(const LogindSeatWatcher&) = delete;

    // Ends the watching and joins the thread; no onChange starts afterwards. Safe to call again;
    // not from onChange itself.
    void stop();

    struct Connection;

private:
    LogindSeatWatcher(std::unique_ptr<Connection> connection, int stopFd, std::function<void()> onChange);
    void run();

    std::unique_ptr<Connection> connection_;
    const int stopFd_;
    const std::function<void()> onChange_;
    std::thread thread_;
};

}  // namespace ferrovel::platform

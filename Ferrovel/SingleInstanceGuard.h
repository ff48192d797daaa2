#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/Foundation/InstanceLock.h"
#include "platform/Foundation/InstanceReopen.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

// Keeps one copy of the application per user: a copy started while an older one runs asks that one
// to open itself again, as opening the running application does, and leaves quietly. It runs before
// the Qt application and the environment exist, so a copy that stands down has opened no display and
// started no thread.
class SingleInstanceGuard {
public:
    SingleInstanceGuard() = delete;

    // The exit status of a copy that stands down.
    static constexpr int standDownExitCode = 0;
    // The identifier the stand-down line names.
    static constexpr const char* applicationIdentifier = "dev.torvek.ferrovel";
    // How long a copy that stands down waits for the running one to take its reopen request.
    static constexpr std::chrono::milliseconds reopenAnswerBound{2000};

    // True when one of the other copies was launched strictly before us. A copy without a launch
    // date is not counted.
    static bool shouldStandDown(uint64_t ourLaunchDate,
                                const std::vector<std::optional<uint64_t>>& otherLaunchDates);

    // Finds another copy through the per-user instance lock. When an older copy runs, logs the
    // stand-down line to log, asks that copy to open itself again (logging whether it answered) and
    // exits the process with standDownExitCode (exit handlers run).
    // Otherwise returns the lock, held when this is the only copy; the caller keeps it for the life
    // of the process. When the lock's folder cannot be used the check is logged and skipped.
    // `startTime` gives the display server's time of this start for the request, so that the running
    // copy may take the focus for it; empty, or none given: the request names no time.
    static std::optional<platform::InstanceLock> standDownIfDuplicate(
        const platform::Logger& log, const std::function<std::optional<uint32_t>()>& startTime);

    // For the copy that holds the lock: where later copies ask it to open itself again. None, logged,
    // when the lock's folder cannot take the socket.
    static std::optional<platform::InstanceReopenListener> listenForReopen(const platform::Logger& log);
};

}  // namespace ferrovel

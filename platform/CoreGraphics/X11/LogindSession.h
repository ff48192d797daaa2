#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ferrovel::platform {

// Whether logind counts this process's login session as locked: the session's LockedHint, asked on
// the bus at this address. None when there is no bus, no logind on it, no session for this process,
// or an answer that is not a Boolean; the call waits at most a second for logind.
std::optional<bool> logindSessionLocked(const std::string& busAddress);

// The screen lock of this process's login session: a call that asks logind to lock it (Session.Lock;
// the desktop's screen locker does the locking) and answers 0 when logind took the request, else
// the errno its error stands for. Null when there is no bus, no logind or no session to lock.
std::function<int32_t()> logindSessionLocker(const std::string& busAddress);

}  // namespace ferrovel::platform

#pragma once
#include <optional>
#include <string>

namespace ferrovel::platform {

// Whether logind counts this process's login session as locked: the session's LockedHint, asked on
// the bus at this address. None when there is no bus, no logind on it, no session for this process,
// or an answer that is not a Boolean; the call waits at most a second for logind.
std::optional<bool> logindSessionLocked(const std::string& busAddress);

}  // namespace ferrovel::platform

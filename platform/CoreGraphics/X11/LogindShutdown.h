#pragma once
// Why the system ends this session, as the four-character reason code a termination request carries:
// "rest" when it restarts, "shut" when it powers off or halts; none when it is not shutting down (an
// ordinary quit, or a log-out, which is handled as one).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ferrovel::platform {

// From logind's PreparingForShutdown and the units systemd has start jobs queued for: a reboot target
// is a restart, a power-off or halt target a shutdown, and a shutdown logind announces without either
// a shutdown.
std::optional<uint32_t> sessionEndReasonCode(bool preparingForShutdown,
                                             const std::vector<std::string>& startingUnits);

// The same, asked on the system bus at this address (logind's manager property and systemd's job
// list, each waiting at most a second); none without a bus or when neither answers.
std::optional<uint32_t> systemSessionEndReason(const std::string& systemBus);

}  // namespace ferrovel::platform

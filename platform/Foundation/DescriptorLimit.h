#pragma once
// The process's limit on open descriptors (RLIMIT_NOFILE).
#include <cstdint>
#include <optional>

namespace ferrovel::platform {

struct DescriptorLimit {
    uint64_t soft = 0;
    uint64_t hard = 0;
    bool operator==(const DescriptorLimit&) const = default;
};

// The limit as it stands; none when it cannot be read.
std::optional<DescriptorLimit> readDescriptorLimit();
// Raises the soft limit to the hard one (a session's default soft limit of 1,024 is soon reached by a
// program that serves files, sockets and a display at once) and gives the limit it leaves; a soft limit
// that cannot be raised stays as it was. None when the limit cannot be read.
std::optional<DescriptorLimit> raiseDescriptorLimitToHard();

}  // namespace ferrovel::platform
